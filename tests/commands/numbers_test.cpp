// Reading numbers out of client texts: the parameter number rule, IsNumericText, the "%lf"
// reading of numeric field values, and splitting a poked list at its first comma.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/handlers.h"

namespace {

TEST(IsNumericText, ReadsWholeDecimalNumbersOnly) {
    struct Case {
        const char* text;
        bool numeric;
    };
    // The whole text must match: leading white space, a sign, digits with at most one point and at
    // least one digit, then perhaps a lower case e with its own sign and digits. Anything left
    // over refuses it, so "12 " fails though " \t\n\v\f\r42" passes.
    const Case cases[] = {
        {"12", true},     {"-3.5", true},   {".5", true},     {"5.", true},
        {"1e5", true},    {"1.5e-3", true}, {"+7", true},     {" \t\n\v\f\r42", true},
        {"1e+5", true},   {"0", true},      {"-.5", true},    {"", false},
        {".", false},     {"1e", false},    {"1E5", false},   {"12 ", false},
        {"x5", false},    {"1,000", false}, {"1.2.3", false}, {"1e5.0", false},
        {"1e2e3", false}, {"--1", false},   {"+", false},     {"e5", false},
        {"1e-", false},   {"1e5-", false},  {"1-2", false},   {" ", false},
        {"1.e5", true},   {"1e.5", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsNumericText(c.text), c.numeric) << '"' << c.text << '"';
}

TEST(ParameterNumber, ReadsLeadingDecimalDigits) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Spaces and tabs are skipped but a newline is not, so "\n5" gives 0. Digits must follow the
    // sign directly, hence 0 for "- 5", and reading stops at the first other character: "3.9"
    // gives 3. Both ends of the 32-bit range are read exactly.
    const Case cases[] = {
        {"42", 42},  {"  -17xyz", -17},
        {"\t+8", 8}, {"abc", 0},
        {"", 0},     {"12 3", 12},
        {"- 5", 0},  {"007", 7},
        {"\n5", 0},  {"2147483647", 2147483647},
        {"3.9", 3},  {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(ParameterLong(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParameterNumber, FieldNumbersAreSixteenBits) {
    EXPECT_EQ(ParameterShort("3"), 3);
    EXPECT_EQ(ParameterShort("-2"), -2);
    // A 16-bit number wraps as the original's atoi did: 65537 reads as field 1.
    EXPECT_EQ(ParameterShort("65537"), 1);
    // 40000 is above 32767, so 65536 is taken off: 40000 - 65536 = -25536.
    EXPECT_EQ(ParameterShort("40000"), -25536);
}

TEST(ReadNumberText, ReadsWhatPercentLfReads) {
    struct Case {
        const char* text;
        double value;
    };
    // Unlike IsNumericText, this takes the longest number at the start and ignores the rest, and
    // it accepts an upper case E. An exponent without digits is dropped, so "5e+" is 5.0, and a
    // text with no number gives 0.0.
    const Case cases[] = {
        {"3.25", 3.25},
        {"  -1.5e2", -150.0},
        {"1E3", 1000.0},
        {".5", 0.5},
        {"42abc", 42.0},
        {"5e", 5.0},
        {"5e+", 5.0},
        {"abc", 0.0},
        {"", 0.0},
        {"-", 0.0},
        {".", 0.0},
        {"+.25", 0.25},
        {"\t7", 7.0},
        {"1,5", 1.0},
        {"12 34", 12.0},
        // Beyond the grammar strtod would read more; these stay 0.0 (or stop at the digits).
        {"inf", 0.0},
        {"nan", 0.0},
        {"0x10", 0.0},
        {"infinity", 0.0},
    };
    // Exact comparison works because every expected value has an exact binary form.
    for (const Case& c : cases) EXPECT_EQ(ReadNumberText(c.text), c.value) << '"' << c.text << '"';
}

TEST(SplitFirstValue, TakesThePieceBeforeTheFirstComma) {
    struct Case {
        const char* text;
        const char* piece;
        const char* rest;
    };
    // "A" and "A," both leave an empty rest and return 0, so a trailing comma adds no further
    // value. Spaces around a comma stay with their piece.
    const Case cases[] = {
        {"SMITH,42,T", "SMITH", "42,T"},
        {"A", "A", ""},
        {",B", "", "B"},
        {"A,", "A", ""},
        {"", "", ""},
        {"A,,B", "A", ",B"},
        {"  x , y", "  x ", " y"},
    };
    for (const Case& c : cases) {
        // The split shortens the text in place, so it needs a writable copy and not the literal
        // from the table.
        char text[64];
        std::strcpy(text, c.text);
        char piece[PARAMETER_SIZE];
        const int32_t rest = SplitFirstValue(text, piece, PARAMETER_SIZE);
        EXPECT_STREQ(piece, c.piece) << c.text;
        EXPECT_STREQ(text, c.rest) << c.text;
        EXPECT_EQ(rest, static_cast<int32_t>(std::strlen(c.rest))) << c.text;
    }
}

TEST(SplitFirstValue, RefusesAPieceThatDoesNotFit) {
    // 255 characters fit the 256-byte buffer with the NUL; 256 do not.
    for (size_t length : {255u, 256u, 1000u}) {
        std::string text = std::string(length, 'v') + ",next";
        // The eight bytes beyond the size given to the call, and the '#' filling, make a write on
        // the refused path show up.
        std::string piece(PARAMETER_SIZE + 8, '#');
        const int32_t rest = SplitFirstValue(text.data(), piece.data(), PARAMETER_SIZE);
        if (length < PARAMETER_SIZE) {
            // The rest is "next", four characters.
            EXPECT_EQ(rest, 4);
            EXPECT_EQ(std::strlen(piece.c_str()), length);
        } else {
            // Refusal is -1 because 0 already means that nothing is left. Text and piece must both
            // be untouched.
            EXPECT_EQ(rest, -1) << length;
            EXPECT_EQ(text, std::string(length, 'v') + ",next") << "text changed";
            EXPECT_EQ(piece, std::string(PARAMETER_SIZE + 8, '#')) << "piece written";
        }
    }
}

}  // namespace
