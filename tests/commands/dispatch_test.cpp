// Command dispatch: the look-up by name, what reaches a handler, and the work state.
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/commands.h"
#include "commands/messages.h"
#include "server/output_text.h"

namespace {

// The name must match a table row exactly, including case, blanks and length: "OpenFil" is a
// prefix of a real command and "OpenFileX" extends one, and both miss.
TEST(DispatchCommand, UnknownOpCodeIsAnInvalidCommand) {
    CommandParameters parameters{};
    for (const char* op_code : {"Bogus", "openfile", "OPENFILE", "openFile", "OpenFile ",
                                " OpenFile", "OpenFil", "OpenFileX", "\tSeek"}) {
        // Emptied on every pass, so the text checked below must have been written by this very
        // call.
        std::strcpy(output_text, "");
        EXPECT_EQ(DispatchCommand(0, op_code, &parameters), message_code(63487)) << op_code;
        EXPECT_EQ(std::string(output_text), std::string("Invalid command: ") + op_code);
    }
    // Codes are written as unsigned 16-bit numbers but come back as int16_t, hence 63487 - 65536 =
    // -2049.
    EXPECT_EQ(message_code(63487), -2049);
}

// The array is sized by COMMAND_COUNT, so it guards the table's length as well as its order. With
// a larger count the names left out here are null and EXPECT_STREQ fails; with a smaller one the
// list no longer compiles.
TEST(DispatchCommand, TableNamesTheEighteenCommandsInOrderThenOurs) {
    const char* names[COMMAND_COUNT] = {"BlankAllFields",
                                        "CloseFile",
                                        "CloseIndex",
                                        "Find",
                                        "OpenFile",
                                        "OpenIndex",
                                        "ReplaceFieldData",
                                        "ReplaceRecord",
                                        "Seek",
                                        "SelectFile",
                                        "SelectIndex",
                                        "SetFieldPosByName",
                                        "SetFieldPosByNumber",
                                        "SetRecordPos",
                                        "SetTableCellPos",
                                        "SkipRecord",
                                        "UnselectIndex",
                                        "WriteNewRecord",
                                        "DeleteRecord",
                                        "RecallRecord"};
    for (int i = 0; i < COMMAND_COUNT; ++i) EXPECT_STREQ(command_table[i].name, names[i]);
}

// A row may stand in the table with a null handler, and its name must then be answered just like
// an unknown one. Rows that have a handler are skipped, since dispatching them would run the real
// command.
TEST(DispatchCommand, CommandWithoutHandlerIsUnreachable) {
    CommandParameters parameters{};
    for (const auto& row : command_table) {
        if (row.handler != nullptr) continue;
        std::strcpy(output_text, "");
        EXPECT_EQ(DispatchCommand(1, row.name, &parameters), message_code(63487)) << row.name;
        EXPECT_EQ(std::string(output_text), std::string("Invalid command: ") + row.name);
    }
}

// A handler that records what it was given.
struct Call {
    int count = 0;
    // -1 is a slot that no test here dispatches with, so a handler that was not given its slot
    // would show.
    int16_t slot = -1;
    const char* op_code = nullptr;
    CommandParameters* parameters = nullptr;
} first_call, second_call;

int16_t first_handler(int16_t slot, const char* op_code, CommandParameters* parameters) {
    // The right-hand side is built before the assignment, so the count carries on from the old
    // value while the other members are replaced by this call's arguments.
    first_call = {first_call.count + 1, slot, op_code, parameters};
    // Neither 0 nor a message code, so the caller can tell that the handler's own result was
    // passed through.
    return 7;
}

int16_t second_handler(int16_t slot, const char* op_code, CommandParameters* parameters) {
    second_call = {second_call.count + 1, slot, op_code, parameters};
    return -5;
}

// Small table for DispatchCommandIn, which takes its rows and their number as arguments. It holds
// a null handler between two working rows, and a name that occurs twice with different handlers.
const CommandEntry kTable[] = {
    {"Alpha", first_handler},
    {"Missing", nullptr},
    {"Beta", second_handler},
    {"Alpha", second_handler},  // shadowed by the first row of that name
};

TEST(DispatchCommandIn, RunsTheFirstRowOfThatNameWithItsArguments) {
    CommandParameters parameters{};
    std::strcpy(output_text, "earlier failure");
    EXPECT_EQ(DispatchCommandIn(kTable, 4, 3, "Alpha", &parameters), 7);
    EXPECT_EQ(first_call.count, 1);
    EXPECT_EQ(first_call.slot, 3);
    EXPECT_STREQ(first_call.op_code, "Alpha");
    // Compares addresses: the handler gets the caller's own parameters object, not a copy.
    EXPECT_EQ(first_call.parameters, &parameters);
    // The fourth row is also named "Alpha" but leads to second_handler, so a zero here shows that
    // the search stopped at the first match.
    EXPECT_EQ(second_call.count, 0);
    EXPECT_STREQ(output_text, "earlier failure") << "success leaves the last message";

    // The handler's failure comes back as it is; its text is the handler's business.
    EXPECT_EQ(DispatchCommandIn(kTable, 4, 2, "Beta", &parameters), -5);
    EXPECT_EQ(second_call.count, 1);
    EXPECT_EQ(second_call.slot, 2);
}

// "Missing" is found in the table but has no handler, and "Gamma" is not there at all; both give
// the same code and text.
TEST(DispatchCommandIn, NameWithoutHandlerOrOfOtherCaseIsNoCommand) {
    CommandParameters parameters{};
    for (const char* op_code : {"Missing", "alpha", "ALPHA", "Gamma"}) {
        EXPECT_EQ(DispatchCommandIn(kTable, 4, 0, op_code, &parameters), message_code(63487));
        EXPECT_EQ(std::string(output_text), std::string("Invalid command: ") + op_code);
    }
    EXPECT_EQ(first_call.count + second_call.count, 0);
}

TEST(WorkState, ZeroAtStartAndResetOneSlotAtATime) {
    for (int s = 0; s < CONVERSATION_SLOTS; ++s) {
        EXPECT_EQ(work_state.current_record[s], 0);
        EXPECT_EQ(work_state.current_field[s], 0);
        EXPECT_EQ(work_state.current_field_number[s], 0);
    }
    for (int s = 0; s < CONVERSATION_SLOTS; ++s) {
        work_state.current_record[s] = 10 + s;
        // Set bit 16 keeps the value nonzero even for slot 0, so a cleared field can be told from
        // one left alone. The values also differ from slot to slot.
        work_state.current_field[s] = (1 << 16) | s;
        work_state.current_field_number[s] = static_cast<int16_t>(s + 1);
    }
    // Slot 2 has neighbours on both sides, so a reset that reached too far either way would be
    // seen.
    ResetWorkState(2);
    for (int s = 0; s < CONVERSATION_SLOTS; ++s) {
        bool reset = s == 2;
        EXPECT_EQ(work_state.current_record[s], reset ? 0 : 10 + s) << s;
        EXPECT_EQ(work_state.current_field[s], reset ? 0 : (1 << 16) | s) << s;
        EXPECT_EQ(work_state.current_field_number[s], reset ? 0 : s + 1) << s;
    }
}

TEST(WorkState, SlotOutsideTheFiveChangesNothing) {
    WorkStates before;
    for (int s = 0; s < CONVERSATION_SLOTS; ++s) {
        // Nonzero values throughout, because a reset writes zeros and would go unnoticed on a
        // state already cleared.
        work_state.current_record[s] = 5;
        work_state.current_field[s] = 6;
        work_state.current_field_number[s] = 7;
    }
    // A copy of all the bytes, padding included, which makes the memcmp below a valid comparison
    // of the whole structure.
    std::memcpy(&before, &work_state, sizeof before);
    // One below the first slot, one past the last, and the largest int16_t.
    for (int16_t slot : {-1, 5, 32767}) ResetWorkState(slot);
    EXPECT_EQ(std::memcmp(&before, &work_state, sizeof before), 0);
}

}  // namespace
