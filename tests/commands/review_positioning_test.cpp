// Commands that leave the engine off every record (a seek past the last key, a find that ends on
// the blank buffer, a row outside the file) and what the next command makes of that.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

class OffRecordTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        write_name_index();
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
        ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    }
};

TEST_F(OffRecordTest, SkipRecordFromWhereTheEngineWasLeft) {
    struct Step {
        const char* op_code;
        const char* first;
        const char* second;
        int16_t result;
    };
    struct Case {
        const char* label;
        bool indexed;
        std::vector<Step> steps;
        const char* cell;  // GET_TABLE_CELL afterwards
    };
    const Step seek_past_end = {"Seek", "ZZZ", "", code(63496)};
    const Step find_blank = {"Find", "AGE=0", "", 0};  // from record 7: only the blank buffer
    const Case cases[] = {
        // Past the last key the file stands on no record: a skip counts from the first key,
        // ADAMS (4), and one further is BROWN (3).
        {"seek, skip 1", true, {seek_past_end, {"SkipRecord", "1", "", 0}}, "3, 1"},
        {"seek, skip 0", true, {seek_past_end, {"SkipRecord", "0", "", 0}}, "4, 1"},
        // Past the end, a skip back counts from the last record, one less than asked.
        {"find, skip -1", false, {find_blank, {"SkipRecord", "-1", "", 0}}, "10, 1"},
        {"find, skip -3", false, {find_blank, {"SkipRecord", "-3", "", 0}}, "8, 1"},
        {"find, skip 1", false, {find_blank, {"SkipRecord", "1", "", 0}}, "10, 1"},
        // A row outside the file leaves the engine on its record; skipping goes on from there.
        {"row 999, skip 1",
         false,
         {{"SetTableCellPos", "999", "2", 0}, {"SkipRecord", "1", "", 0}},
         "8, 2"},
        {"row 0, skip -2",
         true,
         {{"SetTableCellPos", "0", "1", 0}, {"SkipRecord", "-2", "", 0}},
         "9, 1"},  // LEWIS (7) is preceded by JONES (2) and HALL (9) in name order
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetRecordPos", {"7"}), 0) << c.label;
        ASSERT_EQ(c.indexed ? run(0, "SelectIndex", {"NAMEIDX"}) : run(0, "UnselectIndex"), 0);
        for (const Step& s : c.steps) {
            ASSERT_EQ(run(0, s.op_code, {s.first, s.second}), s.result)
                << c.label << " " << s.op_code;
        }
        EXPECT_EQ(request(0, "GET_TABLE_CELL"), c.cell) << c.label;
        const std::string cell = c.cell;
        EXPECT_EQ(request(0, "GET_RECORD_POSITION"), cell.substr(0, cell.find(','))) << c.label;
    }
}

TEST_F(OffRecordTest, ReplaceRecordOffTheFileAppendsAndKeepsTheRow) {
    ASSERT_EQ(run(0, "UnselectIndex"), 0);
    struct Case {
        const char* row;
        const char* name;
        const char* count;  // GET_RECORD_COUNT afterwards
    };
    const Case cases[] = {{"999", "NINE", "11"}, {"-3", "MINUS", "12"}, {"13", "NEXT", "13"}};
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetTableCellPos", {c.row, "1"}), 0) << c.row;
        ASSERT_EQ(poke(0, "SET_RECORD", std::string(c.name) + ",1,T"), 0);
        EXPECT_EQ(run(0, "ReplaceRecord"), 0) << c.row;
        EXPECT_EQ(request(0, "GET_RECORD_COUNT"), c.count) << c.row;
        EXPECT_EQ(request(0, "GET_TABLE_CELL"), std::string(c.row) + ", 3") << c.row;
        // The appended record reads back as the last one.
        ASSERT_EQ(run(0, "SetTableCellPos", {c.count, "1"}), 0);
        EXPECT_EQ(request(0, "GET_FIELD"), padded(c.name)) << c.row;
    }
}

}  // namespace
