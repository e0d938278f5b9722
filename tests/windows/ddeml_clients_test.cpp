// DDEML clients drive morvadbf.exe as any Windows program would (DdeConnect and
// DdeClientTransaction): open, seek, read, poke, append, and the refusals with their texts.
#include "tests/windows/served_folder.h"

#include <ddeml.h>

#include <optional>

namespace windows_test {
namespace {

HDDEDATA CALLBACK NoCallbacks(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    return nullptr;
}

// One DDEML client application with one conversation.
class DdemlClient {
  public:
    DdemlClient() { DdeInitializeA(&instance_, NoCallbacks, APPCMD_CLIENTONLY, 0); }
    ~DdemlClient() {
        Disconnect();
        DdeUninitialize(instance_);
    }

    // Connects to the application on `topic`, trying again while the server starts (200 tries
    // are 10 s).
    bool Connect(const char* topic, const char* application = kApplication, int tries = 200) {
        const HSZ app = DdeCreateStringHandleA(instance_, application, CP_WINANSI);
        const HSZ top = DdeCreateStringHandleA(instance_, topic, CP_WINANSI);
        for (int i = 0; i < tries && conversation_ == nullptr; ++i) {
            conversation_ = DdeConnect(instance_, app, top, nullptr);
            if (conversation_ == nullptr) Sleep(50);
        }
        DdeFreeStringHandle(instance_, app);
        DdeFreeStringHandle(instance_, top);
        return conversation_ != nullptr;
    }
    void Disconnect() {
        if (conversation_ != nullptr) DdeDisconnect(conversation_);
        conversation_ = nullptr;
    }

    bool Execute(const std::string& text) {
        DWORD result = 0;
        return DdeClientTransaction(reinterpret_cast<LPBYTE>(const_cast<char*>(text.c_str())),
                                    static_cast<DWORD>(text.size() + 1), conversation_, nullptr, 0,
                                    XTYP_EXECUTE, kTimeoutMs, &result) != nullptr;
    }

    std::optional<std::string> Request(const char* item) {
        const HSZ name = DdeCreateStringHandleA(instance_, item, CP_WINANSI);
        DWORD result = 0;
        const HDDEDATA data = DdeClientTransaction(nullptr, 0, conversation_, name, CF_TEXT,
                                                   XTYP_REQUEST, kTimeoutMs, &result);
        DdeFreeStringHandle(instance_, name);
        if (data == nullptr) return std::nullopt;
        char text[512] = {};
        DdeGetData(data, reinterpret_cast<LPBYTE>(text), sizeof text - 1, 0);
        DdeFreeDataHandle(data);
        return std::string(text);
    }

    bool Poke(const char* item, const std::string& value) {
        const HSZ name = DdeCreateStringHandleA(instance_, item, CP_WINANSI);
        DWORD result = 0;
        const HDDEDATA done = DdeClientTransaction(
            reinterpret_cast<LPBYTE>(const_cast<char*>(value.c_str())),
            static_cast<DWORD>(value.size() + 1), conversation_, name, CF_TEXT, XTYP_POKE,
            kTimeoutMs, &result);
        DdeFreeStringHandle(instance_, name);
        return done != nullptr;
    }

    UINT LastError() const { return DdeGetLastError(instance_); }

  private:
    static constexpr DWORD kTimeoutMs = 5000;
    DWORD instance_ = 0;
    HCONV conversation_ = nullptr;
};

class DdemlClients : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder.Start()); }
    ServedFolder folder;
};

TEST_F(DdemlClients, OpenSeekReadPokeAndAppend) {
    DdemlClient client;
    ASSERT_TRUE(client.Connect("SALES")) << folder.Output();
    ASSERT_TRUE(client.Execute("[OpenFile(CUST)]"));
    EXPECT_EQ(client.Request("GET_RECORD_COUNT"), "3");
    EXPECT_EQ(client.Request("GET_FIELD_COUNT"), "2");
    EXPECT_EQ(client.Request("GET_FIELD_NAME"), "NAME");

    ASSERT_TRUE(client.Execute("[OpenIndex(NAMES)][SelectIndex(NAMES)][Seek(Bob)]"));
    EXPECT_EQ(client.Request("GET_RECORD"), RecordText("Bob", 41));
    EXPECT_EQ(client.Request("GET_RECORD_POSITION"), "2");
    ASSERT_TRUE(client.Execute("[SkipRecord(1)]"));
    EXPECT_EQ(client.Request("GET_RECORD"), RecordText("Cy", 52));

    // A whole record poked, then appended; one field poked, then the record replaced.
    ASSERT_TRUE(client.Execute("[BlankAllFields]"));
    ASSERT_TRUE(client.Poke("SET_RECORD", "Dan,63"));
    ASSERT_TRUE(client.Execute("[WriteNewRecord]"));
    EXPECT_EQ(client.Request("GET_RECORD_COUNT"), "4");
    ASSERT_TRUE(client.Execute("[Seek(Dan)][SetFieldPosByName(AGE)]"));
    EXPECT_EQ(client.Request("GET_FIELD"), " 63");
    ASSERT_TRUE(client.Poke("AGE", "64"));
    ASSERT_TRUE(client.Execute("[ReplaceRecord][Seek(Ann)][Seek(Dan)]"));
    EXPECT_EQ(client.Request("GET_RECORD"), RecordText("Dan", 64));
    EXPECT_EQ(client.Request("GET_RECORD_POSITION"), "4");

    // The last conversation's end ends the server, every file written back.
    client.Disconnect();
    EXPECT_EQ(folder.WaitForExit(), 0) << folder.Output();
    EXPECT_EQ(folder.RecordCount(), 4u);
    const std::vector<ndxb::Entry> names = ndxb::read_tree(folder.dir.file("NAMES.NDX")).entries;
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[3].key, ndxb::char_key("Dan", 10));
    EXPECT_EQ(names[3].record, 4);
}

struct Refusal {
    const char* what;
    const char* execute;  // null: the request below
    const char* request;
    const char* text;     // GET_ERROR_TEXT afterwards
};

TEST_F(DdemlClients, RefusalsAreNegativeAndTheTextSaysWhy) {
    const Refusal refusals[] = {
        {"missing file", "[OpenFile(NOSUCH)]", nullptr, "Cannot open NOSUCH"},
        {"unfinished command", "[OpenFile(CUST)", nullptr,
         "Server command: Found end of text, expected right bracket"},
        {"unknown command", "[Frobnicate]", nullptr, "Invalid command: Frobnicate"},
        {"second command fails", "[SetRecordPos(1)][SelectIndex(NONE)][SetRecordPos(2)]", nullptr,
         nullptr},
        {"unknown item", nullptr, "NO_SUCH_ITEM", "Invalid data request: NO_SUCH_ITEM"},
        // An atom keeps the letters of its first creator: this one is made in small letters.
        {"item in small letters", nullptr, "get_field_count", "Invalid data request: get_field_count"},
    };
    DdemlClient client;
    ASSERT_TRUE(client.Connect("ERRORS")) << folder.Output();
    ASSERT_TRUE(client.Execute("[OpenFile(CUST)]"));
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        if (r.execute != nullptr) {
            EXPECT_FALSE(client.Execute(r.execute));
            EXPECT_EQ(client.LastError(), static_cast<UINT>(DMLERR_NOTPROCESSED));
        } else {
            EXPECT_EQ(client.Request(r.request), std::nullopt);
        }
        if (r.text != nullptr) {
            EXPECT_EQ(client.Request("GET_ERROR_TEXT"), r.text);
        }
    }
    // The failing command stopped the rest of its execute: the record is still the first.
    EXPECT_EQ(client.Request("GET_RECORD_POSITION"), "1");
    client.Disconnect();
    EXPECT_EQ(folder.WaitForExit(), 0) << folder.Output();
    EXPECT_EQ(folder.RecordCount(), 3u);
}

TEST_F(DdemlClients, OnlyTheServersOwnApplicationNameIsAnswered) {
    DdemlClient client;
    ASSERT_TRUE(client.Connect("FIRST")) << folder.Output();
    DdemlClient other;
    EXPECT_FALSE(other.Connect("FIRST", "OTHERAPP.EXE", 3));
    client.Disconnect();
    EXPECT_EQ(folder.WaitForExit(), 0) << folder.Output();
}

}  // namespace
}  // namespace windows_test
