// Text conversions of import (as ReplaceFieldData reads values), CSV rows, and day numbers back
// into dates for dumps.
#include "tools/values.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "engine/expr/e4expr.h"

namespace {

using morvautil::CsvReader;

// The whole text must be a number, with only leading blanks or tabs allowed: "12 " and "1e5.0"
// fail on what follows the number. The exponent letter counts only in small form, so "1e5" passes
// and "1E5" does not, and an exponent needs digits, so "1e" and "1e+" fail.
TEST(ToolValues, NumericText) {
    const struct {
        const char* text;
        bool numeric;
    } cases[] = {
        {"12", true},     {"-3.5", true},  {".5", true},   {"5.", true},     {"1e5", true},
        {"1.5e-3", true}, {" \t+7", true}, {"", false},    {".", false},     {"1e", false},
        {"1E5", false},   {"12 ", false},  {"x5", false},  {"1,000", false}, {"1.2.3", false},
        {"1e5.0", false}, {"--1", false},  {"1e+", false}, {"-", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morvautil::is_numeric_text(c.text), c.numeric) << '"' << c.text << '"';
    }
}

// Here the longest leading number is enough, unlike is_numeric_text: "12abc" gives 12 and "5e"
// gives 5, the unfinished exponent being dropped. Text that starts with no number gives 0. "inf",
// "nan" and "0x10" are listed because strtod would take them as infinity, not-a-number and 16,
// while 0 is expected for all three.
TEST(ToolValues, NumbersReadAsTheServerReadsThem) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"3.14", 3.14},  {"  -12", -12.0}, {"1.5e2", 150.0}, {"1.5E2", 150.0}, {"5e", 5.0},
        {"12abc", 12.0}, {"abc", 0.0},     {"", 0.0},        {"inf", 0.0},     {"nan", 0.0},
        {"0x10", 0.0},   {".25", 0.25},    {"+.5e-1", 0.05},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(morvautil::read_number_text(c.text), c.value) << '"' << c.text << '"';
    }
}

// The empty text is neither a number nor begins with F or N, so it counts as true, while " 0" is
// still read as a number and gives 0.
TEST(ToolValues, LogicalValues) {
    // As ReplaceFieldData converts: numbers are true unless 0 (the 16-bit reading makes 65536 a
    // 0), a text beginning with F or N is false, and every other text is true.
    const struct {
        const char* text;
        int16_t value;
    } cases[] = {
        {"T", 1},   {"Y", 1},   {"1", 1},     {"x", 1},     {"2", 1},  {"", 1},
        {"yes", 1}, {"F", 0},   {"false", 0}, {"0", 0},     {"N", 0},  {"n", 0},
        {"f", 0},   {"0.0", 0}, {"-1", 1},    {"65536", 0}, {" 0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morvautil::logical_value(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ToolValues, DayNumbersBackToDates) {
    // Eight digits of YYYYMMDD and the terminator.
    char out[9];
    // The blank date is a success, not a refusal: it comes back as eight spaces, the width of a
    // real date.
    ASSERT_TRUE(morvautil::day_to_date(BLANK_DATE_DAY, out));
    EXPECT_STREQ(out, "        ");
    // A day with a fraction names no date, so it is refused rather than rounded.
    EXPECT_FALSE(morvautil::day_to_date(2440588.5, out));
    EXPECT_FALSE(morvautil::day_to_date(-5.0, out));

    // Every date the engine turns into a day number comes back as the same text.
    const char* fixed[] = {"00010101", "19700101", "19000228", "19000301", "20000229",
                           "20240517", "99991231", "15821015", "15821004"};
    // The cases sit where calendar arithmetic tends to slip: the first and last four-digit years,
    // 1900 (no leap year, so February 28 is followed by March 1), 2000 (a leap year), and both
    // sides of the October 1582 change of calendar.
    for (const char* date : fixed) {
        double day;
        ASSERT_EQ(c4date_to_day(date, &day), 0) << date;
        ASSERT_TRUE(morvautil::day_to_date(day, out)) << date;
        EXPECT_STREQ(out, date);
    }
    // The fixed seed gives the same 2000 dates on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Years run from 1 to 9999 and days stop at 28, which exists in every month, so each
        // generated date is valid and fills exactly eight digits.
        char date[9];
        std::snprintf(date, sizeof date, "%04d%02d%02d", 1 + static_cast<int>(rng() % 9999),
                      1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
        double day;
        // Asserted, so that a day left unset by a failed conversion is never passed on.
        ASSERT_EQ(c4date_to_day(date, &day), 0) << date;
        ASSERT_TRUE(morvautil::day_to_date(day, out));
        ASSERT_STREQ(out, date);
    }
}

// Import is stricter than logical_value and read_number_text: "x", "yes" and the empty text are
// true for logical_value but refused here, and "1abc" is refused instead of giving 1. The dotted
// forms pass only in capitals (".T." but not ".t."), and blanks or tabs around a value do no harm.
TEST(ToolValues, ImportReadsLogicalsAndNumbersWhole) {
    const struct {
        const char* text;
        int truth;  // -1 refused
    } logicals[] = {
        {"T", 1},   {"t", 1},   {"Y", 1},     {"y", 1},    {"1", 1},   {".T.", 1},  {" T ", 1},
        {"F", 0},   {"f", 0},   {"N", 0},     {"n", 0},    {"0", 0},   {".F.", 0},  {"\tN", 0},
        {"x", -1},  {"2", -1},  {"", -1},     {"yes", -1}, {"no", -1}, {".t.", -1}, {"T.", -1},
        {"00", -1}, {"-1", -1}, {"TRUE", -1}, {"?", -1},
    };
    for (const auto& c : logicals) {
        bool truth = false;
        const bool read = morvautil::read_logical_value(c.text, &truth);
        // Folds the two results into one number to match the table: a refusal is -1 whatever truth
        // holds.
        EXPECT_EQ(read ? (truth ? 1 : 0) : -1, c.truth) << '"' << c.text << '"';
    }
    const struct {
        const char* text;
        // True when the text is one number to its end, blanks around it aside.
        bool whole;
        double value;
    } numbers[] = {
        {"12", true, 12},    {"-3.5", true, -3.5}, {".5", true, 0.5},       {"5.", true, 5},
        {"1e5", true, 1e5},  {"1E5", true, 1e5},   {"+2.5e-1", true, 0.25}, {"  42 ", true, 42},
        {"1abc", false, 0},  {"abc", false, 0},    {"", false, 0},          {".", false, 0},
        {"-", false, 0},     {"1e", false, 0},     {"1e+", false, 0},       {"1 2", false, 0},
        {"1,000", false, 0}, {"1.2.3", false, 0},  {"inf", false, 0},       {"nan", false, 0},
        {"0x10", false, 0},  {"--1", false, 0},    {"1e5.0", false, 0},     {"12\n", false, 0},
    };
    for (const auto& c : numbers) {
        // No case expects -99, so an accepted text whose value was never stored fails the
        // comparison below.
        double value = -99;
        EXPECT_EQ(morvautil::read_whole_number(c.text, &value), c.whole) << '"' << c.text << '"';
        // For refused texts the 0 in the table is only a filler, and the value is not checked.
        if (c.whole) {
            EXPECT_DOUBLE_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
    // Blank means empty or made of spaces and tabs only. A newline is not blank, in line with
    // "12\n" being refused as a number above.
    for (const char* blank : {"", " ", "\t  "}) EXPECT_TRUE(morvautil::is_blank_value(blank));
    for (const char* text : {"x", " 0 ", "\n"}) EXPECT_FALSE(morvautil::is_blank_value(text));
}

TEST(ToolValues, TextIsCutAtACharacterBoundaryOnlyWhenItIsUtf8) {
    const struct {
        const char* text;
        size_t width;
        // Bytes, not characters: the euro sign after "a" takes bytes 2 to 4, so a width of 3 would
        // split it and only 1 byte is kept.
        size_t kept;
    } cases[] = {
        {"abc", 5, 3},
        {"abcdef", 4, 4},
        {"ab\xC3\xA9", 3, 2},     // e-acute would be split
        {"ab\xC3\xA9", 4, 4},     // fits
        {"a\xE2\x82\xAC", 2, 1},  // the euro sign: three bytes
        {"a\xE2\x82\xAC", 3, 1},
        {"a\U0001F600b", 4, 1},  // four bytes
        {"a\U0001F600b", 5, 5},
        // Not UTF-8: cut at the width.
        {"ab\xE9\xE9", 3, 3},
        {"ab\xC3\xA9\x80", 3, 3},      // a stray continuation byte after the character
        {"ab\xC0\xAF", 3, 3},          // an overlong form
        {"ab\xED\xA0\x80", 3, 3},      // a surrogate
        {"ab\xF4\x90\x80\x80", 3, 3},  // above U+10FFFF
        {"ab\xE2\x82", 3, 3},          // cut short
    };
    // One bad sequence anywhere turns the boundary rule off for the whole text: "ab\xC3\xA9" at
    // width 3 keeps 2, but with a stray \x80 after it the same width keeps 3.
    for (const auto& c : cases) {
        EXPECT_EQ(morvautil::utf8_prefix(c.text, c.width), c.kept)
            << '"' << c.text << "\" in " << c.width;
    }
}

// Reads rows until next() returns false, which happens at the end of the text and on an error
// alike; only *error tells them apart, being empty after a clean end. Line numbers are appended to
// *lines, which is not cleared first.
std::vector<std::vector<std::string>> rows_of(const std::string& text, std::string* error,
                                              std::vector<int64_t>* lines = nullptr) {
    std::istringstream in(text);
    CsvReader reader(in);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> values;
    while (reader.next(&values)) {
        rows.push_back(values);
        if (lines) lines->push_back(reader.line());
    }
    *error = reader.error();
    return rows;
}

// The last row needs no line end, and empty lines give no row, yet a quoted empty value alone on a
// line gives a row of one empty value. Blanks around values are kept, and a quote is special only
// where it begins a value: ab"c stays as it is.
TEST(ToolValues, CsvRows) {
    using Rows = std::vector<std::vector<std::string>>;
    const struct {
        const char* text;
        Rows rows;
    } cases[] = {
        {"a,b,c\n", {{"a", "b", "c"}}},
        {"a,b", {{"a", "b"}}},
        {"a,,\n", {{"a", "", ""}}},
        {"\"x, y\",\"say \"\"hi\"\"\"\n", {{"x, y", "say \"hi\""}}},
        {"a\r\nb\r\n", {{"a"}, {"b"}}},
        {"a\n\n\r\nb\n", {{"a"}, {"b"}}},
        {"\"two\nlines\",z\n", {{"two\nlines", "z"}}},
        {"\"\"\n", {{""}}},
        {" a , b \n", {{" a ", " b "}}},
        {"ab\"c\n", {{"ab\"c"}}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(rows_of(c.text, &error), c.rows) << c.text;
        EXPECT_EQ(error, "") << c.text;
    }
}

TEST(ToolValues, CsvLinesCountFromWhereARowBegins) {
    std::string error;
    std::vector<int64_t> lines;
    rows_of("a\n\n\"b\nc\nd\"\ne\r\n", &error, &lines);
    EXPECT_EQ(lines, (std::vector<int64_t>{1, 3, 6}));

    // The open quote takes in the rest of the text, so "b" never becomes a row of its own; the row
    // read before it is still delivered.
    const auto rows = rows_of("a\n\"never closed\nb\n", &error, &lines);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_NE(error, "");
}

// Text after a closing quote has no one reading ("ab"c could be abc or "ab"c): the row is
// refused rather than guessed, and reading stops there.
TEST(ToolValues, CsvTextAfterAClosingQuoteIsAnError) {
    // Even a blank between the closing quote and the comma is refused. In the third text the
    // doubled quote belongs to the value, the next one closes it, and the c after that is the
    // error. Only the "ok" row comes out each time.
    for (const char* text : {"ok\n\"ab\"c,d\n", "ok\n\"ab\" ,d\n", "ok\nx,\"ab\"\"\"c\n"}) {
        std::string error;
        const auto rows = rows_of(text, &error);
        EXPECT_EQ(rows.size(), 1u) << text;
        EXPECT_EQ(error, "text follows a quoted value's closing quote") << text;
    }
}

}  // namespace
