// The expression engine's globals, in one place. The compiler's part is meaningful only during
// one e4compile (the compiler is not re-entrant); the evaluator's read position only during one
// e4eval. Both work inside the data engine's expression_buffer (g4), never in memory of their own.
#pragma once

#include <cstdint>

struct ExprEngineState {
    // Compiler: scan position in the text; operator stack in bytes 0..63 of the buffer, growing
    // down from stack_base toward stack_floor; output written down from the buffer's end toward
    // output_limit (byte 64).
    const char* scan = nullptr;
    uint8_t* stack_floor = nullptr;
    uint8_t* stack_base = nullptr;
    uint8_t* stack_top = nullptr;  // == stack_base when the stack is empty
    uint8_t* output = nullptr;
    uint8_t* output_limit = nullptr;

    // Evaluator: read position in the compiled expression and the end of the work buffer.
    const uint8_t* read = nullptr;
    uint8_t* buffer_end = nullptr;

    // The last result's type letter (255 after a failed evaluation) and its length.
    char last_type = static_cast<char>(255);
    int16_t last_length = 0;
};
extern ExprEngineState e4g;
