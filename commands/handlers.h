// Helpers the command handlers share; the number rule for parameters and the value conversions
// are in commands/values/values.h.
#pragma once

#include <cassert>
#include <cstdint>

#include "commands/commands.h"
#include "commands/messages.h"
#include "commands/values/values.h"

// Converts text by the type of the slot's current field and stores it into the record buffer.
// Gives f4field_replace's result, or -1 for a field of no storable type.
int16_t ReplaceCurrentField(int16_t slot, const char* text);

// Takes the text up to its first comma (the whole text when there is none) into piece and moves
// what follows the comma to the front of text. Gives the length of that rest, or -1 when the
// piece does not fit piece_size bytes with its NUL (text and piece are then left unchanged).
int32_t SplitFirstValue(char* text, char* piece, int32_t piece_size);

// The slot's work state, for the handlers. The slot comes from the server's slot table and is
// always 0 to 4.
inline int32_t& CurrentRecord(int16_t slot) {
    assert(slot >= 0 && slot < CONVERSATION_SLOTS);
    return work_state.current_record[slot];
}
inline FieldRef& CurrentField(int16_t slot) {
    assert(slot >= 0 && slot < CONVERSATION_SLOTS);
    return work_state.current_field[slot];
}
inline int16_t& CurrentFieldNumber(int16_t slot) {
    assert(slot >= 0 && slot < CONVERSATION_SLOTS);
    return work_state.current_field_number[slot];
}
