// Values crossing the command layer: client texts converted by field type, record text joined
// from field bytes, messages filled with long parameters, and what counts as a match for Find.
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

using ValueTest = CommandTest;

TEST_F(ValueTest, ReplaceFieldDataConvertsByType) {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 10)
        .field("PRICE", 'N', 7, 2)
        .field("RATE", 'F', 6, 1)
        .field("BORN", 'D', 8)
        .field("OK", 'L', 1)
        .field("BIG", 'N', 18)
        .row({"OLD", "1.00", "1.0", "19990101", "T", "1"});
    write_dbf(b, "values.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"VALUES"}), 0);

    struct Case {
        const char* field;
        const char* value;
        bool stored;
        std::string field_text;  // GET_FIELD afterwards
    };
    const Case cases[] = {
        {"NAME", "  x", true, padded("  x")},
        {"PRICE", "3.14159", true, "   3.14"},
        {"PRICE", "1e2", true, " 100.00"},
        {"PRICE", "-.5", true, "  -0.50"},
        {"PRICE", "\t12", true, "  12.00"},
        // Refused values leave the field as it was.
        {"PRICE", "123456", false, "   1.00"},
        {"PRICE", "1e999", false, "   1.00"},
        // Numbers are stored digit for digit, never through a binary fraction.
        {"BIG", "987654321098765432", true, "987654321098765432"},
        {"BIG", "-98765432109876543", true, "-98765432109876543"},
        {"PRICE", "2.675", true, "   2.68"},  // a tie, away from zero (2.675 is 2.67499... in binary)
        {"RATE", "2.5", true, "   2.5"},
        {"RATE", "", true, "   0.0"},
        // Only the first eight characters of a date count.
        {"BORN", "20240229 ", true, "20240229"},
        {"BORN", "2024022", false, "19990101"},
        {"BORN", "", false, "19990101"},
        // A number is read by the parameter rule: no fraction, no line feed, 16 bits.
        {"OK", ".5", true, "N"},
        {"OK", "0.9", true, "N"},
        {"OK", "-0.5", true, "N"},
        {"OK", "\n1", true, "N"},
        {"OK", "65536", true, "N"},
        {"OK", "1.5", true, "Y"},
        {"OK", "Fine", true, "N"},
        {"OK", "?", true, "Y"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetFieldPosByName", {c.field}), 0) << c.field;
        // Back to the stored record, which differs from every value expected.
        ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
        output_text[0] = '\0';
        const int16_t result = run(0, "ReplaceFieldData", {c.value});
        EXPECT_EQ(result, c.stored ? 0 : code(63501)) << c.field << " '" << c.value << "'";
        if (!c.stored) {
            EXPECT_EQ(text(), std::string("Cannot replace field data with ") + c.value);
        }
        EXPECT_EQ(request(0, "GET_FIELD"), c.field_text) << c.field << " '" << c.value << "'";
    }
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
