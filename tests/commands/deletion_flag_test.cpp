// DeleteRecord and RecallRecord set and clear the deletion flag of the conversation's current
// record and nothing else; GET_DELETED reads the flag of the record buffer; Find("DELETED()")
// finds the records so marked. The file is read back byte for byte, not through the engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "platform/dos/dos_settings.h"
#include "tests/commands/command_fixture.h"
#include "tests/support/lock_holder.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

class DeletionFlag : public CommandTest {
  protected:
    static constexpr size_t kHeader = 32 + 3 * 32 + 1;
    static constexpr size_t kWidth = 1 + 10 + 3 + 1;

    void SetUp() override {
        CommandTest::SetUp();
        setenv("MORVA_SYNC", "off", 1);
        dos::mutable_settings().sync = dos::SyncMode::off;
        write_people();
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    // Record n as stored, flag first.
    std::string stored(size_t n) {
        const std::string bytes = file_bytes("people.dbf");
        const size_t at = kHeader + (n - 1) * kWidth;
        return at + kWidth <= bytes.size() ? bytes.substr(at, kWidth) : "<missing>";
    }
    std::string flags() {
        std::string f;
        for (size_t n = 1; n <= 10; ++n) f += stored(n)[0];
        return f;
    }
};

TEST_F(DeletionFlag, DeleteAndRecallChangeOnlyTheFlag) {
    const std::string before = file_bytes("people.dbf");
    ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
    EXPECT_EQ(request(0, "GET_DELETED"), "0");
    EXPECT_EQ(run(0, "DeleteRecord"), 0);
    EXPECT_EQ(stored(3), "*" + padded("BROWN") + " 51T");
    EXPECT_EQ(flags(), "  *       ");
    EXPECT_EQ(request(0, "GET_DELETED"), "1");
    EXPECT_EQ(request(0, "GET_RECORD_COUNT"), "10");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "3, 1");
    // Deleting twice changes nothing more; recalling gives the file back as it was, but for the
    // date of last update, which the close writes.
    EXPECT_EQ(run(0, "DeleteRecord"), 0);
    EXPECT_EQ(flags(), "  *       ");
    EXPECT_EQ(run(0, "RecallRecord"), 0);
    EXPECT_EQ(request(0, "GET_DELETED"), "0");
    EXPECT_EQ(file_bytes("people.dbf"), before);
}

TEST_F(DeletionFlag, IndexesAreLeftAsTheyWere) {
    write_name_index("nameidx.ndx", 10, true);
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    const std::string index = file_bytes("nameidx.ndx");
    for (const char* r : {"2", "7"}) {
        ASSERT_EQ(run(0, "SetRecordPos", {r}), 0);
        EXPECT_EQ(run(0, "DeleteRecord"), 0) << r;
    }
    EXPECT_EQ(flags(), " *    *   ");
    EXPECT_EQ(file_bytes("nameidx.ndx"), index);
    // The deleted records still stand in the index: Seek finds them.
    EXPECT_EQ(run(0, "Seek", {"LEWIS"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "7");
    EXPECT_EQ(request(0, "GET_DELETED"), "1");
}

TEST_F(DeletionFlag, EditsInTheBufferAreNeitherWrittenNorLost) {
    ASSERT_EQ(run(0, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(0, "ReplaceFieldData", {"CHANGED"}), 0);
    EXPECT_EQ(run(0, "DeleteRecord"), 0);
    EXPECT_EQ(stored(2), "*" + padded("JONES") + " 35F");
    EXPECT_EQ(request(0, "GET_FIELD"), padded("CHANGED"));
    EXPECT_EQ(request(0, "GET_DELETED"), "1");
    // A ReplaceRecord then writes the edit with the flag.
    EXPECT_EQ(run(0, "ReplaceRecord"), 0);
    EXPECT_EQ(stored(2), "*" + padded("CHANGED") + " 35F");
}

TEST_F(DeletionFlag, TheConversationsOwnRecordIsMarkedWhereverTheEngineStands) {
    // ReplaceRecord would write the buffer another conversation left; the flag goes onto this
    // conversation's record as stored.
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"4"}), 0);
    ASSERT_EQ(run(1, "SetRecordPos", {"9"}), 0);
    EXPECT_EQ(run(0, "DeleteRecord"), 0);
    EXPECT_EQ(stored(4), "*" + padded("ADAMS") + " 28F");
    EXPECT_EQ(stored(9), " " + padded("HALL") + " 38T");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "4");
}

TEST_F(DeletionFlag, NoRecordIsRefusedAndNothingIsAppended) {
    const struct {
        const char* record;  // SetTableCellPos row, which takes 0 and rows past the end
        const char* command;
        uint16_t code;
        const char* text;
    } cases[] = {
        {"0", "DeleteRecord", 63510, "Cannot delete record 0"},
        {"11", "DeleteRecord", 63510, "Cannot delete record 11"},
        {"0", "RecallRecord", 63511, "Cannot recall record 0"},
        {"-1", "RecallRecord", 63511, "Cannot recall record -1"},
    };
    const std::string before = file_bytes("people.dbf");
    for (const auto& c : cases) {
        ASSERT_EQ(run(0, "SetTableCellPos", {c.record, "1"}), 0) << c.record;
        EXPECT_EQ(run(0, c.command), code(c.code)) << c.command << " " << c.record;
        EXPECT_EQ(text(), c.text);
    }
    EXPECT_EQ(file_bytes("people.dbf"), before);
    d4close_all();
    EXPECT_EQ(run(2, "DeleteRecord"), code(63510));
    EXPECT_EQ(request(2, "GET_DELETED"), "<failed 63512>");
    EXPECT_EQ(text(), "Cannot get deletion flag");
}

TEST_F(DeletionFlag, ARecordAnotherProgramStandsOnIsWaitedForThenRefused) {
    dos::mutable_settings().lock_timeout_seconds = 1;
    morva_test::LockHolder reader;
    ASSERT_TRUE(reader.hold(dir_.file("people.dbf"), LOCK_BASE + 5, 1, -1, true));
    ASSERT_EQ(run(0, "SetRecordPos", {"5"}), 0);
    EXPECT_EQ(run(0, "DeleteRecord"), code(63510));
    EXPECT_EQ(text(), "Cannot delete record 5");
    EXPECT_EQ(flags(), "          ");
    EXPECT_EQ(request(0, "GET_DELETED"), "0");
    // Once the reader has moved on, the flag goes on.
    ASSERT_TRUE(reader.release());
    EXPECT_EQ(run(0, "DeleteRecord"), 0);
    EXPECT_EQ(flags(), "    *     ");
}

TEST_F(DeletionFlag, FindDeletedFindsTheMarkedRecordsInOrder) {
    for (const char* r : {"3", "8"}) {
        ASSERT_EQ(run(0, "SetRecordPos", {r}), 0);
        ASSERT_EQ(run(0, "DeleteRecord"), 0);
    }
    ASSERT_EQ(run(0, "SetRecordPos", {"1"}), 0);
    EXPECT_EQ(run(0, "Find", {"DELETED()"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "3");
    EXPECT_EQ(run(0, "SkipRecord", {"1"}), 0);
    EXPECT_EQ(run(0, "Find", {"DELETED()"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "8");
    EXPECT_EQ(run(0, "SkipRecord", {"1"}), 0);
    EXPECT_EQ(run(0, "Find", {"DELETED()"}), code(63504));
    ASSERT_EQ(run(0, "SetRecordPos", {"3"}), 0);
    EXPECT_EQ(run(0, "Find", {".NOT. DELETED() .AND. AGE > 40"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "5");
    EXPECT_EQ(run(0, "Find", {"DEL() = '*'"}), 0);
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "8");
}

}  // namespace
