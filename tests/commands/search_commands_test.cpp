// Search commands: Find from the conversation's current record in the current order, and Seek's
// four outcomes on an index of names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

class SearchTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        write_name_index();
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    // The conversation's record, and that the engine stands on it.
    std::string where(int16_t slot = 0) {
        const std::string cell = request(slot, "GET_TABLE_CELL");
        const std::string record = cell.substr(0, cell.find(','));
        EXPECT_EQ(request(slot, "GET_RECORD_POSITION"), record);
        return record;
    }
};

TEST_F(SearchTest, FindInRecordOrder) {
    struct Case {
        const char* from;
        const char* expression;
        int16_t result;
        const char* record;  // the conversation's record afterwards
    };
    const Case cases[] = {
        {"1", "AGE>40", 0, "1"},  // the current record itself
        {"2", "AGE>40", 0, "3"},
        {"4", "AGE>50", 0, "5"},
        {"1", "AGE=47", 0, "10"},  // the last record
        {"10", "AGE=47", 0, "10"},
        {"3", "AGE>100", code(63504), "3"},
        {"6", "AGE=42", code(63504), "6"},  // only before the start
        {"2", "AGE>", code(63504), "2"},    // cannot be compiled: matches nothing
        {"5", "NOSUCH>1", code(63504), "5"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetRecordPos", {c.from}), 0);
        output_text[0] = '\0';
        EXPECT_EQ(run(0, "Find", {c.expression}), c.result) << c.from << " " << c.expression;
        EXPECT_EQ(where(), c.record) << c.from << " " << c.expression;
        if (c.result != 0) {
            EXPECT_EQ(text(), std::string("Cannot find ") + c.expression);
        }
    }
}

TEST_F(SearchTest, FindMatchesTheBlankBufferPastTheEnd) {
    // AGE=0 holds for no record of the file, only for the blank buffer the engine leaves after
    // the skip that runs past the end: the expression is tried once more there and Find
    // succeeds with the current record 0.
    ASSERT_EQ(run(0, "SetRecordPos", {"7"}), 0);
    EXPECT_EQ(run(0, "Find", {"AGE=0"}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "0, 1");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "0");
    EXPECT_EQ(request(0, "GET_FIELD"), padded(""));
}

TEST_F(SearchTest, FindFromOutsideTheFileStartsOnTheBlankBuffer) {
    // Row 0 blanks the buffer while the engine stays on its record (1, SMITH, 42). The blank
    // buffer is tried first; the next skip then moves on from the engine's record, to BROWN (3).
    ASSERT_EQ(run(0, "SetTableCellPos", {"0", "1"}), 0);
    EXPECT_EQ(run(0, "Find", {"AGE>40"}), 0);
    EXPECT_EQ(where(), "3");
    // A condition that holds for blanks matches at once, on the record the engine stands on.
    ASSERT_EQ(run(0, "SetTableCellPos", {"0", "1"}), 0);
    EXPECT_EQ(run(0, "Find", {"AGE=0"}), 0);
    EXPECT_EQ(where(), "3");
}

TEST_F(SearchTest, FindFollowsTheSelectedIndex) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    // From ADAMS (4) in name order: BROWN (3) is the first over 50.
    ASSERT_EQ(run(0, "SetRecordPos", {"4"}), 0);
    EXPECT_EQ(run(0, "Find", {"AGE>50"}), 0);
    EXPECT_EQ(where(), "3");
    // From TAYLOR (5): WALKER and YOUNG follow, neither 19; CLARK (19) came before.
    ASSERT_EQ(run(0, "SetRecordPos", {"5"}), 0);
    EXPECT_EQ(run(0, "Find", {"AGE=19"}), code(63504));
    EXPECT_EQ(where(), "5");
}

TEST_F(SearchTest, FindStartsFromTheConversationsOwnRecord) {
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(1, "SetRecordPos", {"8"}), 0);
    EXPECT_EQ(run(0, "Find", {"AGE>40"}), 0);
    EXPECT_EQ(where(0), "3");
    EXPECT_EQ(request(1, "GET_TABLE_CELL"), "8, 1");
}

TEST_F(SearchTest, FindFailsWhenItCannotSkip) {
    d4close_all();
    EXPECT_EQ(run(0, "Find", {"AGE>40"}), code(63489));
    EXPECT_EQ(text(), "Cannot skip 1 record(s)");
}

TEST_F(SearchTest, SeekOutcomes) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    struct Case {
        const char* key;
        int16_t result;
        const char* message;  // %s is the key
        const char* record;
    };
    const Case cases[] = {
        {"SMITH     ", 0, "", "1"},
        {"SM", 0, "Inexact find for seek %s", "1"},
        {"SMITH", 0, "Inexact find for seek %s", "1"},
        {"A", 0, "Inexact find for seek %s", "4"},
        {"SMZ", code(63497), "Seek %s not found - set to record after", "5"},
        {"AAA", code(63497), "Seek %s not found - set to record after", "4"},
        {"ZZZ", code(63496), "Seek %s beyond end of file", "0"},
        {"YOUNG     ", 0, "", "10"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetRecordPos", {"6"}), 0);
        output_text[0] = '\0';
        EXPECT_EQ(run(0, "Seek", {c.key}), c.result) << c.key;
        std::string message = c.message;
        if (const size_t at = message.find("%s"); at != std::string::npos) {
            message.replace(at, 2, c.key);
        }
        EXPECT_EQ(text(), message) << c.key;
        EXPECT_EQ(where(), c.record) << c.key;
    }
}

TEST_F(SearchTest, SeekAfterTheEndLeavesABlankBuffer) {
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    ASSERT_EQ(run(0, "SetTableCellPos", {"2", "1"}), 0);
    EXPECT_EQ(run(0, "Seek", {"ZZZ"}), code(63496));
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "0, 1");
    EXPECT_EQ(request(0, "GET_FIELD"), padded(""));
}

TEST_F(SearchTest, SeekWithoutAnIndexFails) {
    ASSERT_EQ(run(0, "SetRecordPos", {"6"}), 0);
    EXPECT_EQ(run(0, "Seek", {"SMITH"}), code(63499));
    EXPECT_EQ(text(), "Cannot seek SMITH");
    EXPECT_EQ(where(), "6");
}

}  // namespace
