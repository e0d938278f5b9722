// The engine's selection, current records and record buffers are shared by all conversations.
// Which commands act on whatever the engine holds, which position it from the conversation's own
// record first, and which data file a field reference or an index command reaches.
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

// PEOPLE (file of ten) opened by conversation 0, OTHER (two records of one field) by 1.
class SharedEngineTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        write_name_index();
        morva_test::DbfBuilder other;
        other.field("CODE", 'C', 4).row({"X1"}).row({"X2"});
        write_dbf(other, "other.dbf");
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    // NAME of the record PEOPLE's buffer holds, read through a conversation standing on NAME.
    std::string people_name() {
        EXPECT_EQ(run(4, "SetFieldPosByName", {"NAME"}), 0);
        return request(4, "GET_FIELD");
    }
};

TEST_F(SharedEngineTest, SkipRecordMovesOnFromTheEnginesRecord) {
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(1, "SetRecordPos", {"8"}), 0);
    // Conversation 0 stood on 2, but the engine stands on 8.
    EXPECT_EQ(run(0, "SkipRecord", {"1"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "9, 1");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "9");
}

TEST_F(SharedEngineTest, AFieldReferenceReachesItsOwnFile) {
    ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
    ASSERT_EQ(run(1, "OpenFile", {"OTHER"}), 0);
    // OTHER is selected now; conversation 0's field still names NAME of PEOPLE.
    EXPECT_EQ(run(0, "ReplaceFieldData", {"ZED"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), padded("ZED"));
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "NAME");
    EXPECT_EQ(request(1, "GET_RECORD"), "X1  ");

    // The poke starts at field 1 of the selected file, whatever field the conversation had.
    EXPECT_EQ(poke(0, "SET_RECORD", "Q9"), 0);
    EXPECT_EQ(request(1, "GET_RECORD"), "Q9  ");
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "CODE");

    ASSERT_EQ(run(0, "SelectFile", {"PEOPLE"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD"), padded("ZED") + ",  51, T");
}

TEST_F(SharedEngineTest, BlankAllFieldsBlanksOnlyTheSelectedFile) {
    ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
    ASSERT_EQ(run(1, "OpenFile", {"OTHER"}), 0);
    EXPECT_EQ(run(1, "BlankAllFields"), 0);
    EXPECT_EQ(request(1, "GET_RECORD"), "    ");
    EXPECT_EQ(request(0, "GET_FIELD"), padded("BROWN"));
    // The blanked file keeps its record number.
    EXPECT_EQ(request(1, "GET_RECORD_POSITION"), "1");
}

TEST_F(SharedEngineTest, IndexCommandsActOnTheSelectedFile) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    ASSERT_EQ(run(1, "OpenFile", {"OTHER"}), 0);
    // The index is open for PEOPLE already: OTHER gains nothing and PEOPLE keeps it selected.
    EXPECT_EQ(run(1, "OpenIndex", {"NAMEIDX"}), 0);
    EXPECT_EQ(d4selected()->selected_index, -1);
    EXPECT_EQ(run(1, "UnselectIndex"), 0);

    ASSERT_EQ(run(0, "SelectFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"4"}), 0);  // ADAMS, followed by BROWN in name order
    EXPECT_EQ(run(0, "SkipRecord", {"1"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "3, 1");
}

TEST_F(SharedEngineTest, SeekWithoutASelectedIndexUsesTheLastOpened) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    ASSERT_EQ(run(0, "UnselectIndex"), 0);
    EXPECT_EQ(run(0, "Seek", {"HALL      "}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "9, 1");
    // Skipping is in record order all the same.
    EXPECT_EQ(run(0, "SkipRecord", {"1"}), 0);
    EXPECT_EQ(people_name(), padded("YOUNG"));
}

TEST_F(SharedEngineTest, OpenIndexWithoutASelectedFileFails) {
    d4close_all();
    EXPECT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), code(63502));
    EXPECT_EQ(text(), "Cannot open NAMEIDX");
}

}  // namespace
