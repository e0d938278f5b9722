// DDEML clients drive morvadbf.exe as any Windows program would (DdeConnect and
// DdeClientTransaction): open, seek, read, poke, append, and the refusals with their texts.
#include "tests/windows/ddeml_client.h"
#include "tests/windows/served_folder.h"

#include <atomic>
#include <thread>

namespace windows_test {
namespace {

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

TEST(FiveDdemlClients, AppendAtOnceAndNothingIsLost) {
    ServedFolder folder;
    ASSERT_TRUE(folder.Start("--keep-running"));
    constexpr int kClients = 5;  // every conversation slot
    constexpr int kAppends = 40;
    int appended[kClients] = {};
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([c, &appended, &finished] {
            struct Done {
                std::atomic<int>& count;
                ~Done() { ++count; }
            } done{finished};
            // A DDEML instance belongs to its thread: each thread is one client application.
            DdemlClient client;
            const std::string topic = "CLIENT" + std::to_string(c);
            if (!client.Connect(topic.c_str()) || !client.Execute("[OpenFile(CUST)][OpenIndex(NAMES)]"))
                return;
            for (int i = 0; i < kAppends; ++i) {
                const std::string name = "C" + std::to_string(c) + "-" + std::to_string(i);
                if (!client.Execute("[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(" +
                                    name + ")][WriteNewRecord]"))
                    return;
                ++appended[c];
            }
        });
    }
    // A thread whose windows take no messages would hold up every initiate broadcast: this one
    // goes on taking them until the clients are done (at most a minute).
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (finished < kClients && GetTickCount64() < deadline) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    ASSERT_EQ(finished, kClients) << folder.Output();
    for (std::thread& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(appended[c], kAppends) << "client " << c;
    const HWND frame = FindWindowA("DDE_SERVER_MAIN", "MORVA DBF Server");
    ASSERT_NE(frame, nullptr);
    PostMessageA(frame, WM_CLOSE, 0, 0);
    EXPECT_EQ(folder.WaitForExit(), 0) << folder.Output();
    const uint32_t records = static_cast<uint32_t>(kCustomers.size() + kClients * kAppends);
    EXPECT_EQ(folder.RecordCount(), records);
    const ndxb::Tree names = ndxb::read_tree(folder.dir.file("NAMES.NDX"));
    EXPECT_EQ(names.error, "");
    EXPECT_EQ(names.entries.size(), records);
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
