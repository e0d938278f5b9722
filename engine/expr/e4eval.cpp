// Expression evaluator: runs a compiled expression against the current record of its data file
// and leaves the value at the start of expression_buffer. Every item is evaluated at a position
// P of the buffer: its operands side by side from P (the last operand first), its result then
// written from P over them. Nothing is allocated; character concatenation and the moving of
// blanks are done by reversals in place. The selected data file is the expression's own while
// it runs and is always put back.
//
// Our choices where the language leaves room:
// - SUBSTR with a negative count gives an empty text.
// - CTOD of a text shorter than 8 characters takes what there is and pads it with blanks, so
//   CTOD('') is the empty date; nothing is read beyond the value.
// - STR with a width of 0 gives an empty text. A value that is no finite number (an overflowed
//   product, say) gives asterisks of the width: it fits no width.
// - With no data file (compiled while none was selected, or its data file has been closed since)
//   RECNO() is 0, DELETED() false and DEL() one blank; RECCOUNT() is -1 as d4record_count gives
//   it. A data file counts only when it is on the list of open files, so a stale number never
//   leads into a freed record buffer.
// - RECNO() is the record number as the data file holds it: 0 before positioning, -1 after a
//   move past the end.
// - ** gives 0 where the power function gives no finite number (a negative base with a
//   fractional exponent, overflow, 0 to a negative power), as a division by 0 does.
// - A date field whose stored width is not 8 gives its first 8 bytes, padded with blanks, so a
//   malformed descriptor cannot make the evaluator read past the field.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/expr/c4internal.h"
#include "engine/expr/e4codes.h"
#include "engine/expr/e4expr.h"
#include "engine/expr/e4state.h"
#include "platform/dos/dos.h"

namespace {

using namespace e4;

static_assert(std::endian::native == std::endian::little, "compiled values are little-endian");

ExprEngineState& S = e4g;

struct Value {
    char type = 0;  // 'C', 'N', 'D', 'L'; 0 for an absent argument
    int32_t length = 0;
};

bool fail(int16_t error) {
    u4error(error);
    return false;
}

double get_number(const uint8_t* p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}
void put_number(uint8_t* p, double d) {
    std::memcpy(p, &d, 8);
}
int16_t get_logical(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void put_logical(uint8_t* p, bool v) {
    const int16_t w = v ? 1 : 0;
    std::memcpy(p, &w, 2);
}

int32_t room(const uint8_t* p) {
    return static_cast<int32_t>(S.buffer_end - p);
}

// Truncation toward zero, held inside 32 bits (NaN counts as 0).
int32_t to_int(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(d);
}

void reverse(uint8_t* p, int32_t n) {
    std::reverse(p, p + n);
}

// Turns [a (na bytes)][b (nb bytes)] into [b][a] in place.
void swap_runs(uint8_t* p, int32_t na, int32_t nb) {
    reverse(p, na + nb);
    reverse(p, nb);
    reverse(p + nb, na);
}

// The data file number n when it is on the list of open files, else -1.
int16_t open_file(int16_t n) {
    if (n < 0 || g4.data_file_pool == nullptr) return -1;
    const int16_t entries = h4header(g4.data_file_pool)->entry_count;
    if (n >= entries) return -1;
    int16_t f = g4.last_opened_file;
    for (int16_t steps = 0; f >= 0 && f < entries && steps < entries; ++steps) {
        if (f == n) return n;
        f = d4ptr(f)->prev;
    }
    return -1;
}

// The record buffer of the expression's data file, or null when there is none.
const char* current_record_buffer() {
    if (open_file(g4.selected_file) < 0) return nullptr;
    return d4ptr(g4.selected_file)->record;
}

bool eval_item(uint8_t* p, Value* out);

bool eval_operands(uint8_t* p, Value* right, Value* left) {
    return eval_item(p, right) && eval_item(p + right->length, left);
}

bool arithmetic(uint8_t code, uint8_t* p, Value* out) {
    Value r, l;
    if (!eval_operands(p, &r, &l)) return false;
    if (r.type != l.type) return fail(kBadType);
    if (l.type == 'N') {
        const double a = get_number(p + r.length);
        const double b = get_number(p);
        double v = 0.0;
        switch (code) {
            case kAdd:
                v = a + b;
                break;
            case kSubtract:
                v = a - b;
                break;
            case kMultiply:
                v = a * b;
                break;
            case kDivide:
                v = (b == 0.0) ? 0.0 : a / b;
                break;
            default:
                v = std::pow(a, b);
                if (!std::isfinite(v)) v = 0.0;
                break;
        }
        put_number(p, v);
        *out = {'N', 8};
        return true;
    }
    if (l.type != 'C' || (code != kAdd && code != kSubtract)) return fail(kBadType);
    // Right lies at P, left behind it: bring them into text order.
    swap_runs(p, r.length, l.length);
    if (code == kSubtract) {
        int32_t blanks = 0;
        while (blanks < l.length && p[l.length - 1 - blanks] == ' ') ++blanks;
        swap_runs(p + l.length - blanks, blanks, r.length);
    }
    *out = {'C', l.length + r.length};
    return true;
}

bool logical(uint8_t code, uint8_t* p, Value* out) {
    Value r, l;
    if (code == kNot) {
        if (!eval_item(p, &r)) return false;
        if (r.type != 'L') return fail(kBadType);
        put_logical(p, get_logical(p) == 0);
        *out = {'L', 2};
        return true;
    }
    if (!eval_operands(p, &r, &l)) return false;
    if (r.type != 'L' || l.type != 'L') return fail(kBadType);
    const bool a = get_logical(p + r.length) != 0;
    const bool b = get_logical(p) != 0;
    put_logical(p, code == kAnd ? (a && b) : (a || b));
    *out = {'L', 2};
    return true;
}

bool contains(const uint8_t* needle, int32_t nn, const uint8_t* hay, int32_t nh) {
    for (int32_t start = 0; start + nn <= nh; ++start) {
        if (std::memcmp(hay + start, needle, static_cast<size_t>(nn)) == 0) return true;
    }
    return false;
}

bool comparison(uint8_t code, uint8_t* p, Value* out) {
    Value r, l;
    if (!eval_operands(p, &r, &l)) return false;
    if (r.type != l.type || l.type == 'L' || (code == kContains && l.type != 'C')) {
        return fail(kBadType);
    }
    const uint8_t* left = p + r.length;
    const uint8_t* right = p;
    bool v = false;
    if (code == kContains) {
        v = contains(left, l.length, right, r.length);
    } else {
        int c = 0;  // sign of left against right
        if (l.type == 'N') {
            const double a = get_number(left), b = get_number(right);
            c = (a < b) ? -1 : (a > b) ? 1 : (a == b) ? 0 : 2;  // 2: unordered (NaN)
        } else {
            c = std::memcmp(left, right, static_cast<size_t>(std::min(l.length, r.length)));
            c = (c < 0) ? -1 : (c > 0) ? 1 : 0;
        }
        switch (code) {
            case kGreaterEqual:
                v = c == 1 || c == 0;
                break;
            case kLessEqual:
                v = c == -1 || c == 0;
                break;
            case kGreater:
                v = c == 1;
                break;
            case kLess:
                v = c == -1;
                break;
            case kEqual:
                v = c == 0;
                break;
            default:
                v = c != 0;
                break;  // # and <>
        }
    }
    put_logical(p, v);
    *out = {'L', 2};
    return true;
}

void put_date_digits(uint8_t* p, int year, int month, int day) {
    char* t = reinterpret_cast<char*>(p);
    c4int_to_text(year, t, -4);
    c4int_to_text(month, t + 4, -2);
    c4int_to_text(day, t + 6, -2);
}

bool function(uint8_t code, uint8_t* p, Value* out) {
    if (room(p) < kFunctionRoom) return fail(kNoRoom);
    const int count = *S.read++;

    // The third argument ends at P (any after it are evaluated there first and overwritten),
    // the second behind it, the first behind that.
    Value a1, a2, a3;
    uint8_t* at3 = p;
    uint8_t* at2 = p;
    if (count >= 3) {
        for (int i = count; i >= 3; --i) {
            if (!eval_item(p, &a3)) return false;
        }
        at2 = p + a3.length;
    }
    uint8_t* at1 = at2;
    if (count >= 2) {
        if (!eval_item(at2, &a2)) return false;
        at1 = at2 + a2.length;
    }
    if (count >= 1 && !eval_item(at1, &a1)) return false;

    switch (code) {
        case kDate: {
            const dos::LocalTime now = dos::now();
            put_date_digits(p, now.year, now.month, now.day);
            *out = {'D', 8};
            return true;
        }
        case kTime: {
            const dos::LocalTime now = dos::now();
            char* t = reinterpret_cast<char*>(p);
            c4int_to_text(now.hour, t, -2);
            t[2] = ':';
            c4int_to_text(now.minute, t + 3, -2);
            t[5] = ':';
            c4int_to_text(now.second, t + 6, -2);
            *out = {'C', 8};
            return true;
        }
        case kDtoc:
        case kDtos:
            if (a1.type != 'D') return fail(kBadType);
            std::memmove(p, at1, 8);
            *out = {'C', 8};
            return true;
        case kCtod: {
            if (a1.type != 'C') return fail(kBadType);
            const int32_t n = std::min<int32_t>(a1.length, 8);
            std::memmove(p, at1, static_cast<size_t>(n));
            std::memset(p + n, ' ', static_cast<size_t>(8 - n));
            *out = {'D', 8};
            return true;
        }
        case kRecno: {
            const int16_t f = open_file(g4.selected_file);
            put_number(p, f < 0 ? 0.0 : static_cast<double>(d4ptr(f)->record_number));
            *out = {'N', 8};
            return true;
        }
        case kReccount:
            put_number(p, static_cast<double>(d4record_count()));
            *out = {'N', 8};
            return true;
        case kDeleted: {
            const char* record = current_record_buffer();
            put_logical(p, record != nullptr && record[0] == '*');
            *out = {'L', 2};
            return true;
        }
        case kDel: {
            const char* record = current_record_buffer();
            p[0] = record != nullptr ? static_cast<uint8_t>(record[0]) : ' ';
            *out = {'C', 1};
            return true;
        }
        case kStr: {
            if (a1.type != 'N' || (count >= 2 && a2.type != 'N') ||
                (count >= 3 && a3.type != 'N')) {
                return fail(kBadType);
            }
            const double value = get_number(at1);
            const int32_t w = count >= 2 ? to_int(get_number(at2)) : 10;
            const int32_t d = count >= 3 ? to_int(get_number(at3)) : 2;
            const int64_t magnitude = w < 0 ? -static_cast<int64_t>(w) : w;
            const auto width = static_cast<int32_t>(std::min<int64_t>(magnitude, 128));
            if (width > room(p)) return fail(kNoRoom);
            if (!std::isfinite(value)) {
                std::memset(p, '*', static_cast<size_t>(width));
            } else if (width > 0) {
                const char* text = c4num_to_text(value, static_cast<int16_t>(width),
                                                 static_cast<int16_t>(std::clamp(d, 0, 15)));
                std::memcpy(p, text, static_cast<size_t>(width));
            }
            *out = {'C', width};
            return true;
        }
        case kVal: {
            if (a1.type != 'C') return fail(kBadType);
            // The whole value counts, not only the 49 characters a field's number is read from.
            put_number(p, c4read_number(reinterpret_cast<const char*>(at1),
                                        static_cast<size_t>(a1.length)));
            *out = {'N', 8};
            return true;
        }
        case kSubstr: {
            if (a1.type != 'C' || a2.type != 'N' || a3.type != 'N') return fail(kBadType);
            const int32_t length = a1.length;
            int64_t s = to_int(get_number(at2));
            int64_t k = to_int(get_number(at3));
            int32_t n = 0;
            if (length > 0) {
                s = std::clamp<int64_t>(s, 1, length);
                k = std::clamp<int64_t>(k, 0, length - (s - 1));
                n = static_cast<int32_t>(k);
                std::memmove(p, at1 + (s - 1), static_cast<size_t>(n));
            }
            *out = {'C', n};
            return true;
        }
        case kIif: {
            if (a1.type != 'L' || a2.type == 0 || a3.type == 0 || a2.type != a3.type) {
                return fail(kBadType);
            }
            const bool first = get_logical(at1) != 0;
            const Value& chosen = first ? a2 : a3;
            std::memmove(p, first ? at2 : at3, static_cast<size_t>(chosen.length));
            *out = {a2.type, chosen.length};
            return true;
        }
        case kUpper: {
            if (a1.type != 'C') return fail(kBadType);
            std::memmove(p, at1, static_cast<size_t>(a1.length));
            for (int32_t i = 0; i < a1.length; ++i) {
                if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<uint8_t>(p[i] - 'a' + 'A');
            }
            *out = {'C', a1.length};
            return true;
        }
        default:
            return false;
    }
}

bool field(uint8_t* p, Value* out) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(S.read[i]) << (8 * i);
    S.read += 4;
    const auto ref = static_cast<FieldRef>(u);

    char type = f4field_type(ref);
    if (type == 'F') type = 'N';
    const int16_t width = f4field_width(ref);
    int32_t size = 0;
    switch (type) {
        case 'N':
        case 'D':
            size = 8;
            break;
        case 'L':
            size = 2;
            break;
        case 'C':
            size = width;
            break;
        default:
            return fail(kNoOperand);
    }
    if (size < 0) return fail(kNoOperand);
    if (size > room(p)) return fail(kNoRoom);

    if (type == 'N') {
        const double* v = f4field_value(ref);
        if (v == nullptr) return fail(kNoOperand);
        put_number(p, *v);
    } else if (type == 'L') {
        put_logical(p, f4field_true(ref) == 1);
    } else {
        const char* bytes = f4field_ptr(ref);
        if (bytes == nullptr) return fail(kNoOperand);
        const int32_t n = std::clamp<int32_t>(width, 0, size);
        std::memcpy(p, bytes, static_cast<size_t>(n));
        std::memset(p + n, ' ', static_cast<size_t>(size - n));
    }
    *out = {type, size};
    return true;
}

bool eval_item(uint8_t* p, Value* out) {
    const uint8_t code = *S.read++;
    switch (code) {
        case kTrue:
        case kFalse:
            if (room(p) < 2) return fail(kNoRoom);
            put_logical(p, code == kTrue);
            *out = {'L', 2};
            return true;
        case kString: {
            const uint8_t n = *S.read++;
            if (room(p) < n) return fail(kNoRoom);
            std::memcpy(p, S.read, n);
            S.read += n;
            *out = {'C', n};
            return true;
        }
        case kNumber:
            if (room(p) < 8) return fail(kNoRoom);
            std::memcpy(p, S.read, 8);
            S.read += 8;
            *out = {'N', 8};
            return true;
        case kAdd:
        case kSubtract:
        case kMultiply:
        case kDivide:
        case kPower:
            return arithmetic(code, p, out);
        case kAnd:
        case kOr:
        case kNot:
            return logical(code, p, out);
        case kGreaterEqual:
        case kLessEqual:
        case kGreater:
        case kLess:
        case kEqual:
        case kNotEqual:
        case kContains:
            return comparison(code, p, out);
        case kField:
            return field(p, out);
        default:
            if (code >= kFirstFunction && code <= kLastFunction) return function(code, p, out);
            return false;  // no such item: fails without a report
    }
}

// The data file stored in the header, when it is still open; -1 otherwise.
int16_t header_file(double stored) {
    if (!(stored >= 0.0 && stored < 32768.0)) return -1;
    return open_file(static_cast<int16_t>(stored));
}

}  // namespace

char* e4eval(const char* compiled) {
    const int16_t saved = g4.selected_file;
    if (compiled == nullptr) {
        u4error(kNoCompiled);
        return nullptr;
    }
    auto* buffer = reinterpret_cast<uint8_t*>(g4.expression_buffer);
    if (buffer == nullptr) {
        u4error(kNoRoom);
        S.last_type = static_cast<char>(255);
        S.last_length = 0;
        return nullptr;
    }
    S.buffer_end = reinterpret_cast<uint8_t*>(g4.expression_buffer_end);

    // Header: number item (the data file), then the source text as a character item.
    S.read = reinterpret_cast<const uint8_t*>(compiled) + 1;
    const double stored = get_number(S.read);
    S.read += 8 + 1;
    const uint8_t text_length = *S.read++;
    S.read += text_length;

    g4.selected_file = header_file(stored);
    Value v;
    const bool ok = eval_item(buffer, &v);
    if (ok && v.length < room(buffer)) buffer[v.length] = 0;
    g4.selected_file = saved;

    S.last_type = ok ? v.type : static_cast<char>(255);
    S.last_length = ok ? static_cast<int16_t>(v.length) : 0;
    return ok ? reinterpret_cast<char*>(buffer) : nullptr;
}

char e4type() {
    return e4g.last_type;
}

int16_t e4length() {
    return e4g.last_length;
}

char* e4exec(const char* text) {
    char* compiled = nullptr;
    if (e4compile(text, &compiled) < 0) {
        e4g.last_type = static_cast<char>(255);
        e4g.last_length = 0;
        return nullptr;
    }
    char* result = e4eval(compiled);
    h4free_memory(compiled);
    return result;
}
