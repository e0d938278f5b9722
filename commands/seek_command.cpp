// Seek: position on a key of the selected index, starting from the conversation's current
// record. The record found becomes the conversation's current record.
#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"

int16_t Seek(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* key = parameters->slot[0];
    d4goto(CurrentRecord(slot));
    const int16_t rc = d4seek(key);
    if (rc < 0) return SetOutputText(MSG_CANNOT_SEEK.code, MSG_CANNOT_SEEK.text, key);
    CurrentRecord(slot) = d4record_number();
    switch (rc) {
        case 0:
            return 0;
        case 1:
            // Found as the prefix of a longer key: a success that leaves a note.
            SetOutputText(MSG_INEXACT_SEEK.code, MSG_INEXACT_SEEK.text, key);
            return 0;
        case 2:
            return SetOutputText(MSG_SEEK_NOT_FOUND.code, MSG_SEEK_NOT_FOUND.text, key);
        default:
            return SetOutputText(MSG_SEEK_BEYOND_END.code, MSG_SEEK_BEYOND_END.text, key);
    }
}
