// Date and number conversions shared by fields, keys and expressions: CCYYMMDD texts to day
// numbers (Julian day numbers of the proleptic Gregorian calendar), and numbers to and from
// fixed-width text. Results live in static areas until the next call of the same kind.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/expr/c4internal.h"
#include "engine/expr/e4expr.h"

namespace {

constexpr int kNumberTextLimit = 49;
constexpr int kIntTextLimit = 127;
constexpr int kMaxWidth = 128;
constexpr int kMaxDecimals = 15;

struct ConversionState {
    char number_text[130];
    double number;
};
ConversionState c4;

// Days of a common year before month m (1-13); entry 13 is the year's length.
constexpr int16_t days_before_month[14] = {0,   0,   31,  59,  90,  120, 151,
                                           181, 212, 243, 273, 304, 334, 365};

bool is_leap(int32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The first length characters, stopping at a NUL, as a terminated string.
std::string prefix(const char* text, int limit, int length) {
    size_t n = static_cast<uint16_t>(length) > limit ? limit : static_cast<uint16_t>(length);
    return std::string(text, strnlen(text, n));
}

}  // namespace

int16_t c4text_to_int(const char* text, int16_t length) {
    std::string s = prefix(text, kIntTextLimit, length);
    const char* p = s.c_str();
    while (is_space(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // 16-bit arithmetic, wrapping as the original run-time library's did.
    uint16_t value = 0;
    for (; is_digit(*p); ++p) value = static_cast<uint16_t>(value * 10 + (*p - '0'));
    if (negative) value = static_cast<uint16_t>(-value);
    return static_cast<int16_t>(value);
}

namespace {

// The number at the start of s: only a plain decimal number counts (optional sign, digits,
// point and fraction, exponent); the host's strtod would also take hex, "inf" and "nan".
double read_number(const std::string& s) {
    const char* start = s.c_str();
    while (is_space(*start)) ++start;
    const char* p = start;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    while (is_digit(*p)) ++p, ++digits;
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) ++p, ++digits;
    }
    if (digits == 0) return 0.0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (is_digit(*q)) {
            while (is_digit(*q)) ++q;
            p = q;
        }
    }
    std::string number(start, p);
    double value = std::strtod(number.c_str(), nullptr);
    if (std::isinf(value)) value = value < 0 ? -DBL_MAX : DBL_MAX;
    return value;
}

}  // namespace

double* c4text_to_num(const char* text, int16_t length) {
    c4.number = read_number(prefix(text, kNumberTextLimit, length));
    return &c4.number;
}

double c4read_number(const char* text, size_t length) {
    return read_number(std::string(text, strnlen(text, length)));
}

int16_t c4day_of_year(int16_t year, int16_t month, int16_t day) {
    if (year < 0 || month < 1 || month > 12 || day < 1) return -1;
    int length = days_before_month[month + 1] - days_before_month[month];
    if (month == 2 && is_leap(year)) ++length;
    if (day > length) return -1;
    return static_cast<int16_t>(days_before_month[month] + day + (is_leap(year) && month > 2));
}

int32_t c4days_before_year(int16_t year) {
    int32_t p = static_cast<int32_t>(year) - 1;
    return 365 * p + p / 4 - p / 100 + p / 400;
}

int16_t c4date_to_day(const char* text, double* out) {
    // All reading happens before out is written: out may be the text's own bytes.
    char date[9] = {};
    std::memcpy(date, text, strnlen(text, 8));
    int16_t year = c4text_to_int(date, 4);
    if (year == 0 && std::strcmp(date, "        ") == 0) {
        *out = BLANK_DATE_DAY;
        return -2;
    }
    int16_t month = c4text_to_int(date + 4, 2);
    int16_t day = c4text_to_int(date + 6, 2);
    int16_t n = c4day_of_year(year, month, day);
    if (n < 1) return -1;
    *out = static_cast<double>(c4days_before_year(year) + n + DAY_NUMBER_OFFSET);
    return 0;
}

char* c4num_to_text(double value, int16_t width, int16_t decimals) {
    char* out = c4.number_text;
    int w = width < 0 ? -width : width;
    if (w > kMaxWidth) w = kMaxWidth;
    std::memset(out, '0', static_cast<size_t>(w));
    out[w] = '\0';
    if (w == 0) return out;

    int d = 0;
    int i = w;
    if (decimals > 0) {
        d = decimals;
        if (d > kMaxDecimals) d = kMaxDecimals;
        if (d > w - 1) d = w - 1;
        i = w - d - 1;
        out[i] = '.';
    }

    // Digits rounded to d places, with e the count of digits before the point (-k: k zeros
    // follow the point before the first digit), from the host's decimal conversion.
    bool negative = value < 0;
    char text[400];
    int n =
        std::isfinite(value) ? std::snprintf(text, sizeof text, "%.*f", d, std::fabs(value)) : -1;
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        std::memset(out, '*', static_cast<size_t>(w));
        return out;
    }
    std::string whole(text, std::strchr(text, '.') ? std::strchr(text, '.') : text + n);
    std::string fraction = std::strchr(text, '.') ? std::string(std::strchr(text, '.') + 1) : "";
    whole.erase(0, whole.find_first_not_of('0') == std::string::npos
                       ? whole.size()
                       : whole.find_first_not_of('0'));
    int e = static_cast<int>(whole.size());
    std::string digits = whole + fraction;
    if (e == 0) {
        size_t zeros = fraction.find_first_not_of('0');
        if (zeros == std::string::npos) zeros = fraction.size();
        e = -static_cast<int>(zeros);
        digits = fraction.substr(zeros);
    }

    int s = e > 0 ? i - e - 1 : (i == 1 ? 0 : i - 2);
    if (i < e || i < 0 || (s < 0 && negative)) {
        std::memset(out, '*', static_cast<size_t>(w));
        return out;
    }
    if (e > 0) {
        std::memset(out, ' ', static_cast<size_t>(i - e));
        std::memcpy(out + i - e, digits.data(), static_cast<size_t>(e));
    } else if (i > 0) {
        // 0.25 shows as 0.25, not .25.
        std::memset(out, ' ', static_cast<size_t>(i - 1));
    }
    if (negative) out[s] = '-';
    if (d > 0) {
        int place = i + 1;
        size_t from = 0;
        int left = d;
        if (e >= 0) {
            from = static_cast<size_t>(e);
        } else {
            place += -e;
            left -= -e;
        }
        for (int k = 0; k < left && from + k < digits.size(); ++k)
            out[place + k] = digits[from + k];
    }
    return out;
}

int16_t c4decimal_to_text(const char* text, int16_t width, int16_t decimals, char* out) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = text;
    while (blank(*p)) ++p;
    const bool minus = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    std::string digits;  // every digit given, the point left out
    int32_t point = 0;   // digits before the point
    for (; digit(*p); ++p) digits += *p;
    point = static_cast<int32_t>(digits.size());
    if (*p == '.') {
        for (++p; digit(*p); ++p) digits += *p;
    }
    if (digits.empty()) return -1;
    if (*p == 'e' || *p == 'E') {
        ++p;
        const bool down = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        if (!digit(*p)) return -1;
        int32_t exponent = 0;
        for (; digit(*p); ++p) exponent = exponent < 100000 ? exponent * 10 + (*p - '0') : exponent;
        point += down ? -exponent : exponent;
    }
    while (blank(*p)) ++p;
    if (*p != '\0') return -1;

    const int w = width < 0 ? -width : width;
    int d = decimals > 0 ? decimals : 0;
    if (d > w - 1) d = w - 1 > 0 ? w - 1 : 0;
    // Leading zeros go; a point far past the digits (a huge exponent) cannot fit anyway.
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        digits = "0";
        point = 1;
    } else {
        digits.erase(0, first);
        point -= static_cast<int32_t>(first);
    }
    if (point > w) return -3;
    // Whole part and exactly d decimals, rounded half away from zero.
    std::string whole, fraction;
    int16_t rounded = 0;
    if (point > 0) {
        whole = digits.substr(0, std::min<size_t>(digits.size(), static_cast<size_t>(point)));
        whole.append(static_cast<size_t>(point) - whole.size(), '0');
        if (digits.size() > static_cast<size_t>(point)) fraction = digits.substr(static_cast<size_t>(point));
    } else {
        // The point may lie far before the digits: only the first d + 1 places decide.
        const int64_t zeros = -static_cast<int64_t>(point);
        fraction.assign(static_cast<size_t>(std::min<int64_t>(zeros, d + 1)), '0');
        fraction += digits;
    }
    if (fraction.size() > static_cast<size_t>(d)) {
        rounded = 1;
        const bool up = fraction[static_cast<size_t>(d)] >= '5';
        fraction.resize(static_cast<size_t>(d));
        if (up) {
            std::string all = whole + fraction;
            int k = static_cast<int>(all.size()) - 1;
            for (; k >= 0 && all[k] == '9'; --k) all[k] = '0';
            if (k >= 0) ++all[k];
            else all.insert(0, "1");
            whole = all.substr(0, all.size() - fraction.size());
            fraction = all.substr(all.size() - fraction.size());
        }
    }
    fraction.append(static_cast<size_t>(d) - fraction.size(), '0');
    const size_t lead = whole.find_first_not_of('0');
    whole.erase(0, lead == std::string::npos ? whole.size() : lead);

    // The layout of c4num_to_text: the point at w - d - 1, 0 before it when there is room.
    const int before = d > 0 ? w - d - 1 : w;
    // Zero has no sign, whatever was written.
    const bool negative = minus && (!whole.empty() || fraction.find_first_not_of('0') != std::string::npos);
    std::string shown = whole.empty() && before > (negative ? 1 : 0) ? "0" : whole;
    if (negative) shown.insert(0, "-");
    if (static_cast<int>(shown.size()) > before) return -3;
    std::string laid(static_cast<size_t>(before) - shown.size(), ' ');
    laid += shown;
    if (d > 0) laid += "." + fraction;
    std::memcpy(out, laid.data(), static_cast<size_t>(w));
    return rounded;
}

void c4int_to_text(int32_t value, char* out, int16_t width) {
    int w = width < 0 ? -width : width;
    int64_t m = value < 0 ? -static_cast<int64_t>(value) : value;
    for (int k = w - 1; k >= 0; --k) {
        out[k] = static_cast<char>('0' + m % 10);
        m /= 10;
    }
    if (m != 0) {
        std::memset(out, '*', static_cast<size_t>(w));
        return;
    }
    if (width > 0) {
        for (int k = 0; k < w - 1 && out[k] == '0'; ++k) out[k] = ' ';
    }
    if (value < 0) {
        if (w == 0 || out[0] != ' ') {
            std::memset(out, '*', static_cast<size_t>(w));
            return;
        }
        int k = 0;
        while (k + 1 < w && out[k + 1] == ' ') ++k;
        out[k] = '-';
    }
}
