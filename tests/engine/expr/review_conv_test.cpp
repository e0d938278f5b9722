// Date and number conversions checked from the outside: day numbers against an independent
// Julian day count, the calendar's invalid dates, fixed-width number and integer texts with their
// signs, points and asterisks, and how much of a text the readers look at.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/expr/e4expr.h"

namespace {

// Julian day number of a proleptic Gregorian date, by the Fliegel-Van Flandern formula.
double julian_day(int32_t y, int32_t m, int32_t d) {
    // a is 1 for January and February and 0 for the other months, so those two count as months 10
    // and 11 of the year before and a leap day falls at the year's end. Adding 4800 keeps yy
    // positive, where integer division rounds down.
    const int32_t a = (14 - m) / 12;
    const int32_t yy = y + 4800 - a;
    const int32_t mm = m + 12 * a - 3;
    // (153 * mm + 2) / 5 gives the days before month mm of a year that starts in March: 0, 31, 61
    // and so on. For 1 January 2000, yy is 6799 and mm is 10: 1 + 306 + 2481635 + 1699 - 67 + 16 -
    // 32045 = 2451545.
    return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

// Zero padding gives eight digits for years up to 9999. The date isn't checked, since a caller
// below also needs texts for days that don't exist.
std::string date_text(int y, int m, int d) {
    char t[40];
    std::snprintf(t, sizeof t, "%04d%02d%02d", y, m, d);
    return t;
}

TEST(ReviewDateToDay, ValidBlankAndInvalidTexts) {
    struct Case {
        const char* text;
        int16_t result;
        double day;  // for 0 and -2
    } cases[] = {
        {"20000229", 0, 2451604},
        {"00010101", 0, 1721426},
        {"19991231", 0, 2451544},
        {"20000101", 0, 2451545},
        {"24000229", 0, julian_day(2400, 2, 29)},
        {"99991231", 0, julian_day(9999, 12, 31)},
        {"        ", -2, 1.0E100},
        // digits are read leniently: leading blanks, reading stops at a non-digit
        {"  991231", 0, julian_day(99, 12, 31)},
        {"2024 3 1", 0, julian_day(2024, 3, 1)},
        {"19000229", -1, 0},
        {"21000229", -1, 0},
        {"20230229", -1, 0},
        {"20001301", -1, 0},
        {"20000001", -1, 0},
        {"20000100", -1, 0},
        {"20000132", -1, 0},
        {"20000431", -1, 0},
        {"ABCDEFGH", -1, 0},
    };
    for (const Case& c : cases) {
        // No case expects this value as a day, so finding it afterwards proves that a refused text
        // left the output untouched.
        double out = -123.0;
        EXPECT_EQ(c4date_to_day(c.text, &out), c.result) << c.text;
        // Exact comparison is right here: whole day numbers of this size have no rounding in a
        // double, and the blank date gives the same constant as the table.
        EXPECT_EQ(out, c.result == -1 ? -123.0 : c.day) << c.text;
    }
}

TEST(ReviewDateToDay, BlankDayNumberBytesAndConversionInPlace) {
    double out = 0;
    ASSERT_EQ(c4date_to_day("        ", &out), -2);
    const uint8_t want[8] = {0x7D, 0xC3, 0x94, 0x25, 0xAD, 0x49, 0xB2, 0x54};
    // Compares memory and not value, which fixes the exact bit pattern in the host's byte order.
    EXPECT_EQ(std::memcmp(&out, want, 8), 0);

    // The double may be written over the text it is read from.
    alignas(double) char key[9] = "20240517";
    // Input and output share the same eight bytes, so the digits must all have been read before
    // the result is stored. The array is aligned because a double is written into it.
    ASSERT_EQ(c4date_to_day(key, reinterpret_cast<double*>(key)), 0);
    double in_place;
    // Copying the bytes out avoids reading a char array through a double pointer.
    std::memcpy(&in_place, key, 8);
    EXPECT_EQ(in_place, julian_day(2024, 5, 17));
}

TEST(ReviewDateToDay, EveryDateFromYear1To9999IsTheNextDay) {
    // Entry 0 is a filler, so that a month number indexes the table directly.
    static const int kLength[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    double previous = 1721425;  // the day before 1 January of year 1
    for (int y = 1; y <= 9999; ++y) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        for (int m = 1; m <= 12; ++m) {
            // The bool adds 1 only for February of a leap year: 28 + 1 = 29 in 2000, but 28 in
            // 1900.
            const int days = kLength[m] + (m == 2 && leap);
            for (int d = 1; d <= days; ++d) {
                double out = 0;
                const std::string t = date_text(y, m, d);
                ASSERT_EQ(c4date_to_day(t.c_str(), &out), 0) << t;
                // Each date is measured against the one before, so a gap, a repeat or a wrong leap
                // year stops the test at the first date affected.
                ASSERT_EQ(out, previous + 1) << t;
                previous = out;
            }
            // The day after the month's last is no date.
            double out = 0;
            const std::string t = date_text(y, m, days + 1);
            ASSERT_EQ(c4date_to_day(t.c_str(), &out), -1) << t;
        }
    }
    // The steps above prove only that the days are consecutive; this ties the last one to the
    // independent formula.
    EXPECT_EQ(previous, julian_day(9999, 12, 31));
}

// Counting starts at 1, so 1 March 2024 is 31 + 29 + 1 = 61. A month or day outside the calendar,
// or a negative year, gives -1.
TEST(ReviewDayOfYear, CountsFromTheYearsStart) {
    struct Case {
        int16_t y, m, d, want;
    } cases[] = {
        {2024, 12, 31, 366}, {2023, 12, 31, 365}, {2024, 3, 1, 61},  {2023, 3, 1, 60},
        {2024, 2, 29, 60},   {2000, 2, 29, 60},   {2023, 1, 1, 1},   {2023, 2, 29, -1},
        {1900, 2, 29, -1},   {-1, 1, 1, -1},      {2024, 0, 1, -1},  {2024, 13, 1, -1},
        {2024, 1, 0, -1},    {2024, 4, 31, -1},   {2024, 1, -5, -1}, {2024, 11, 30, 335},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c4day_of_year(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
    }
}

// Year 101 has 100 years before it, with 24 leap years as year 100 is none: 36500 + 24 = 36524.
// Adding the day of the year and 1721425 gives the day number: 730119 + 1 + 1721425 = 2451545 for
// 1 January 2000.
TEST(ReviewDaysBeforeYear, CountsTheDaysOfTheYearsBefore) {
    struct Case {
        int16_t y;
        int32_t want;
    } cases[] = {{1, 0},        {2, 365},       {5, 1461},      {101, 36524},
                 {401, 146097}, {2000, 730119}, {2001, 730485}, {9999, 3651694}};
    for (const Case& c : cases) EXPECT_EQ(c4days_before_year(c.y), c.want) << c.y;
}

// Texts are right-aligned, and asterisks fill the width when the number doesn't fit. Rounding
// comes before that decision: 99.999 with two decimals becomes 100.00, which fits in 6 places but
// not in 5. A negative width counts by its size, negative decimals count as none.
TEST(ReviewNumToText, FixedWidthTexts) {
    struct Case {
        double value;
        int16_t width, decimals;
        std::string want;
    } cases[] = {
        {3.14159, 10, 2, "      3.14"},
        {-5, 2, 0, "-5"},
        {123, 2, 2, "**"},
        {0.05, 5, 2, " 0.05"},
        {12.5, 6, 2, " 12.50"},
        {-12.5, 5, 2, "*****"},
        {0, 5, 0, "    0"},
        {3.14159, 5, 2, " 3.14"},
        {123456, 5, 2, "*****"},
        {12345, 5, 0, "12345"},
        {123456, 5, 0, "*****"},
        {-1234, 5, 0, "-1234"},
        {-12345, 5, 0, "*****"},
        {0.25, 4, 2, "0.25"},
        {-0.25, 5, 2, "-0.25"},
        // one place before the point: the sign takes the place of the zero
        {-0.25, 4, 2, "-.25"},
        // no place before the point
        {0.25, 3, 2, ".25"},
        {-0.25, 3, 2, "***"},
        {5, 3, 5, "***"},
        {99.999, 6, 2, "100.00"},
        {99.999, 5, 2, "*****"},
        {0.001, 6, 2, "  0.00"},
        {0.0123, 7, 3, "  0.012"},
        {0.0005, 8, 6, "0.000500"},
        {-1e-9, 5, 2, "-0.00"},
        {-7, 3, 0, " -7"},
        {5, -4, 0, "   5"},
        {-5, -4, 1, "-5.0"},
        {1.5, 20, 17, "   1.500000000000000"},
        {2.4, 6, -3, "     2"},
        {42, 1, 0, "*"},
        {7, 1, 0, "7"},
    };
    for (const Case& c : cases) {
        const char* t = c4num_to_text(c.value, c.width, c.decimals);
        // The string ends at the terminator, so a text of the wrong length fails as well.
        EXPECT_EQ(std::string(t), c.want) << c.value << " " << c.width << " " << c.decimals;
    }
    // The width is cut at 128.
    const char* t = c4num_to_text(7, 300, 0);
    EXPECT_EQ(std::string(t), std::string(127, ' ') + "7");
    t = c4num_to_text(-7, -200, 3);
    // A negative width meets the same limit: 122 blanks and the six characters of -7.000 make 128.
    EXPECT_EQ(std::string(t), std::string(122, ' ') + "-7.000");
}

// A positive width pads with blanks, a negative one with zeros. Zero padding has no place for a
// sign, so -7 in width -3 gives asterisks although three characters would hold it.
TEST(ReviewIntToText, FixedWidthDigits) {
    struct Case {
        int32_t value;
        int16_t width;
        std::string want;
    } cases[] = {
        {7, -2, "07"},
        {7, 2, " 7"},
        {-7, 3, " -7"},
        {-7, -3, "***"},
        {123, 2, "**"},
        {0, 3, "  0"},
        {0, -3, "000"},
        {-5, 1, "*"},
        {-45, 3, "-45"},
        {-45, 2, "**"},
        {-45, 6, "   -45"},
        {105, 5, "  105"},
        {105, -5, "00105"},
        {2147483647, 10, "2147483647"},
        {-2147483647 - 1, 11, "-2147483648"},
        {-2147483647 - 1, 10, "**********"},
    };
    for (const Case& c : cases) {
        char out[16];
        // The filler shows up a write past the width, which the check after the text looks for.
        std::memset(out, '#', sizeof out);
        c4int_to_text(c.value, out, c.width);
        EXPECT_EQ(std::string(out, c.want.size()), c.want) << c.value << " " << c.width;
        // Exactly the width is written, no terminator.
        EXPECT_EQ(out[c.want.size()], '#') << c.value << " " << c.width;
    }
    char out[4] = {'#', '#', '#', '#'};
    c4int_to_text(5, out, 0);
    EXPECT_EQ(std::string(out, 4), "####");
}

TEST(ReviewTextToNum, ReadsTheFirst49CharactersAtMost) {
    // 47 blanks leave two of the 49 characters, so 12 is read and the digits after it are not.
    // With two more blanks the number starts at character 50 and the result is 0.
    const std::string blanks47(47, ' ');
    struct Case {
        std::string text;
        int16_t length;
        double want;
    } cases[] = {
        {"12.5", 4, 12.5},
        {"  -3.5e2xyz", 11, -350},
        {"\t+7", 3, 7},
        {"abc", 3, 0},
        {"-", 1, 0},
        {"12345", 3, 123},
        {"1.", 2, 1},
        {"5", 0, 0},
        {"1e400", 5, DBL_MAX},
        {"-1e400", 6, -DBL_MAX},
        {"7e", 2, 7},
        {std::string("12\0"
                     "34",
                     5),
         5, 12},
        // a 60-character field: only the first 49 count
        {blanks47 + "12" + "3456789012", 60, 12},
        {blanks47 + "  123", 60, 0},
    };
    for (const Case& c : cases) {
        // Reading also ends at a zero byte inside the given length, and a number too large for a
        // double becomes the largest finite one, not infinity.
        EXPECT_EQ(*c4text_to_num(c.text.c_str(), c.length), c.want) << c.text;
    }
}

TEST(ReviewTextToInt, ReadsTheFirst127CharactersAtMost) {
    // 126 blanks make the digit the 127th character, the last one read. One more blank pushes it
    // out, and the result is 0 even when the length given is 128.
    const std::string blanks126(126, ' ');
    struct Case {
        std::string text;
        int16_t length;
        int16_t want;
    } cases[] = {
        {"123", 3, 123},
        {"  -42x", 6, -42},
        {"+9", 2, 9},
        {"x", 1, 0},
        {"12345", 2, 12},
        {blanks126 + "5", 200, 5},
        {blanks126 + " 5", 200, 0},
        {blanks126 + " 5", 128, 0},
        {blanks126 + "5", -1, 5},  // read as unsigned: 127
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c4text_to_int(c.text.c_str(), c.length), c.want) << c.text.size();
    }
}

}  // namespace
