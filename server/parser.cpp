// The execute-string parser: a state machine over eight character classes.
#include "server/parser.h"

#include <array>
#include <cstring>

#include "server/output_text.h"

namespace {

enum CharClass : uint8_t {
    LEFT_BRACKET,
    RIGHT_BRACKET,
    LEFT_PAREN,
    RIGHT_PAREN,
    QUOTE,
    DELIMITER,
    BLANK,
    DATA,
    CLASS_COUNT
};

constexpr std::array<CharClass, 256> make_classes() {
    std::array<CharClass, 256> classes{};
    for (auto& c : classes) c = DATA;  // tabs, line ends and bytes from 128 up included
    classes['['] = LEFT_BRACKET;
    classes[']'] = RIGHT_BRACKET;
    classes['('] = LEFT_PAREN;
    classes[')'] = RIGHT_PAREN;
    classes['"'] = QUOTE;
    classes[','] = DELIMITER;
    classes[' '] = BLANK;
    return classes;
}
constexpr std::array<CharClass, 256> char_class = make_classes();

enum Action : uint8_t {
    FAIL,            // the cell's code ends the parse
    SKIP,            // ignore the character
    MOVE,            // change state only
    START_OP_CODE,   // first op code character
    APPEND_OP_CODE,  // next op code character
    END_OP_CODE,
    END_OP_CODE_OPEN_LIST,
    OPEN_LIST,
    OPEN_QUOTED,     // the quote itself is not stored
    START_UNQUOTED,  // first parameter character
    APPEND_PARAMETER,
    END_PARAMETER,
};

struct Cell {
    Action action;
    int8_t next;    // state after the action
    uint16_t code;  // message number when action is FAIL
};

constexpr Cell go(Action action, int next) {
    return {action, static_cast<int8_t>(next), 0};
}
constexpr Cell fail(uint16_t code) {
    return {FAIL, 0, code};
}

// Row 0 is unused (state 0 ends the loop); row 9 is state 6 inside quotes.
constexpr int IN_QUOTES_ROW = 9;

// clang-format off
// Rows are states, columns the classes in the order [ ] ( ) " , blank data.
constexpr Cell state_table[10][CLASS_COUNT] = {
    {},
    // 1 before command
    {go(MOVE, 2), fail(62528), fail(62522), fail(62517),
     fail(62512), fail(62507), go(SKIP, 1), fail(62503)},
    // 2 after [
    {fail(62535), fail(62529), fail(62523), fail(62518),
     fail(62513), fail(62508), go(SKIP, 2), go(START_OP_CODE, 3)},
    // 3 in op code
    {fail(62534), go(END_OP_CODE, 0), go(END_OP_CODE_OPEN_LIST, 5), fail(62516),
     fail(62511), fail(62506), go(END_OP_CODE, 4), go(APPEND_OP_CODE, 3)},
    // 4 after op code
    {fail(62533), go(MOVE, 0), go(OPEN_LIST, 5), fail(62516),
     fail(62511), fail(62506), go(SKIP, 4), fail(62502)},
    // 5 after (
    {fail(62532), fail(62526), fail(62521), fail(62515),
     go(OPEN_QUOTED, 6), fail(62505), go(SKIP, 5), go(START_UNQUOTED, 6)},
    // 6 in an unquoted parameter
    {fail(62531), fail(62525), fail(62520), go(END_PARAMETER, 8),
     fail(62510), go(END_PARAMETER, 7), go(END_PARAMETER, 7), go(APPEND_PARAMETER, 6)},
    // 7 after parameter
    {fail(62530), fail(62524), fail(62521), go(MOVE, 8),
     go(OPEN_QUOTED, 6), go(SKIP, 7), go(SKIP, 7), go(START_UNQUOTED, 6)},
    // 8 after )
    {fail(62534), go(MOVE, 0), fail(62519), fail(62514),
     fail(62509), fail(62504), go(SKIP, 8), fail(62501)},
    // 6 in a quoted parameter: everything but the quote is text
    {go(APPEND_PARAMETER, 6), go(APPEND_PARAMETER, 6), go(APPEND_PARAMETER, 6),
     go(APPEND_PARAMETER, 6), go(END_PARAMETER, 7), go(APPEND_PARAMETER, 6),
     go(APPEND_PARAMETER, 6), go(APPEND_PARAMETER, 6)},
};
// clang-format on

constexpr uint16_t INVALID_STATUS = 62536;
constexpr int MAX_OP_CODE = OP_CODE_SIZE - 1;
constexpr int MAX_PARAMETER = PARAMETER_SIZE - 1;
constexpr int16_t MAX_RESULT = 32767;

// The working state of one call.
struct Parse {
    int state = 1;
    bool in_quotes = false;
    char op_code[OP_CODE_SIZE] = {};
    int op_pos = 0;
    char parameter[PARAMETER_COUNT][PARAMETER_SIZE] = {};
    int slot = -1;  // slot being written
    int parameter_pos = 0;
    int next_slot = 0;  // 0 to PARAMETER_COUNT

    // Gives 0, or the message number of the limit the character breaks.
    uint16_t act(Action action, unsigned char c) {
        switch (action) {
            case FAIL:
            case SKIP:
            case MOVE:
                return 0;
            case START_OP_CODE:
                op_pos = 0;
                return append_op_code(c);
            case APPEND_OP_CODE:
                return append_op_code(c);
            case END_OP_CODE:
                op_code[op_pos] = '\0';
                return 0;
            case END_OP_CODE_OPEN_LIST:
                op_code[op_pos] = '\0';
                open_slot();
                return 0;
            case OPEN_LIST:
                open_slot();
                return 0;
            case OPEN_QUOTED:
                // Opening a sixth slot is harmless; putting a parameter into it is not.
                if (slot >= PARAMETER_COUNT) return PARSE_TOO_MANY_PARAMETERS;
                in_quotes = true;
                parameter_pos = 0;
                return 0;
            case START_UNQUOTED:
                if (slot >= PARAMETER_COUNT) return PARSE_TOO_MANY_PARAMETERS;
                parameter_pos = 0;
                return append_parameter(c);
            case APPEND_PARAMETER:
                return append_parameter(c);
            case END_PARAMETER:
                parameter[slot][parameter_pos] = '\0';
                in_quotes = false;
                if (c != ')') open_slot();
                return 0;
        }
        return INVALID_STATUS;
    }

    // Slot PARAMETER_COUNT stands for any slot past the fifth.
    void open_slot() {
        slot = next_slot;
        if (next_slot < PARAMETER_COUNT) ++next_slot;
        parameter_pos = 0;
    }

    uint16_t append_op_code(unsigned char c) {
        if (op_pos >= MAX_OP_CODE) return PARSE_OP_CODE_TOO_LONG;
        op_code[op_pos++] = static_cast<char>(c);
        return 0;
    }

    uint16_t append_parameter(unsigned char c) {
        if (parameter_pos >= MAX_PARAMETER) return PARSE_PARAMETER_TOO_LONG;
        parameter[slot][parameter_pos++] = static_cast<char>(c);
        return 0;
    }
};

void hand_out(const char* op_code, const char (*parameter)[PARAMETER_SIZE], char* op_code_out,
              CommandParameters* out) {
    std::strcpy(op_code_out, op_code);
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < PARAMETER_COUNT && parameter[i][0] != '\0'; ++i) {
        std::strcpy(out->slot[i], parameter[i]);
    }
}

}  // namespace

int16_t ParseCommand(char* text, char* op_code, CommandParameters* parameters) {
    Parse p;
    uint16_t failure = 0;
    size_t i = 0;
    while (p.state > 0 && text[i] != '\0') {
        if (p.state > 8) {
            failure = INVALID_STATUS;
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        int row = p.state == 6 && p.in_quotes ? IN_QUOTES_ROW : p.state;
        const Cell& cell = state_table[row][char_class[c]];
        failure = cell.action == FAIL ? cell.code : p.act(cell.action, c);
        if (failure != 0) break;
        p.state = cell.next;
        ++i;
    }

    if (failure == 0 && p.state > 1) failure = PARSE_UNFINISHED_COMMAND;
    if (failure != 0) return LoadServerMessage(failure);

    if (p.state == 1) {
        // Nothing but blanks: no command, and nothing left for a next call.
        static const char empty[PARAMETER_COUNT][PARAMETER_SIZE] = {};
        hand_out("", empty, op_code, parameters);
        text[0] = '\0';
        return 0;
    }

    hand_out(p.op_code, p.parameter, op_code, parameters);
    size_t rest = std::strlen(text + i);
    std::memmove(text, text + i, rest + 1);
    return rest > static_cast<size_t>(MAX_RESULT) ? MAX_RESULT : static_cast<int16_t>(rest);
}
