// Index commands: OpenIndex, SelectIndex and UnselectIndex, and SkipRecord in index order.
// CloseIndex ends a conversation, so its tests run with the server's conversations
// (conversation_commands_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

class IndexCommandTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        write_name_index();
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    int16_t selected_index() const { return d4selected()->selected_index; }
    // NAME of the record the conversation lands on after skipping one from record `from`.
    std::string next_after(const char* from) {
        EXPECT_EQ(run(0, "SetRecordPos", {from}), 0);
        EXPECT_EQ(run(0, "SkipRecord", {"1"}), 0);
        return request(0, "GET_FIELD");
    }
};

TEST_F(IndexCommandTest, OpenIndexOrdersTheFile) {
    EXPECT_EQ(next_after("4"), padded("TAYLOR"));
    EXPECT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    EXPECT_GE(selected_index(), 0);
    // ADAMS (4) is followed by BROWN (3) in name order.
    EXPECT_EQ(next_after("4"), padded("BROWN"));
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "3");
}

TEST_F(IndexCommandTest, OpenIndexOfAMissingFileFails) {
    EXPECT_EQ(run(0, "OpenIndex", {"NOSUCH"}), code(63502));
    EXPECT_EQ(text(), "Cannot open NOSUCH");
    EXPECT_EQ(selected_index(), -1);
}

TEST_F(IndexCommandTest, OpenIndexOfAnOpenIndexSelectsNothing) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    EXPECT_EQ(run(0, "UnselectIndex"), 0);
    EXPECT_EQ(selected_index(), -1);
    EXPECT_EQ(run(0, "OpenIndex", {"nameidx.ndx"}), 0);
    EXPECT_EQ(selected_index(), -1);
    EXPECT_EQ(next_after("4"), padded("TAYLOR"));
}

TEST_F(IndexCommandTest, SelectAndUnselect) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    const int16_t index = selected_index();
    EXPECT_EQ(run(0, "UnselectIndex"), 0);
    EXPECT_EQ(selected_index(), -1);
    EXPECT_EQ(next_after("4"), padded("TAYLOR"));

    EXPECT_EQ(run(0, "SelectIndex", {"NAMEIDX"}), 0);
    EXPECT_EQ(selected_index(), index);
    EXPECT_EQ(next_after("4"), padded("BROWN"));

    EXPECT_EQ(run(0, "SelectIndex", {"NOSUCH"}), code(63495));
    EXPECT_EQ(text(), "Cannot select NOSUCH");
    EXPECT_EQ(selected_index(), -1);
    EXPECT_EQ(next_after("4"), padded("TAYLOR"));
}

TEST_F(IndexCommandTest, SelectIndexOfAnotherFilesIndexFails) {
    write_people("staff.dbf", 3);
    write_name_index("staffidx.ndx", 3);
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    ASSERT_EQ(run(1, "OpenFile", {"STAFF"}), 0);
    ASSERT_EQ(run(1, "OpenIndex", {"STAFFIDX"}), 0);
    ASSERT_EQ(run(0, "SelectFile", {"PEOPLE"}), 0);
    EXPECT_GE(selected_index(), 0);
    EXPECT_EQ(run(0, "SelectIndex", {"STAFFIDX"}), code(63495));
    EXPECT_EQ(text(), "Cannot select STAFFIDX");
    EXPECT_EQ(selected_index(), -1);
}

TEST_F(IndexCommandTest, SelectIndexWithoutASelectedFileFails) {
    d4close_all();
    EXPECT_EQ(run(0, "SelectIndex", {"NAMEIDX"}), code(63495));
    EXPECT_EQ(run(0, "UnselectIndex"), 0);
}

// Running past either end of the index lands on record 1 or the last record by number, not on
// the first or last key.
TEST_F(IndexCommandTest, SkipRecordPastTheEndsOfAnIndex) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    struct Case {
        const char* from;
        const char* count;
        const char* record;
    };
    const Case cases[] = {
        {"4", "-1", "1"},                    // before ADAMS
        {"3", "-5", "1"},                    // BROWN is second
        {"10", "1", "10"},                   // YOUNG is last
        {"1", "20", "10"}, {"1", "2", "8"},  // SMITH, TAYLOR, WALKER
        {"9", "-1", "6"},                    // HALL after CLARK
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetRecordPos", {c.from}), 0);
        EXPECT_EQ(run(0, "SkipRecord", {c.count}), 0) << c.from << " " << c.count;
        EXPECT_EQ(request(0, "GET_RECORD_POSITION"), c.record) << c.from << " " << c.count;
    }
}

}  // namespace
