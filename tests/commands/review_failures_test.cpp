// Engine calls that fail in the middle of a command: the code and text each command gives, and
// which parts of the conversation's work state stay as they were. The failures come from the DOS
// layer's fault seam: a refused record lock, a short read or a short write.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "platform/dos/dos.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

class FailedEngineCallTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    void TearDown() override {
        dos::reset_faults();
        CommandTest::TearDown();
    }
};

// Each command starts from record 3, field 2 of the people file with one fault armed.
TEST_F(FailedEngineCallTest, WorkStateOutlivesTheFailure) {
    struct Case {
        const char* label;
        std::function<void()> arm;
        const char* op_code;
        const char* first;
        const char* second;  // "" when the command takes one parameter
        uint16_t result;
        const char* message;
    };
    const auto lock = [] { dos::faults().fail_lock = 1; };
    const Case cases[] = {
        // The record asked for cannot be locked.
        {"goto", lock, "SetRecordPos", "5", "", 63492, "Cannot set record position to 5"},
        {"row", lock, "SetTableCellPos", "5", "1", 63491,
         "Cannot set table cell position row to 5"},
        {"skip", lock, "SkipRecord", "2", "", 63489, "Cannot skip 2 record(s)"},
        // The skip runs past the end without reading; the last record then cannot be read.
        {"skip past end", lock, "SkipRecord", "20", "", 63492, "Cannot set record position to 10"},
        // The record after the current one cannot be reached while searching.
        {"find", lock, "Find", "AGE>60", "", 63489, "Cannot skip 1 record(s)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetTableCellPos", {"3", "2"}), 0) << c.label;
        output_text[0] = '\0';
        c.arm();
        EXPECT_EQ(run(0, c.op_code, {c.first, c.second}), code(c.result)) << c.label;
        dos::reset_faults();
        EXPECT_EQ(text(), c.message) << c.label;
        EXPECT_EQ(request(0, "GET_TABLE_CELL"), "3, 2") << c.label;
        EXPECT_EQ(request(0, "GET_FIELD_NAME"), "AGE") << c.label;
    }
}

TEST_F(FailedEngineCallTest, OpenFileWhoseFirstRecordCannotBeRead) {
    morva_test::DbfBuilder b;
    b.field("CODE", 'C', 4).row({"S1"}).row({"S2"});
    write_dbf(b, "staff.dbf");
    ASSERT_EQ(run(1, "OpenFile", {"STAFF"}), 0);
    ASSERT_EQ(run(1, "SetRecordPos", {"2"}), 0);
    ASSERT_EQ(run(0, "SelectFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "SetTableCellPos", {"4", "3"}), 0);

    // STAFF is open already, so only reading its record 1 touches the file.
    dos::faults().short_read = 1;
    EXPECT_EQ(run(0, "OpenFile", {"STAFF"}), code(63492));
    dos::reset_faults();
    EXPECT_EQ(text(), "Cannot set record position to 1");
    // Nothing of the work state is set, but the file stays open and selected.
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "4, 3");
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "MEMBER");
    EXPECT_EQ(request(0, "GET_RECORD_COUNT"), "2");
    EXPECT_EQ(request(0, "GET_FIELD_COUNT"), "1");
}

TEST_F(FailedEngineCallTest, OpenFileWithoutFieldsDropsOnlyTheFieldReference) {
    // Field 3 of PEOPLE (file 0) was current; a file without fields leaves field reference 0,
    // which names the first field of file 0, and keeps the field number.
    ASSERT_EQ(run(0, "SetTableCellPos", {"4", "3"}), 0);
    morva_test::DbfBuilder bare;
    write_dbf(bare, "bare.dbf");
    EXPECT_EQ(run(0, "OpenFile", {"BARE"}), code(63493));
    EXPECT_EQ(text(), "Cannot set field position to 1");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "1, 3");
    EXPECT_EQ(request(0, "GET_FIELD_NAME"), "NAME");
    EXPECT_EQ(request(0, "GET_FIELD_POSITION"), "<failed 63480>");
}

TEST_F(FailedEngineCallTest, FailedWritesKeepTheRecordAndTheFile) {
    ASSERT_EQ(run(0, "SetTableCellPos", {"3", "1"}), 0);
    ASSERT_EQ(run(0, "ReplaceFieldData", {"CHANGED"}), 0);

    dos::faults().short_write = 1;
    EXPECT_EQ(run(0, "WriteNewRecord"), code(63488));
    dos::reset_faults();
    EXPECT_EQ(text(), "Cannot write new record");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "3, 1");

    dos::faults().short_write = 1;
    EXPECT_EQ(run(0, "ReplaceRecord"), code(63500));
    dos::reset_faults();
    EXPECT_EQ(text(), "Cannot replace record 3");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "3, 1");
    // The buffer is still the edited one, ready for another attempt.
    EXPECT_EQ(request(0, "GET_FIELD"), padded("CHANGED"));
    EXPECT_EQ(request(0, "GET_RECORD_COUNT"), "10");
}

TEST_F(FailedEngineCallTest, SeekThatCannotReadItsRecordKeepsTheRecord) {
    write_name_index();
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
    ASSERT_EQ(run(0, "SetRecordPos", {"6"}), 0);
    // The index goes on without its lock; the record found then cannot be locked.
    dos::faults().fail_lock = -1;
    EXPECT_EQ(run(0, "Seek", {"SMITH"}), code(63499));
    dos::reset_faults();
    EXPECT_EQ(text(), "Cannot seek SMITH");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "6, 1");
}

}  // namespace

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

// Files that cannot be opened leave the selection, the record buffer and the work state alone.
class FailedOpenTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        write_name_index();
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
        ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);
        ASSERT_EQ(run(0, "SetTableCellPos", {"4", "2"}), 0);
    }
    void expect_untouched(const std::string& label) {
        EXPECT_EQ(request(0, "GET_TABLE_CELL"), "4, 2") << label;
        EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "4") << label;
        EXPECT_EQ(request(0, "GET_RECORD"), "ADAMS     ,  28, F") << label;
        // Still in name order: ADAMS is followed by BROWN (3).
        ASSERT_EQ(run(1, "SkipRecord", {"1"}), 0) << label;
        EXPECT_EQ(request(1, "GET_FIELD"), padded("BROWN")) << label;
        ASSERT_EQ(run(1, "SetRecordPos", {"4"}), 0) << label;
    }
};

TEST_F(FailedOpenTest, DamagedDataFiles) {
    struct Case {
        const char* name;
        morva_test::DbfBuilder file;
    };
    morva_test::DbfBuilder base;
    base.field("CODE", 'C', 4).row({"B1"});
    const Case cases[] = {
        {"SHORT", morva_test::DbfBuilder(base).truncate(5)},
        {"HUGEHDR", morva_test::DbfBuilder(base).header_length(40000)},
        {"CUTHDR", morva_test::DbfBuilder(base).truncate(40)},
    };
    for (const Case& c : cases) {
        write_dbf(c.file, std::string(c.name) + ".dbf");
        output_text[0] = '\0';
        EXPECT_EQ(run(0, "OpenFile", {c.name}), code(63503)) << c.name;
        EXPECT_EQ(text(), std::string("Cannot open ") + c.name);
        EXPECT_EQ(d4find_file(c.name), -1) << c.name;
        expect_untouched(c.name);
    }
}

TEST_F(FailedOpenTest, IndexesThatCannotBeOpened) {
    // A logical key is refused only after the key was tried on a blank record buffer.
    ndxb::Options logical;
    logical.key_length = 1;
    logical.expression = "MEMBER";
    ASSERT_TRUE(ndxb::write_ndx(dir_.file("logidx.ndx"), logical, {}));
    ndxb::Options unknown;
    unknown.expression = "NOSUCH";
    ASSERT_TRUE(ndxb::write_ndx(dir_.file("fldidx.ndx"), unknown, {}));
    morva_test::write_file(dir_.file("short.ndx"), std::string(100, '\0'));

    for (const char* name : {"LOGIDX", "FLDIDX", "SHORT", "NOSUCH"}) {
        output_text[0] = '\0';
        EXPECT_EQ(run(0, "OpenIndex", {name}), code(63502)) << name;
        EXPECT_EQ(text(), std::string("Cannot open ") + name);
        expect_untouched(name);
    }
}

}  // namespace
