// Navigation commands: move a conversation's current record and current field. They act on the
// engine's selected data file and keep the outcome in the conversation's work state.
#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"

namespace {

int16_t CannotSetRecord(int32_t record) {
    return SetOutputText(MSG_CANNOT_SET_RECORD_POSITION.code, MSG_CANNOT_SET_RECORD_POSITION.text,
                         static_cast<long>(record));
}

int16_t CannotSetField(int16_t number) {
    return SetOutputText(MSG_CANNOT_SET_FIELD_NUMBER.code, MSG_CANNOT_SET_FIELD_NUMBER.text,
                         static_cast<int>(number));
}

int16_t FieldIndex(FieldRef ref) {
    return static_cast<int16_t>(ref & 0xFFFF);
}

}  // namespace

int16_t SetRecordPos(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const int32_t record = ParameterLong(parameters->slot[0]);
    if (record == 0) return CannotSetRecord(record);
    if (d4goto(record) != 0) return CannotSetRecord(record);
    CurrentRecord(slot) = record;
    return 0;
}

int16_t SkipRecord(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const int32_t count = ParameterLong(parameters->slot[0]);
    const int16_t rc = d4skip(count);
    if (rc < 0) {
        return SetOutputText(MSG_CANNOT_SKIP.code, MSG_CANNOT_SKIP.text, static_cast<long>(count));
    }
    if (rc == 1) {
        // Ran past the beginning: record number 1, whatever order an index gives.
        d4goto(1);
        CurrentRecord(slot) = 1;
    } else if (rc == 3) {
        // Ran past the end: the last record by number, whatever order an index gives.
        const int32_t last = d4record_count();
        if (d4goto(last) != 0) return CannotSetRecord(last);
        CurrentRecord(slot) = last;
    } else {
        CurrentRecord(slot) = d4record_number();
    }
    return 0;
}

int16_t SetFieldPosByName(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* name = parameters->slot[0];
    const FieldRef ref = f4field_by_name(name);
    if (ref < 0) {
        return SetOutputText(MSG_CANNOT_SET_FIELD_NAME.code, MSG_CANNOT_SET_FIELD_NAME.text, name);
    }
    CurrentField(slot) = ref;
    CurrentFieldNumber(slot) =
        static_cast<int16_t>(FieldIndex(ref) - FieldIndex(f4field_ref(1)) + 1);
    return 0;
}

int16_t SetFieldPosByNumber(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const int16_t number = ParameterShort(parameters->slot[0]);
    if (number == 0) return CannotSetField(number);
    const FieldRef ref = f4field_ref(number);
    if (ref < 0) return CannotSetField(number);
    CurrentField(slot) = ref;
    CurrentFieldNumber(slot) = number;
    return 0;
}

int16_t SetTableCellPos(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const int32_t record = ParameterLong(parameters->slot[0]);
    // A record outside the file is accepted here (the buffer is then blank); only a failure is not.
    if (d4goto(record) < 0) {
        return SetOutputText(MSG_CANNOT_SET_CELL_ROW.code, MSG_CANNOT_SET_CELL_ROW.text,
                             static_cast<long>(record));
    }
    CurrentRecord(slot) = record;
    const int16_t column = ParameterShort(parameters->slot[1]);
    const FieldRef ref = f4field_ref(column);
    if (ref < 0) {
        return SetOutputText(MSG_CANNOT_SET_CELL_COLUMN.code, MSG_CANNOT_SET_CELL_COLUMN.text,
                             static_cast<int>(column));
    }
    CurrentField(slot) = ref;
    CurrentFieldNumber(slot) = column;
    return 0;
}
