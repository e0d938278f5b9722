// Reading numbers out of the texts clients send: parameters, numeric and logical field values.
#include "commands/values/values.h"

#include <cstdlib>
#include <string>

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The C library's white space, as isspace gives it in the C locale.
bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t ParameterLong(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Unsigned arithmetic so that an overlong number wraps instead of overflowing.
    uint32_t value = 0;
    for (; IsDigit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

int16_t ParameterShort(const char* text) {
    return static_cast<int16_t>(ParameterLong(text));
}

bool IsNumericText(const char* text) {
    const char* p = text;
    while (IsWhite(*p)) ++p;

    bool digits = false;
    bool point = false;
    bool exponent = false;
    if (*p == '+' || *p == '-') {
    } else if (*p == '.') {
        point = true;
    } else if (IsDigit(*p)) {
        digits = true;
    } else {
        return false;
    }
    for (++p; *p != '\0'; ++p) {
        if (IsDigit(*p)) {
            digits = true;
        } else if (*p == '.') {
            if (point || exponent) return false;
            point = true;
        } else if (*p == 'e' && !exponent) {
            exponent = true;
            digits = false;
            if (p[1] == '+' || p[1] == '-') ++p;
        } else {
            return false;
        }
    }
    return digits;
}

double ReadNumberText(const char* text) {
    const char* p = text;
    while (IsWhite(*p)) ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    for (; IsDigit(*p); ++p) ++digits;
    if (*p == '.') {
        for (++p; IsDigit(*p); ++p) ++digits;
    }
    if (digits == 0) return 0.0;
    if (*p == 'e' || *p == 'E') {
        // The exponent counts only with at least one digit; "5e" reads as 5.
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (IsDigit(*q)) {
            while (IsDigit(*q)) ++q;
            p = q;
        }
    }
    // strtod reads more than the grammar allows (inf, nan, hex), so it only sees the part taken.
    const std::string number(start, p);
    return std::strtod(number.c_str(), nullptr);
}

int16_t LogicalValue(const char* text) {
    if (IsNumericText(text)) return ParameterShort(text) != 0 ? 1 : 0;
    switch (text[0]) {
        case 'F':
        case 'f':
        case 'N':
        case 'n':
            return 0;
        default:
            return 1;
    }
}
