// Values crossing the command layer: client texts stored into fields exactly as sent or refused
// (nothing changed, the reason on stderr), record text joined from field bytes, messages filled
// with long parameters, and what counts as a match for Find.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

using ValueTest = CommandTest;

// What a client sends is stored as sent, or refused with nothing changed: no text is stored as
// something else and acknowledged. A blank value is a blank field of any type.
TEST_F(ValueTest, AValueIsStoredAsSentOrRefusedWithNothingChanged) {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 10)
        .field("PRICE", 'N', 7, 2)
        .field("RATE", 'F', 6, 1)
        .field("BORN", 'D', 8)
        .field("OK", 'L', 1)
        .field("BIG", 'N', 18)
        .field("PICTURE", 'G', 10)
        .row({"OLD", "1.00", "1.0", "19990101", "T", "1", "0000000001"});
    write_dbf(b, "values.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"VALUES"}), 0);
    const std::string stored_record = request(0, "GET_RECORD");

    struct Case {
        const char* field;
        const char* value;
        std::optional<std::string> stored;  // GET_FIELD afterwards; none: refused
    };
    const std::optional<std::string> refused;
    const Case cases[] = {
        // C: at most the width; blanks past it are padding.
        {"NAME", "JONES", padded("JONES")},
        {"NAME", "  x", padded("  x")},
        {"NAME", "", padded("")},
        {"NAME", "ABCDEFGHIJ", "ABCDEFGHIJ"},
        {"NAME", "ABCDEFGHIJ   ", "ABCDEFGHIJ"},
        {"NAME", "ABCDEFGHIJK", refused},
        {"NAME", "D, \"J\" [x]", "D, \"J\" [x]"},
        // N and F: a number whose digits fit, stored digit for digit; decimals past the field's
        // rounded half away from zero.
        {"PRICE", "3.14", "   3.14"},
        {"PRICE", "3.14159", "   3.14"},
        {"PRICE", "2.675", "   2.68"},
        {"PRICE", "1e2", " 100.00"},
        {"PRICE", "1E2", " 100.00"},
        {"PRICE", "-.5", "  -0.50"},
        {"PRICE", "\t12 ", "  12.00"},
        {"PRICE", "+7", "   7.00"},
        {"PRICE", "9999.99", "9999.99"},
        {"PRICE", "", "       "},
        {"PRICE", "   ", "       "},
        {"PRICE", "12345", refused},
        {"PRICE", "1e999", refused},
        {"PRICE", "abc", refused},
        {"PRICE", "12abc", refused},
        {"PRICE", "1.2.3", refused},
        {"PRICE", "1 2", refused},
        {"PRICE", "nan", refused},
        {"PRICE", "inf", refused},
        {"PRICE", "0x10", refused},
        {"PRICE", "1,5", refused},
        {"PRICE", "\n1", refused},
        {"RATE", "2.5", "   2.5"},
        {"RATE", "-2.45", "  -2.5"},
        {"RATE", "", "      "},
        {"BIG", "987654321098765432", "987654321098765432"},
        {"BIG", "-98765432109876543", "-98765432109876543"},
        {"BIG", "9876543210987654321", refused},
        // D: CCYYMMDD, a real date, or blank.
        {"BORN", "20240229", "20240229"},
        {"BORN", " 20240229 ", "20240229"},
        {"BORN", "", padded("", 8)},
        {"BORN", "20230229", refused},
        {"BORN", "2024022", refused},
        {"BORN", "202402290", refused},
        {"BORN", "2024 2 9", refused},
        {"BORN", "2024-02-29", refused},
        // L: Y y T t 1 and N n F f 0, or blank.
        {"OK", "Y", "Y"}, {"OK", "y", "Y"}, {"OK", "T", "Y"}, {"OK", "t", "Y"}, {"OK", "1", "Y"},
        {"OK", "N", "N"}, {"OK", "n", "N"}, {"OK", "F", "N"}, {"OK", "f", "N"}, {"OK", "0", "N"},
        {"OK", " t ", "Y"},
        {"OK", "", " "},
        {"OK", "true", refused},
        {"OK", "Fine", refused},
        {"OK", "2", refused},
        {"OK", "-1", refused},
        {"OK", "YN", refused},
        {"OK", "?", refused},
        // A general field (an OLE object) is not written from text.
        {"PICTURE", "text", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " '" + c.value + "'");
        // Back to the stored record, which differs from every value expected.
        ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
        ASSERT_EQ(run(0, "SetFieldPosByName", {c.field}), 0);
        output_text[0] = '\0';
        testing::internal::CaptureStderr();
        const int16_t result = run(0, "ReplaceFieldData", {c.value});
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.stored) {
            EXPECT_EQ(result, 0) << said;
            EXPECT_EQ(request(0, "GET_FIELD"), *c.stored);
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(result, code(63501));
        EXPECT_EQ(text(), std::string("Cannot replace field data with ") + c.value);
        EXPECT_EQ(request(0, "GET_RECORD"), stored_record) << "the record buffer changed";
        EXPECT_NE(said.find(std::string("field ") + c.field), std::string::npos) << said;
        EXPECT_NE(said.find("nothing stored"), std::string::npos) << said;
    }
}

// The same rules hold for every value a poke stores, and SET_FIELD_VALUE takes a value whole:
// commas, quotes and brackets, and more than 255 characters.
TEST_F(ValueTest, PokedValuesFollowTheSameRules) {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 300).field("PRICE", 'N', 7, 2).field("BORN", 'D', 8);
    b.row({"OLD", "1.00", "19990101"});
    write_dbf(b, "poked.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"POKED"}), 0);
    const std::string stored = request_long(0, "GET_RECORD");
    testing::internal::CaptureStderr();
    EXPECT_EQ(poke(0, "SET_RECORD", "A,abc,20240101"), code(63501));
    EXPECT_EQ(request_long(0, "GET_RECORD"), stored);
    EXPECT_EQ(poke(0, "SET_RECORD", "A,2.5,2024-01-01"), code(63501));
    EXPECT_EQ(request_long(0, "GET_RECORD"), stored);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(poke(0, "SET_RECORD", "A,2.5,20240101"), 0);
    EXPECT_EQ(request_long(0, "GET_RECORD"), padded("A", 300) + ",    2.50, 20240101");

    ASSERT_EQ(run(0, "SetFieldPosByName", {"NAME"}), 0);
    const std::string whole = "Doe, \"Jo\" (x) [y], " + std::string(280, 'z');
    EXPECT_EQ(poke(0, "SET_FIELD_VALUE", whole), 0);
    EXPECT_EQ(request_long(0, "GET_FIELD"), padded(whole, 300));
    testing::internal::CaptureStderr();
    EXPECT_EQ(poke(0, "SET_FIELD_VALUE", whole + std::string(20, 'w')), code(63501));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(request_long(0, "GET_FIELD"), padded(whole, 300));
    ASSERT_EQ(run(0, "SetFieldPosByName", {"PRICE"}), 0);
    EXPECT_EQ(poke(0, "SET_FIELD_VALUE", "1,5"), code(63501)) << "a comma is no decimal point";
}

TEST_F(ValueTest, RecordTextSkipsTheSeparatorOnlyWhileNothingIsGathered) {
    // Field text ends at a NUL byte, as other writers pad with them: a record whose first
    // field reads empty starts with the second field's text, without a separator before it.
    struct Case {
        std::string name, age, member;
        std::string record;
    };
    const Case cases[] = {
        {std::string(10, '\0'), " 42", "T", " 42, T"},
        {std::string("AB\0CDEFGHI", 10), " 42", "T", "AB,  42, T"},
        {padded("SMITH"), std::string(3, '\0'), "T", padded("SMITH") + ", , T"},
        {std::string(10, '\0'), std::string(3, '\0'), "T", "T"},
    };
    for (const Case& c : cases) {
        d4close_all();
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).field("AGE", 'N', 3).field("MEMBER", 'L', 1);
        b.raw_row(" " + c.name + c.age + c.member);
        write_dbf(b, "raw.dbf");
        ASSERT_EQ(run(0, "OpenFile", {"RAW"}), 0);
        EXPECT_EQ(request(0, "GET_RECORD"), c.record);
    }
}

TEST_F(ValueTest, MessagesWithALongParameterAreCutAt255) {
    // No file is open, so each of these fails with its parameter in the text.
    struct Case {
        const char* op_code;
        const char* prefix;
    };
    const Case cases[] = {
        {"OpenFile", "Cannot open "},      {"SetFieldPosByName", "Cannot set field position to "},
        {"SelectIndex", "Cannot select "}, {"ReplaceFieldData", "Cannot replace field data with "},
        {"Seek", "Cannot seek "},
    };
    const std::string parameter(255, 'N');
    for (const Case& c : cases) {
        const std::string expected = (c.prefix + parameter).substr(0, 255);
        EXPECT_LT(run(0, c.op_code, {parameter}), 0) << c.op_code;
        EXPECT_EQ(text(), expected) << c.op_code;
        EXPECT_EQ(request(0, "GET_ERROR_TEXT"), expected) << c.op_code;
    }
}

// Find takes the first 16 bits of the result: a logical is 1 or 0 there, a character result
// holds its first two characters, and a number holds the low bits of its double, which are 0
// for whole numbers.
TEST_F(ValueTest, FindMatchesOnTheFirstSixteenBitsOfTheResult) {
    write_people();
    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    struct Case {
        const char* expression;
        int16_t result;
        const char* record;
    };
    const Case cases[] = {
        {"NAME", 0, "2"},              // any text matches at once
        {"AGE/7", 0, "3"},             // 35/7 is whole, 51/7 is not
        {"AGE-42", code(63504), "2"},  // whole numbers never match, 0 neither
        {".T.", 0, "2"},
        {"AGE>100", code(63504), "2"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
        EXPECT_EQ(run(0, "Find", {c.expression}), c.result) << c.expression;
        EXPECT_EQ(request(0, "GET_RECORD_POSITION"), c.record) << c.expression;
    }
}

}  // namespace
