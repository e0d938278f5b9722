// Fields that Visual FoxPro stores as binary values (I, Y, T, B, 4-byte block numbers and
// _NullFlags) read as text and given text, and its null flags; the blank record other writers
// make. Little-endian throughout, as those files are.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/expr/e4expr.h"

namespace {

// The bytes are gathered from the highest down, so p[0] ends up lowest. Below eight bytes the top
// stored bit is copied upward: FE FF FF FF with n = 4 gives 0xFFFFFFFE and then -2. At n = 8 there
// is nothing to extend, and a shift by 64 would be undefined.
int64_t get_le(const char* p, int n) {
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(p[k]);
    if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~0ull << (8 * n);  // sign
    return static_cast<int64_t>(v);
}

// Writes just the low n bytes, so the caller must have checked the range first; 258 in four bytes
// becomes 02 01 00 00.
void put_le(char* p, int64_t value, int n) {
    const uint64_t v = static_cast<uint64_t>(value);
    for (int k = 0; k < n; ++k) p[k] = static_cast<char>(v >> (8 * k));
}

// f4field_type gives 0 for a reference that names no field of an open file, so the file number and
// field index taken apart below need no check of their own.
const FieldInfo* field_of(FieldRef ref, DataFile** file) {
    if (f4field_type(ref) == 0) return nullptr;
    DataFile* f = d4ptr(static_cast<int16_t>(ref >> 16));
    if (file) *file = f;
    return &f->fields[ref & 0xFFFF];
}

// A civil date of the proleptic Gregorian calendar from a Julian day number.
void civil_of(int64_t jdn, int* year, int* month, int* day) {
    // Counting years from March puts the leap day last. Day 2451545 gives z = 730425, era 4, doe
    // 146037, yoe 399, doy 306 and mp 10, which is 1 January; being before March it belongs to the
    // next counted year, 399 + 1600 + 1 = 2000.
    const int64_t z = jdn - 2440588 + 719468;  // days since 0000-03-01
    // Division truncates toward zero, so a negative z is lowered first to round down; doe then
    // stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

std::string trimmed(const char* text) {
    const char* b = text;
    while (*b == ' ' || *b == '\t') ++b;
    const char* e = b + std::strlen(b);
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    return std::string(b, e);
}

std::string shape(const FieldInfo& fi) {
    return std::string(1, fi.type) + "(" + std::to_string(fi.width) + ")";
}

// A decimal number as an integer scaled by 10^decimals, digit for digit: 0 exact, 1 digits past
// the decimals rounded half away from zero, -1 no number, -3 beyond what 64 bits hold.
int16_t scaled(const std::string& text, int decimals, int64_t* out) {
    // The engine's own layout of decimal text does the reading and the rounding.
    char laid[40];
    const int16_t rc = c4decimal_to_text(text.c_str(), 32, static_cast<int16_t>(decimals), laid);
    if (rc < 0) return rc;
    bool negative = false;
    unsigned __int128 v = 0;
    // The buffer is read by its fixed width, not up to a NUL. Blanks and the decimal point are
    // passed over, so 12.5000 laid out with four decimals becomes 125000.
    for (int k = 0; k < 32; ++k) {
        const char c = laid[k];
        if (c == '-') negative = true;
        if (c >= '0' && c <= '9') v = v * 10 + static_cast<unsigned>(c - '0');
        // The check follows each digit, so v cannot outgrow its 128 bits. One more than INT64_MAX
        // is let through here because it is the magnitude of INT64_MIN; without a minus sign it is
        // refused after the loop.
        if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return -3;
    }
    if (!negative && v > static_cast<unsigned __int128>(INT64_MAX)) return -3;
    *out = negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
    return rc;
}

// YYYY-MM-DD[( |T)HH:MM:SS[.f]] as a Julian day number and milliseconds; false when it is not
// one, or no real date and time.
bool read_date_time(const std::string& t, int64_t* day, int64_t* ms) {
    // Takes exactly n digits, with no sign or blank, and checks the length before it reads.
    auto digits = [&](size_t at, size_t n, int* v) {
        if (at + n > t.size()) return false;
        *v = 0;
        for (size_t k = at; k < at + n; ++k) {
            if (t[k] < '0' || t[k] > '9') return false;
            *v = *v * 10 + (t[k] - '0');
        }
        return true;
    };
    int y, mo, d, h = 0, mi = 0, s = 0, frac = 0;
    // The length test stands before the first look at a separator, so a short text is refused
    // without reading past its end.
    if (!digits(0, 4, &y) || t.size() < 10 || t[4] != '-' || !digits(5, 2, &mo) || t[7] != '-' ||
        !digits(8, 2, &d))
        return false;
    // A date alone means midnight. Anything longer must carry the time down to the seconds, 19
    // characters at least.
    if (t.size() > 10) {
        if ((t[10] != ' ' && t[10] != 'T') || t.size() < 19 || !digits(11, 2, &h) || t[13] != ':' ||
            !digits(14, 2, &mi) || t[16] != ':' || !digits(17, 2, &s))
            return false;
        if (t.size() > 19) {
            const size_t n = t.size() - 20;
            if (t[19] != '.' || n < 1 || n > 3 || !digits(20, n, &frac)) return false;
            // The fraction is brought to milliseconds: .5 is read as 5 and becomes 500, .25
            // becomes 250.
            for (size_t k = n; k < 3; ++k) frac *= 10;
        }
    }
    if (h > 23 || mi > 59 || s > 59) return false;
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d", y, mo, d);
    double jdn;
    if (y < 1 || c4date_to_day(date, &jdn) != 0) return false;
    *day = static_cast<int64_t>(jdn);
    *ms = ((h * 60 + mi) * 60 + s) * 1000 + frac;
    return true;
}

}  // namespace

// Width counts as well as type. A false answer makes f4text read the field as characters,
// f4store_binary refuse it with -5 and f4blank_record leave it blank.
bool f4binary(const FieldInfo& fi) {
    switch (fi.type) {
        case 'I':
            return fi.width == 4;
        case 'Y':
        case 'T':
            return fi.width == 8;
        case 'B':
            return fi.width == 8;  // 10 wide it is dBASE's block number in digits
        case 'M':
        case 'G':
        case 'P':
            return fi.width == 4;
        case '0':
            return true;
        default:
            return false;
    }
}

// Works on the record given, which need not be the file's own buffer. Bit 10 is bit 2 of the
// second flag byte; a field without a flag, or with a bit beyond the flags field, counts as not
// null.
bool f4is_null(const DataFile* f, const char* record, int16_t k) {
    const FieldInfo& fi = f->fields[k];
    if (fi.null_bit < 0 || f->null_flags < 0) return false;
    const FieldInfo& flags = f->fields[f->null_flags];
    const int byte = fi.null_bit / 8;
    if (byte >= flags.width) return false;
    return (static_cast<uint8_t>(record[flags.offset + byte]) >> (fi.null_bit % 8)) & 1;
}

// An empty result can mean a null, a zero date-time or block number 0; a caller that must tell
// them apart asks f4is_null.
std::string f4text(const DataFile* f, const char* record, int16_t k) {
    const FieldInfo& fi = f->fields[k];
    const char* p = record + fi.offset;
    const auto width = static_cast<size_t>(static_cast<uint16_t>(fi.width));
    if (f4is_null(f, record, k)) return "";
    if (!f4binary(fi)) return std::string(p, strnlen(p, width));
    char text[64];
    switch (fi.type) {
        case 'I':
            return std::to_string(get_le(p, 4));
        case 'Y': {
            const int64_t v = get_le(p, 8);
            // The sign is split off first: -5000 / 10000 is 0 and would lose it, where this gives
            // -0.5000. Negating as unsigned also holds for INT64_MIN, which has no positive
            // counterpart.
            const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            std::snprintf(text, sizeof text, "%s%llu.%04llu", v < 0 ? "-" : "",
                          static_cast<unsigned long long>(magnitude / 10000),
                          static_cast<unsigned long long>(magnitude % 10000));
            return text;
        }
        case 'B': {
            double v;
            std::memcpy(&v, p, sizeof v);
            // Gives the shortest text that reads back as the same double. No NUL is written, so
            // the end comes from r.ptr.
            const auto r = std::to_chars(text, text + sizeof text, v);
            return std::string(text, r.ptr);
        }
        case 'T': {
            // The Julian day number is in the first four bytes, the milliseconds since midnight in
            // the last four.
            const int64_t day = get_le(p, 4), ms = get_le(p + 4, 4);
            if (day == 0 && ms == 0) return "";
            int y, mo, d;
            civil_of(day, &y, &mo, &d);
            const int64_t s = ms / 1000;
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d,
                          static_cast<int>(s / 3600 % 100), static_cast<int>(s / 60 % 60),
                          static_cast<int>(s % 60));
            std::string t = text;
            if (ms % 1000 != 0) {
                std::snprintf(text, sizeof text, ".%03d", static_cast<int>(ms % 1000));
                t += text;
            }
            return t;
        }
        case 'M':
        case 'G':
        case 'P': {
            // get_le extends the sign; the cast takes that back, so a block number from 2^31 up
            // stays positive.
            const uint32_t block = static_cast<uint32_t>(get_le(p, 4));
            return block == 0 ? "" : std::to_string(block);
        }
        default: {  // _NullFlags
            std::string hex;
            for (size_t b = 0; b < width; ++b) {
                std::snprintf(text, sizeof text, "%02X", static_cast<uint8_t>(p[b]));
                hex += text;
            }
            return hex;
        }
    }
}

// Returns 0 when stored, 1 when a currency was rounded, -1 with the reason in why, and -5 when the
// reference names no binary field. The buffer is changed only once the value has passed its
// checks. The null flag is left alone; f4set_null changes it.
int16_t f4store_binary(FieldRef ref, const char* text, std::string* why) {
    DataFile* f = nullptr;
    const FieldInfo* fi = field_of(ref, &f);
    if (!fi || !f4binary(*fi)) return -5;
    char* p = f->record + fi->offset;
    const std::string value = trimmed(text ? text : "");
    // Blank or null text zeroes the field before its type is looked at, so a block number can be
    // cleared this way although no other text is taken for it.
    if (value.empty()) {
        std::memset(p, 0, static_cast<size_t>(fi->width));
        return 0;
    }
    switch (fi->type) {
        case 'I': {
            int64_t v = 0;
            const int16_t rc = scaled(value, 0, &v);
            // A result of 1 means digits were dropped in rounding, which an integer field refuses
            // where a currency field accepts it.
            if (rc == -1 || rc == 1) {
                *why = "is not a whole number";
                return -1;
            }
            if (rc < 0 || v < INT32_MIN || v > INT32_MAX) {
                *why = "does not fit " + shape(*fi) + " (-2147483648 to 2147483647)";
                return -1;
            }
            put_le(p, v, 4);
            return 0;
        }
        case 'Y': {
            int64_t v = 0;
            // 1.23456 is stored as 12346, reads back as 1.2346, and the 1 is passed on to the
            // caller.
            const int16_t rc = scaled(value, 4, &v);
            if (rc == -1) {
                *why = "is not a number";
                return -1;
            }
            if (rc < 0) {
                *why = "does not fit " + shape(*fi) + " (a currency of 64 bits, four decimals)";
                return -1;
            }
            put_le(p, v, 8);
            return rc;
        }
        case 'B': {
            // Only -1 matters here. A number beyond 64 bits is let through, since a double reaches
            // further; its range is judged by the conversion below.
            int64_t ignored;
            // The number's shape as any numeric field reads it; then its nearest double.
            if (scaled(value, 0, &ignored) == -1) {
                *why = "is not a number";
                return -1;
            }
            double v = 0;
            // from_chars takes no leading plus, so it is stepped over. The whole text must be used
            // up.
            const auto r = std::from_chars(value.data() + (value[0] == '+' ? 1 : 0),
                                           value.data() + value.size(), v);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || !std::isfinite(v)) {
                *why = "does not fit " + shape(*fi) + " (a double)";
                return -1;
            }
            std::memcpy(p, &v, sizeof v);
            return 0;
        }
        case 'T': {
            int64_t day, ms;
            if (!read_date_time(value, &day, &ms)) {
                *why = "is not a date-time YYYY-MM-DD HH:MM:SS";
                return -1;
            }
            // Both parts fit four bytes: the milliseconds stay below 86400000, and a four-digit
            // year keeps the day number in the millions.
            put_le(p, day, 4);
            put_le(p + 4, ms, 4);
            return 0;
        }
        default:
            *why = fi->type == '0' ? "cannot be stored into _NullFlags: a field's value sets its flag"
                                   : "cannot be stored in a field of type " + std::string(1, fi->type) +
                                         " " + std::to_string(fi->width) + " bytes wide";
            return -1;
    }
}

// Changes one bit in the record buffer and leaves the field's value bytes as they are. A field
// that has no flag is passed over silently.
void f4set_null(FieldRef ref, bool null) {
    DataFile* f = nullptr;
    const FieldInfo* fi = field_of(ref, &f);
    if (!fi || fi->null_bit < 0 || f->null_flags < 0) return;
    const FieldInfo& flags = f->fields[f->null_flags];
    const int byte = fi->null_bit / 8;
    if (byte >= flags.width) return;
    uint8_t& b = reinterpret_cast<uint8_t&>(f->record[flags.offset + byte]);
    const uint8_t bit = static_cast<uint8_t>(1u << (fi->null_bit % 8));
    b = null ? (b | bit) : (b & ~bit);
}

// The buffer must hold record_width bytes. Text fields are left blank, binary fields zero, and
// each field with a usable null bit starts out null.
void f4blank_record(const DataFile* f, char* record) {
    std::memset(record, ' ', static_cast<size_t>(f->record_width));
    for (int16_t k = 0; k < f->field_count; ++k) {
        const FieldInfo& fi = f->fields[k];
        if (f4binary(fi)) std::memset(record + fi.offset, 0, static_cast<size_t>(fi.width));
    }
    // A pass of its own, after the zeroing: the flags field is binary too, and clearing it later
    // would wipe bits already set.
    for (int16_t k = 0; k < f->field_count && f->null_flags >= 0; ++k) {
        const FieldInfo& fi = f->fields[k];
        const FieldInfo& flags = f->fields[f->null_flags];
        if (fi.null_bit < 0 || fi.null_bit / 8 >= flags.width) continue;
        // Fields share flag bytes, so the bit is added to those already there: null bits 0 and 2
        // together give 05.
        record[flags.offset + fi.null_bit / 8] |= static_cast<char>(1u << (fi.null_bit % 8));
    }
}
