// Request items: the replies, their failures, and what two conversations sharing the engine see.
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

using RequestTest = CommandTest;

TEST_F(RequestTest, RecordJoinsTheFieldsAsStored) {
    write_people("people.dbf", 1);
    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD"), "SMITH     ,  42, T");
}

TEST_F(RequestTest, BeforeAnyCommand) {
    // No file open, no position set: what a new conversation reads.
    struct Case {
        const char* item;
        std::string reply;
        std::string message;
    };
    const Case cases[] = {
        {"GET_TABLE_CELL", "0, 0", ""},
        {"GET_FIELD_POSITION", "<failed 63480>", "(system error) field number mismatch"},
        {"GET_RECORD_POSITION", "0", ""},
        {"GET_RECORD_COUNT", "<failed 63482>", "Cannot get record count"},
        {"GET_FIELD_COUNT", "<failed 63485>", "Cannot get field count"},
        {"GET_RECORD", "<failed 63485>", "Cannot get field count"},
        {"GET_FIELD", "<failed 63482>", "Cannot get field data"},
        {"GET_CELL_DATA", "<failed 63479>", "Cannot get table cell data"},
        {"GET_FIELD_NAME", "<failed 63481>", "Cannot get field name"},
        {"get_field", "<failed 63478>", "Invalid data request: get_field"},
        {"GET_RECORDS", "<failed 63478>", "Invalid data request: GET_RECORDS"},
        {"", "<failed 63478>", "Invalid data request: "},
    };
    for (const Case& c : cases) {
        output_text[0] = '\0';
        EXPECT_EQ(request(2, c.item), c.reply) << c.item;
        EXPECT_EQ(text(), c.message) << c.item;
    }
}

TEST_F(RequestTest, ErrorTextIsTheLastMessageUnchanged) {
    SetOutputText(1, "Server: Topic not active");
    EXPECT_EQ(request(0, "GET_ERROR_TEXT"), "Server: Topic not active");
    // A failure followed by successes: the failure's text stays.
    write_people();
    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"99"}), code(63492));
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), padded("JONES"));
    EXPECT_EQ(request(0, "GET_ERROR_TEXT"), "Cannot set record position to 99");
}

TEST_F(RequestTest, PositionsCountsAndNames) {
    write_people();
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(1, "SetTableCellPos", {"4", "2"}), 0);
    EXPECT_EQ(request(1, "GET_TABLE_CELL"), "4, 2");
    EXPECT_EQ(request(1, "GET_RECORD_POSITION"), "4");
    EXPECT_EQ(request(1, "GET_FIELD_POSITION"), "2");
    EXPECT_EQ(request(1, "GET_RECORD_COUNT"), "10");
    EXPECT_EQ(request(1, "GET_FIELD_COUNT"), "3");
    EXPECT_EQ(request(1, "GET_FIELD_NAME"), "AGE");
    EXPECT_EQ(request(1, "GET_FIELD"), " 28");
    EXPECT_EQ(request(1, "GET_CELL_DATA"), " 28");
    EXPECT_EQ(request(1, "GET_RECORD"), "ADAMS     ,  28, F");
}

TEST_F(RequestTest, NegativeNumbersAreWrittenWithTheirSign) {
    write_people();
    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    // A row outside the file is accepted by SetTableCellPos; the engine then stands elsewhere.
    ASSERT_EQ(run(0, "SetTableCellPos", {"-7", "3"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "-7, 3");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "<failed 63483>");
    EXPECT_EQ(text(), "(system error) record number mismatch");
}

TEST_F(RequestTest, AFileWithoutFieldsGivesAnEmptyRecord) {
    morva_test::DbfBuilder b;
    write_dbf(b, "bare.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"BARE"}), code(63493));
    EXPECT_EQ(request(0, "GET_FIELD_COUNT"), "0");
    EXPECT_EQ(request(0, "GET_RECORD"), "");
}

// Replies fill a 256-byte buffer; one that would not fit is refused whole, never cut or run past.
TEST_F(RequestTest, ARecordLongerThanTheReplyIsRefused) {
    struct Case {
        int first, second;  // widths of two character fields: the reply is first + 2 + second
        bool fits;
    };
    const Case cases[] = {{126, 127, true}, {126, 128, false}, {200, 200, false}};
    for (const Case& c : cases) {
        d4close_all();
        morva_test::DbfBuilder b;
        b.field("A", 'C', c.first).field("B", 'C', c.second).row({"left", "right"});
        write_dbf(b, "wide.dbf");
        ASSERT_EQ(run(0, "OpenFile", {"WIDE"}), 0);
        output_text[0] = '\0';
        const std::string reply = request(0, "GET_RECORD");
        if (c.fits) {
            EXPECT_EQ(reply, padded("left", c.first) + ", " + padded("right", c.second));
        } else {
            EXPECT_EQ(reply, "<failed 63507>") << c.first << "+" << c.second;
            EXPECT_EQ(text(), "Cannot get GET_RECORD: reply longer than 255 characters");
        }
    }
}

TEST_F(RequestTest, AFieldLongerThanTheReplyIsRefused) {
    // The engine hands out up to 256 bytes of a field; the reply holds 255.
    morva_test::DbfBuilder b;
    b.field("SHORT", 'C', 255).field("LONG", 'C', 300).row({"s", "l"});
    write_dbf(b, "wide.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"WIDE"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), padded("s", 255));
    ASSERT_EQ(run(0, "SetFieldPosByNumber", {"2"}), 0);
    for (const char* item : {"GET_FIELD", "GET_CELL_DATA"}) {
        EXPECT_EQ(request(0, item), "<failed 63507>") << item;
        EXPECT_EQ(text(), std::string("Cannot get ") + item + ": reply longer than 255 characters");
    }
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "LONG");
}

// The engine's selection, current record and record buffers are shared; each conversation keeps
// only its own positions.
TEST_F(RequestTest, TwoConversationsShareTheEngine) {
    write_people();
    morva_test::DbfBuilder other;
    other.field("CODE", 'C', 4).row({"X1"}).row({"X2"});
    write_dbf(other, "other.dbf");

    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    EXPECT_EQ(request(1, "GET_RECORD_POSITION"), "1");

    // A moves the shared file: B's field now reads A's record, and B's position no longer agrees.
    ASSERT_EQ(run(0, "SkipRecord", {"2"}), 0);
    EXPECT_EQ(request(1, "GET_FIELD"), padded("BROWN"));
    EXPECT_EQ(request(1, "GET_RECORD_POSITION"), "<failed 63483>");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "3");

    // A opens another file: B's field still names PEOPLE and reads its buffer, while the counts
    // and positions follow the selected file.
    ASSERT_EQ(run(0, "OpenFile", {"OTHER"}), 0);
    EXPECT_EQ(request(1, "GET_FIELD"), padded("BROWN"));
    EXPECT_EQ(request(1, "GET_FIELD_NAME"), "NAME");
    EXPECT_EQ(request(1, "GET_RECORD_COUNT"), "2");
    EXPECT_EQ(request(1, "GET_RECORD"), "X1  ");
    EXPECT_EQ(request(0, "GET_FIELD_POSITION"), "1");
    EXPECT_EQ(request(1, "GET_FIELD_POSITION"), "<failed 63480>");
    EXPECT_EQ(request(1, "GET_TABLE_CELL"), "1, 1");
}

}  // namespace
