// morvautil import, whole or not at all: every row is converted and checked against the unique
// indexes (and the rows before it) before one is written; --skip-bad writes the good rows and
// says the bad, in line order; --dry-run writes nothing; dates in four shapes; progress lines
// once an import runs long enough; a disk that fails part-way leaves whole rows and says how
// many.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/dos/dos.h"
#include "tests/support/temp_dir.h"
#include "tools/morvautil.h"

namespace {

using morva_test::read_file;

// Runs morvautil's import on a small data file in a temporary directory and judges it by the files
// left behind as well as by the Outcome. SetUp makes an empty t.dbf for each test; unique_index
// then loads starting rows and builds u.ndx, so it has to come before an import whose options name
// ndx(). CSV text goes in through import, and dump and check read the results back. The date test
// works on a file of its own, and the disk test sets write faults in dos that it must reset before
// it reads.
class Import : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("MORVA_SYNC", "off", 1);
        ASSERT_TRUE(morvautil::create_dbf(dbf(), {"NAME:C:6", "QTY:N:4", "BORN:D"}).ok());
    }
    std::string dbf() const { return dir_.file("t.dbf"); }
    std::string ndx() const { return dir_.file("u.ndx"); }

    // The options are copied so that notes can point at a local stream; a notes stream set by the
    // caller is replaced. *notes is overwritten on each call, not added to, and both out-pointers
    // may be null.
    morvautil::Outcome import(const std::string& csv, const morvautil::ImportOptions& options,
                              morvautil::ImportCounts* counts = nullptr,
                              std::string* notes = nullptr) {
        std::istringstream in(csv);
        std::ostringstream said;
        morvautil::ImportOptions o = options;
        o.notes = &said;
        const morvautil::Outcome result = morvautil::import_rows(dbf(), in, "rows.csv", o, counts);
        if (notes) *notes = said.str();
        return result;
    }
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    std::string dump() {
        std::ostringstream out;
        EXPECT_TRUE(morvautil::dump_records(dbf(), out).ok());
        return out.str();
    }
    // Empty means the index agrees with the data file; otherwise the text says what is wrong, so
    // EXPECT_EQ(check(), "") prints the reason.
    std::string check() {
        std::ostringstream report;
        const morvautil::Outcome o = morvautil::check_index(dbf(), ndx(), report);
        return o.ok() ? "" : report.str() + o.message;
    }
    // A unique index on NAME over the rows given.
    void unique_index(const std::string& rows) {
        // The rows go in before an index exists, and the build then reads them from the data file,
        // so their names must differ. A failed ASSERT leaves this helper but not the test that
        // called it.
        ASSERT_TRUE(import(rows, {}).ok());
        morvautil::IndexOptions unique;
        unique.unique = true;
        ASSERT_TRUE(morvautil::build_index(dbf(), ndx(), "NAME", unique).ok());
    }

    morva_test::TempDir dir_;
};

TEST_F(Import, AKeyAUniqueIndexWouldRefuseStopsTheWholeImport) {
    unique_index("ann,1,\nbob,2,\n");
    // One snapshot serves all three cases, since each refused import must leave both files byte
    // for byte as they were.
    const std::string data = read_file(dbf()), index = read_file(ndx());
    morvautil::ImportOptions options;
    options.indexes = {ndx()};
    const struct {
        const char* csv;
        const char* says;
    } cases[] = {
        {"cat,3,\ndan,4,\nbob,5,\n", "rows.csv line 3: the row's key stands in the unique index "},
        {"cat,3,\ndan,4,\ncat,5,\n", "rows.csv line 3: the row's key stands in the unique index"},
        // The first bad row by line, whichever check finds it.
        {"cat,3,\nbob,4,\nx,y,\n", "rows.csv line 2: the row's key"},
    };
    for (const auto& c : cases) {
        morvautil::ImportCounts counts;
        const morvautil::Outcome o = import(c.csv, options, &counts);
        EXPECT_EQ(o.code, 1) << c.csv;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        EXPECT_NE(o.message.find("; nothing was written"), std::string::npos) << o.message;
        EXPECT_EQ(counts.appended, 0);
        EXPECT_EQ(read_file(dbf()), data) << c.csv;
        EXPECT_EQ(read_file(ndx()), index) << c.csv;
    }
    EXPECT_EQ(check(), "");
}

TEST_F(Import, SkipBadWritesTheGoodRowsAndSaysTheBadInLineOrder) {
    unique_index("ann,1,\n");
    morvautil::ImportOptions options;
    options.indexes = {ndx()};
    options.skip_bad = true;
    morvautil::ImportCounts counts;
    std::string notes;
    const morvautil::Outcome o = import(
        "bob,2,\nann,3,\ncat,x,\nbob,4,\ndan,5,20241301\neve,6,\nfay\n", options, &counts, &notes);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(counts.rows, 7);
    EXPECT_EQ(counts.appended, 2);
    EXPECT_EQ(counts.left_out, 5);
    EXPECT_EQ(notes,
              "morvautil: rows.csv line 2: the row's key stands in the unique index " + ndx() +
                  " already; left out\n"
                  "morvautil: rows.csv line 3: field QTY: \"x\" is not a number; left out\n"
                  "morvautil: rows.csv line 4: the row's key stands in the unique index " +
                  ndx() +
                  " for an earlier row; left out\n"
                  "morvautil: rows.csv line 5: field BORN: \"20241301\" is not a date CCYYMMDD "
                  "(nor blank); left out\n"
                  "morvautil: rows.csv line 7: 1 values, but " +
                  dbf() + " has 3 fields; left out\n");
    EXPECT_EQ(dump(),
              "1| |ann   |   1|        \n2| |bob   |   2|        \n3| |eve   |   6|        \n");
    EXPECT_EQ(check(), "");

    // A quote left open ends what can be read: the rows before it are good.
    counts = {};
    ASSERT_TRUE(import("gus,7,\n\"hal,8,\n", options, &counts, &notes).ok());
    EXPECT_EQ(counts.appended, 1);
    EXPECT_EQ(notes,
              "morvautil: rows.csv line 2: a quoted value is not closed (nothing after it can be "
              "read); left out\n");
}

TEST_F(Import, ADryRunChecksEveryRowAndWritesNothing) {
    unique_index("ann,1,\n");
    const std::string data = read_file(dbf()), index = read_file(ndx());
    // The journal is compared as well: a write that was later undone could leave the data and
    // index equal and still show here.
    const std::string journal = read_file(dir_.file("T.DBF-journal"));
    morvautil::ImportOptions options;
    options.indexes = {ndx()};
    options.dry_run = true;
    morvautil::ImportCounts counts;
    ASSERT_TRUE(import("bob,2,\ncat,3,\n", options, &counts).ok());
    EXPECT_EQ(counts.appended, 2) << "would be";
    morvautil::Outcome o = import("bob,2,\nann,3,\n", options, &counts);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("rows.csv line 2: the row's key stands"), std::string::npos)
        << o.message;
    options.skip_bad = true;
    std::string notes;
    ASSERT_TRUE(import("bob,2,\nann,3,\nbob,4,\n", options, &counts, &notes).ok());
    EXPECT_EQ(counts.appended, 1);
    EXPECT_EQ(counts.left_out, 2);
    EXPECT_NE(notes.find("line 3: the row's key stands in the unique index"), std::string::npos);
    EXPECT_EQ(read_file(dbf()), data);
    EXPECT_EQ(read_file(ndx()), index);
    EXPECT_EQ(read_file(dir_.file("T.DBF-journal")), journal) << "a dry run wrote";
}

TEST_F(Import, DatesInEachShapeAskedFor) {
    // 29 February tells a leap year (2024) from a common one (2023). 02.29.2024 and 31/12/1999
    // would be dates with day and month exchanged, and must be refused rather than turned round.
    // Blank values store eight blanks in either shape tried.
    const struct {
        const char* format;
        const char* value;
        const char* stored;  // null: refused
    } cases[] = {
        {"CCYYMMDD", "20240229", "20240229"},     {"CCYYMMDD", "2024-02-29", nullptr},
        {"YYYY-MM-DD", "2024-02-29", "20240229"}, {"YYYY-MM-DD", "2023-02-29", nullptr},
        {"YYYY-MM-DD", "2024-2-29", nullptr},     {"YYYY-MM-DD", "20240229", nullptr},
        {"YYYY-MM-DD", "2024/02/29", nullptr},    {"YYYY-MM-DD", " 2024-02-29", nullptr},
        {"DD.MM.YYYY", "29.02.2024", "20240229"}, {"DD.MM.YYYY", "02.29.2024", nullptr},
        {"DD.MM.YYYY", "29-02-2024", nullptr},    {"MM/DD/YYYY", "02/29/2024", "20240229"},
        {"MM/DD/YYYY", "12/31/1999", "19991231"}, {"MM/DD/YYYY", "31/12/1999", nullptr},
        {"MM/DD/YYYY", "", "        "},           {"DD.MM.YYYY", "   ", "        "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.value);
        ASSERT_TRUE(morvautil::create_dbf(dir_.file("d.dbf"), {"BORN:D"}).ok());
        morvautil::ImportOptions options;
        ASSERT_TRUE(morvautil::date_format_named(c.format, &options.dates));
        // Quoted, so that leading blanks and the empty value arrive as one field and not as a bare
        // empty line.
        std::istringstream in(std::string("\"") + c.value + "\"\n");
        const morvautil::Outcome o =
            morvautil::import_rows(dir_.file("d.dbf"), in, "rows.csv", options);
        std::ostringstream out;
        ASSERT_TRUE(morvautil::dump_records(dir_.file("d.dbf"), out).ok());
        if (c.stored) {
            EXPECT_TRUE(o.ok()) << o.message;
            EXPECT_EQ(out.str(), std::string("1| |") + c.stored + "\n");
        } else {
            EXPECT_EQ(o.code, 1);
            EXPECT_NE(o.message.find(std::string("is not a date ") + c.format + " (nor blank)"),
                      std::string::npos)
                << o.message;
            EXPECT_EQ(out.str(), "");
        }
        std::remove(dir_.file("d.dbf").c_str());
    }
    morvautil::DateFormat format;
    // Names must match exactly: lower case is not taken, nor is a day-first order with slashes.
    EXPECT_FALSE(morvautil::date_format_named("yyyy-mm-dd", &format));
    EXPECT_FALSE(morvautil::date_format_named("DD/MM/YYYY", &format));
}

TEST_F(Import, ProgressIsToldOnceTheImportHasRunLongEnough) {
    std::string csv;
    for (int i = 0; i < 50; ++i) csv += "r" + std::to_string(i) + "," + std::to_string(i) + ",\n";
    std::ostringstream progress;
    morvautil::ImportOptions options;
    options.progress = &progress;
    options.progress_after_ms = 60000;
    ASSERT_TRUE(import(csv, options).ok());
    EXPECT_EQ(progress.str(), "") << "told before its time";
    options.progress_after_ms = 0;
    // The same rows go in again, which no unique index forbids here. The file then holds 100
    // records, yet the line must say 50 of 50, as it counts this import alone.
    ASSERT_TRUE(import(csv, options).ok());
    const std::string told = progress.str();
    // rfind from position 0 finds the text only at the very start, so this tests for a prefix.
    EXPECT_EQ(told.rfind("\rrows.csv: 1 rows read", 0), 0u) << told;
    // Each phase ends with its last count standing on a line of its own.
    EXPECT_NE(told.find("\r" + dbf() + ": 50 of 50 records written\n"), std::string::npos) << told;
    EXPECT_EQ(told.back(), '\n');
}

TEST_F(Import, ADiskThatFailsPartWayLeavesWholeRowsAndSaysHowMany) {
    const std::string rows = "a,1,\nb,2,\nc,3,\nd,4,\n";
    // Not an empty string but the bytes of a data file without records, put back before each
    // round.
    const std::string empty = read_file(dbf());
    int failed = 0;
    for (int n = 1; n < 200; ++n) {
        morva_test::write_file(dbf(), empty);
        dos::reset_faults();
        // Each round lets the failure come one step later, until an import gets through; the bound
        // of 200 keeps the loop finite.
        dos::faults().fail_write_after = n;
        morvautil::ImportCounts counts;
        const morvautil::Outcome o = import(rows, {}, &counts);
        // Reset before the checks below, so that dump does not run with the fault still set.
        dos::reset_faults();
        if (o.ok()) break;
        ++failed;
        // Whole rows only, and as many as it says.
        const std::string said =
            "; the " + std::to_string(counts.appended) + " rows before it were written";
        EXPECT_NE(o.message.find(said), std::string::npos) << o.message;
        std::string expected;
        const char* names = "abcd";
        for (int r = 0; r < counts.appended; ++r) {
            // Built to the field widths: the letter and five blanks fill NAME, three blanks and a
            // digit fill QTY, and eight blanks are the empty BORN. Record 2 gives "2| |b     |
            // 2|        ". One digit is enough because there are four rows.
            expected += std::to_string(r + 1) + "| |" + names[r] + "     |   " +
                        std::to_string(r + 1) + "|        \n";
        }
        EXPECT_EQ(dump(), expected) << "failing write " << n;
    }
    EXPECT_GT(failed, 3) << "a failure after each record at least";
}

}  // namespace
