// Record-buffer editing: blank the selected data file's record buffer, store one value into the
// current field, and the poke that stores a comma-separated list into consecutive fields.
// Nothing here writes to the file; ReplaceRecord and WriteNewRecord do.
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"

namespace {

// The record buffer of the data file a field reference names, or null.
DataFile* BufferOf(FieldRef ref) {
    return f4field_type(ref) != 0 ? d4ptr(static_cast<int16_t>(ref >> 16)) : nullptr;
}

int16_t StoreValue(FieldRef ref, const char* text) {
    switch (f4field_type(ref)) {
        case 'C':
        case 'D':
            return f4field_replace(ref, text);
        case 'N':
        case 'F': {
            // A number is stored as written, digit for digit; other text reads as the number it
            // starts with.
            const int16_t rc = f4field_replace_decimal(ref, text);
            if (rc != -1) return rc < 0 ? rc : 0;
            const double number = ReadNumberText(text);
            return f4field_replace(ref, &number);
        }
        case 'L': {
            const int16_t truth = LogicalValue(text);
            return f4field_replace(ref, &truth);
        }
        default:
            return -1;
    }
}

}  // namespace

int16_t ReplaceCurrentField(int16_t slot, const char* text) {
    const FieldRef ref = CurrentField(slot);
    DataFile* f = BufferOf(ref);
    // A value refused leaves the field as it was (a bad date would blank it, a number too wide
    // fill it with asterisks).
    const int16_t width = f ? f4field_width(ref) : 0;
    char* field = f ? f4field_ptr(ref) : nullptr;
    const std::string before = field ? std::string(field, static_cast<size_t>(static_cast<uint16_t>(width))) : "";
    const int16_t rc = StoreValue(ref, text);
    if (rc < 0 && field) std::memcpy(field, before.data(), before.size());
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
    struct Undo {
        DataFile* file;
        const std::string& bytes;
        const int16_t& result;
        ~Undo() {
            if (result < 0 && file) std::memcpy(file->record, bytes.data(), bytes.size());
        }
    } undo{f, before, result};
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
