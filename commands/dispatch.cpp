// Command dispatch and the per-conversation work state.
#include "commands/dispatch.h"

#include <cstring>

#include "commands/commands.h"
#include "commands/messages.h"
#include "server/output_text.h"

WorkStates work_state;

// The execute commands, in the order their names are compared. A null handler keeps a command
// unreachable until its handler is built.
const CommandEntry command_table[COMMAND_COUNT] = {
    {"BlankAllFields", BlankAllFields},
    {"CloseFile", CloseFile},
    {"CloseIndex", CloseIndex},
    {"Find", Find},
    {"OpenFile", OpenFile},
    {"OpenIndex", OpenIndex},
    {"ReplaceFieldData", ReplaceFieldData},
    {"ReplaceRecord", ReplaceRecord},
    {"Seek", Seek},
    {"SelectFile", SelectFile},
    {"SelectIndex", SelectIndex},
    {"SetFieldPosByName", SetFieldPosByName},
    {"SetFieldPosByNumber", SetFieldPosByNumber},
    {"SetRecordPos", SetRecordPos},
    {"SetTableCellPos", SetTableCellPos},
    {"SkipRecord", SkipRecord},
    {"UnselectIndex", UnselectIndex},
    {"WriteNewRecord", WriteNewRecord},
    // Ours, compared after every specified name.
    {"DeleteRecord", DeleteRecord},
    {"RecallRecord", RecallRecord},
};

int16_t DispatchCommandIn(const CommandEntry* table, int count, int16_t slot, const char* op_code,
                          CommandParameters* parameters) {
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(table[i].name, op_code) != 0) continue;
        if (table[i].handler == nullptr) break;
        return table[i].handler(slot, op_code, parameters);
    }
    return SetOutputText(MSG_INVALID_COMMAND.code, MSG_INVALID_COMMAND.text, op_code);
}

int16_t DispatchCommand(int16_t slot, const char* op_code, CommandParameters* parameters) {
    return DispatchCommandIn(command_table, COMMAND_COUNT, slot, op_code, parameters);
}

void ResetWorkState(int16_t slot) {
    // A slot number from outside the five slots would write past the tables.
    if (slot < 0 || slot >= CONVERSATION_SLOTS) return;
    work_state.current_record[slot] = 0;
    work_state.current_field[slot] = 0;
    work_state.current_field_number[slot] = 0;
}
