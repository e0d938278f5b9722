// Command dispatch: the table of execute commands and the look-up that runs one of them.
#pragma once

#include <cstdint>

#include "commands/commands.h"

// One execute command: its name, compared case-sensitively, and its handler. A row whose handler
// is null is a command not available in this build; its name dispatches as no command.
struct CommandEntry {
    const char* name;
    CommandHandler handler;
};

constexpr int COMMAND_COUNT = 20;  // the eighteen specified, then ours
extern const CommandEntry command_table[COMMAND_COUNT];

// Runs the first row of `table` whose name equals op_code. An op code that matches no row, or
// only a row without a handler, leaves "Invalid command: <op code>" in output_text and gives
// 63487. DispatchCommand is this over command_table.
int16_t DispatchCommandIn(const CommandEntry* table, int count, int16_t slot, const char* op_code,
                          CommandParameters* parameters);
