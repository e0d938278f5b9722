// The one shared message text of the server: the last failure or note of any conversation.
// Clients read it with the request item GET_ERROR_TEXT. No success ever clears it.
#pragma once

#include <cstdint>

constexpr int OUTPUT_TEXT_SIZE = 256;  // 255 characters and the NUL
extern char output_text[OUTPUT_TEXT_SIZE];

// Message numbers are 16-bit values; as signed results they are negative (63536 is -2000).
constexpr int16_t message_code(uint16_t number) { return static_cast<int16_t>(number); }

// Loads string-table text `number` into output_text and gives the number back as a result code.
int16_t LoadServerMessage(uint16_t number);

// Formats a command-layer text (printf-style, one parameter) into output_text, shortened to fit,
// and gives `number` back as a result code.
int16_t SetOutputText(uint16_t number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
