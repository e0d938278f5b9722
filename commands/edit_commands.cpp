// Record-buffer editing: blank the selected data file's record buffer, store one value into the
// current field, and the poke that stores a comma-separated list into consecutive fields.
// Nothing here writes to the file; ReplaceRecord and WriteNewRecord do.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "engine/memo/m4memo.h"
#include "platform/gateway/gateway.h"
#include "platform/dos/dos.h"
#include "server/output_text.h"

namespace {

// The record buffer of the data file a field reference names, or null.
DataFile* BufferOf(FieldRef ref) {
    return f4field_type(ref) != 0 ? d4ptr(static_cast<int16_t>(ref >> 16)) : nullptr;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The text without the blanks around it.
std::string Trimmed(const char* text) {
    const char* begin = text;
    while (IsBlank(*begin)) ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && IsBlank(end[-1])) --end;
    return std::string(begin, end);
}

// "N(8,2)", "C(10)": the field as a client's reason names it.
std::string Shape(FieldRef ref) {
    std::string shape = std::string(1, f4field_type(ref)) + "(" + std::to_string(f4field_width(ref));
    if (f4field_type(ref) == 'N' || f4field_type(ref) == 'F')
        shape += "," + std::to_string(f4field_decimals(ref));
    return shape + ")";
}

// Stores a client's value into a field exactly as sent, or refuses it, saying why in `why`:
// nothing a client sent is stored as something else and acknowledged. A blank value (blanks
// around a number, date or logical count for nothing) stores a blank field of any type.
//   C  at most the field's width (blanks past it are padding and may go)
//   N  a number (sign, digits, one point, an exponent) whose digits fit the width, stored digit
//      for digit; decimals past the field's are rounded half away from zero
//   D  CCYYMMDD, a real date
//   L  one of Y y T t 1 (true) or N n F f 0 (false)
//   M  a memo's text, whole, as sent (written into the memo file with the record)
//   I Y T B (Visual FoxPro's binary fields) as f4store_binary takes them
int16_t StoreValue(FieldRef ref, const char* text, std::string* why) {
    const char type = f4field_type(ref);
    const DataFile* file = BufferOf(ref);
    if (file && m4is_memo(file->fields[ref & 0xFFFF])) {
        // A memo goes out in one reply: a text longer than any client takes could not be read.
        const size_t length = std::strlen(text);
        if (length > static_cast<size_t>(gateway::MAX_REPLY_LIMIT)) {
            *why = "is " + std::to_string(length) + " bytes long, longer than the " +
                   std::to_string(gateway::MAX_REPLY_LIMIT) + " a client can read back";
            return -1;
        }
        const int16_t rc = m4stage(ref, text, why);
        return rc == 0 ? 0 : -1;
    }
    if (file && f4binary(file->fields[ref & 0xFFFF])) {
        const int16_t rc = f4store_binary(ref, text, why);
        return rc < 0 ? rc : 0;
    }
    const auto width = static_cast<size_t>(static_cast<uint16_t>(f4field_width(ref)));
    if (type == 'C') {
        const size_t length = std::strlen(text);
        for (size_t k = width; k < length; ++k) {
            if (text[k] != ' ') {
                *why = "is " + std::to_string(length) + " characters long, longer than " + Shape(ref);
                return -1;
            }
        }
        return f4field_replace(ref, text);
    }
    const std::string value = Trimmed(text);
    if (value.empty() && (type == 'N' || type == 'F' || type == 'D' || type == 'L')) {
        std::memset(f4field_ptr(ref), ' ', width);
        return 0;
    }
    switch (type) {
        case 'N':
        case 'F': {
            const int16_t rc = f4field_replace_decimal(ref, value.c_str());
            if (rc == -1) *why = "is not a number";
            if (rc == -3) *why = "does not fit " + Shape(ref);
            return rc < 0 ? rc : 0;
        }
        case 'D': {
            bool digits = value.size() == 8;
            for (char c : value) digits = digits && c >= '0' && c <= '9';
            if (!digits || f4field_replace(ref, value.c_str()) != 0) {
                *why = "is not a date CCYYMMDD";
                return -2;
            }
            return 0;
        }
        case 'L': {
            if (value.size() != 1 || std::strchr("YyTt1NnFf0", value[0]) == nullptr) {
                *why = "is not a logical value (Y y T t 1, N n F f 0)";
                return -1;
            }
            const int16_t truth = std::strchr("YyTt1", value[0]) != nullptr ? 1 : 0;
            return f4field_replace(ref, &truth);
        }
        case 0:
            *why = "has no field to go to";
            return -5;
        default:
            *why = "cannot be stored in a field of type " + std::string(1, type);
            return -5;
    }
}

}  // namespace

int16_t ReplaceCurrentField(int16_t slot, const char* text) {
    const FieldRef ref = CurrentField(slot);
    DataFile* f = BufferOf(ref);
    // A value refused leaves the field as it was (a bad date would blank it, a number too wide
    // fill it with asterisks), and the reason goes to stderr: the client's text says only that
    // it was refused.
    const int16_t width = f ? f4field_width(ref) : 0;
    char* field = f ? f4field_ptr(ref) : nullptr;
    const std::string before = field ? std::string(field, static_cast<size_t>(static_cast<uint16_t>(width))) : "";
    std::string why;
    const int16_t rc = StoreValue(ref, text, &why);
    if (rc < 0 && field) std::memcpy(field, before.data(), before.size());
    // A blank value is a null where the field may hold one, as other writers read it.
    if (rc >= 0) f4set_null(ref, Trimmed(text).empty());
    if (rc < 0 && f) {
        std::fprintf(stderr, "%s: field %s %s of %s: \"%.60s%s\" %s; nothing stored\n",
                     dos::program_name(), f4field_name(ref), Shape(ref).c_str(), f->name,
                     text, std::strlen(text) > 60 ? "..." : "", why.c_str());
    }
    return rc;
}

int32_t SplitFirstValue(char* text, char* piece, int32_t piece_size) {
    const char* comma = std::strchr(text, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - text) : std::strlen(text);
    if (length >= static_cast<size_t>(piece_size)) return -1;
    std::memcpy(piece, text, length);
    piece[length] = '\0';
    if (comma == nullptr) {
        text[0] = '\0';
        return 0;
    }
    const size_t rest = std::strlen(comma + 1);
    std::memmove(text, comma + 1, rest + 1);
    return static_cast<int32_t>(rest);
}

int16_t BlankAllFields(int16_t slot, const char* op_code, CommandParameters* parameters) {
    // Record 0 is never a record: d4goto blanks the buffer and keeps the record number.
    d4goto(0);
    return 0;
}

int16_t ReplaceFieldData(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* value = parameters->slot[0];
    if (ReplaceCurrentField(slot, value) < 0) {
        return SetOutputText(MSG_CANNOT_REPLACE_FIELD_DATA.code, MSG_CANNOT_REPLACE_FIELD_DATA.text,
                             value);
    }
    return 0;
}

// work_buffer, when given, is the caller's 256-byte value buffer: each value is copied there
// before it is stored, and it holds the last value taken when the poke ends.
int16_t PokeItem(int16_t slot, const char* item, char* text, char* work_buffer) {
    // Ours: the value whole, commas and quotes and all, however long, into the current field.
    if (std::strcmp(item, SET_FIELD_VALUE) == 0) {
        if (ReplaceCurrentField(slot, text) < 0) {
            return SetOutputText(MSG_CANNOT_REPLACE_FIELD_DATA.code,
                                 MSG_CANNOT_REPLACE_FIELD_DATA.text, text);
        }
        return 0;
    }
    const bool whole_record = std::strcmp(item, "SET_RECORD") == 0;
    if (whole_record) {
        CurrentField(slot) = f4field_ref(1);
        CurrentFieldNumber(slot) = 1;
    }
    CommandParameters parameters{};
    char* value = work_buffer != nullptr ? work_buffer : parameters.slot[0];
    int16_t result = 0;
    // A refused poke leaves the record buffer as it was, not half changed.
    DataFile* f = BufferOf(CurrentField(slot));
    const std::string before = f ? std::string(f->record, static_cast<size_t>(f->record_width)) : "";
    const int16_t df = f ? static_cast<int16_t>(CurrentField(slot) >> 16) : -1;
    const std::map<int16_t, std::string> staged = f ? m4staged(df) : std::map<int16_t, std::string>{};
    struct Undo {
        DataFile* file;
        const std::string& bytes;
        int16_t df;
        const std::map<int16_t, std::string>& staged;
        const int16_t& result;
        ~Undo() {
            if (result < 0 && file) {
                std::memcpy(file->record, bytes.data(), bytes.size());
                m4restage(df, staged);
            }
        }
    } undo{f, before, df, staged, result};
    for (;;) {
        const int32_t rest = SplitFirstValue(text, value, PARAMETER_SIZE);
        if (rest < 0) {
            result = SetOutputText(MSG_VALUE_TOO_LONG.code, "%s", MSG_VALUE_TOO_LONG.text);
            return result;
        }
        if (value != parameters.slot[0]) std::strcpy(parameters.slot[0], value);
        result = DispatchCommand(slot, "ReplaceFieldData", &parameters);
        if (result < 0 || rest == 0 || !whole_record) break;
        // The next field of the same data file: only the field index moves.
        FieldRef& field = CurrentField(slot);
        const uint32_t ref = static_cast<uint32_t>(field);
        field = static_cast<FieldRef>((ref & 0xFFFF0000u) | ((ref + 1u) & 0xFFFFu));
        ++CurrentFieldNumber(slot);
    }
    return result;
}
