// Conversations: the five slots, opening a conversation at an initiate, the look-ups every DDE
// message goes through, and the two ways a conversation ends.
#pragma once

#include <cstdint>

#include "platform/win16/types.h"

// Ends the conversation of `slot` while an execute runs (CloseFile, CloseIndex): acknowledges
// the execute with `result`, frees the slot and destroys its window. Gives the slot number, or
// the failure code when the slot has no window.
int16_t EndConversation(int16_t slot, int16_t result);
