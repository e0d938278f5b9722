// Navigation commands: SetRecordPos, SkipRecord, SetFieldPosByName, SetFieldPosByNumber and
// SetTableCellPos, on the ten-record people file.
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
using command_test::people;

// Every test starts with conversation 0 on record 1, field 1 (NAME) of PEOPLE. Tests that need
// another file, or none, call d4close_all first.
class NavigationTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        // The file must have been written by now, as OpenFile looks for it on disk.
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    // The conversation's record, checked against the engine and the record buffer.
    void expect_on(int32_t record) {
        EXPECT_EQ(request(0, "GET_RECORD_POSITION"), std::to_string(record));
        // Records count from 1 and the people() list from 0. The check reads the current field, so
        // it holds only while the conversation is still on NAME; a test that moves to another
        // column cannot use it.
        EXPECT_EQ(request(0, "GET_FIELD"), padded(people()[record - 1].name)) << record;
    }
};

TEST_F(NavigationTest, SetRecordPos) {
    struct Case {
        const char* parameter;
        int16_t result;
        const char* message;
        int32_t record;  // where the conversation stands afterwards
    };
    // The rows run in order with no reset between them, so a refused move is expected to leave the
    // record of the row before: 5 stays through five refusals. The parameter is read as a leading
    // number: " 10th" gives 10 and "abc" gives 0, which is then refused as record 0.
    const Case cases[] = {
        {"5", 0, "", 5},
        {"0", code(63492), "Cannot set record position to 0", 5},
        {"abc", code(63492), "Cannot set record position to 0", 5},
        {"999", code(63492), "Cannot set record position to 999", 5},
        {"-3", code(63492), "Cannot set record position to -3", 5},
        {"11", code(63492), "Cannot set record position to 11", 5},
        {" 10th", 0, "", 10},
        {"1", 0, "", 1},
    };
    for (const Case& c : cases) {
        // A successful command leaves the last message standing, so without this the rows that
        // expect an empty text would see the refusal before them.
        output_text[0] = '\0';
        EXPECT_EQ(run(0, "SetRecordPos", {c.parameter}), c.result) << c.parameter;
        EXPECT_EQ(text(), c.message) << c.parameter;
        EXPECT_EQ(request(0, "GET_TABLE_CELL"), std::to_string(c.record) + ", 1") << c.parameter;
    }
}

// Each count is applied from record 3: 3 + 5 = 8 lies inside the file, 3 + 7 = 10 lands exactly on
// the last record, and 3 + 20 = 23 is held at 10. Overrunning an end is a success, not an error.
TEST_F(NavigationTest, SkipRecordFromRecordThree) {
    struct Case {
        const char* count;
        int32_t record;
    };
    // Past either end the conversation lands on the first or the last record.
    const Case cases[] = {{"5", 8},  {"20", 10}, {"-20", 1}, {"0", 3},
                          {"7", 10}, {"-2", 1},  {"-1", 2},  {"1", 4}};
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
        EXPECT_EQ(run(0, "SkipRecord", {c.count}), 0) << c.count;
        expect_on(c.record);
    }
}

// With no records there is no first or last one to land on, so either direction ends at record 0.
// The refusal carries the code and text of SetRecordPos rather than those of a failed skip.
TEST_F(NavigationTest, SkipRecordInAnEmptyFileFails) {
    d4close_all();
    write_people("empty.dbf", 0);
    ASSERT_EQ(run(0, "OpenFile", {"EMPTY"}), 0);
    for (const char* count : {"1", "-1"}) {
        EXPECT_EQ(run(0, "SkipRecord", {count}), code(63492)) << count;
        EXPECT_EQ(text(), "Cannot set record position to 0");
    }
}

TEST_F(NavigationTest, SkipRecordWithoutASelectedFileFails) {
    d4close_all();
    // Here the skip itself fails, with its own code, and the message repeats the signed count.
    EXPECT_EQ(run(0, "SkipRecord", {"-5"}), code(63489));
    EXPECT_EQ(text(), "Cannot skip -5 record(s)");
}

TEST_F(NavigationTest, SetFieldPosByNumber) {
    struct Case {
        const char* parameter;
        int16_t result;
        const char* message;
        const char* position;  // GET_FIELD_POSITION afterwards
        const char* field;     // GET_FIELD_NAME afterwards
    };
    // PEOPLE has three fields, so 0 and 4 are the nearest numbers outside the range. As the rows
    // run in order, each refusal must leave AGE, chosen by the first row, in place.
    const Case cases[] = {
        {"2", 0, "", "2", "AGE"},
        {"0", code(63493), "Cannot set field position to 0", "2", "AGE"},
        {"4", code(63493), "Cannot set field position to 4", "2", "AGE"},
        {"-1", code(63493), "Cannot set field position to -1", "2", "AGE"},
        {"x", code(63493), "Cannot set field position to 0", "2", "AGE"},
        {"3", 0, "", "3", "MEMBER"},
        {"1", 0, "", "1", "NAME"},
    };
    for (const Case& c : cases) {
        output_text[0] = '\0';
        EXPECT_EQ(run(0, "SetFieldPosByNumber", {c.parameter}), c.result) << c.parameter;
        EXPECT_EQ(text(), c.message) << c.parameter;
        EXPECT_EQ(request(0, "GET_FIELD_POSITION"), c.position) << c.parameter;
        EXPECT_EQ(request(0, "GET_FIELD_NAME"), c.field) << c.parameter;
    }
    // Moving between fields never moved the record.
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 1");
}

TEST_F(NavigationTest, SetFieldPosByName) {
    struct Case {
        const char* parameter;
        int16_t result;
        const char* position;
    };
    // "member" finds MEMBER although the case differs. An unknown or empty name is refused and
    // leaves field 3 from the row before.
    const Case cases[] = {
        {"AGE", 0, "2"},        {"member", 0, "3"}, {"NOSUCH", code(63494), "3"},
        {"", code(63494), "3"}, {"NAME", 0, "1"},
    };
    for (const Case& c : cases) {
        output_text[0] = '\0';
        EXPECT_EQ(run(0, "SetFieldPosByName", {c.parameter}), c.result) << c.parameter;
        if (c.result != 0) {
            EXPECT_EQ(text(), std::string("Cannot set field position to ") + c.parameter);
        }
        EXPECT_EQ(request(0, "GET_FIELD_POSITION"), c.position) << c.parameter;
    }
}

// Fields whose names differ only in case, as other writers store them: the name as stored
// takes its field, in SetFieldPosByName as in Find.
TEST_F(NavigationTest, FieldsNamedAlikeAreTakenByTheirOwnNames) {
    d4close_all();
    morva_test::DbfBuilder b;
    // CODE is the second field, so a search that ignored case and took the first match would stop
    // at "code" instead.
    b.field("code", 'C', 2).field("CODE", 'C', 2).field("MiX", 'C', 1);
    // The two rows hold the same values crosswise, so the record found tells which field was
    // compared: CODE = 'CD' is true only in record 1, code = 'CD' only in record 2.
    b.row({"ab", "CD", "x"}).row({"CD", "ab", "y"});
    write_dbf(b, "alike.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"ALIKE"}), 0);
    ASSERT_EQ(run(0, "SetFieldPosByName", {"CODE"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "CODE");
    ASSERT_EQ(run(0, "SetFieldPosByName", {"code"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "code");
    // No field is stored as "mix", so the name is matched without regard to case.
    ASSERT_EQ(run(0, "SetFieldPosByName", {"mix"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "MiX");
    ASSERT_EQ(run(0, "Find", {"CODE = 'CD'"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "1");
    // Find searches from the current record onwards, so the second search is started from the top
    // as well.
    ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
    ASSERT_EQ(run(0, "Find", {"code = 'CD'"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "2");
}

TEST_F(NavigationTest, SetTableCellPos) {
    EXPECT_EQ(run(0, "SetTableCellPos", {"3", "2"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "3, 2");
    // Column 2 is AGE, three characters wide and right-aligned, which gives the leading blank.
    EXPECT_EQ(request(0, "GET_FIELD"), " 51");

    // A record outside the file is accepted with a blank buffer.
    EXPECT_EQ(run(0, "SetTableCellPos", {"999", "1"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "999, 1");
    EXPECT_EQ(request(0, "GET_FIELD"), padded(""));
    // Row 0 is accepted too, where SetRecordPos refuses both 0 and 999.
    EXPECT_EQ(run(0, "SetTableCellPos", {"0", "3"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "0, 3");

    // A bad column fails after the row has moved; the field stays.
    EXPECT_EQ(run(0, "SetTableCellPos", {"6", "9"}), code(63490));
    EXPECT_EQ(text(), "Cannot set table cell position column to 9");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "6, 3");
    // A column left out reads as 0 and is refused like any other bad column, again after the row
    // has moved.
    EXPECT_EQ(run(0, "SetTableCellPos", {"7"}), code(63490));
    EXPECT_EQ(text(), "Cannot set table cell position column to 0");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "7, 3");
    // The buffer was filled from record 7 as well, so the row change was complete before the
    // column was refused.
    EXPECT_EQ(request(0, "GET_RECORD"), "LEWIS     ,  44, T");
}

TEST_F(NavigationTest, SetTableCellPosWithoutASelectedFileFails) {
    d4close_all();
    // The row is handled first, so with no file selected the failure is the row's, although column
    // 1 would be valid. The conversation's own position stays at 1, 1 and can still be asked for.
    EXPECT_EQ(run(0, "SetTableCellPos", {"3", "1"}), code(63491));
    EXPECT_EQ(text(), "Cannot set table cell position row to 3");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 1");
}

}  // namespace
