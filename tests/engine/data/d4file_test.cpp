// Data files: reading the structure at open, refusing files whose header describes no data file
// without changing a byte of them, counting the records present (opening writes nothing; the
// next append sets a stale count right), finding and selecting open files, and closing with the
// date update.
#include <cstring>

#include "engine_fixture.h"

namespace {

using engine_test::EngineTest;
using engine_test::ten_records;
using morva_test::DbfBuilder;
using morva_test::read_file;

// Checks the state a fresh open must leave: the file selected, no current record, no locks, no
// index and blank buffers. The six fields cover each type the builder is given here, with and
// without decimals.
TEST_F(EngineTest, OpenReadsTheStructureAndSelectsTheFile) {
    DbfBuilder b;
    b.version(0x83).date(2023, 11, 30);
    b.field("NAME", 'C', 20).field("PRICE", 'N', 8, 2).field("WHEN", 'D', 8);
    b.field("PAID", 'L', 1).field("RATE", 'F', 10, 4).field("MEMO", 'M', 10);
    b.row({"Ann", "1.50", "20240101", "Y", "0.5", ""});
    int16_t n = open(b, "stock.dbf");
    ASSERT_GE(n, 0);
    DataFile* f = d4selected();
    ASSERT_EQ(f, d4ptr(n));
    EXPECT_EQ(g4.selected_file, n);
    EXPECT_EQ(g4.last_opened_file, n);
    EXPECT_STREQ(f->name, "STOCK.DBF");
    // Opening does not move to a record; 0 means that none is current yet.
    EXPECT_EQ(f->record_number, 0);
    EXPECT_EQ(f->locked_record, 0);
    EXPECT_EQ(f->header_locked, 0);
    // For both index members -1 means none, since 0 would be a valid entry number.
    EXPECT_EQ(f->index_list, -1);
    EXPECT_EQ(f->selected_index, -1);
    EXPECT_EQ(f->field_count, 6);
    // The leading 1 is the deletion mark that stands before the fields of every DBF record; the
    // sum is 58.
    EXPECT_EQ(f->record_width, 1 + 20 + 8 + 8 + 1 + 10 + 10);
    // These ten bytes are the version, the date, the record count and the header length, kept just
    // as they stand in the file.
    EXPECT_EQ(std::memcmp(f->header, b.bytes().data(), 10), 0);
    EXPECT_EQ(f->header[0], 0x83);

    // Each offset is the one before plus that field's width, starting at 1 behind the deletion
    // mark: PRICE is at 1 + 20 = 21 and WHEN at 21 + 8 = 29.
    struct Want {
        const char* name;
        char type;
        int16_t width, decimals, offset;
    } want[] = {{"NAME", 'C', 20, 0, 1}, {"PRICE", 'N', 8, 2, 21}, {"WHEN", 'D', 8, 0, 29},
                {"PAID", 'L', 1, 0, 37}, {"RATE", 'F', 10, 4, 38}, {"MEMO", 'M', 10, 0, 48}};
    for (int k = 0; k < 6; ++k) {
        const FieldInfo& fi = f->fields[k];
        EXPECT_STREQ(fi.name, want[k].name);
        EXPECT_EQ(fi.type, want[k].type);
        EXPECT_EQ(fi.width, want[k].width) << fi.name;
        EXPECT_EQ(fi.decimals, want[k].decimals) << fi.name;
        EXPECT_EQ(fi.offset, want[k].offset) << fi.name;
    }
    // Both buffers blank, the record buffer second and followed by a NUL.
    EXPECT_EQ(f->record, f->old_record + f->record_width);
    // One string of twice the record width covers both buffers, because they lie next to each
    // other.
    EXPECT_EQ(std::string(f->old_record, 2 * f->record_width),
              std::string(2 * f->record_width, ' '));
    EXPECT_EQ(f->record[f->record_width], '\0');
    // The header lock was given back: another handle can take it.
    int16_t other = dos::open_existing("STOCK.DBF");
    EXPECT_EQ(dos::lock(other, LOCK_BASE, 1, false), dos::Lock::granted);
    dos::close(other);
}

// A character field can be wider than one byte can say: 300 is 0x012C, so the width byte holds
// 0x2C and the decimals byte 0x01. For such a field the decimals must then be reported as 0, and
// the offsets after it must use the full width.
TEST_F(EngineTest, CharacterWidthTakesTheDecimalsByteAsHighByte) {
    DbfBuilder b;
    b.field("TEXT", 'C', 300).field("N", 'N', 3);
    std::string bytes = b.bytes();
    // Descriptors start behind the 32-byte fixed part and keep the width at byte 16 and the
    // decimals at byte 17. These asserts make sure the builder really wrote the split form.
    ASSERT_EQ(static_cast<unsigned char>(bytes[32 + 16]), 0x2C);
    ASSERT_EQ(static_cast<unsigned char>(bytes[32 + 17]), 0x01);
    ASSERT_GE(open(b), 0);
    EXPECT_EQ(d4selected()->fields[0].width, 300);
    EXPECT_EQ(d4selected()->fields[0].decimals, 0);
    EXPECT_EQ(d4selected()->fields[1].offset, 301);
    EXPECT_EQ(d4selected()->record_width, 304);
}

// The field table may end at its terminator or simply where the header ends, and both must give
// the same three fields. Records start at the stored header length and not behind the terminator.
TEST_F(EngineTest, DescriptorsEndAtTheTerminatorOrFillTheHeader) {
    struct Case {
        const char* what;
        bool terminator;
        int header_length;  // 0: as built
    } cases[] = {
        {"terminated", true, 0},
        {"no terminator, header ends after the descriptors", false, 32 + 3 * 32},
        {"a longer header behind the terminator, as other dialects keep", true, 32 + 3 * 32 + 1 + 263},
    };
    for (const Case& c : cases) {
        engine_test::reset_engine();
        DbfBuilder b;
        b.field("A", 'C', 2).field("B", 'N', 3).field("C", 'L', 1).row({"ab", "12", "T"});
        if (!c.terminator) b.no_terminator();
        std::string bytes = b.bytes();
        if (c.header_length) {
            // What the header holds past the descriptors (a backlink, say) stands before the records.
            const int built = b.real_header_length();
            // The padding goes in front of the records, so that they begin exactly at the new
            // header length.
            bytes.insert(static_cast<size_t>(built), static_cast<size_t>(c.header_length - built), '\0');
            // The header length is stored low byte first: the long case is 32 + 96 + 1 + 263 = 392
            // = 0x0188, so 0x88 goes to byte 8 and 0x01 to byte 9.
            bytes[8] = static_cast<char>(c.header_length & 0xFF);
            bytes[9] = static_cast<char>(c.header_length >> 8);
        }
        morva_test::write_file(path("d.dbf"), bytes);
        ASSERT_GE(d4open_file("D"), 0) << c.what;
        EXPECT_EQ(d4selected()->field_count, 3) << c.what;
        EXPECT_EQ(d4selected()->fields[1].width, 3) << c.what;
        ASSERT_EQ(d4goto(1), 0) << c.what;
        // The text is the blank deletion mark, "ab", the right-aligned " 12" and "T". A wrong
        // start of the records would shift it.
        EXPECT_EQ(record_text(), " ab 12T") << c.what;
    }
}

// The records in the file count, not a stale header; opening changes no byte, and the next
// append (under the header lock, journalled) writes the count of all of them, over a torn tail.
TEST_F(EngineTest, OpeningCountsTheWholeRecordsPresentAndTheNextAppendSetsTheCountRight) {
    DbfBuilder base = ten_records();
    const int hl = base.real_header_length();
    const int w = base.record_width();
    struct Case {
        const char* what;
        DbfBuilder b;
        // The count expected is the number of whole record widths behind the header. An end marker
        // followed by half a record is less than one width and adds nothing, but a marker followed
        // by w bytes is w + 1 bytes and adds one.
        uint32_t want_count;
    } cases[] = {
        {"exact with end marker", ten_records(), 10},
        {"exact without end marker", ten_records().no_eof_marker(), 10},
        {"count 2 of 10 records", ten_records().record_count(2), 10},
        {"count 12 of 10 records", ten_records().record_count(12), 10},
        {"a count no file length can hold", ten_records().record_count(0xFFFFFFFF), 10},
        {"a torn append behind the end marker", ten_records().append_bytes(std::string(w / 2, 'x')), 10},
        {"a torn append without end marker",
         ten_records().no_eof_marker().append_bytes(std::string(w - 1, 'x')), 10},
        {"a whole record more than counted", ten_records().append_bytes(std::string(w, 'x')), 11},
        {"no records at all", ten_records().record_count(3).truncate(hl), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine_test::reset_engine();
        c.b.write(path("r.dbf"));
        const std::string before = read_file(path("r.dbf"));
        ASSERT_GE(d4open_file("R"), 0);
        EXPECT_EQ(d4record_count(), static_cast<int32_t>(c.want_count));
        // Compared inside EXPECT_TRUE, so that a failure does not print the binary contents.
        EXPECT_TRUE(read_file(path("r.dbf")) == before) << "the open wrote";

        // No record was gone to, so the name lands in the blank buffer the open prepared, and
        // writing record 0 appends it.
        ASSERT_EQ(f4field_replace(f4field_by_name("NAME"), "NEW"), 0);
        ASSERT_EQ(d4write_record(0), 0);
        EXPECT_EQ(d4record_count(), static_cast<int32_t>(c.want_count) + 1);
        const std::string after = read_file(path("r.dbf"));
        // The offset just behind the new last record. A torn tail is shorter than a record, so the
        // appended one covers it completely and only the end marker may follow.
        const size_t records = hl + static_cast<size_t>(c.want_count + 1) * w;
        ASSERT_EQ(after.size(), records + 1);
        uint32_t count = 0;
        // The count is stored low byte first in bytes 4 to 7, so it is put together from the
        // highest byte down.
        for (int k = 3; k >= 0; --k) count = (count << 8) | static_cast<uint8_t>(after[4 + k]);
        EXPECT_EQ(count, c.want_count + 1);
        // The last record starts at records - w, and the 1 steps over its deletion mark.
        EXPECT_EQ(after.substr(records - w + 1, 3), "NEW");
        EXPECT_EQ(after.substr(records), "\x1A");
        // Every record there was stays byte for byte.
        const size_t kept = hl + static_cast<size_t>(c.want_count) * w;
        // The comparison starts at byte 8 because the append changes the count in bytes 4 to 7 and
        // may change the date in bytes 1 to 3.
        EXPECT_TRUE(after.substr(8, kept - 8) == before.substr(8, kept - 8));
        d4close_all();
    }
}

// Starts the engine before each test, so that the blocks it allocates for itself already exist
// when a test begins to count allocations or arms a fault.
class BadFileTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(d4init(10, 10, 12, 3000), 0);
    }
    // The open fails with the error and leaves nothing open or allocated.
    void expect_refused(const char* what, int16_t error) {
        // Cleared first, so that an error left by the row before cannot pass for this one's.
        g4.u4last_error = 0;
        EXPECT_EQ(d4open_file("BAD"), -1) << what;
        EXPECT_EQ(g4.u4last_error, error) << what;
        expect_nothing_open();
    }
};

TEST_F(BadFileTest, DamagedFilesAreRefused) {
    DbfBuilder wide;
    // With the deletion mark this is 1 + 20000 + 12767 = 32768, one more than a record may have;
    // the builder below it stays at exactly 32767.
    wide.field("A", 'C', 20000).field("B", 'C', 12767);
    DbfBuilder widest;
    widest.field("A", 'C', 20000).field("B", 'C', 12766);
    DbfBuilder three;
    three.field("A", 'C', 2).field("B", 'N', 3).field("C", 'L', 1).row({"ab", "12", "T"});
    // Overwrites bytes in place, so the file keeps its length and only the patched value is wrong.
    // The patches containing a NUL are built with an explicit length, since the literal would
    // otherwise end there.
    auto patched = [](const DbfBuilder& b, size_t at, const std::string& bytes) {
        std::string s = b.bytes();
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Read as a header, bytes 8 and 9 are ',' and 'C', which make a header length of 0x432C =
    // 17196. That is below the 32,767 limit but far past the end of this short text.
    const std::string csv =
        "NAME,AGE,CITY\r\nAnn,42,Leeds\r\nBob,37,York\r\nCy,29,Hull\r\nDee,51,Bath\r\n"
        "Eve,33,Ely\r\nFay,45,Wells\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        // 200 stands for a header that does not describe the file, 260 for a record that is too
        // wide. The three fields need 1 + 2 + 3 + 1 = 7 bytes, so the patched widths 8 and 6 miss
        // on either side.
        int16_t error;
    } cases[] = {
        {"header shorter than 10 bytes", ten_records().truncate(9).bytes(), 200},
        {"empty file", ten_records().truncate(0).bytes(), 200},
        {"header length over 32,767", ten_records().header_length(32768).bytes(), 200},
        {"header length past the end of the file", ten_records().header_length(30000).bytes(), 200},
        {"record wider than 32,767", wide.bytes(), 260},
        {"a text file under a .DBF name", csv, 200},
        {"header length cutting the descriptors", DbfBuilder(three).no_terminator().header_length(32 + 2 * 32).bytes(), 200},
        {"header length cutting a descriptor", DbfBuilder(three).no_terminator().header_length(32 + 2 * 32 + 10).bytes(), 200},
        {"header of the fixed part only", DbfBuilder(three).no_terminator().header_length(32).bytes(), 200},
        {"header shorter than the fixed part", DbfBuilder(three).no_terminator().header_length(12).bytes(), 200},
        {"record width wider than the fields", patched(three, 10, std::string("\x08\0", 2)), 200},
        {"a field past the record width", patched(three, 10, std::string("\x06\0", 2)), 200},
        {"a field of width 0", patched(three, 32 + 32 + 16, std::string("\0", 1)), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        morva_test::write_file(path("bad.dbf"), c.bytes);
        expect_refused(c.what, c.error);
        EXPECT_TRUE(read_file(path("bad.dbf")) == c.bytes) << "the file was changed";
    }
    // Comes last because this open succeeds and leaves a file open, which expect_refused would
    // report.
    widest.write(path("bad.dbf"));
    EXPECT_GE(d4open_file("BAD"), 0);  // 32,767 exactly is allowed
    EXPECT_EQ(d4selected()->record_width, 32767);
}

// Each row makes one step of the open fail, from getting the handle to giving back the header
// lock. Even a failure at that last step must refuse the open and undo everything done before it.
TEST_F(BadFileTest, PlatformFailuresDuringOpenLeaveNothingBehind) {
    // A stale count and a torn tail, which the open leaves for the next append.
    DbfBuilder b = ten_records().record_count(9);
    b.append_bytes(std::string(b.record_width() / 2, 'x')).write(path("bad.dbf"));
    struct Case {
        const char* what;
        // A pointer to member lets the table name the fault that the loop arms.
        int dos::Faults::*fault;
        int16_t error;
    } cases[] = {
        {"the file cannot be opened", &dos::Faults::fail_open, 120},
        {"the header lock cannot be taken", &dos::Faults::fail_lock, 400},
        {"the header read comes short", &dos::Faults::short_read, 200},
        {"the length is unobtainable", &dos::Faults::fail_length, 280},
        {"the header lock cannot be released", &dos::Faults::fail_unlock, 450},
    };
    for (const Case& c : cases) {
        // Clears a fault that the row before may have left armed.
        dos::reset_faults();
        dos::faults().*c.fault = 1;
        expect_refused(c.what, c.error);
    }
}

TEST_F(BadFileTest, MemoryFailuresDuringOpenLeaveNothingBehind) {
    ten_records().write(path("bad.dbf"));
    // The header block, the field table and the record buffers, in turn.
    for (int passing = 0; passing < 3; ++passing) {
        // The countdown is the number of allocations that still succeed, so 0 fails the first one,
        // 1 the second and 2 the third.
        g4x.alloc_countdown = passing;
        expect_refused("allocation failure", 900);
    }
    // Three successes are enough, so the open makes no more than three allocations; a new one in
    // the open path needs another turn of the loop above.
    g4x.alloc_countdown = 3;
    EXPECT_GE(d4open_file("BAD"), 0);
}

TEST_F(BadFileTest, AFullPoolThatCannotGrowRefusesTheOpen) {
    DbfBuilder b;
    b.field("A", 'C', 1);
    for (int k = 0; k < 12; ++k) b.write(path("f" + std::to_string(k) + ".dbf"));
    // Fills the ten entries the engine was started with, so the next open has to enlarge the pool.
    for (int k = 0; k < 10; ++k) ASSERT_GE(d4open_file(("F" + std::to_string(k)).c_str()), 0);
    int16_t selected = g4.selected_file;
    g4x.alloc_countdown = 0;  // the larger pool block
    EXPECT_EQ(d4open_file("F10"), -1);
    EXPECT_EQ(g4.u4last_error, 900);
    EXPECT_EQ(h4header(g4.data_file_pool)->entry_count, 10);
    EXPECT_EQ(g4.selected_file, selected);
    // The tenth file was opened last and is also the selected one, so a single saved number serves
    // both checks.
    EXPECT_EQ(g4.last_opened_file, selected);
    // Ten handles mean that the refused open kept none for itself.
    EXPECT_EQ(dos::open_handle_count(), 10);
    // With memory back, the pool grows by five and the open goes through.
    EXPECT_EQ(d4open_file("F10"), 10);
    EXPECT_EQ(h4header(g4.data_file_pool)->entry_count, 15);
    EXPECT_EQ(d4find_file("F0"), 0);  // the files opened before are still there
    // File numbers stay valid when the pool moves to a larger block. A DataFile pointer taken
    // before that need not, so it has to be fetched again with d4ptr.
    EXPECT_STREQ(d4ptr(3)->name, "F3.DBF");
}

// A second open of the same file gives back its number without a new handle. A caller that wants
// to work on that file has to select it, since the selection stays where it was.
TEST_F(EngineTest, OpeningAnOpenFileReturnsItWithoutSelectingIt) {
    int16_t a = open(ten_records(), "orders.dbf");
    int16_t b = open(ten_records(), "cust.dbf");
    ASSERT_NE(a, b);
    EXPECT_EQ(g4.selected_file, b);
    int handles = dos::open_handle_count();
    EXPECT_EQ(d4open_file("ORDERS"), a);
    // Case, the missing extension and trailing blanks make no difference to the comparison.
    EXPECT_EQ(d4open_file("orders.dbf  "), a);
    EXPECT_EQ(g4.selected_file, b);
    EXPECT_EQ(dos::open_handle_count(), handles);
}

TEST_F(EngineTest, FindComparesNormalisedNamesUpToTheFirstBlank) {
    EXPECT_EQ(d4find_file("ORDERS"), -1);  // engine not started
    int16_t a = open(ten_records(), "orders.dbf");
    int16_t b = open(ten_records(), "my file.dbf");
    EXPECT_EQ(d4find_file("orders"), a);
    EXPECT_EQ(d4find_file("ORDERS.DBF"), a);
    EXPECT_EQ(d4find_file("C:ORDERS"), -1);  // names are compared as written, not resolved
    EXPECT_EQ(d4find_file("ORDER"), -1);
    EXPECT_EQ(d4find_file("ORDERS.NDX"), -1);
    EXPECT_EQ(d4find_file("MY FILE.DBF"), b);
    // "MY OTHER.DBF" and "MY FILE.DBF" both end at the blank as "MY", so they match.
    EXPECT_EQ(d4find_file("my other"), b);  // only the part before the blank counts
    // Without a blank the name is compared whole, extension included, and "MY.DBF" is not "MY".
    EXPECT_EQ(d4find_file("MY"), -1);       // MY.DBF
}

// The return value is the selection before the call, whether or not the call changes it. Passing
// -1 is therefore a way to ask for the current file.
TEST_F(EngineTest, SelectChangesOnlyToAnOpenFile) {
    int16_t a = open(ten_records(), "a.dbf");
    int16_t b = open(ten_records(), "b.dbf");
    EXPECT_EQ(d4select_file(a), b);
    EXPECT_EQ(g4.selected_file, a);
    EXPECT_EQ(d4select_file(-1), a);
    EXPECT_EQ(g4.selected_file, a);
    EXPECT_EQ(d4select_file(7), a);  // a free entry of the pool
    EXPECT_EQ(d4select_file(500), a);
    EXPECT_EQ(g4.selected_file, a);
    EXPECT_EQ(d4select_file(b), a);
    EXPECT_EQ(d4selected(), d4ptr(b));
}

// The file selected after a close is the most recently opened one still open, not the one that was
// selected earlier. Closing with nothing open is error 240.
TEST_F(EngineTest, CloseSelectsTheNewestRemainingFile) {
    EXPECT_EQ(d4close_file(), -1);
    EXPECT_EQ(g4.u4last_error, 240);
    int16_t a = open(ten_records(), "a.dbf");
    int16_t b = open(ten_records(), "b.dbf");
    int16_t c = open(ten_records(), "c.dbf");
    // Selecting the middle file tells the two rules apart: after closing it the selection must be
    // c, the newest, and then a.
    d4select_file(b);
    EXPECT_EQ(d4close_file(), 0);
    EXPECT_EQ(g4.selected_file, c);
    EXPECT_EQ(d4find_file("B"), -1);
    EXPECT_EQ(d4close_file(), 0);
    EXPECT_EQ(g4.selected_file, a);
    EXPECT_EQ(g4.last_opened_file, a);
    EXPECT_EQ(d4close_file(), 0);
    EXPECT_EQ(g4.selected_file, -1);
    expect_nothing_open();
    EXPECT_EQ(d4close_file(), -1);
    EXPECT_EQ(g4.u4last_error, 240);
}

TEST_F(EngineTest, CloseAllClosesEveryFile) {
    // With no file open this succeeds, unlike d4close_file, which reports an error.
    EXPECT_EQ(d4close_all(), 0);
    for (const char* name : {"a.dbf", "b.dbf", "c.dbf"}) open(ten_records(), name);
    // The oldest file is selected, so closing must not depend on the selection being the newest.
    d4select_file(d4find_file("A"));
    EXPECT_EQ(d4close_all(), 0);
    expect_nothing_open();
}

// Files are closed from the newest to the oldest, so the fault meets b first. The file that failed
// is closed and out of the list, a stays open, and a second call carries on from there.
TEST_F(EngineTest, CloseAllStopsAtTheFirstFailure) {
    int16_t a = open(ten_records(), "a.dbf");
    open(ten_records(), "b.dbf");
    dos::faults().short_read = 1;  // B's date bytes
    EXPECT_EQ(d4close_all(), -1);
    EXPECT_EQ(g4.u4last_error, 140);
    EXPECT_EQ(g4.last_opened_file, a);
    EXPECT_EQ(d4find_file("B"), -1);  // closed all the same
    // The fault was used up by b, so a closes normally.
    EXPECT_EQ(d4close_all(), 0);
}

// Dates are compared by year, then month, then day: 2025-01-01 is later than 2024-05-17 although
// its month and day are smaller. An equal or earlier date leaves the file as it was.
TEST_F(EngineTest, CloseWritesALaterDateOnly) {
    struct Case {
        int year, month, day;  // the engine's date of last update
        bool written;
    } cases[] = {
        {2024, 5, 18, true},  {2024, 6, 1, true},   {2025, 1, 1, true},
        {2024, 5, 17, false}, {2024, 4, 30, false}, {2023, 12, 31, false},
    };
    for (const Case& c : cases) {
        engine_test::reset_engine();
        DbfBuilder b = ten_records();
        b.date(2024, 5, 17);
        ASSERT_GE(open(b), 0);
        // Changing the header in memory sets the engine's date while the file on disk still says
        // 2024-05-17.
        uint8_t* h = d4selected()->header;
        // The year is stored as an offset from 1900, so 2024 becomes 124.
        h[1] = static_cast<uint8_t>(c.year - 1900);
        h[2] = static_cast<uint8_t>(c.month);
        h[3] = static_cast<uint8_t>(c.day);
        EXPECT_EQ(d4close_file(), 0);
        std::string after = read_file(path("data.dbf"));
        // The whole file is compared, which also shows that closing changes nothing but the three
        // date bytes.
        std::string want = b.bytes();
        if (c.written) {
            want[1] = static_cast<char>(c.year - 1900);
            want[2] = static_cast<char>(c.month);
            want[3] = static_cast<char>(c.day);
        }
        EXPECT_EQ(after, want) << c.year << "-" << c.month << "-" << c.day;
    }
}

// A failed close returns -1 with the error of the step that failed, but the file is gone all the
// same, so a caller must not go on using it or close it again.
TEST_F(EngineTest, CloseFailuresAreReportedButTheFileIsClosed) {
    struct Case {
        const char* what;
        int dos::Faults::*fault;
        int16_t error;
    } cases[] = {
        {"date bytes unreadable", &dos::Faults::short_read, 140},
        {"date bytes unwritable", &dos::Faults::short_write, 160},
        {"locks cannot be released", &dos::Faults::fail_unlock, 450},
    };
    for (const Case& c : cases) {
        engine_test::reset_engine();
        ASSERT_GE(open(ten_records()), 0);
        // Makes record 3 current, so that a lock left behind on it would be found below.
        ASSERT_EQ(d4goto(3), 0);
        d4selected()->header[1] = 125;  // a later year, so the date is written
        // Armed only now, so that the open and the move to the record are not hit by the fault.
        dos::reset_faults();
        dos::faults().*c.fault = 1;
        EXPECT_EQ(d4close_file(), -1) << c.what;
        EXPECT_EQ(g4.u4last_error, c.error) << c.what;
        expect_nothing_open();
        // Nothing stays locked: the handle and its locks are gone.
        int16_t h = dos::open_existing("DATA.DBF");
        // A record is locked at LOCK_BASE plus its number and the header at LOCK_BASE itself.
        // Being granted both on a new handle shows that neither is still held.
        EXPECT_EQ(dos::lock(h, LOCK_BASE + 3, 1, false), dos::Lock::granted) << c.what;
        EXPECT_EQ(dos::lock(h, LOCK_BASE, 1, false), dos::Lock::granted) << c.what;
        dos::close(h);
    }
}

}  // namespace
