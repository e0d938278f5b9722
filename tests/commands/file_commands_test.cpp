// Data-file commands: OpenFile and SelectFile. CloseFile ends a conversation, so its tests run
// with the server's conversations (conversation_commands_test.cpp).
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

using FileCommandTest = CommandTest;

// GET_TABLE_CELL reports the slot's own numbers, while GET_RECORD_POSITION fails when the slot and
// the engine stand on different records. Asking for both shows that the open set the two sides
// alike.
TEST_F(FileCommandTest, OpenFileStandsOnRecordOneFieldOne) {
    write_people();
    EXPECT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 1");
    EXPECT_EQ(request(0, "GET_FIELD"), padded("SMITH"));
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "1");
    EXPECT_EQ(request(0, "GET_FIELD_POSITION"), "1");
    EXPECT_EQ(text(), "");
}

TEST_F(FileCommandTest, OpenFileOfAnEmptyFile) {
    // With no record to read, the slot still stands on 1, 1 and the buffer is blank, so NAME reads
    // as ten spaces. The name is given with its extension here; the other tests leave it off.
    write_people("people.dbf", 0);
    EXPECT_EQ(run(0, "OpenFile", {"people.dbf"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_COUNT"), "0");
    EXPECT_EQ(request(0, "GET_FIELD"), padded(""));
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 1");
}

TEST_F(FileCommandTest, OpenFileOfAMissingFileChangesNothing) {
    write_people();
    ASSERT_EQ(run(3, "OpenFile", {"PEOPLE"}), 0);
    // Moving off 1, 1 first makes a reset by the failed open visible. The record position still
    // reading 4 afterwards shows that the engine did not move either.
    ASSERT_EQ(run(3, "SetTableCellPos", {"4", "2"}), 0);
    EXPECT_EQ(run(3, "OpenFile", {"NOSUCH"}), code(63503));
    EXPECT_EQ(text(), "Cannot open NOSUCH");
    EXPECT_EQ(request(3, "GET_TABLE_CELL"), "4, 2");
    EXPECT_EQ(request(3, "GET_RECORD_POSITION"), "4");
    // A missing parameter is an empty name.
    EXPECT_EQ(run(3, "OpenFile"), code(63503));
    EXPECT_EQ(text(), "Cannot open ");
}

TEST_F(FileCommandTest, ReopeningAnOpenFileSelectsItOnRecordOne) {
    write_people("a.dbf");
    morva_test::DbfBuilder b;
    b.field("CODE", 'C', 4).row({"B1"});
    write_dbf(b, "b.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"A"}), 0);
    // Leaves A on record 3, so landing on record 1 later must come from the second OpenFile and
    // not from a position A had kept.
    ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
    ASSERT_EQ(run(0, "OpenFile", {"B"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD"), "B1  ");
    EXPECT_EQ(run(0, "OpenFile", {"A"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD"), "SMITH     ,  42, T");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "1");
    EXPECT_EQ(request(0, "GET_RECORD_COUNT"), "10");
}

TEST_F(FileCommandTest, OpenFileOfAFileWithoutFieldsKeepsItOpen) {
    morva_test::DbfBuilder b;
    write_dbf(b, "bare.dbf");
    // The open itself works and record 1 is set, then setting field 1 fails because there is none.
    // The result is therefore the field position code, and the cell reads 1, 0 with the file still
    // open.
    EXPECT_EQ(run(0, "OpenFile", {"BARE"}), code(63493));
    EXPECT_EQ(text(), "Cannot set field position to 1");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 0");
    EXPECT_GE(d4find_file("BARE"), 0);
    EXPECT_EQ(request(0, "GET_FIELD_COUNT"), "0");
}

TEST_F(FileCommandTest, SelectFileChangesOnlyTheSelection) {
    write_people("a.dbf");
    morva_test::DbfBuilder b;
    b.field("CODE", 'C', 4).row({"B1"}).row({"B2"});
    write_dbf(b, "b.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"A"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"5"}), 0);
    ASSERT_EQ(run(1, "OpenFile", {"B"}), 0);
    // Slot 1 stands on record 2 of B and slot 0 on record 5 of A, so a selection that copied or
    // reset a position would give a different cell below.
    ASSERT_EQ(run(1, "SetRecordPos", {"2"}), 0);

    // A is still on record 5 and keeps it; slot 1's work state is left alone.
    EXPECT_EQ(run(1, "SelectFile", {"a"}), 0);
    EXPECT_EQ(request(1, "GET_RECORD"), "TAYLOR    ,  60, T");
    EXPECT_EQ(request(1, "GET_TABLE_CELL"), "2, 1");
    // This agrees only because A is selected again: slot 0 holds 5 and so does the engine.
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "5");

    // An unknown name succeeds and changes nothing, without a message.
    output_text[0] = '\0';
    EXPECT_EQ(run(1, "SelectFile", {"NOSUCH"}), 0);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(request(1, "GET_RECORD"), "TAYLOR    ,  60, T");
    // No parameter acts like an unknown name. The count tells the files apart: 10 is A, while B
    // has 2.
    EXPECT_EQ(run(1, "SelectFile"), 0);
    EXPECT_EQ(request(1, "GET_RECORD_COUNT"), "10");
}

}  // namespace
