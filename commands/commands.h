// The command layer: execute commands, request items and the poke item, each turning a client's
// text into engine operations and a reply or message, with the per-conversation work state.
//
// Every handler gives a signed 16-bit result: 0 or more success, negative a failure whose text is
// in output_text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/data/d4data.h"

constexpr int CONVERSATION_SLOTS = 5;
constexpr int PARAMETER_COUNT = 5;
constexpr int PARAMETER_SIZE = 256;  // 255 characters and the NUL
constexpr int OP_CODE_SIZE = 34;     // 33 characters and the NUL
constexpr int REPLY_SIZE = 256;

// The parameters of one parsed command, handed from the parser to the handlers.
struct CommandParameters {
    char slot[PARAMETER_COUNT][PARAMETER_SIZE];
};

// The work state of the five conversations, held as parallel tables indexed by slot number.
struct WorkStates {
    int32_t current_record[CONVERSATION_SLOTS];
    FieldRef current_field[CONVERSATION_SLOTS];
    int16_t current_field_number[CONVERSATION_SLOTS];
};
extern WorkStates work_state;

void ResetWorkState(int16_t slot);

int16_t DispatchCommand(int16_t slot, const char* op_code, CommandParameters* parameters);
// The reply in a REPLY_SIZE buffer, for a client that takes the 255 characters it holds.
int16_t DispatchRequest(int16_t slot, const char* item, char* reply);
// The reply for a client that takes up to `limit` characters (it raised its reply limit).
int16_t DispatchRequest(int16_t slot, const char* item, std::string* reply, size_t limit);
// SET_RECORD stores a comma-separated list into the fields from the first on; SET_FIELD_VALUE
// stores the whole text into the current field; any other item its first value.
int16_t PokeItem(int16_t slot, const char* item, char* text, char* work_buffer);
constexpr const char* SET_FIELD_VALUE = "SET_FIELD_VALUE";

// The handlers, in the dispatch table's order.
using CommandHandler = int16_t (*)(int16_t slot, const char* op_code,
                                   CommandParameters* parameters);
int16_t BlankAllFields(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t CloseFile(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t CloseIndex(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t Find(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t OpenFile(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t OpenIndex(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t ReplaceFieldData(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t ReplaceRecord(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t Seek(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t SelectFile(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t SelectIndex(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t SetFieldPosByName(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t SetFieldPosByNumber(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t SetRecordPos(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t SetTableCellPos(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t SkipRecord(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t UnselectIndex(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t WriteNewRecord(int16_t slot, const char* op_code, CommandParameters* parameters);
// Ours, beside the specified commands: set and clear the deletion flag of the current record.
int16_t DeleteRecord(int16_t slot, const char* op_code, CommandParameters* parameters);
int16_t RecallRecord(int16_t slot, const char* op_code, CommandParameters* parameters);
