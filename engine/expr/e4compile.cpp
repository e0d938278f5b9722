// Expression compiler: turns a dBASE-style expression text into its compiled form, the items in
// prefix order with the operands reversed (postfix read backwards), behind a header that is
// itself two items: the data file selected while compiling (a number) and the source text (a
// character constant). Everything happens inside expression_buffer: the operator stack in its
// first 64 bytes, the output written downward from its end, so reading upward gives each item's
// code before its data. One block of the final size is allocated at the end, and only then.
//
// Our choices where the language leaves room:
// - An alias may be up to 63 characters (the longest file name the engine keeps); a longer one
//   names no open data file (500).
// - Numbers: optional sign, digits, optional point and digits, optional exponent E or e with
//   optional sign and at least one digit. A number too large for a double becomes the largest
//   double of its sign; one too small becomes 0. Only one that is longer than any text that can
//   compile is not converted (the compilation fails with 540 whatever it holds).
// - A text that lies inside expression_buffer itself (say, an earlier character result) is
//   first copied aside, since the operator stack and the output would overwrite it.
// - Without the work buffer (before d4init) nothing can compile: 540. A null text is empty.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/expr/e4codes.h"
#include "engine/expr/e4expr.h"
#include "engine/expr/e4state.h"

ExprEngineState e4g;

namespace {

using namespace e4;

ExprEngineState& S = e4g;

bool fail(int16_t error) {
    u4error(error);
    return false;
}

bool is_blank(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

void skip_blanks() {
    while (is_blank(*S.scan)) ++S.scan;
}

// True when text begins with word (upper case in the table), letters compared without regard
// to case. Stops at the text's zero byte, which no word contains.
bool starts_with(const char* text, const char* word) {
    for (; *word; ++text, ++word) {
        if (upper(*text) != *word) return false;
    }
    return true;
}

size_t name_run(const char* p) {
    size_t n = 0;
    while (p[n] && u4name_char(p[n])) ++n;
    return n;
}

// ---- output, written downward ----------------------------------------------------------------

bool emit_bytes(const void* bytes, size_t n) {
    if (static_cast<size_t>(S.output - S.output_limit) < n) return fail(kNoRoom);
    S.output -= n;
    std::memcpy(S.output, bytes, n);
    return true;
}
bool emit_code(uint8_t code) {
    return emit_bytes(&code, 1);
}

bool emit_number(double value) {
    static_assert(sizeof(double) == 8);
    uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);  // little-endian host, as the compiled form is
    return emit_bytes(bytes, 8) && emit_code(kNumber);
}

bool emit_string(const char* bytes, size_t n) {
    if (n > kMaxText) return fail(kNoRoom);
    return emit_bytes(bytes, n) && emit_code(static_cast<uint8_t>(n)) && emit_code(kString);
}

bool emit_field(FieldRef ref) {
    auto u = static_cast<uint32_t>(ref);
    const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                              static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
    return emit_bytes(bytes, 4) && emit_code(kField);
}

// ---- operator stack, growing downward ----------------------------------------------------------

bool stack_empty() {
    return S.stack_top == S.stack_base;
}
int stack_top_code() {
    return stack_empty() ? -1 : *S.stack_top;
}
bool push(uint8_t code) {
    if (S.stack_top == S.stack_floor) return fail(kNoRoom);
    *--S.stack_top = code;
    return true;
}
void pop() {
    ++S.stack_top;
}

bool e4parse();

// ---- operands --------------------------------------------------------------------------------

bool e4function() {
    const char* run = S.scan;
    size_t n = name_run(run);
    int code = -1;
    for (const FunctionName& f : kFunctionNames) {
        if (f.length != n) continue;
        size_t i = 0;
        while (i < n && upper(run[i]) == f.name[i]) ++i;
        if (i == n) {
            code = f.code;
            break;
        }
    }
    if (code < 0) return fail(kNoFunction);

    S.scan = run + n;
    skip_blanks();
    ++S.scan;  // the opening parenthesis the caller saw
    if (!push(kParenMarker)) return false;
    // Each argument takes at least one character of a text of at most 254, so a count above
    // 255 belongs to a text that cannot compile; only its low byte is kept.
    unsigned count = 0;
    for (;;) {
        if (*S.scan == 0) return fail(kNoClose);
        if (*S.scan == ')') {  // an empty list is () with nothing between
            ++S.scan;
            break;
        }
        if (!e4parse()) return false;
        ++count;
        skip_blanks();
        if (*S.scan == ')') {
            ++S.scan;
            break;
        }
        if (*S.scan != ',') return fail(kBadArgumentList);
        ++S.scan;
    }
    pop();
    return emit_code(static_cast<uint8_t>(count)) && emit_code(static_cast<uint8_t>(code));
}

bool read_number() {
    const char* start = S.scan;
    const char* q = start;
    if (*q == '+' || *q == '-') ++q;
    if (!is_digit(*q)) return emit_number(0.0);  // the sign is read again as an operator
    while (is_digit(*q)) ++q;
    if (*q == '.') {
        ++q;
        while (is_digit(*q)) ++q;
    }
    if (*q == 'E' || *q == 'e') {
        const char* r = q + 1;
        if (*r == '+' || *r == '-') ++r;
        if (is_digit(*r)) {
            while (is_digit(*r)) ++r;
            q = r;
        }
    }
    // 5.AND.X is 5 .AND. X: give the point back to the operator.
    if (q[-1] == '.' && (starts_with(q - 1, ".AND.") || starts_with(q - 1, ".OR.") ||
                         starts_with(q - 1, ".NOT."))) {
        --q;
    }
    S.scan = q;

    double value = 0.0;
    char copy[kMaxText + 1];
    auto n = static_cast<size_t>(q - start);
    if (n <= kMaxText) {
        std::memcpy(copy, start, n);
        copy[n] = 0;
        value = std::strtod(copy, nullptr);
        if (std::isinf(value)) value = std::copysign(DBL_MAX, value);
    }
    return emit_number(value);
}

bool read_quoted() {
    const char quote = *S.scan;
    const char* start = S.scan + 1;
    const char* end = std::strchr(start, quote);
    if (end == nullptr) return fail(kNoQuote);
    S.scan = end + 1;
    return emit_string(start, static_cast<size_t>(end - start));
}

// A name: a function call, an alias and its field, a field, or (none of these) the start of
// whatever operand follows at the scan position left behind.
// Gives 1 when an operand was read, 0 to go on at S.scan, -1 on failure.
int read_name() {
    const char* run = S.scan;
    size_t n = name_run(run);
    const char* after = run + n;
    while (is_blank(*after)) ++after;
    if (*after == '(') return e4function() ? 1 : -1;

    const int16_t saved = g4.selected_file;
    const char* name = run;
    size_t length = n;
    if (run[n] == '-' && run[n + 1] == '>') {
        char alias[64];
        if (n >= sizeof alias) {
            fail(kNoAlias);
            return -1;
        }
        std::memcpy(alias, run, n);
        alias[n] = 0;
        int16_t file = d4find_file(alias);
        if (file < 0) {
            fail(kNoAlias);
            return -1;
        }
        g4.selected_file = file;  // only for the field look-up that follows
        name = run + n + 2;
        length = name_run(name);
    }
    if (length <= 10) {
        char field[11];
        std::memcpy(field, name, length);
        field[length] = 0;
        FieldRef ref = f4field_by_name(field);
        g4.selected_file = saved;
        if (ref >= 0) {
            S.scan = name + length;
            return emit_field(ref) ? 1 : -1;
        }
    }
    g4.selected_file = saved;
    S.scan = name;
    return 0;
}

bool operand_body() {
    const char c = *S.scan;
    if (c == '(') {
        ++S.scan;
        if (!push(kParenMarker) || !e4parse()) return false;
        skip_blanks();
        if (*S.scan != ')') return fail(kNoClose);
        ++S.scan;
        pop();
        return true;
    }
    if (c == '.') {
        struct Constant {
            const char* text;
            uint8_t code;
        };
        static constexpr Constant kConstants[] = {
            {".TRUE.", kTrue}, {".FALSE.", kFalse}, {".T.", kTrue}, {".F.", kFalse}};
        for (const Constant& k : kConstants) {
            if (starts_with(S.scan, k.text)) {
                S.scan += std::strlen(k.text);
                return emit_code(k.code);
            }
        }
    }
    if (u4name_char(c)) {
        int r = read_name();
        if (r != 0) return r > 0;
    }
    const char d = *S.scan;
    if (is_digit(d) || d == '-' || d == '+') return read_number();
    if (d == '\'' || d == '"') return read_quoted();
    return fail(kNoOperand);
}

// One operand. A leading .NOT. applies to exactly the one operand after it; a run of them is
// counted rather than recursed into, so no text can exhaust the call stack.
bool e4operand() {
    long nots = 0;
    for (;;) {
        skip_blanks();
        if (!starts_with(S.scan, ".NOT.")) break;
        S.scan += 5;
        ++nots;
    }
    if (!operand_body()) return false;
    for (; nots > 0; --nots) {
        if (!emit_code(kNot)) return false;
    }
    return true;
}

// One binary operator: its code, 0 at the end of the expression (end of text, ")" or ","),
// -1 on failure.
int e4operator() {
    skip_blanks();
    const char c = *S.scan;
    if (c == 0 || c == ')' || c == ',') return 0;
    for (const OperatorText& op : kOperatorTexts) {
        if (starts_with(S.scan, op.text)) {
            S.scan += std::strlen(op.text);
            return op.code;
        }
    }
    fail(kNoOperator);
    return -1;
}

bool e4parse() {
    for (;;) {
        if (!e4operand()) return false;
        int op = e4operator();
        if (op < 0) return false;
        if (op == 0) break;
        while (e4precedence(stack_top_code()) >= e4precedence(op)) {
            if (!emit_code(static_cast<uint8_t>(stack_top_code()))) return false;
            pop();
        }
        if (!push(static_cast<uint8_t>(op))) return false;
    }
    // Leave the parenthesis marker, if any, to the caller that pushed it.
    while (!stack_empty() && stack_top_code() != kParenMarker) {
        if (!emit_code(static_cast<uint8_t>(stack_top_code()))) return false;
        pop();
    }
    return true;
}

// Puts the selection back however the compilation ends.
struct SelectionGuard {
    int16_t saved = g4.selected_file;
    ~SelectionGuard() { g4.selected_file = saved; }
};

}  // namespace

int16_t e4compile(const char* text, char** compiled) {
    auto* buffer = reinterpret_cast<uint8_t*>(g4.expression_buffer);
    if (buffer == nullptr || g4.expression_buffer_end - g4.expression_buffer <= kStackSize) {
        u4error(kNoRoom);
        return -1;
    }
    uint8_t* end = reinterpret_cast<uint8_t*>(g4.expression_buffer_end);
    if (text == nullptr) text = "";

    char aside[3001];
    auto* t = reinterpret_cast<const uint8_t*>(text);
    if (t >= buffer && t < end) {
        size_t n = 0;
        while (t + n < end && n + 1 < sizeof aside && t[n] != 0) ++n;
        std::memcpy(aside, text, n);
        aside[n] = 0;
        text = aside;
    }

    SelectionGuard guard;
    S.scan = text;
    S.stack_floor = buffer;
    S.stack_base = S.stack_top = buffer + kStackSize;
    S.output = end;
    S.output_limit = buffer + kStackSize;

    if (!e4parse()) return -1;
    if (!stack_empty()) {
        u4error(kStackNotEmpty);
        return -1;
    }
    if (!emit_string(text, std::strlen(text) + 1)) return -1;
    if (!emit_number(static_cast<double>(guard.saved))) return -1;

    auto size = static_cast<int16_t>(end - S.output);
    if (compiled == nullptr) return size;  // nowhere to put it: a syntax check only
    void* block = h4alloc(static_cast<uint32_t>(size));
    if (block == nullptr) return -1;
    std::memcpy(block, S.output, static_cast<size_t>(size));
    *compiled = static_cast<char*>(block);
    return size;
}
