// The shared message text and the two ways a message gets into it.
#include "server/output_text.h"

#include <cstdarg>
#include <cstdio>

#include "platform/win16/resources.h"

char output_text[OUTPUT_TEXT_SIZE];

int16_t LoadServerMessage(uint16_t number) {
    // The string-table reader stops at the buffer: at most 255 characters and the NUL.
    LoadString(0, number, output_text, OUTPUT_TEXT_SIZE);
    return message_code(number);
}

int16_t SetOutputText(uint16_t number, const char* format, ...) {
    // A long parameter in place of %s would run past the buffer; the text is cut at 255
    // characters instead, keeping its beginning, which names the failure.
    va_list args;
    va_start(args, format);
    std::vsnprintf(output_text, OUTPUT_TEXT_SIZE, format, args);
    va_end(args);
    return message_code(number);
}
