// Fields: references (data-file number in the high word, field index in the low word), their
// descriptions, reading a field as text, number or truth value, and storing a value into the
// record buffer by the field's type. A reference names its file, so it stays good while another
// file is selected.
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/expr/e4expr.h"

namespace {

constexpr int kNameLength = 10;
constexpr int kNumberText = 49;     // c4text_to_num reads no more
constexpr int kNumberBuffer = 128;  // the widest text c4num_to_text makes

// The field a reference names, or null when it names no field of an open file.
const FieldInfo* field_of(FieldRef ref, DataFile** file) {
    if (ref < 0) return nullptr;
    int16_t n = static_cast<int16_t>(ref >> 16);
    int32_t k = ref & 0xFFFF;
    if (!d4is_open(n)) return nullptr;
    DataFile* f = d4ptr(n);
    if (k >= f->field_count) return nullptr;
    if (file) *file = f;
    return &f->fields[k];
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

int16_t f4field_count() {
    DataFile* f = d4selected();
    return f ? f->field_count : -1;
}

FieldRef f4field_ref(int16_t n) {
    DataFile* f = d4selected();
    if (!f || n < 1 || n > f->field_count) return -1;
    return (static_cast<int32_t>(g4.selected_file) << 16) | (n - 1);
}

FieldRef f4field_by_name(const char* name) {
    DataFile* f = d4selected();
    if (!f || !name) return -1;
    char given[kNameLength + 1] = {};
    int len = 0;
    while (len < kNameLength && name[len] && name[len] != ' ') {
        given[len] = name[len];
        ++len;
    }
    if (len == 0) return -1;
    auto ref_of = [](int16_t k) { return (static_cast<int32_t>(g4.selected_file) << 16) | k; };
    // The first field whose stored name, letter for letter through `same`, is the name.
    auto match = [&](auto same, const char* wanted) -> int16_t {
        int16_t hit = -1;
        for (int16_t k = 0; k < f->field_count; ++k) {
            const char* stored = f->fields[k].name;
            int i = 0;
            while (i < len && same(stored[i], wanted[i])) ++i;
            if (i == len && (len == kNameLength || stored[len] == ' ' || stored[len] == '\0')) {
                if (hit >= 0) return -2;
                hit = k;
            }
        }
        return hit;
    };
    auto exact = [](char a, char b) { return a == b; };
    // The name as given, then in capitals as dBASE names are stored: a stored name that equals
    // either takes it. Only then letters are compared without regard to case (other writers
    // store names in small letters), and a name that two fields answer to so names neither.
    int16_t k = match(exact, given);
    if (k >= 0) return ref_of(k);
    char capitals[kNameLength + 1] = {};
    for (int i = 0; i < len; ++i) capitals[i] = upper(given[i]);
    k = match(exact, capitals);
    if (k >= 0) return ref_of(k);
    k = match([](char a, char b) { return upper(a) == upper(b); }, capitals);
    return k >= 0 ? ref_of(k) : -1;
}

const char* f4field_name(FieldRef ref) {
    const FieldInfo* fi = field_of(ref, nullptr);
    return fi ? fi->name : nullptr;
}

char f4field_type(FieldRef ref) {
    const FieldInfo* fi = field_of(ref, nullptr);
    return fi ? fi->type : 0;
}

int16_t f4field_width(FieldRef ref) {
    const FieldInfo* fi = field_of(ref, nullptr);
    return fi ? fi->width : -1;
}

int16_t f4field_decimals(FieldRef ref) {
    const FieldInfo* fi = field_of(ref, nullptr);
    return fi ? fi->decimals : -1;
}

char* f4field_ptr(FieldRef ref) {
    DataFile* f = nullptr;
    const FieldInfo* fi = field_of(ref, &f);
    return fi ? f->record + fi->offset : nullptr;
}

const char* f4field_string(FieldRef ref) {
    const char* p = f4field_ptr(ref);
    if (!p) return nullptr;
    size_t n = static_cast<uint16_t>(f4field_width(ref));
    if (n > FIELD_TEXT_SIZE - 1) n = FIELD_TEXT_SIZE - 1;
    std::memcpy(g4x.field_text, p, n);
    g4x.field_text[n] = '\0';
    return g4x.field_text;
}

const double* f4field_value(FieldRef ref) {
    const char* p = f4field_ptr(ref);
    if (!p) return nullptr;
    int16_t n = f4field_width(ref);
    g4x.field_number = *c4text_to_num(p, n < kNumberText ? n : kNumberText);
    return &g4x.field_number;
}

int16_t f4field_true(FieldRef ref) {
    switch (f4field_type(ref)) {
        case 'C':
        case 'N':
        case 'F':
            return *f4field_value(ref) != 0.0;
        case 'L': {
            char c = *f4field_ptr(ref);
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || c == '1';
        }
        default:
            return -1;
    }
}

int16_t f4field_replace(FieldRef ref, const void* value) {
    if (!value) return -4;
    DataFile* f = nullptr;
    const FieldInfo* fi = field_of(ref, &f);
    if (!fi) return -5;
    char* p = f->record + fi->offset;
    size_t width = static_cast<uint16_t>(fi->width);
    const char* text = static_cast<const char*>(value);
    switch (fi->type) {
        case 'C':
            std::memset(p, ' ', width);
            std::memcpy(p, text, strnlen(text, width));
            return 0;
        case 'D': {
            std::memset(p, ' ', width);
            double day;
            if (strnlen(text, width) != 8 || c4date_to_day(text, &day) != 0) return -2;
            std::memcpy(p, text, 8);
            return 0;
        }
        case 'N':
        case 'F': {
            const char* number =
                c4num_to_text(*static_cast<const double*>(value), fi->width, fi->decimals);
            // Wider than any number text: right-aligned behind blanks.
            size_t made = width < kNumberBuffer ? width : kNumberBuffer;
            std::memset(p, ' ', width - made);
            std::memcpy(p + (width - made), number, made);
            return number[0] == '*' ? -3 : 0;
        }
        case 'L':
            if (width > 0) *p = *static_cast<const int16_t*>(value) != 0 ? 'Y' : 'N';
            return 0;
        default:
            return -5;
    }
}

int16_t f4field_replace_decimal(FieldRef ref, const char* text) {
    DataFile* f = nullptr;
    const FieldInfo* fi = field_of(ref, &f);
    if (!fi || (fi->type != 'N' && fi->type != 'F')) return -5;
    if (!text) return -4;
    return c4decimal_to_text(text, fi->width, fi->decimals, f->record + fi->offset);
}
