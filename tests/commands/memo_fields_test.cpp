// Memo fields through the commands: GET_FIELD gives a memo's text and GET_RECORD its block
// number; ReplaceFieldData and the pokes stage a new text, which the next ReplaceRecord or
// WriteNewRecord writes and a move or BlankAllFields drops; DeleteRecord keeps it for the
// replacement; GET_CODE_PAGE names the file's code page.
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "platform/dos/dos_settings.h"
#include "tests/commands/command_fixture.h"
#include "tests/engine/memo/memo_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;

class MemoFields : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        setenv("MORVA_SYNC", "off", 1);
        dos::mutable_settings().sync = dos::SyncMode::off;
        std::vector<uint32_t> n;
        morva_test::write_file(dir_.file("notes.dbt"),
                               memo_test::memo_file(memo_test::Form::dbase3, {"first, memo", "second"}, &n));
        morva_test::DbfBuilder b;
        b.version(0x83).code_page(0x03).field("NAME", 'C', 4).field("NOTES", 'M', 10);
        char row[32];
        std::snprintf(row, sizeof row, " ANN %10u", n[0]);
        b.raw_row(row);
        std::snprintf(row, sizeof row, " BOB %10u", n[1]);
        b.raw_row(row);
        write_dbf(b, "notes.dbf");
        ASSERT_EQ(run(0, "OpenFile", {"NOTES"}), 0);
        ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
        ASSERT_EQ(run(0, "SetFieldPosByName", {"NOTES"}), 0);
    }
};

TEST_F(MemoFields, GetFieldGivesTheTextAndGetRecordTheBlockNumber) {
    EXPECT_EQ(request(0, "GET_FIELD"), "first, memo");
    EXPECT_EQ(request(0, "GET_CELL_DATA"), "first, memo");
    EXPECT_EQ(request(0, "GET_RECORD"), "ANN ,          1");
    EXPECT_EQ(request(0, "GET_CODE_PAGE"), "cp1252");
}

TEST_F(MemoFields, AStagedTextIsWrittenWithTheRecordAndGoesWithAMove) {
    EXPECT_EQ(run(0, "ReplaceFieldData", {"staged"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "staged");
    EXPECT_EQ(request(0, "GET_RECORD"), "ANN ,          1") << "written only with the record";
    // A move reads the buffer again: the staged text goes.
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
    ASSERT_EQ(run(0, "SetFieldPosByName", {"NOTES"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "first, memo");
    // Commas, quotes and brackets, whole, through SET_FIELD_VALUE; then written.
    const std::string text = "one, \"two\" [three]\r\nfour";
    EXPECT_EQ(poke(0, "SET_FIELD_VALUE", text), 0);
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), text);
    EXPECT_EQ(request(0, "GET_RECORD"), "ANN ,          3");
    // SET_RECORD and WriteNewRecord; then BlankAllFields drops what is staged.
    ASSERT_EQ(run(0, "BlankAllFields"), 0);
    EXPECT_EQ(poke(0, "SET_RECORD", "CY,third"), 0);
    EXPECT_EQ(run(0, "WriteNewRecord"), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
    ASSERT_EQ(run(0, "SetFieldPosByName", {"NOTES"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "third");
    EXPECT_EQ(run(0, "ReplaceFieldData", {"dropped"}), 0);
    ASSERT_EQ(run(0, "BlankAllFields"), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "");
}

TEST_F(MemoFields, DeleteRecordKeepsTheStagedTextForTheReplacement) {
    EXPECT_EQ(run(0, "ReplaceFieldData", {"kept"}), 0);
    EXPECT_EQ(run(0, "DeleteRecord"), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "kept");
    EXPECT_EQ(request(0, "GET_DELETED"), "1");
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "kept");
    EXPECT_EQ(request(0, "GET_DELETED"), "1");
}

TEST_F(MemoFields, ARefusedPokeTakesBackTheTextItStaged) {
    // Refused at its third value (there is no third field): the text staged from the second
    // goes with the rest of the poke.
    run(0, "SetFieldPosByNumber", {"1"});
    EXPECT_LT(poke(0, "SET_RECORD", "ANN,new text,extra"), 0);
    ASSERT_EQ(run(0, "SetFieldPosByName", {"NOTES"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "first, memo");
    // A .DBT text cannot hold 0x1A, which would end it.
    EXPECT_EQ(run(0, "ReplaceFieldData", {"a\x1A"}), code(63501));
    EXPECT_EQ(request(0, "GET_FIELD"), "first, memo");
}

TEST_F(MemoFields, ATextLongerThanTheReplyLimitIsRefusedNotCut) {
    const std::string text(300, 'w');
    EXPECT_EQ(poke(0, "SET_FIELD_VALUE", text), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "<failed 63507>");
    EXPECT_EQ(request_long(0, "GET_FIELD"), text);
}

}  // namespace
