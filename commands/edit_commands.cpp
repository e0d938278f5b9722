// Record-buffer editing: blank the selected data file's record buffer, store one value into the
// current field, and the poke that stores a comma-separated list into consecutive fields.
// Nothing here writes to the file; ReplaceRecord and WriteNewRecord do.
#include <cstring>

#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"

int16_t ReplaceCurrentField(int16_t slot, const char* text) {
    const FieldRef ref = CurrentField(slot);
    switch (f4field_type(ref)) {
        case 'C':
        case 'D':
            return f4field_replace(ref, text);
        case 'N':
        case 'F': {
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
    for (;;) {
        const int32_t rest = SplitFirstValue(text, value, PARAMETER_SIZE);
        if (rest < 0) return SetOutputText(MSG_VALUE_TOO_LONG.code, "%s", MSG_VALUE_TOO_LONG.text);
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
