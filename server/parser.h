// The execute-string parser: takes the first bracketed command, [OpCode(param, "param")], off
// the front of an execute text and hands out its op code and parameters. It knows nothing of
// the commands; anything that fits the grammar is handed on.
//
// ParseCommand(text, op_code, parameters), op_code at least OP_CODE_SIZE bytes:
//   0 or more  one command was read; the rest of the text behind its ']' has been moved to the
//              front of text and the result is its length, so 0 means that was the last
//              command. A rest longer than 32767 characters gives 32767: the result must never
//              read as a failure code.
//              A text of nothing but blanks (or nothing) holds no command: op_code and every
//              parameter are empty, text is emptied, and the result is 0.
//   negative   the command is malformed: the result is the message number (negative as a
//              signed 16-bit value), its text is in output_text, text is unchanged and
//              op_code and parameters are not written.
//
// Parameters are handed out in order up to the first empty one; every slot from there on is
// empty.
//
// The grammar does not bound what the buffers hold. Such a command is refused, never cut, so
// that a client never has a command run with a key or expression other than the one it sent:
//   PARSE_OP_CODE_TOO_LONG    62537  op code over 33 characters
//   PARSE_PARAMETER_TOO_LONG  62538  parameter over 255 characters
//   PARSE_TOO_MANY_PARAMETERS 62539  a sixth parameter, even an empty one ("")
//   PARSE_UNFINISHED_COMMAND  62540  the text ends inside a command, e.g. [OpenFile(X)
#pragma once

#include <cstdint>

#include "commands/commands.h"

constexpr uint16_t PARSE_OP_CODE_TOO_LONG = 62537;
constexpr uint16_t PARSE_PARAMETER_TOO_LONG = 62538;
constexpr uint16_t PARSE_TOO_MANY_PARAMETERS = 62539;
constexpr uint16_t PARSE_UNFINISHED_COMMAND = 62540;

int16_t ParseCommand(char* text, char* op_code, CommandParameters* parameters);
