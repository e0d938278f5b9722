// Record-writing commands: WriteNewRecord appends the record buffer, ReplaceRecord writes it over
// the conversation's current record (or appends it when that is no record). The file is read
// back byte for byte, not through the engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

// Each test starts with PEOPLE open on conversation 0. The helpers read the file from disk again
// at each call, so a check sees what was written and not what still waits in the record buffer.
class WriteTest : public CommandTest {
  protected:
    static constexpr size_t kHeader = 32 + 3 * 32 + 1;  // three descriptors and the 0x0D
    // The deletion flag, a ten-character name, a three-character number and a one-character
    // logical: 15 bytes.
    static constexpr size_t kWidth = 1 + 10 + 3 + 1;

    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    // Record n as stored in the file, without its deletion flag.
    std::string stored(size_t n) {
        const std::string bytes = file_bytes("people.dbf");
        // Records count from 1, and the last 1 steps over the deletion flag: record 2 starts at
        // 129 + 15 = 144, so its 14 bytes of fields start at 145.
        const size_t at = kHeader + (n - 1) * kWidth + 1;
        return at + kWidth - 1 <= bytes.size() ? bytes.substr(at, kWidth - 1) : "<missing>";
    }
    uint32_t stored_count() {
        const std::string bytes = file_bytes("people.dbf");
        uint32_t count = 0;
        // The DBF header keeps the record count at offset 4, low byte first; copying it straight
        // into an integer relies on a little-endian host.
        std::memcpy(&count, bytes.data() + 4, sizeof count);
        return count;
    }
    std::string stored_date() { return file_bytes("people.dbf").substr(1, 3); }
};

TEST_F(WriteTest, WriteNewRecordAppendsAndMovesThere) {
    ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
    ASSERT_EQ(run(0, "BlankAllFields"), 0);
    ASSERT_EQ(poke(0, "SET_RECORD", "NEWMAN,50,T"), 0);
    EXPECT_EQ(run(0, "WriteNewRecord"), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "11, 3");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "11");
    EXPECT_EQ(request(0, "GET_RECORD_COUNT"), "11");
    EXPECT_EQ(stored_count(), 11u);
    // A poked T reaches the file as Y, and the number is right-aligned in its three characters.
    // Record 3, where the conversation stood before, must keep its old contents.
    EXPECT_EQ(stored(11), padded("NEWMAN") + " 50Y");
    EXPECT_EQ(stored(3), padded("BROWN") + " 51T");
}

TEST_F(WriteTest, ReplaceRecordWritesTheCurrentRecord) {
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(0, "ReplaceFieldData", {"CHANGED"}), 0);
    // ReplaceFieldData changes only the buffer, so the file still has the old name until
    // ReplaceRecord runs.
    EXPECT_EQ(stored(2), padded("JONES") + " 35F");
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    EXPECT_EQ(stored(2), padded("CHANGED") + " 35F");
    EXPECT_EQ(stored_count(), 10u);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "2, 1");
}

TEST_F(WriteTest, ReplaceRecordWritesWhereTheConversationStands) {
    // Another conversation moved the shared file; the buffer it left goes over this one's record.
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"4"}), 0);
    // This move must come after conversation 0's: it leaves record 9 in the shared buffer while
    // conversation 0 still stands on 4, so record 4 ends up a copy of record 9.
    ASSERT_EQ(run(1, "SetRecordPos", {"9"}), 0);
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    EXPECT_EQ(stored(4), padded("HALL") + " 38T");
    EXPECT_EQ(stored(9), padded("HALL") + " 38T");
}

TEST_F(WriteTest, ReplaceRecordOffTheFileAppends) {
    // SetTableCellPos accepts row 0; ReplaceRecord then appends and stays on 0.
    ASSERT_EQ(run(0, "SetTableCellPos", {"0", "1"}), 0);
    ASSERT_EQ(poke(0, "SET_RECORD", "ZED,1,F"), 0);
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    EXPECT_EQ(stored_count(), 11u);
    EXPECT_EQ(stored(11), padded("ZED") + "  1N");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "0, 3");
}

TEST_F(WriteTest, ReplaceRecordAfterASeekBeyondTheEndAppends) {
    write_name_index();
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    // The key sorts after every name, so the seek fails and leaves the conversation on row 0,
    // which is no record; that is what turns the replace below into an append.
    ASSERT_EQ(run(0, "Seek", {"ZZZ"}), code(63496));
    ASSERT_EQ(poke(0, "SET_RECORD", "ZOLA,70,T"), 0);
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    EXPECT_EQ(stored_count(), 11u);
    EXPECT_EQ(stored(11), padded("ZOLA") + " 70Y");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "0, 3");
    // The index has the new record too.
    ASSERT_EQ(run(0, "Seek", {"ZOLA      "}), 0);
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "11, 3");
}

TEST_F(WriteTest, UnchangedReplaceOnAnIndexedFileWritesNothing) {
    write_name_index();
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    // Taken before the replace and compared only after everything is closed, so that a write held
    // back until the close would show as well.
    const std::string before = file_bytes("people.dbf");
    ASSERT_EQ(run(0, "SetRecordPos", {"5"}), 0);
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    d4close_all();
    // Not even the date of last update changes at close.
    EXPECT_EQ(file_bytes("people.dbf"), before);
}

TEST_F(WriteTest, AUniqueIndexRefusesADuplicateKey) {
    write_name_index("nameidx.ndx", 10, true);
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);

    ASSERT_EQ(run(0, "BlankAllFields"), 0);
    ASSERT_EQ(poke(0, "SET_RECORD", "SMITH,1,T"), 0);
    EXPECT_EQ(run(0, "WriteNewRecord"), code(63488));
    EXPECT_EQ(text(), "Cannot write new record");
    EXPECT_EQ(stored_count(), 10u);
    // The refused append leaves the row at 1; a successful one would have moved it to 11.
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 3");

    ASSERT_EQ(run(0, "SetRecordPos", {"5"}), 0);
    ASSERT_EQ(poke(0, "SET_RECORD", "SMITH"), 0);
    EXPECT_EQ(run(0, "ReplaceRecord"), code(63500));
    EXPECT_EQ(text(), "Cannot replace record 5");
    EXPECT_EQ(stored(5), padded("TAYLOR") + " 60T");

    // Its own key is no duplicate.
    ASSERT_EQ(run(0, "SetRecordPos", {"5"}), 0);
    // Two values fill the first two fields only; the third keeps the record's T, as the stored
    // text below shows.
    ASSERT_EQ(poke(0, "SET_RECORD", "TAYLOR,61"), 0);
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    EXPECT_EQ(stored(5), padded("TAYLOR") + " 61T");
}

TEST_F(WriteTest, WritingWithoutASelectedFileFails) {
    d4close_all();
    EXPECT_EQ(run(0, "WriteNewRecord"), code(63488));
    EXPECT_EQ(text(), "Cannot write new record");
    EXPECT_EQ(run(0, "ReplaceRecord"), code(63500));
    // The message names row 1, the position the conversation still holds although its file is
    // closed.
    EXPECT_EQ(text(), "Cannot replace record 1");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 1");
}

}  // namespace
