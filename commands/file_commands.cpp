// Data-file commands: open, close and select the data files the engine holds for all
// conversations. CloseFile also ends the conversation that sends it.
#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "server/conversation.h"
#include "server/output_text.h"

int16_t OpenFile(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* name = parameters->slot[0];
    const int16_t file = d4open_file(name);
    if (file < 0) return SetOutputText(MSG_CANNOT_OPEN_FILE.code, MSG_CANNOT_OPEN_FILE.text, name);
    // A file that was open already comes back without being selected.
    d4select_file(file);
    if (d4goto(1) < 0) {
        return SetOutputText(MSG_CANNOT_SET_RECORD_POSITION.code,
                             MSG_CANNOT_SET_RECORD_POSITION.text, 1L);
    }
    CurrentRecord(slot) = 1;
    const FieldRef first = f4field_ref(1);
    if (first < 0) {
        CurrentField(slot) = 0;
        return SetOutputText(MSG_CANNOT_SET_FIELD_NUMBER.code, MSG_CANNOT_SET_FIELD_NUMBER.text, 1);
    }
    CurrentField(slot) = first;
    CurrentFieldNumber(slot) = 1;
    return 0;
}

int16_t CloseFile(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* name = parameters->slot[0];
    int16_t result = 0;
    const int16_t file = d4find_file(name);
    if (file < 0) {
        result = SetOutputText(MSG_CANNOT_CLOSE_FILE.code, MSG_CANNOT_CLOSE_FILE.text, name);
    } else {
        d4select_file(file);
        // The file is closed even when this fails.
        if (d4close_file() < 0) {
            result = SetOutputText(MSG_CANNOT_CLOSE_FILE.code, MSG_CANNOT_CLOSE_FILE.text, name);
        }
    }
    // The conversation ends either way; the acknowledgement tells the client which.
    const int16_t ended = EndConversation(slot, result);
    return result < 0 ? result : ended;
}

int16_t SelectFile(int16_t slot, const char* op_code, CommandParameters* parameters) {
    d4select_file(d4find_file(parameters->slot[0]));
    return 0;
}
