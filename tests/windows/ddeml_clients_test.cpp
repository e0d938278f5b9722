// DDEML clients drive morvadbf.exe as any Windows program would (DdeConnect and
// DdeClientTransaction): open, seek, read, poke, append, and the refusals with their texts.
#include "tests/windows/ddeml_client.h"
#include "tests/windows/served_folder.h"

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
