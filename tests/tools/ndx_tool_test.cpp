// Indexes built, dumped, checked and rebuilt by morvautil, judged by the fixtures' own NDX reader
// (independent of the tool and of the engine) and by the engine, which must work with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/lock_holder.h"
#include "tests/support/ndx_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/morvautil.h"

namespace {

using morva_test::read_file;
using morva_test::write_file;

// Makes NDX files from rows held in memory and compares them with entries worked out here. Rows
// pass through data_file into a DBF, morvautil or the ndxb fixtures write the index, and
// expected_entries says what it must hold. The damage tests work the other way: ndxb writes an
// index, usually with one thing wrong, and check has to name the fault or reindex to repair it.
// Record numbers are row positions counted from 1, so changing the order of the rows changes the
// expected texts.
struct Row {
    std::string name;
    double qty;
    std::string born;  // CCYYMMDD or 8 blanks
};

std::vector<Row> sample() {
    return {{"SMITH", 30, "20240105"},    {"JONES", 12.5, "19991231"}, {"BROWN", -7, "20000229"},
            {"ADAMS", 99, "        "},    {"JONES", 40, "20240105"},   {"WHITE", -3.25, "18991231"},
            {"SMYTHE", 12.5, "20100101"}, {"ADAMS", 0, "20240105"}};
}

class NdxTool : public ::testing::Test {
  protected:
    std::string path(const std::string& name) { return dir_.file(name); }

    // NAME C(10), QTY N(8,2), BORN D: written by the fixture builder so that blank dates occur.
    std::string data_file(const std::vector<Row>& rows, const std::string& name = "cust.dbf") {
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).field("QTY", 'N', 8, 2).field("BORN", 'D', 8);
        for (const Row& r : rows) {
            char qty[32];
            // Two decimals, as the field has: 12.5 becomes "12.50". The text must fit the eight
            // columns of QTY.
            std::snprintf(qty, sizeof qty, "%.2f", r.qty);
            b.row({r.name, qty, r.born});
        }
        b.write(path(name));
        return path(name);
    }

    // By default this is a bulk build; insertion adds the records one by one. Capacity 0 leaves
    // the number of entries per block to the tool, which takes 25 for NAME.
    morvautil::Outcome index(const std::string& dbf, const std::string& ndx,
                             const std::string& expression, bool unique = false, int capacity = 0,
                             bool insertion = false) {
        morvautil::IndexOptions o;
        o.unique = unique;
        o.capacity = capacity;
        o.by_insertion = insertion;
        return morvautil::build_index(dbf, ndx, expression, o);
    }
    std::string dump(const std::string& dbf, const std::string& ndx) {
        std::ostringstream out;
        const morvautil::Outcome o = morvautil::dump_index(dbf, ndx, out);
        EXPECT_TRUE(o.ok()) << o.message;
        return out.str();
    }
    // The outcome is handed back unjudged because many callers expect code 1. The report is filled
    // in either case, as a sound index can carry a warning too.
    morvautil::Outcome check(const std::string& dbf, const std::string& ndx, std::string* report) {
        std::ostringstream out;
        morvautil::Outcome o = morvautil::check_index(dbf, ndx, out);
        *report = out.str();
        return o;
    }

    morva_test::TempDir dir_;
};

// The entries an index over `key` must hold, in index order, computed here from the rows.
std::vector<ndxb::Entry> expected_entries(const std::vector<Row>& rows, const std::string& key) {
    // NAME and QTY are known by name; any other key is treated as BORN. Nothing is read from the
    // index or the data file, so a mistake in the tool cannot find its way into the expectation.
    std::vector<ndxb::Entry> v;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string k;
        if (key == "NAME") {
            k = ndxb::char_key(rows[i].name, 10);
        } else if (key == "QTY") {
            k = ndxb::num_key(rows[i].qty);
        } else {
            // The blank-date value is set first, so that it stands if the conversion gives no day.
            // Dates are then keyed as numbers, like QTY.
            double day = BLANK_DATE_DAY;
            c4date_to_day(rows[i].born.c_str(), &day);
            k = ndxb::num_key(day);
        }
        // Records count from 1, so the row at position 0 is record 1.
        v.push_back({k, static_cast<int32_t>(i + 1)});
    }
    // Stable, because equal keys must stay in record order: ADAMS 4 before ADAMS 8. Numeric keys
    // are compared as numbers, since their stored bytes do not sort by value; -7 has to come
    // before -3.25.
    std::stable_sort(v.begin(), v.end(), [&](const ndxb::Entry& a, const ndxb::Entry& b) {
        if (key == "NAME") return a.key < b.key;
        return ndxb::key_number(a.key) < ndxb::key_number(b.key);
    });
    return v;
}

TEST_F(NdxTool, HeaderAsDbaseStyleWritersMakeIt) {
    const std::string dbf = data_file(sample());
    // The lengths follow from the block size. A key of 10 bytes is padded to 12, and 8 bytes for
    // child block and record number make an entry of 20; 25 of these fit in 512 bytes beside the
    // key count. A key of 1 gives 12 and 42, a key of 15 gives 24 and 21, and a numeric key of 8
    // gives 16 and 31. The sixth case asks for capacity 5 and must get it instead of 31.
    const struct {
        const char* expression;
        bool unique;
        int capacity;
        int16_t key_length, key_form, entry_length, block_capacity;
        char type_letter;  // byte 9, where other writers read the key type
    } cases[] = {
        {"NAME", false, 0, 10, 0, 20, 25, 'C'},
        {"QTY", false, 0, 8, 1, 16, 31, 'F'},
        {"BORN", false, 0, 8, 1, 16, 31, 'D'},
        {"SUBSTR(NAME,1,1)", false, 0, 1, 0, 12, 42, 'C'},
        {"NAME+STR(QTY,5)", false, 0, 15, 0, 24, 21, 'C'},
        {"QTY", false, 5, 8, 1, 16, 5, 'F'},
        {"BORN", true, 0, 8, 1, 16, 31, 'D'},
        {"NAME", true, 0, 10, 0, 20, 25, 'C'},
        {"QTY*2", true, 0, 8, 1, 16, 31, 'F'},
    };
    // Gives each of the 18 builds its own file name, because a build refuses an index file that
    // already exists.
    int n = 0;
    for (const auto& c : cases) {
        for (bool insertion : {false, true}) {
            SCOPED_TRACE(std::string(c.expression) + (insertion ? " by insertion" : ""));
            const std::string ndx = path("h" + std::to_string(n++) + ".ndx");
            // Unique over the sample would be refused: records share names and dates.
            const std::string source =
                c.unique ? data_file({{"A", 1, "20240101"}}, "one.dbf") : dbf;
            const morvautil::Outcome o =
                index(source, ndx, c.expression, c.unique, c.capacity, insertion);
            ASSERT_TRUE(o.ok()) << o.message;
            const ndxb::Tree t = ndxb::read_tree(ndx);
            ASSERT_EQ(t.error, "");
            EXPECT_EQ(t.key_length, c.key_length);
            EXPECT_EQ(t.key_form, c.key_form);
            EXPECT_EQ(t.entry_length, c.entry_length);
            EXPECT_EQ(t.capacity, c.block_capacity);
            EXPECT_EQ(t.expression, c.expression);
            EXPECT_EQ(t.entries.size(), c.unique ? 1u : sample().size());
            // Byte for byte: 8 to 11, and the unique flag in byte 23 with byte 22 zero.
            const std::string b = read_file(ndx);
            // The length 1 is needed: without it the string would end at the zero byte and come
            // out empty.
            EXPECT_EQ(b.substr(8, 4), std::string("\0", 1) + c.type_letter + '\0' + '\x1B');
            EXPECT_EQ(b[22], '\0');
            EXPECT_EQ(b[23], c.unique ? '\x01' : '\0');
            // A bulk build leaves the change counter at 0; insertion moves it.
            if (!insertion) {
                EXPECT_EQ(t.change_counter, 0);
            }
        }
    }
}

TEST_F(NdxTool, TheEngineKeepsHeaderBytesAndTakesTheUniqueFlagAsOtherWritersSetIt) {
    const std::string dbf = data_file({{"A", 1, "20240101"}, {"B", 2, "20240102"}});
    const std::string ndx = path("u.ndx");
    ASSERT_TRUE(index(dbf, ndx, "BORN", true).ok());
    const std::string before = read_file(ndx);
    // The engine refuses a key the unique index holds, and adds a new one.
    std::istringstream dup("C,3,20240101\n");
    // 20240101 is already the key of record 1. The refused row must not use up a record number:
    // the next one has to become record 3, as the dump below shows.
    EXPECT_EQ(morvautil::import_csv(dbf, dup, "dup.csv", {ndx}).code, 1);
    std::istringstream fresh("C,3,20240105\n");
    const morvautil::Outcome o = morvautil::import_csv(dbf, fresh, "fresh.csv", {ndx});
    ASSERT_TRUE(o.ok()) << o.message;
    // The header the engine wrote back (its change counter moved) keeps bytes 8 to 11 and 22, 23.
    const std::string after = read_file(ndx);
    // Bytes 20 and 21 hold the change counter. That they differ proves the engine wrote the header
    // again, without which the two comparisons after it would show nothing.
    EXPECT_NE(after.substr(20, 2), before.substr(20, 2));
    EXPECT_EQ(after.substr(8, 4), before.substr(8, 4));
    EXPECT_EQ(after.substr(22, 2), before.substr(22, 2));
    std::string report;
    EXPECT_TRUE(check(dbf, ndx, &report).ok()) << report;
    EXPECT_EQ(dump(dbf, ndx), "20240101|1\n20240102|2\n20240105|3\n");
}

TEST_F(NdxTool, AnEmptyDataFileGetsAnEmptyRootLeaf) {
    const std::string dbf = data_file({});
    for (bool insertion : {false, true}) {
        const std::string ndx = path(insertion ? "i.ndx" : "b.ndx");
        ASSERT_TRUE(index(dbf, ndx, "NAME", false, 0, insertion).ok());
        const std::string b = read_file(ndx);
        // One block for the header and one for the root leaf. The leaf is all zeros, so its key
        // count is 0.
        ASSERT_EQ(b.size(), 1024u);
        EXPECT_EQ(b[0], 1);  // root block 1
        EXPECT_EQ(b[4], 2);  // free block 2
        EXPECT_EQ(b.substr(512), std::string(512, '\0'));
        EXPECT_EQ(dump(dbf, ndx), "");
        std::string report;
        EXPECT_TRUE(check(dbf, ndx, &report).ok()) << report;
    }
}

TEST_F(NdxTool, DumpListsEntriesInIndexOrder) {
    const std::string dbf = data_file(sample());
    const struct {
        const char* key;
        const char* dump;
    } cases[] = {
        {"NAME",
         "ADAMS     |4\nADAMS     |8\nBROWN     |3\nJONES     |2\nJONES     |5\n"
         "SMITH     |1\nSMYTHE    |7\nWHITE     |6\n"},
        {"QTY", "-7|3\n-3.25|6\n0|8\n12.5|2\n12.5|7\n30|1\n40|5\n99|4\n"},
        // The empty date sorts after every other.
        {"BORN",
         "18991231|6\n19991231|2\n20000229|3\n20100101|7\n20240105|1\n20240105|5\n20240105|8\n"
         "        |4\n"},
    };
    for (const auto& c : cases) {
        for (bool insertion : {false, true}) {
            SCOPED_TRACE(std::string(c.key) + (insertion ? " by insertion" : " bulk"));
            const std::string ndx = path(std::string(c.key) + (insertion ? "i" : "b") + ".ndx");
            // With 8 entries and 4 to a block the tree needs at least two leaves, so the dump has
            // to pass from one leaf to the next.
            ASSERT_TRUE(index(dbf, ndx, c.key, false, 4, insertion).ok());
            EXPECT_EQ(dump(dbf, ndx), c.dump);
            // The second judge is independent: if the tool built and read the tree with the same
            // mistake, its dump could look right.
            EXPECT_EQ(ndxb::check(ndx, expected_entries(sample(), c.key), true), "");
        }
    }
}

// Many records, few distinct keys, small blocks: a deep tree with runs of equal keys across
// leaves. Both builds must give a well-formed tree with equal keys in record order.
TEST_F(NdxTool, BulkAndInsertionBuildsAgreeOnADeepTree) {
    // A fixed seed gives the same rows in each run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::vector<Row> rows;
    for (int i = 0; i < 700; ++i) {
        char date[9];
        // Thirty years and always 1 January, so 700 records share at most 30 dates. That is over
        // 23 records to a date on average, far more than a leaf of 4 holds. The buffer has room
        // for eight digits and the closing zero.
        std::snprintf(date, sizeof date, "%04d0101", 1990 + static_cast<int>(rng() % 30));
        // The remainder is made an int before 100 is taken off, as the generator's unsigned type
        // would wrap below zero. Division by 4 gives quarters from -25 to 24.75, which two
        // decimals store exactly, so the keys computed here equal those read from the file.
        rows.push_back(
            {std::string(1, static_cast<char>('A' + rng() % 26)) + std::to_string(rng() % 20),
             static_cast<double>(static_cast<int>(rng() % 200) - 100) / 4, date});
    }
    const std::string dbf = data_file(rows);
    for (const char* key : {"NAME", "QTY", "BORN"}) {
        for (int capacity : {4, 5, 0}) {
            SCOPED_TRACE(std::string(key) + " capacity " + std::to_string(capacity));
            const std::string bulk = path("b.ndx"), insert = path("i.ndx");
            // The two names are used again for each key and capacity, and a build refuses a file
            // that exists.
            std::remove(bulk.c_str());
            std::remove(insert.c_str());
            ASSERT_TRUE(index(dbf, bulk, key, false, capacity).ok());
            ASSERT_TRUE(index(dbf, insert, key, false, capacity, true).ok());
            const std::vector<ndxb::Entry> want = expected_entries(rows, key);
            EXPECT_EQ(ndxb::check(bulk, want, true), "");
            EXPECT_EQ(ndxb::check(insert, want, true), "");
            if (capacity == 4) {
                // 700 entries at 4 to a leaf need at least 175 leaves, so several levels of branch
                // blocks must stand above them. This guards the test itself: a shallow tree would
                // prove little.
                EXPECT_GE(ndxb::read_tree(bulk).depth, 4);
            }
            // The entries are compared, not the file bytes, because the two builds may divide the
            // same entries among blocks differently.
            EXPECT_EQ(dump(dbf, bulk), dump(dbf, insert));
            std::string report;
            EXPECT_TRUE(check(dbf, bulk, &report).ok()) << report;
        }
    }
}

TEST_F(NdxTool, TheEngineSearchesAndKeepsABuiltIndex) {
    const std::string dbf = data_file(sample());
    const std::string ndx = path("name.ndx");
    // Capacity 4 makes the additions matter: 11 entries need at least three leaves, where the 8
    // from the sample fit in two.
    ASSERT_TRUE(index(dbf, ndx, "NAME", false, 4).ok());

    // More records through import, with the index kept in step by the engine.
    std::istringstream more("ALLEN,1,20010101\nJONES,2,20010102\nZED,3,20010103\n");
    const morvautil::Outcome o = morvautil::import_csv(dbf, more, "more.csv", {ndx});
    ASSERT_TRUE(o.ok()) << o.message;
    std::vector<Row> rows = sample();
    rows.push_back({"ALLEN", 1, "20010101"});
    // This becomes record 10, and must stand after records 2 and 5 among the equal keys.
    rows.push_back({"JONES", 2, "20010102"});
    rows.push_back({"ZED", 3, "20010103"});
    EXPECT_EQ(ndxb::check(ndx, expected_entries(rows, "NAME"), true), "");
    std::string report;
    EXPECT_TRUE(check(dbf, ndx, &report).ok()) << report;

    // The engine seeks in it and walks it in order.
    setenv("MORVA_DRIVES", ("C=" + dir_.path()).c_str(), 1);
    // Must follow setenv, and come before the opens, so that C: stands for the temporary
    // directory. The capitals in the DOS names find the lower-case files there.
    dos::load_drive_map();
    ASSERT_GE(d4open_file("C:\\CUST.DBF"), 0);
    // Opened after the data file, whose field the key expression names.
    ASSERT_GE(i4open_file("C:\\NAME.NDX"), 0);
    // The key is given at its full width of 10. Of the three JONES records the seek must stop at
    // the first in index order, record 2.
    EXPECT_EQ(d4seek("JONES     "), 0);
    EXPECT_EQ(d4record_number(), 2);
    std::vector<int32_t> order;
    // d4top goes to the first entry and d4skip(1) to the next; the first result other than 0 ends
    // the walk. A walk cut short shows up as a shorter list in the comparison.
    for (int16_t rc = d4top(); rc == 0; rc = d4skip(1)) order.push_back(d4record_number());
    std::vector<int32_t> want;
    for (const ndxb::Entry& e : expected_entries(rows, "NAME")) want.push_back(e.record);
    EXPECT_EQ(order, want);
    // The engine keeps its files open across calls, so they are closed here before the directory
    // is removed.
    d4close_all();
}

TEST_F(NdxTool, CheckTakesAnotherWritersBlankDateKeyForABlankDate) {
    // Another dBASE library keys a blank date as 21474835648.0.
    const double other = 21474835648.0;
    std::vector<Row> rows = sample();
    rows[1].born = "        ";  // records 2 and 4 blank-dated
    const std::string dbf = data_file(rows);
    // Writes the BORN index with the other blank key in place of the engine's own, and gives the
    // record named by misplaced that key as well. Records count from 1, so 0 misplaces none.
    auto written = [&](int32_t misplaced) {
        std::vector<ndxb::Entry> entries = expected_entries(rows, "BORN");
        for (ndxb::Entry& e : entries) {
            if (ndxb::key_number(e.key) == BLANK_DATE_DAY || e.record == misplaced) {
                e.key = ndxb::num_key(other);
            }
        }
        // The changed keys need a new place. Record 3, for instance, moves from among the early
        // dates to the end; left where it was, check would find keys out of order instead of the
        // wrong key meant here.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return ndxb::key_number(a.key) < ndxb::key_number(b.key);
        });
        ndxb::Options o;
        o.numeric = true;
        o.key_length = 8;
        o.block_capacity = 4;
        o.expression = "BORN";
        const std::string ndx = path("born.ndx");
        std::remove(ndx.c_str());
        EXPECT_TRUE(ndxb::write_ndx(ndx, o, entries));
        return ndx;
    };
    std::string report;
    morvautil::Outcome o = check(dbf, written(0), &report);
    EXPECT_TRUE(o.ok()) << report;
    EXPECT_NE(report.find("born.ndx: sound: 8 entries for 8 records\n"), std::string::npos)
        << report;
    // Only a blank date: a dated record under that key stands under the wrong key.
    o = check(dbf, written(3), &report);
    EXPECT_EQ(o.code, 1);
    // Record 3 is dated 2000-02-29, so the allowance made for records 2 and 4 must not cover it.
    EXPECT_NE(report.find("record 3 stands under \"21474835648\", but its key is \"20000229\""),
              std::string::npos)
        << report;
}

TEST_F(NdxTool, UniqueRefusesDuplicatesAtBuildTime) {
    const std::string dbf = data_file(sample());
    for (bool insertion : {false, true}) {
        SCOPED_TRACE(insertion ? "by insertion" : "bulk");
        const std::string ndx = path("u.ndx");
        const morvautil::Outcome o = index(dbf, ndx, "NAME", true, 0, insertion);
        EXPECT_EQ(o.code, 1);
        // In key order ADAMS (records 4 and 8) is the first key found twice; adding records in
        // their order, JONES (2 and 5) is.
        const std::string says = insertion ? "records 2 and 5 both have the key \"JONES     \""
                                           : "records 4 and 8 both have the key \"ADAMS     \"";
        EXPECT_NE(o.message.find(says), std::string::npos) << o.message;
        // Nothing may be left of a refused build. The next round and the build after the loop use
        // the same name and would otherwise be refused for the file's existence.
        EXPECT_FALSE(morva_test::file_exists(ndx));
    }
    // Distinct keys are accepted, and the engine then refuses a duplicate on import.
    const std::string ndx = path("u.ndx");
    // The quantity tells the doubled names apart: JONES has 12.50 and 40.00, ADAMS 99.00 and 0.00.
    // The imported SMITH with 30 then repeats the key of record 1.
    ASSERT_TRUE(index(dbf, ndx, "NAME+STR(QTY,8,2)", true).ok());
    std::istringstream dup("SMITH,30,20200101\n");
    const morvautil::Outcome o = morvautil::import_csv(dbf, dup, "dup.csv", {ndx});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("dup.csv line 1"), std::string::npos) << o.message;
    std::string report;
    // The index must still agree with the data file, so the refused row may be in neither.
    EXPECT_TRUE(check(dbf, ndx, &report).ok()) << report;
}

TEST_F(NdxTool, IndexRefusals) {
    const std::string dbf = data_file(sample());
    write_file(path("have.ndx"), "mine");
    morva_test::DbfBuilder wide;
    wide.field("LONG", 'C', 101).row({"x"});
    wide.write(path("wide.dbf"));
    // Code 2 goes with the capacities asked for, code 1 with the other refusals. Eleven NAMEs make
    // a key of 110 and LONG one of 101, both over 100. SUBSTR(LONG,1,100) is allowed as a key, but
    // its entries take 108 bytes, and five make 540, more than a block of 512.
    const struct {
        const char* dbf;
        const char* ndx;
        const char* expression;
        int capacity;
        int code;
        const char* says;
    } cases[] = {
        {"cust.dbf", "have.ndx", "NAME", 0, 1, "already exists"},
        {"cust.dbf", "x.ndx", "QTY > 5", 0, 1, "logical"},
        {"cust.dbf", "x.ndx", "NOSUCH", 0, 1, "error 580"},
        {"cust.dbf", "x.ndx", "NAME +", 0, 1, "does not compile"},
        {"cust.dbf", "x.ndx", "NAME", 3, 2, "capacity"},
        {"cust.dbf", "x.ndx", "NAME", 51, 2, "capacity"},
        {"cust.dbf", "x.ndx", "NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME", 0, 1,
         "1 to 100"},
        {"wide.dbf", "x.ndx", "LONG", 0, 1, "1 to 100"},
        {"wide.dbf", "x.ndx", "SUBSTR(LONG,1,100)", 5, 2, "512"},
        {"none.dbf", "x.ndx", "NAME", 0, 1, "none.dbf: no such file"},
        {"cust.dbf", "x", "NAME", 0, 1, "cannot open the new index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const morvautil::Outcome o =
            index(path(c.dbf), path(c.ndx), c.expression, false, c.capacity);
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        // No refusal may leave a file behind. It would also spoil the cases after it, which would
        // meet "already exists" instead of their own message.
        EXPECT_FALSE(morva_test::file_exists(path("x.ndx")));
        EXPECT_FALSE(morva_test::file_exists(path("x")));
    }
    EXPECT_EQ(read_file(path("have.ndx")), "mine");
    // A record whose date the engine cannot read gives no key.
    morva_test::DbfBuilder bad;
    bad.field("BORN", 'D', 8).row({"20240101"}).row({"2024XX01"});
    bad.write(path("bad.dbf"));
    const morvautil::Outcome o = index(path("bad.dbf"), path("x.ndx"), "BORN");
    EXPECT_EQ(o.code, 1);
    // The first record gives a good key, so this fault comes up after the build has begun to read;
    // still no index file may remain.
    EXPECT_NE(o.message.find("record 2"), std::string::npos) << o.message;
    EXPECT_FALSE(morva_test::file_exists(path("x.ndx")));
}

// Damaged indexes, each made from the sound one by the fixture builder or by patching bytes,
// with what check must say about it.
struct Damage {
    const char* name;
    std::function<void(std::vector<ndxb::Entry>*, ndxb::Options*)> entries;  // or null
    std::function<void(std::string*)> bytes;                                 // or null
    // Text that the report must contain, not the whole of it, as one damage can lead to several
    // complaints.
    const char* says;
};

std::vector<Damage> damages() {
    // Copies four bytes in the machine's own order to an offset counted from the start of the
    // file. The offsets below rest on blocks of 512 bytes with the key count first and entries
    // from byte 4, each made of child block, record number and key. The root is block 3, so its
    // first child number is at 3 * 512 + 4 = 1540 and the second, one entry of 20 bytes on, at
    // 1560.
    auto patch32 = [](std::string* b, size_t at, int32_t v) { std::memcpy(&(*b)[at], &v, 4); };
    return {
        {"a missing record",
         [](auto* e, auto*) {
             e->erase(std::find_if(e->begin(), e->end(), [](auto& x) { return x.record == 3; }));
         },
         nullptr, "record 3 has no entry (its key is \"BROWN     \")"},
        {"keys out of order", [](auto* e, auto*) { std::swap((*e)[0], (*e)[7]); }, nullptr,
         "stands after the greater key"},
        {"a record under another key",
         [](auto* e, auto*) {
             // BROWNE still sorts between ADAMS and JONES, so the order stays right and the
             // mismatch with the record is the one thing wrong.
             for (auto& x : *e) {
                 if (x.record == 3) x.key = ndxb::char_key("BROWNE", 10);
             }
         },
         nullptr, "record 3 stands under \"BROWNE    \", but its key is \"BROWN     \""},
        {"a record twice", [](auto* e, auto*) { e->insert(e->begin() + 3, (*e)[3]); }, nullptr,
         "has 2 entries"},
        {"a record the data file lacks",
         [](auto* e, auto*) {
             // ZZZ sorts after WHITE, so the order holds; the data file ends at record 8 and has
             // no 99.
             e->push_back({ndxb::char_key("ZZZ", 10), 99});
         },
         nullptr, "names record 99"},
        {"a unique index with a doubled key", [](auto*, auto* o) { o->unique = 1; }, nullptr,
         "the unique index holds the key \"ADAMS     \" for records 4 and 8"},
        {"a child past the end of the file", nullptr,
         [patch32](std::string* b) { patch32(b, 512 * 3 + 4, 4000); },
         "block 4000 lies outside the file"},
        {"a block reached twice", nullptr,
         [patch32](std::string* b) {
             // The root's first child number is copied over its second, so both entries lead to
             // the same leaf and the other leaf is cut off.
             int32_t first;
             std::memcpy(&first, &(*b)[512 * 3 + 4], 4);
             patch32(b, 512 * 3 + 4 + 20, first);
         },
         "is reached twice"},
        {"a leaf counting more keys than it may hold", nullptr,
         [](std::string* b) { (*b)[512 * 1] = 9; }, "holds 9 keys (capacity 4)"},
        {"a header the engine refuses", nullptr, [](std::string* b) { (*b)[12] = 12; },
         "the engine refuses the index: error 360"},
        {"a free block below blocks in use", nullptr,
         [patch32](std::string* b) { patch32(b, 4, 2); }, "is in use but not below free_block 2"},
    };
}

// Damage is applied at one of two points: to the entries and options before the fixture writes the
// index, or to the bytes of the finished file. The first kind keeps the block structure well
// formed, the second can break it.
class NdxToolDamage : public NdxTool {
  protected:
    // An index of sample() over NAME, capacity 4: leaves 1 and 2, root 3.
    std::string make(const Damage& d) {
        std::vector<ndxb::Entry> entries = expected_entries(sample(), "NAME");
        ndxb::Options o;
        o.block_capacity = 4;
        if (d.entries) d.entries(&entries, &o);
        const std::string ndx = path("name.ndx");
        // The name is shared by the damages, so the index of the round before is cleared away
        // first.
        std::remove(ndx.c_str());
        EXPECT_TRUE(ndxb::write_ndx(ndx, o, entries));
        if (d.bytes) {
            std::string b = read_file(ndx);
            d.bytes(&b);
            write_file(ndx, b);
        }
        return ndx;
    }
};

TEST_F(NdxToolDamage, CheckNamesWhatIsWrong) {
    const std::string dbf = data_file(sample());
    std::string report;
    // A damage with neither hook gives the plain index. If it did not pass, the codes of 1 in the
    // loop would say nothing about the damages.
    const Damage sound{"sound", nullptr, nullptr, ""};
    morvautil::Outcome o = check(dbf, make(sound), &report);
    EXPECT_EQ(o.code, 0) << report;
    EXPECT_NE(report.find("sound: 8 entries for 8 records"), std::string::npos) << report;
    // The byte patches are aimed at block 3, so they hit what they mean to only while the root is
    // there.
    ASSERT_EQ(ndxb::read_tree(path("name.ndx")).root, 3);

    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        o = check(dbf, make(d), &report);
        EXPECT_EQ(o.code, 1);
        // The outcome's message names the file, while the particulars stand in the report.
        EXPECT_NE(o.message.find("name.ndx:"), std::string::npos);
        EXPECT_NE(report.find(d.says), std::string::npos) << report;
    }
}

TEST_F(NdxToolDamage, ReindexRestoresADamagedIndex) {
    const std::string dbf = data_file(sample());
    const std::string want =
        "ADAMS     |4\nADAMS     |8\nBROWN     |3\nJONES     |2\n"
        "JONES     |5\nSMITH     |1\nSMYTHE    |7\nWHITE     |6\n";
    for (const Damage& d : damages()) {
        // Left out because its names are doubled under a unique flag: reindex keeps the flag and
        // would refuse ADAMS and JONES.
        if (std::string(d.name).find("unique") != std::string::npos) continue;
        SCOPED_TRACE(d.name);
        const std::string ndx = make(d);
        // Read before the rebuild, which must count on from the old value instead of starting
        // again at 0.
        const uint16_t counter = ndxb::read_tree(ndx).change_counter;
        const morvautil::Outcome o = morvautil::reindex(dbf, ndx);
        ASSERT_TRUE(o.ok()) << o.message;
        std::string report;
        EXPECT_TRUE(check(dbf, ndx, &report).ok()) << report;
        EXPECT_EQ(dump(dbf, ndx), want);
        const ndxb::Tree t = ndxb::read_tree(ndx);
        EXPECT_EQ(t.expression, "NAME");
        EXPECT_EQ(t.capacity, 4);
        // One damage sets the key length in the header to 12. It must come back as 10, so reindex
        // has to take the length from the expression and not from the old header.
        EXPECT_EQ(t.key_length, 10);
        // The cast wraps the sum as the 16-bit field does, 65535 going to 0; without it the sum
        // would be an int.
        EXPECT_EQ(t.change_counter, static_cast<uint16_t>(counter + 1));
        // The file holds exactly the new tree.
        EXPECT_EQ(read_file(ndx).size(), static_cast<size_t>(t.free_block) * 512);
    }
}

TEST_F(NdxToolDamage, ReindexKeepsTheUniqueFlagAndRefusesDuplicatesWithoutWriting) {
    std::vector<Row> rows = sample();
    rows[7].name = "ZORRO";  // ADAMS now once; JONES still twice
    const std::string dbf = data_file(rows);
    const std::string ndx = path("u.ndx");
    // Changed after dbf was written, so dbf still holds JONES twice while distinct.dbf has no name
    // twice. The order of these steps makes the two files differ.
    rows[4].name = "JONESY";
    const std::string distinct = data_file(rows, "distinct.dbf");
    ASSERT_TRUE(index(distinct, ndx, "NAME", true, 4).ok());
    const std::string before = read_file(ndx);
    // The index was built over the distinct names and is now rebuilt from the file with two JONES,
    // so the unique flag in its header has to bring the refusal.
    const morvautil::Outcome o = morvautil::reindex(dbf, ndx);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("records 2 and 5"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find("left as it was"), std::string::npos) << o.message;
    EXPECT_EQ(read_file(ndx), before);
    ASSERT_TRUE(morvautil::reindex(distinct, ndx).ok());
    std::string b = read_file(ndx);
    EXPECT_EQ(b.substr(22, 2), std::string("\0\x01", 2));

    // A header written the older way (bytes 8 to 11 zero but for 8, the flag as 1 at byte 22)
    // is rewritten as other programs read it; byte 8 is kept.
    b[8] = 'Z';
    b[9] = b[11] = '\0';
    b[22] = 1;
    b[23] = 0;
    write_file(ndx, b);
    ASSERT_TRUE(morvautil::reindex(distinct, ndx).ok());
    b = read_file(ndx);
    EXPECT_EQ(b.substr(8, 4), std::string("ZC\0\x1B", 4));
    EXPECT_EQ(b.substr(22, 2), std::string("\0\x01", 2));
}

TEST_F(NdxToolDamage, ReindexWaitsForAnotherProgramsIndexLock) {
    const std::string dbf = data_file(sample());
    const std::string ndx = path("name.ndx");
    ASSERT_TRUE(index(dbf, ndx, "NAME").ok());
    morva_test::LockHolder other;
    // The lock is taken by another holder for a limited time, so reindex can go on once it is
    // released.
    ASSERT_TRUE(other.hold(ndx, LOCK_BASE, 1, 300));
    const auto start = std::chrono::steady_clock::now();
    const morvautil::Outcome o = morvautil::reindex(dbf, ndx);
    EXPECT_TRUE(o.ok()) << o.message;
    // The bound is well under the 300 asked for above, because part of the time may pass before
    // the clock is read. A reindex that ignored the lock would come back much sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(ndxb::read_tree(ndx).change_counter, 1);
}

TEST_F(NdxTool, DumpOfAnUnreadableTreeFails) {
    const std::string dbf = data_file(sample());
    const std::string ndx = path("name.ndx");
    ASSERT_TRUE(index(dbf, ndx, "NAME", false, 4).ok());
    std::string b = read_file(ndx);
    // The header and block 1 remain, and the header still names a root that is no longer in the
    // file.
    b.resize(512 * 2);  // the root and the second leaf are gone
    write_file(ndx, b);
    std::ostringstream out;
    const morvautil::Outcome o = morvautil::dump_index(dbf, ndx, out);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("name.ndx: block"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find("lies outside the file"), std::string::npos) << o.message;
}

TEST_F(NdxTool, FilesTooShortOrWithoutAnExpression) {
    const std::string dbf = data_file(sample());
    std::string no_expression(1024, '\0');
    // Enough of a header for a tree to be read: root block 1, free block 2, key length 10,
    // capacity 25 and entry length 20. The expression stays zero, and so does block 1, which makes
    // it an empty leaf.
    no_expression[0] = 1;
    no_expression[4] = 2;
    no_expression[12] = 10;
    no_expression[14] = 25;
    no_expression[18] = 20;
    const struct {
        const char* name;
        std::string bytes;
        // An empty dump text means that the dump must succeed: an empty tree can be listed without
        // its expression, while reindex and check need it.
        const char *reindex, *dump, *check;
    } cases[] = {
        {"empty", "", "too short to hold an index header", "too short to hold an index header",
         "shorter than one block"},
        {"short", std::string(300, '\0'), "no key expression", "leaves no tree to read",
         "shorter than one block"},
        {"no expression", no_expression, "no key expression", "", "error 580"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ndx = path("bad.ndx");
        write_file(ndx, c.bytes);
        morvautil::Outcome o = morvautil::reindex(dbf, ndx);
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.message.find(c.reindex), std::string::npos) << o.message;
        EXPECT_EQ(read_file(ndx), c.bytes);
        std::ostringstream out;
        o = morvautil::dump_index(dbf, ndx, out);
        EXPECT_EQ(o.code, *c.dump ? 1 : 0) << o.message;
        // For the empty text find gives 0, so this holds for the case that succeeds as well.
        EXPECT_NE(o.message.find(c.dump), std::string::npos) << o.message;
        std::string report;
        EXPECT_EQ(check(dbf, ndx, &report).code, 1);
        EXPECT_NE(report.find(c.check), std::string::npos) << report;
    }
}

}  // namespace

namespace {

// A separator above the greatest key below it, as removals of older writers left them: still
// an upper bound, so the index is sound, but readers that take it for the greatest key miss
// keys. check warns of it.
TEST_F(NdxTool, CheckWarnsOfASeparatorAboveTheGreatestKeyBelowIt) {
    // Eight names at capacity 4 fill two leaves, so the root has one separator, D.
    std::vector<Row> rows;
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H"}) rows.push_back({name, 1, "        "});
    const std::string dbf = data_file(rows);
    const std::string ndx = path("name.ndx");
    ndxb::Options o;
    o.block_capacity = 4;
    ASSERT_TRUE(ndxb::write_ndx(ndx, o, expected_entries(rows, "NAME")));
    ASSERT_EQ(ndxb::read_tree(ndx).root, 3);
    std::string b = read_file(ndx);
    // Makes sure that the separator is where the patch goes: past the key count (4 bytes), then
    // the child and record numbers (8 bytes).
    ASSERT_EQ(b.substr(3 * 512 + 4 + 8, 10), ndxb::char_key("D", 10));
    // DD lies between D and E, so a search for D still goes to the first leaf and one for E to the
    // second. Ten bytes replace ten, and nothing in the file shifts.
    b.replace(3 * 512 + 4 + 8, 10, ndxb::char_key("DD", 10));  // leaves [A B C D] [E F G H]
    write_file(ndx, b);

    std::string report;
    const morvautil::Outcome out = check(dbf, ndx, &report);
    // A warning must leave the code at 0, and the sound line has to follow in the same report.
    EXPECT_EQ(out.code, 0) << out.message << report;
    EXPECT_NE(report.find("warning: separator \"DD        \" of block 3 entry 0 stands above the "
                          "greatest key below it, \"D         \""),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("sound: 8 entries for 8 records"), std::string::npos) << report;
}

}  // namespace
