// Memo files of dBASE III, dBASE IV and FoxPro: the text a record's block number leads to, new
// texts written into new blocks past everything the file holds (never over another text), block
// numbers and lengths from a damaged file reported rather than followed, and texts staged with
// the record buffer going with it.
#include <gtest/gtest.h>

#include "engine/data/d4internal.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/data/engine_fixture.h"
#include "tests/engine/memo/memo_fixture.h"

namespace {

using memo_test::Form;
using memo_test::memo_file;
using memo_test::memo_text;

// Builds small DBF and memo files byte by byte, runs the engine over them, and checks what it
// reads back and what it leaves on disk. write_files turns a list of texts into a memo file plus
// records whose NOTES fields hold the block numbers, as pointer encodes them for a Dialect. A test
// that changes a text moves with d4goto first, then stages and then writes, since a staged text
// belongs to the current record buffer and another move drops it.
class MemoFiles : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        setenv("MORVA_SYNC", "off", 1);
        dos::mutable_settings().sync = dos::SyncMode::off;
    }
};

struct Dialect {
    const char* what;
    Form form;
    uint8_t version;
    int width;  // of the memo field: 10 digits or 4 bytes
    int block;
    const char* memo_name;
};

// Tests pick entries by position (0 dBASE III, 1 dBASE IV, 2 Visual FoxPro), so a new dialect
// belongs at the end. The two FoxPro entries differ in field width and block size: behind a
// 512-byte header the first text lies at block 8 with 64-byte blocks and at block 16 with 32-byte
// ones.
const Dialect kDialects[] = {
    {"dBASE III", Form::dbase3, 0x83, 10, 512, "data.dbt"},
    {"dBASE IV, 1024-byte blocks", Form::dbase4, 0x8B, 10, 1024, "data.dbt"},
    {"Visual FoxPro, 64-byte blocks", Form::foxpro, 0x30, 4, 64, "data.fpt"},
    {"FoxPro 2, 32-byte blocks", Form::foxpro, 0xF5, 10, 32, "data.fpt"},
};

// The record's field as the dialect stores a block number (0: none).
std::string pointer(const Dialect& d, uint32_t block) {
    // The 4-byte field is binary, low byte first: block 8 becomes 08 00 00 00. Block 0 comes out
    // as four zero bytes, so "none" needs no case of its own here.
    if (d.width == 4) {
        std::string s(4, '\0');
        for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(block >> (8 * k));
        return s;
    }
    if (block == 0) return std::string(10, ' ');
    char digits[16];
    // This gives exactly ten characters for any block number, as the largest 32-bit value,
    // 4294967295, has ten digits.
    std::snprintf(digits, sizeof digits, "%10u", block);
    return digits;
}

// DATA.DBF with NAME C(4) and NOTES memo, one record per text ("" none), and its memo file.
void write_files(const std::string& dir, const Dialect& d, const std::vector<std::string>& texts) {
    std::vector<uint32_t> numbers;
    std::vector<std::string> stored;
    // Empty texts get no block, so numbers has entries for the others only, and next below
    // advances only for those. In the reading test, dBASE III texts of 11, 0, 1303 and 18 bytes
    // get blocks 1, none, 2 and 5, the third one filling blocks 2 to 4.
    for (const std::string& t : texts) {
        if (!t.empty()) stored.push_back(t);
    }
    morva_test::write_file(dir + "/" + d.memo_name, memo_file(d.form, stored, &numbers, d.block));
    morva_test::DbfBuilder b;
    b.version(d.version).field("NAME", 'C', 4).field("NOTES", 'M', d.width);
    size_t next = 0;
    for (size_t r = 0; r < texts.size(); ++r) {
        const uint32_t block = texts[r].empty() ? 0 : numbers[next++];
        // The leading space is the deletion flag, then come NAME's four characters. The padding
        // fits one-digit record numbers, so a tenth text would push NOTES out of place.
        b.raw_row(" R" + std::to_string(r + 1) + "  " + pointer(d, block));
    }
    b.write(dir + "/data.dbf");
}

const std::string kLong(1300, 'x');  // across blocks of each size

TEST_F(MemoFiles, EachDialectsTextsReadAsTheirBlockNumbersLeadToThem) {
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.what);
        engine_test::reset_engine();
        const std::vector<std::string> texts = {"hello, memo", "", kLong + "end", "line one\r\nline two"};
        write_files(dir.path(), d, texts);
        ASSERT_GE(d4open_file("DATA"), 0) << g4.u4last_error;
        for (size_t r = 0; r < texts.size(); ++r) {
            ASSERT_EQ(d4goto(static_cast<int32_t>(r + 1)), 0);
            EXPECT_EQ(memo_text("NOTES"), texts[r]) << "record " << r + 1;
        }
        EXPECT_EQ(d4close_all(), 0);
    }
}

TEST_F(MemoFiles, NewTextsGoIntoNewBlocksAndNeverOverAnother) {
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.what);
        engine_test::reset_engine();
        write_files(dir.path(), d, {"first text", "second"});
        const std::string memo_before = morva_test::read_file(path(d.memo_name));
        ASSERT_GE(d4open_file("DATA"), 0);
        // A replacement of record 1's text, an append with a text and one without.
        ASSERT_EQ(d4goto(1), 0);
        ASSERT_EQ(m4stage(f4field_by_name("NOTES"), "replaced, and longer " + kLong), 0);
        EXPECT_EQ(memo_text("NOTES"), "replaced, and longer " + kLong) << "the staged text";
        ASSERT_EQ(d4write_record(1), 0);
        d4goto(0);
        ASSERT_EQ(f4field_replace(f4field_by_name("NAME"), "R3"), 0);
        ASSERT_EQ(m4stage(f4field_by_name("NOTES"), "appended"), 0);
        ASSERT_EQ(d4write_record(0), 0);
        d4goto(0);
        ASSERT_EQ(m4stage(f4field_by_name("NOTES"), ""), 0);
        ASSERT_EQ(d4write_record(0), 0);
        EXPECT_EQ(d4close_all(), 0);

        const std::string memo_after = morva_test::read_file(path(d.memo_name));
        // Everything but the next free block stays as it was: no text was written over.
        ASSERT_GT(memo_after.size(), memo_before.size());
        // The first 4 bytes hold the next free block and have to change, so both sides start at
        // offset 4. For dBASE III the old file is 1536 bytes, a header and two one-block texts,
        // and bytes 4 to 1535 must match although record 1 now has a text of 1321 bytes.
        EXPECT_EQ(memo_after.substr(4, memo_before.size() - 4), memo_before.substr(4));
        ASSERT_GE(d4open_file("DATA"), 0);
        const std::vector<std::string> want = {"replaced, and longer " + kLong, "second", "appended", ""};
        ASSERT_EQ(d4record_count(), 4);
        for (int32_t r = 1; r <= 4; ++r) {
            ASSERT_EQ(d4goto(r), 0);
            EXPECT_EQ(memo_text("NOTES"), want[static_cast<size_t>(r - 1)]) << "record " << r;
        }
        ASSERT_EQ(d4goto(4), 0);
        // Field 1 is NOTES, counted from 0. Without a block, f4text gives an empty string for the
        // 4-byte field and ten spaces for the digits.
        EXPECT_EQ(f4text(d4selected(), d4selected()->record, 1), d.width == 4 ? "" : std::string(10, ' '))
            << "an empty text takes no block";
        // The header's next free block lies past every block written.
        const auto* h = reinterpret_cast<const uint8_t*>(memo_after.data());
        const uint32_t next = d.form == Form::foxpro ? (h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]
                                                     : h[0] | (h[1] << 8) | (h[2] << 16) | (h[3] << 24);
        // At least, not equal, so that a file ending inside its last block passes too. A smaller
        // product would lead the next new text into blocks already in use.
        EXPECT_GE(static_cast<size_t>(next) * d.block, memo_after.size());
        EXPECT_EQ(d4close_all(), 0);
    }
}

TEST_F(MemoFiles, BlockNumbersAndLengthsOfADamagedFileAreReportedNotFollowed) {
    const Dialect& d3 = kDialects[0];
    const Dialect& d4 = kDialects[1];
    const Dialect& fox = kDialects[2];
    // Each case pairs a memo file with a field whose block number, or the length stored there,
    // cannot be right. A dBASE III file with one short text is 1024 bytes, blocks 0 and 1, so
    // block 9 would start at 4608, and block 4294967295 times 512 no longer fits in 32 bits.
    struct Case {
        const char* what;
        const Dialect& d;
        // The files made by hand put their entry right behind the header: block 1 at byte 1024 for
        // dBASE IV, block 8 at byte 512 for FoxPro. A dBASE IV length counts its own 8-byte head,
        // so 3 is too small. Literals with zero bytes are given a length, or they would end at the
        // first one.
        std::string memo;     // the memo file
        std::string pointer;  // record 1's field
    } cases[] = {
        {"a block past the end", d3, memo_file(Form::dbase3, {"a"}), pointer(d3, 9)},
        {"a block past what 32 bits reach", d3, memo_file(Form::dbase3, {"a"}),
         "4294967295"},
        {"a block number that is no number", d3, memo_file(Form::dbase3, {"a"}),
         "      1x  "},
        {"a dBASE IV length below its own 8 bytes", d4,
         std::string(1024, '\0').replace(20, 2, std::string("\x00\x04", 2)) +
             std::string("\xFF\xFF\x08\x00\x03\x00\x00\x00", 8) + std::string(1016, '\0'),
         pointer(d4, 1)},
        {"a dBASE IV length past the end", d4,
         std::string(1024, '\0').replace(20, 2, std::string("\x00\x04", 2)) +
             std::string("\xFF\xFF\x08\x00\xFF\xFF\xFF\x7F", 8) + std::string(1016, '\0'),
         pointer(d4, 1)},
        {"a FoxPro length of 4 GB", fox,
         std::string(512, '\0').replace(6, 2, std::string("\x00\x40", 2)) +
             std::string("\x00\x00\x00\x01\xFF\xFF\xFF\xFF", 8) + std::string(56, '\0'),
         pointer(fox, 8)},
        {"a FoxPro block cut short", fox,
         std::string(512, '\0').replace(6, 2, std::string("\x00\x40", 2)) + std::string("\x00\x00", 2),
         pointer(fox, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine_test::reset_engine();
        morva_test::write_file(path(c.d.memo_name), c.memo);
        morva_test::DbfBuilder b;
        b.version(c.d.version).field("NAME", 'C', 4).field("NOTES", 'M', c.d.width);
        b.raw_row(" R1  " + c.pointer);
        b.write(path("data.dbf"));
        ASSERT_GE(d4open_file("DATA"), 0);
        ASSERT_EQ(d4goto(1), 0);
        // Counted after the open and the move, so the comparison below covers the failing read
        // alone: a block it took and did not give back would show.
        const int32_t blocks = h4live_blocks();
        testing::internal::CaptureStderr();
        std::string text = "unchanged";
        EXPECT_EQ(m4text(f4field_by_name("NOTES"), &text), -1);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g4.u4last_error, 140);
        EXPECT_NE(said.find("memo field NOTES"), std::string::npos) << said;
        EXPECT_EQ(h4live_blocks(), blocks);
        EXPECT_EQ(d4close_all(), 0);
    }
}

TEST_F(MemoFiles, ADbaseIIITextWithoutItsEndMarkEndsWithTheFile) {
    // Without texts memo_file gives just the 512-byte header, so "tail" starts at block 1 and the
    // file ends at byte 516, with neither an end mark nor padding.
    morva_test::write_file(path("data.dbt"), memo_file(Form::dbase3, {}) + "tail");
    morva_test::DbfBuilder b;
    b.version(0x83).field("NAME", 'C', 4).field("NOTES", 'M', 10).raw_row(" R1  " + pointer(kDialects[0], 1));
    b.write(path("data.dbf"));
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(memo_text("NOTES"), "tail");
}

TEST_F(MemoFiles, StagedTextsGoWhenTheBufferIsReadAgainOrBlanked) {
    write_files(dir.path(), kDialects[0], {"one", "two"});
    ASSERT_GE(d4open_file("DATA"), 0);
    const FieldRef notes = f4field_by_name("NOTES");
    ASSERT_EQ(d4goto(1), 0);
    ASSERT_EQ(m4stage(notes, "staged"), 0);
    ASSERT_EQ(d4goto(2), 0);
    EXPECT_EQ(memo_text("NOTES"), "two");
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(memo_text("NOTES"), "one") << "the text staged before the move went";
    ASSERT_EQ(m4stage(notes, "staged"), 0);
    d4goto(0);
    EXPECT_EQ(memo_text("NOTES"), "");
    // The empty text above could also be a staged empty one; this check tells the two apart.
    EXPECT_FALSE(m4has_staged(d4select_file(-1)));

    // A .DBT text ends at 0x1A: one that holds it is refused; an .FPT's has a length.
    std::string why;
    // The literal is split because \x takes in every hex digit that follows, so the b would become
    // part of the escape. A refused text gives -2 and a reason in why, a field that is no memo
    // gives -1.
    EXPECT_EQ(m4stage(notes, "a\x1A" "b", &why), -2);
    EXPECT_NE(why.find("0x1A"), std::string::npos) << why;
    EXPECT_EQ(m4stage(f4field_by_name("NAME"), "x"), -1) << "no memo field";
    EXPECT_EQ(d4close_all(), 0);

    engine_test::reset_engine();
    write_files(dir.path(), kDialects[2], {"one"});
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_EQ(d4goto(1), 0);
    ASSERT_EQ(m4stage(f4field_by_name("NOTES"), "a\x1A" "b"), 0);
    ASSERT_EQ(d4write_record(1), 0);
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(memo_text("NOTES"), "a\x1A" "b");
}

TEST_F(MemoFiles, AWriteThatFailsKeepsTheOldBlockNumberAndTheStagedText) {
    dos::mutable_settings().map = dos::MapMode::off;
    write_files(dir.path(), kDialects[0], {"old text"});
    const std::string dbf_before = morva_test::read_file(path("data.dbf"));
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_EQ(d4goto(1), 0);
    const std::string pointer_before(f4field_ptr(f4field_by_name("NOTES")), 10);
    ASSERT_EQ(m4stage(f4field_by_name("NOTES"), "new text"), 0);
    // The memo's blocks and its header are written; the journal's write then fails.
    dos::faults().fail_write_after = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(d4write_record(1), -1);
    testing::internal::GetCapturedStderr();
    dos::reset_faults();
    EXPECT_EQ(std::string(f4field_ptr(f4field_by_name("NOTES")), 10), pointer_before);
    EXPECT_EQ(memo_text("NOTES"), "new text") << "still staged, for the next write";
    EXPECT_EQ(morva_test::read_file(path("data.dbf")), dbf_before);
    // Nothing is staged again before this call, so it can write the new text only if the failed
    // write kept it. Closing and reopening then makes the last comparison read the files.
    ASSERT_EQ(d4write_record(1), 0) << "written the second time";
    EXPECT_EQ(d4close_all(), 0);
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(memo_text("NOTES"), "new text");
    dos::mutable_settings().map = dos::MapMode::on;
}

}  // namespace
