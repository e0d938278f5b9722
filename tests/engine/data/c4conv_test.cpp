// Date and number conversions: day numbers against an independent calendar, fixed-width number
// and integer texts, and the lenient number and integer readers.
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "engine/expr/e4expr.h"

namespace {

// The return value sorts the texts into three groups: 0 for a date, -2 for eight blanks, which
// still stores BLANK_DATE_DAY, and -1 for anything else. 19000229 is refused because 1900 is
// divisible by 100 but not by 400, while 20000229 passes.
TEST(DateToDay, ValidBlankAndInvalidTexts) {
    struct Case {
        const char* text;
        int16_t result;
        double day;
    } cases[] = {
        {"20000229", 0, 2451604},
        {"00010101", 0, 1721426},
        {"19991231", 0, 2451544},
        {"20000101", 0, 2451545},
        {"20010301", 0, 2451970},
        {"2000 1 1", 0, 2451545},  // digits read leniently
        {"00000101", 0, 1721061},  // year 0 is accepted (a leap year)
        {"    0101", 0, 1721061},  // blanks read as year 0 when the date is not all blank
        {"        ", -2, BLANK_DATE_DAY},
        {"19000229", -1, 0},
        {"20001301", -1, 0},
        {"20000001", -1, 0},
        {"20000100", -1, 0},
        {"20000230", -1, 0},
        {"20000431", -1, 0},
        {"2000010x", -1, 0},  // the day reads as 0
        {"-0010101", -1, 0},
        {"2000", -1, 0},  // shorter than a date: no month
        {"", -1, 0},
    };
    for (const Case& c : cases) {
        // No row expects -7, so finding it afterwards proves that a refused text left the output
        // alone.
        double out = -7.0;
        EXPECT_EQ(c4date_to_day(c.text, &out), c.result) << c.text;
        EXPECT_EQ(out, c.result == -1 ? -7.0 : c.day) << c.text;  // unchanged when invalid
    }
}

TEST(DateToDay, BlankDayNumberHasItsStoredBytes) {
    // Left unset on purpose: the -2 result promises that a value was stored, and the ASSERT ends
    // the test before the comparison if it did not come.
    double out;
    ASSERT_EQ(c4date_to_day("        ", &out), -2);
    // Comparing the bytes in memory order pins the stored form itself, independently of the
    // BLANK_DATE_DAY constant used in the table above.
    const unsigned char want[8] = {0x7D, 0xC3, 0x94, 0x25, 0xAD, 0x49, 0xB2, 0x54};
    EXPECT_EQ(std::memcmp(&out, want, 8), 0);
}

TEST(DateToDay, ConvertsInPlace) {
    // The eight characters fill the array with no terminating NUL, so the conversion may read no
    // further than that. The alignment is needed because the same bytes then receive a double.
    alignas(double) char text[8];
    std::memcpy(text, "20000229", 8);
    // Input and output overlap completely, so all digits must have been read before the result is
    // stored.
    ASSERT_EQ(c4date_to_day(text, reinterpret_cast<double*>(text)), 0);
    double day;
    // Copying the bytes out avoids reading a char array through a double lvalue.
    std::memcpy(&day, text, 8);
    EXPECT_EQ(day, 2451604);
}

// Every date of years 1 to 9999 against the standard library's proleptic Gregorian calendar.
TEST(DateToDay, MatchesTheGregorianCalendarFromYear1To9999) {
    using namespace std::chrono;
    // Added to the days since 1970 this gives the expected day number: 2000-01-01 is day 10957 of
    // that count, and 2440588 + 10957 = 2451545, as in the table above.
    constexpr int32_t kJulianDayOfEpoch = 2440588;  // 1970-01-01
    const sys_days first = year{1} / January / 1;
    const sys_days last = year{9999} / December / 31;
    // Zero stands for no previous date; it cannot be mistaken for a real one, since year 1 already
    // starts at 1721426.
    double previous = 0;
    int failures = 0;
    // The limit of five failures keeps one systematic error from being reported for some 3.6
    // million dates.
    for (sys_days d = first; d <= last && failures < 5; d += days{1}) {
        year_month_day ymd{d};
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        // Reset for each date, so a refused text leaves 0 here and not the day before's number.
        double day = 0;
        if (c4date_to_day(text, &day) != 0 ||
            day != d.time_since_epoch().count() + kJulianDayOfEpoch ||
            (previous != 0 && day != previous + 1)) {
            ADD_FAILURE() << text << " gives " << day;
            ++failures;
        }
        // After a refused text this is 0 again, which skips the step-by-one check for the next
        // date, so one bad date is not reported twice.
        previous = day;
    }
}

// March 1 shows whether the leap day was counted: 31 + 29 + 1 = 61 in 2000, but 31 + 28 + 1 = 60
// in 2001 and in 1900. Month, day and year out of range all give -1.
TEST(DayOfYear, ValidAndInvalidDates) {
    struct Case {
        int16_t y, m, d, want;
    } cases[] = {
        {2000, 12, 31, 366}, {2001, 12, 31, 365}, {2000, 2, 29, 60}, {2000, 3, 1, 61},
        {2001, 3, 1, 60},    {1900, 3, 1, 60},    {2000, 1, 1, 1},   {0, 12, 31, 366},
        {1900, 2, 29, -1},   {2001, 2, 29, -1},   {2000, 0, 1, -1},  {2000, 13, 1, -1},
        {2000, 1, 0, -1},    {2000, 4, 31, -1},   {2000, 1, 32, -1}, {-1, 1, 1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c4day_of_year(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
}

// The count is 365 days for each earlier year plus the leap days among them. For 2000 that is 1999
// * 365 = 729635, plus 499 - 19 + 4 = 484 leap days, which makes 730119.
TEST(DaysBeforeYear, CountsLeapDays) {
    EXPECT_EQ(c4days_before_year(1), 0);
    EXPECT_EQ(c4days_before_year(2), 365);
    EXPECT_EQ(c4days_before_year(4), 3 * 365);
    EXPECT_EQ(c4days_before_year(5), 4 * 365 + 1);  // year 4 was a leap year
    EXPECT_EQ(c4days_before_year(2000), 730119);
    EXPECT_EQ(c4days_before_year(0), -365);
    // The largest int16_t year: 32766 * 365 + 8191 - 327 + 81 = 11967535, so the result needs more
    // than 16 bits.
    EXPECT_EQ(c4days_before_year(32767), 11967535);
}

TEST(NumToText, FixedWidthTexts) {
    const double inf = std::numeric_limits<double>::infinity();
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
        {0, 4, 2, "0.00"},
        {0.25, 4, 2, "0.25"},
        {-0.25, 5, 2, "-0.25"},
        {-0.5, 3, 1, "-.5"},  // no room for the leading 0 next to the sign
        {0.5, 2, 1, ".5"},    // no integer positions at all
        {-0.5, 2, 1, "**"},
        {0.001, 6, 2, "  0.00"},
        {0.0123, 7, 4, " 0.0123"},
        {1234.5, 6, 1, "1234.5"},
        {12345.5, 6, 1, "******"},
        {-3, 3, 0, " -3"},
        {-1, 1, 0, "*"},
        {7, 1, 0, "7"},
        {10, 1, 0, "*"},
        {99.999, 6, 2, "100.00"},  // rounding carries into the integer part
        {99.999, 5, 2, "*****"},
        {3.5, -5, 1, "  3.5"},                // the width's sign does not matter
        {1, 20, 18, "   1.000000000000000"},  // at most 15 decimals
        {5, 3, 5, "***"},                     // decimals cut to width - 1
        {2.5, 3, 0, "  2"},                   // the host's rounding of an exact tie
        {1e300, 10, 2, "**********"},
        {inf, 5, 0, "*****"},
        {-inf, 5, 0, "*****"},
        {std::nan(""), 5, 0, "*****"},
        {5, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // The std::string copies the text at once, which matters because the next call writes into
        // the same buffer.
        EXPECT_EQ(std::string(c4num_to_text(c.value, c.width, c.decimals)), c.want)
            << c.value << " width " << c.width << " decimals " << c.decimals;
    }
}

// The same layout from a number's text, digit for digit: no binary fraction on the way, ties
// rounded away from zero, and only the decimals the field has rounded.
TEST(DecimalToText, LaysOutTheDigitsAsWritten) {
    struct Case {
        const char* text;
        int16_t width, decimals;
        // 0 means the digits were laid out exactly, 1 that nonzero digits were rounded away, -3
        // that the number does not fit and -1 that the text is not a number. "2.5" without
        // decimals gives 1 and "  3", where c4num_to_text gives "  2" for the same value.
        int16_t result;
        std::string want;  // the field after it ("" when refused: the field is not written)
    } cases[] = {
        {"3.14159", 10, 2, 1, "      3.14"},
        {"-5", 2, 0, 0, "-5"},
        {"123", 2, 2, -3, ""},
        {"0.05", 5, 2, 0, " 0.05"},
        {"12.5", 6, 2, 0, " 12.50"},
        {"-12.5", 5, 2, -3, ""},
        {"0", 5, 0, 0, "    0"},
        {"-0", 5, 0, 0, "    0"},
        {"-0.001", 5, 2, 1, " 0.00"},
        {"0.25", 4, 2, 0, "0.25"},
        {"-0.25", 5, 2, 0, "-0.25"},
        {"-.5", 3, 1, 0, "-.5"},
        {".5", 2, 1, 0, ".5"},
        {"-0.5", 2, 1, -3, ""},
        {"99.999", 6, 2, 1, "100.00"},
        {"99.999", 5, 2, -3, ""},
        {"2.5", 3, 0, 1, "  3"},
        {"-2.5", 3, 0, 1, " -3"},
        {"2.4999", 3, 0, 1, "  2"},
        {"1e2", 7, 2, 0, " 100.00"},
        {"1E2", 7, 2, 0, " 100.00"},
        {"1.5e-3", 7, 3, 1, "  0.002"},
        {"15e-4", 7, 3, 1, "  0.002"},
        {"+7", 3, 0, 0, "  7"},
        {"  42 ", 4, 0, 0, "  42"},
        {"\t12", 7, 2, 0, "  12.00"},
        {"987654321098765432", 18, 0, 0, "987654321098765432"},
        {"99999999999999.9999", 20, 4, 0, " 99999999999999.9999"},
        {"999999999999999.9999", 20, 4, 0, "999999999999999.9999"},
        {"9999999999999999.9999", 20, 4, -3, ""},
        {"0.000000000000000001", 20, 18, 0, "0.000000000000000001"},
        {"1e999", 10, 2, -3, ""},
        {"1e-999", 6, 2, 1, "  0.00"},
        {"0e999", 6, 2, 0, "  0.00"},
        {"5", 3, 5, -3, ""},  // decimals cut to width - 1
        {"5", 0, 0, -3, ""},
        {"", 5, 0, -1, ""},
        {"abc", 5, 0, -1, ""},
        {"12abc", 5, 0, -1, ""},
        {"1.2.3", 5, 0, -1, ""},
        {"5e", 5, 0, -1, ""},
        {".", 5, 0, -1, ""},
        {"-", 5, 0, -1, ""},
        {"inf", 5, 0, -1, ""},
        {"nan", 5, 0, -1, ""},
        {"0x10", 5, 0, -1, ""},
        {"1 2", 5, 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' width " + std::to_string(c.width) +
                     " decimals " + std::to_string(c.decimals));
        char out[64];
        // The filler makes it visible whether a refused call wrote anything into the field.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(c4decimal_to_text(c.text, c.width, c.decimals, out), c.result);
        // The field is taken by its width and not as a C string, so the check does not depend on a
        // terminator.
        const std::string field(out, static_cast<size_t>(c.width));
        EXPECT_EQ(c.result >= 0 ? field : std::string(), c.want);
        if (c.result < 0) {
            // For a refused text the comparison above has only empty strings on both sides; this
            // is the check that the field stayed untouched.
            EXPECT_EQ(field, std::string(static_cast<size_t>(c.width), '#'));
        }
    }
}

TEST(NumToText, WidthIsCutAt128) {
    // The requested 200 becomes 128, which leaves 126 blanks in front of the two digits.
    std::string text = c4num_to_text(42, 200, 0);
    EXPECT_EQ(text, std::string(126, ' ') + "42");
    // This compares the two addresses, not the texts, so a caller must copy a result before
    // converting the next number.
    EXPECT_EQ(c4num_to_text(1, 5, 0), c4num_to_text(2, 5, 0));  // one shared buffer
}

// A negative width asks for leading zeros and its absolute value is the field size. A negative
// number is not zero-filled: -7 with width -3 gives asterisks although three characters would hold
// its sign and digit.
TEST(IntToText, FixedWidthDigits) {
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
        {-7, 2, "-7"},
        {-12, 2, "**"},
        {105, 4, " 105"},
        {1005, 4, "1005"},
        {INT32_MIN, 11, "-2147483648"},
        {INT32_MAX, 10, "2147483647"},
        {2024, -6, "002024"},
    };
    for (const Case& c : cases) {
        // The widest row takes 11 characters, so at least one filler character always follows the
        // field.
        char out[20];
        std::memset(out, '#', sizeof out);
        c4int_to_text(c.value, out, c.width);
        EXPECT_EQ(std::string(out, c.want.size()), c.want) << c.value << " width " << c.width;
        EXPECT_EQ(out[c.want.size()], '#') << "no terminator is written";
    }
    // Width 0 writes nothing at all, not even an asterisk for the value that cannot fit.
    char out[2] = {'#', '#'};
    c4int_to_text(-5, out, 0);
    EXPECT_EQ(out[0], '#');
}

// Reading ends at the given length, at a NUL or at the first character that cannot continue the
// number, and what was read so far counts: "1e+" gives 1. Text without a number gives 0, and an
// overflow is held at the largest finite double.
TEST(TextToNum, ReadsPlainDecimalNumbersOnly) {
    struct Case {
        const char* text;
        int16_t length;
        double want;
    } cases[] = {
        {"  3.25", 6, 3.25},
        {"-1.5e2", 6, -150},
        {"1.5E-1", 6, 0.15},
        {"1e", 2, 1},
        {"1e+", 3, 1},
        {".5", 2, 0.5},
        {"5.", 2, 5},
        {"+7", 2, 7},
        {"12abc", 5, 12},
        {"1.5", 1, 1},
        {"abc", 3, 0},
        {"-", 1, 0},
        {".", 1, 0},
        {"", 5, 0},
        {"0x10", 4, 0},
        {"inf", 3, 0},
        {"nan", 3, 0},
        {"  -0.75  ", 9, -0.75},
        {"5\0 7", 4, 5},
        {"1e999", 5, DBL_MAX},
        {"-1e999", 6, -DBL_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(*c4text_to_num(c.text, c.length), c.want) << c.text;
}

TEST(TextToNum, ReadsAtMost49Characters) {
    // With 48 blanks in front, only the digit 1 falls within the first 49 characters.
    std::string field = std::string(48, ' ') + "123456789012";  // a 60-character field
    EXPECT_EQ(*c4text_to_num(field.c_str(), 60), 1);
    // A negative length is not refused; it ends at the same limit.
    EXPECT_EQ(*c4text_to_num(field.c_str(), -1), 1);
    // If the 50th character were read too, the value would be about ten times as large.
    std::string digits = std::string(49, '1') + "9";
    EXPECT_EQ(*c4text_to_num(digits.c_str(), 50), std::stod(std::string(49, '1')));
    // The addresses are equal, so the second call has already replaced the first number.
    EXPECT_EQ(c4text_to_num("1", 1), c4text_to_num("2", 1));  // one shared result
}

// Blanks are skipped only in front, so "7 8" gives 7, and a text without digits gives 0.
TEST(TextToInt, ReadsDecimalIntegers) {
    struct Case {
        const char* text;
        int16_t length;
        int16_t want;
    } cases[] = {
        {" 12", 3, 12}, {"-7", 2, -7}, {"+5", 2, 5},    {"x", 1, 0},   {"123", 2, 12},
        {"", 3, 0},     {"-", 1, 0},   {"0042", 4, 42}, {"7 8", 3, 7}, {"32767", 5, 32767},
    };
    for (const Case& c : cases) EXPECT_EQ(c4text_to_int(c.text, c.length), c.want) << c.text;
}

TEST(TextToInt, ReadsAtMost127Characters) {
    // The 1 is character 127 and the 2 is character 128, so the limit cuts the number in two.
    std::string text = std::string(126, ' ') + "12";
    EXPECT_EQ(c4text_to_int(text.c_str(), 200), 1);
    EXPECT_EQ(c4text_to_int(text.c_str(), -1), 1);  // read as unsigned: 127
    EXPECT_EQ(c4text_to_int(text.c_str(), 127), 1);
    // One blank fewer brings both digits inside the limit, which shows that it counts characters
    // from the start of the text, blanks included.
    std::string shorter = std::string(125, ' ') + "12";
    EXPECT_EQ(c4text_to_int(shorter.c_str(), 127), 12);
}

}  // namespace
