// Text conversions of import (as ReplaceFieldData reads values), CSV rows, and day numbers back
// into dates for dumps.
#include "tools/values.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "engine/expr/e4expr.h"

namespace {

using morvautil::CsvReader;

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
    char out[9];
    ASSERT_TRUE(morvautil::day_to_date(BLANK_DATE_DAY, out));
    EXPECT_STREQ(out, "        ");
    EXPECT_FALSE(morvautil::day_to_date(2440588.5, out));
    EXPECT_FALSE(morvautil::day_to_date(-5.0, out));

    // Every date the engine turns into a day number comes back as the same text.
    const char* fixed[] = {"00010101", "19700101", "19000228", "19000301", "20000229",
                           "20240517", "99991231", "15821015", "15821004"};
    for (const char* date : fixed) {
        double day;
        ASSERT_EQ(c4date_to_day(date, &day), 0) << date;
        ASSERT_TRUE(morvautil::day_to_date(day, out)) << date;
        EXPECT_STREQ(out, date);
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        char date[9];
        std::snprintf(date, sizeof date, "%04d%02d%02d", 1 + static_cast<int>(rng() % 9999),
                      1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
        double day;
        ASSERT_EQ(c4date_to_day(date, &day), 0) << date;
        ASSERT_TRUE(morvautil::day_to_date(day, out));
        ASSERT_STREQ(out, date);
    }
}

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

    const auto rows = rows_of("a\n\"never closed\nb\n", &error, &lines);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_NE(error, "");
}

}  // namespace
