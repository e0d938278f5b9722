// Record-writing commands: write the selected data file's record buffer back over the
// conversation's current record, or append it. The engine keeps the indexes in step.
#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"

int16_t ReplaceRecord(int16_t slot, const char* op_code, CommandParameters* parameters) {
    // A current record of 0 or beyond the last record makes the engine append.
    const int32_t record = CurrentRecord(slot);
    if (d4write_record(record) < 0) {
        return SetOutputText(MSG_CANNOT_REPLACE_RECORD.code, MSG_CANNOT_REPLACE_RECORD.text,
                             static_cast<long>(record));
    }
    return 0;
}

int16_t WriteNewRecord(int16_t slot, const char* op_code, CommandParameters* parameters) {
    if (d4write_record(0) < 0) {
        return SetOutputText(MSG_CANNOT_WRITE_NEW_RECORD.code, "%s",
                             MSG_CANNOT_WRITE_NEW_RECORD.text);
    }
    CurrentRecord(slot) = d4record_number();
    return 0;
}
