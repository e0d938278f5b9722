// Reading field values out of text, leniently as the server's ReplaceFieldData does and strictly
// as import does; CSV rows; and day numbers back into dates.
#include "tools/values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/expr/e4expr.h"

namespace morvautil {

namespace {

// Julian day number of 1970-01-01 in the engine's day numbers.
constexpr int64_t kDayOf1970 = 2440588;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The text without the blanks around it.
std::string trimmed(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    // Text of nothing but blanks brings both ends together and gives the empty string.
    return text.substr(first, last - first);
}

// Steps from character to character; the first malformed one fails the whole text. Empty text is
// valid.
bool valid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_length_at(text.data() + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

size_t utf8_length_at(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (n == 0) return 0;
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t more;
    uint32_t code;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
        code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        code = c & 0x07u;
    } else {
        return 0;
    }
    // The character is cut short when fewer than `more` bytes follow the lead byte.
    if (n <= more) return 0;
    for (size_t k = 1; k <= more; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, then gives 2 * 64 + 2 =
        // 130, then 130 * 64 + 44 = 8364, which is U+20AC.
        code = (code << 6) | (p[k] & 0x3Fu);
    }
    // No overlong form, no surrogate, nothing above U+10FFFF.
    if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return more + 1;
}

bool is_blank_value(const std::string& text) {
    for (char c : text) {
        if (!is_blank(c)) return false;
    }
    return true;
}

// Matches whole texts only, so "true" or ".t." is refused; `truth` is then left unchanged.
bool read_logical_value(const std::string& text, bool* truth) {
    const std::string t = trimmed(text);
    for (const char* yes : {"T", "t", "Y", "y", "1", ".T."}) {
        if (t == yes) {
            *truth = true;
            return true;
        }
    }
    for (const char* no : {"F", "f", "N", "n", "0", ".F."}) {
        if (t == no) {
            *truth = false;
            return true;
        }
    }
    return false;
}

bool read_whole_number(const std::string& text, double* value) {
    const std::string t = trimmed(text);
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "+" do not.
    size_t digits = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) ++digits;
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && is_digit(t[i]); ++i) ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exponent = 0;
        for (; i < t.size() && is_digit(t[i]); ++i) ++exponent;
        // An exponent mark needs at least one digit after it: "1e5" passes, "1e" and "1e+" are
        // refused.
        if (exponent == 0) return false;
    }
    if (i != t.size()) return false;
    // The same grammar the server reads, so the value is the one a poke would store.
    *value = ReadNumberText(t.c_str());
    return true;
}

size_t utf8_prefix(const std::string& text, size_t width) {
    if (text.size() <= width) return text.size();
    // The text is longer than `width` here, so text[keep] is always a real byte. The bytes 61 C3
    // A9 with width 2: text[2] is the continuation byte A9, so `keep` drops to 1 and the split
    // character is left out entirely.
    size_t keep = width;
    if (valid_utf8(text)) {
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    return keep;
}

bool day_to_date(double day, char out[9]) {
    out[8] = '\0';
    if (day == BLANK_DATE_DAY) {
        for (int i = 0; i < 8; ++i) out[i] = ' ';
        return true;
    }
    // The bounds are 0001-01-01 and 9999-12-31. The range test is written as a negation so that
    // NaN fails it too, and a day with a fraction is refused.
    if (!(day >= 1721426.0 && day <= 5373484.0) || day != std::floor(day)) return false;
    // Days since 1970-01-01 to a civil date of the proleptic Gregorian calendar.
    int64_t z = static_cast<int64_t>(day) - kDayOf1970 + 719468;
    // An era is 400 years, 146097 days, counted in years that begin on 1 March so that a leap day
    // comes last. Day 2451545 gives z 730425, era 4, doe 146037, yoe 399, doy 306, mp 10, d 1 and
    // m 1.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began the March before, hence the added 1: 399 + 1600
    // + 1 = 2000 in the same example.
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    if (y < 1 || y > 9999) return false;
    std::snprintf(out, 9, "%04d%02d%02d", static_cast<int>(y), static_cast<int>(m),
                  static_cast<int>(d));
    return true;
}

// Reads one character at a time, with `quoted` and `closed` telling where in a value it stands. At
// the end of the input it returns false with an empty error, which is how a caller tells that from
// a malformed row. After an error `values` may hold the row's earlier values.
bool CsvReader::next(std::vector<std::string>* values) {
    values->clear();
    error_.clear();
    int c = in_.get();
    // Empty lines carry no row.
    while (c == '\n' || c == '\r') {
        if (c == '\r' && in_.peek() == '\n') in_.get();
        ++line_;
        c = in_.get();
    }
    if (c == EOF) return false;
    // Taken after the empty lines are skipped and before any line end inside quotes moves `line_`
    // on.
    row_line_ = line_;
    std::string value;
    bool quoted = false;
    bool closed = false;  // the value's closing quote has been read
    for (;;) {
        // Only a comma, a line end or the end of the input may follow a closing quote, so "ab"c is
        // an error.
        if (closed && c != ',' && c != '\n' && c != EOF && !(c == '\r' && in_.peek() == '\n')) {
            error_ = "text follows a quoted value's closing quote";
            return false;
        }
        if (quoted) {
            if (c == EOF) {
                error_ = "a quoted value is not closed";
                return false;
            }
            if (c == '"') {
                // A doubled quote stands for one quote and the value goes on; a single one closes
                // it.
                if (in_.peek() == '"') {
                    in_.get();
                    value += '"';
                } else {
                    quoted = false;
                    closed = true;
                }
            } else {
                // Line ends inside quotes stay in the value, and counting them keeps later line
                // numbers right.
                if (c == '\n') ++line_;
                value += static_cast<char>(c);
            }
        } else if (c == ',') {
            values->push_back(value);
            value.clear();
            closed = false;
        } else if (c == '\n' || c == EOF || (c == '\r' && in_.peek() == '\n')) {
            if (c == '\r') in_.get();
            if (c != EOF) ++line_;
            // The last value has no comma after it, so it is stored here, even when empty: "a,"
            // gives two values.
            values->push_back(value);
            return true;
        } else if (c == '"' && value.empty() && !closed) {
            // A quote opens a quoted value only as its first character; in ab"c it is ordinary
            // text.
            quoted = true;
        } else {
            value += static_cast<char>(c);
        }
        c = in_.get();
    }
}

}  // namespace morvautil
