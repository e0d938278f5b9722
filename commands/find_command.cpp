// Find: the next record, from the conversation's current one on in the current order, for which
// an expression is true. The record found becomes the conversation's current record.
#include <cstring>

#include "commands/commands.h"
#include "commands/handlers.h"
#include "commands/messages.h"
#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "server/output_text.h"

namespace {

// A record matches when the first 16 bits of the result are not 0 (a logical is 1 or 0 there).
// An expression that cannot be compiled or evaluated matches nothing.
bool Matches(const char* compiled) {
    if (compiled == nullptr) return false;
    const char* result = e4eval(compiled);
    if (result == nullptr) return false;
    int16_t first = 0;
    std::memcpy(&first, result, sizeof first);
    return first != 0;
}

}  // namespace

int16_t Find(int16_t slot, const char* op_code, CommandParameters* parameters) {
    const char* expression = parameters->slot[0];
    d4goto(CurrentRecord(slot));
    // The search starts on the current record itself and goes forward in the current order. The
    // skip that runs past the end leaves a blank buffer, and the expression is tried once more on
    // it: a condition that holds for blanks succeeds there, with the current record 0.
    bool may_skip = true;
    // Compiled once for the whole search: neither the text nor the selected file changes in it.
    char* compiled = nullptr;
    if (e4compile(expression, &compiled) < 0) compiled = nullptr;
    for (;;) {
        if (Matches(compiled)) {
            h4free_memory(compiled);
            CurrentRecord(slot) = d4record_number();
            return 0;
        }
        if (!may_skip) break;
        const int16_t rc = d4skip(1);
        if (rc < 0) {
            h4free_memory(compiled);
            return SetOutputText(MSG_CANNOT_SKIP.code, MSG_CANNOT_SKIP.text, 1L);
        }
        if (rc == 3) may_skip = false;
    }
    h4free_memory(compiled);
    d4goto(CurrentRecord(slot));
    return SetOutputText(MSG_CANNOT_FIND.code, MSG_CANNOT_FIND.text, expression);
}
