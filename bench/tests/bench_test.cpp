// The benchmark compares like with like only if its files hold the rows it claims and every
// operation and baseline does the whole job it is timed for. These tests prove both on a small
// folder: the NDX files are sound trees with exactly the generated keys (checked by the fixture
// reader, not by the engine), SQLite holds the same rows, every operation completes its count,
// and the engine's appends leave sound indexes behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/ops.h"
#include "bench/syscalls.h"
#include "engine/expr/e4expr.h"
#include "tests/support/ndx_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace bench;

constexpr int32_t kRecords = 3000;

class BenchData : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(WriteDataFolder(dir.path(), kRecords));
        ASSERT_TRUE(WritePeopleFolder(dir.path() + "/people", kRecords));
    }
    std::string file(const char* name) const { return dir.file(name); }
    morva_test::TempDir dir;
};

double DayOf(int64_t record) {
    double day = 0;
    EXPECT_EQ(c4date_to_day(DateOf(record).c_str(), &day), 0) << DateOf(record);
    return day;
}

// The entries an index of records 1..count must hold, in key order (equal keys by record).
std::vector<ndxb::Entry> Expected(int32_t count, std::string (*key)(int64_t)) {
    std::vector<ndxb::Entry> e;
    for (int32_t r = 1; r <= count; ++r) e.push_back({key(r), r});
    return e;
}

std::string CodeKey(int64_t r) {
    return ndxb::char_key(CodeOf(r), kCodeWidth);
}
std::string DateKey(int64_t r) {
    return ndxb::num_key(DayOf(r));
}
std::string AmountKey(int64_t r) {
    return ndxb::num_key(AmountOf(r));
}

TEST(BenchValues, RecordsHaveTheirWidthUniqueCodesFewAmountsAndValidDates) {
    std::set<std::string> codes;
    std::set<int> amounts;
    std::set<std::string> dates;
    for (int32_t r = 1; r <= 20000; ++r) {
        const std::string rec = RecordOf(r);
        ASSERT_EQ(rec.size(), static_cast<size_t>(kRecordWidth));
        EXPECT_EQ(rec.substr(1, kCodeWidth), CodeOf(r));
        EXPECT_EQ(std::stoi(rec.substr(1 + kCodeWidth, kAmountWidth)), AmountOf(r));
        EXPECT_EQ(rec.substr(1 + kCodeWidth + kAmountWidth), DateOf(r));
        codes.insert(CodeOf(r));
        amounts.insert(AmountOf(r));
        dates.insert(DateOf(r));
        double day;
        ASSERT_EQ(c4date_to_day(DateOf(r).c_str(), &day), 0) << DateOf(r);
    }
    EXPECT_EQ(codes.size(), 20000u);
    EXPECT_EQ(amounts.size(), 100u);
    // A few records per date: 20,000 records over 200,000 days share only some dates.
    EXPECT_GT(dates.size(), 18000u);
}

TEST(BenchValues, RandomRecordsAreDistinctAndInRange) {
    const std::vector<int32_t> r = RandomRecords(5000, 1000, 42);
    ASSERT_EQ(r.size(), 1000u);
    EXPECT_EQ(std::set<int32_t>(r.begin(), r.end()).size(), 1000u);
    EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](int32_t x) { return x >= 1 && x <= 5000; }));
    EXPECT_EQ(RandomRecords(5000, 1000, 42), r);  // the engine and SQLite seek the same keys
    EXPECT_EQ(RandomRecords(10, 50, 1).size(), 10u);
}

TEST_F(BenchData, IndexesAreSoundTreesOfExactlyTheGeneratedKeys) {
    struct Case {
        const char* file;
        std::string (*key)(int64_t);
    };
    for (const Case& c :
         {Case{kCodeNdx, CodeKey}, Case{kDateNdx, DateKey}, Case{kAmountNdx, AmountKey}}) {
        EXPECT_EQ(ndxb::check(file(c.file), Expected(kRecords, c.key)), "") << c.file;
    }
    const ndxb::Tree code = ndxb::read_tree(file(kCodeNdx));
    EXPECT_EQ(code.unique, 1);
    EXPECT_EQ(code.expression, "CODE");
    EXPECT_EQ(code.single_child_interiors, 0);  // dBASE-style readers take those for empty
    EXPECT_GE(code.depth, 2);
    EXPECT_EQ(ndxb::read_tree(file(kDateNdx)).key_form, 1);
}

TEST_F(BenchData, DataFileHoldsTheRowsAndItsCount) {
    const std::string bytes = morva_test::read_file(file(kDbf));
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kHeaderLength + kRecords * kRecordWidth + 1));
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]) | (static_cast<uint8_t>(bytes[5]) << 8), kRecords);
    EXPECT_EQ(bytes[kHeaderLength - 1], '\x0D');
    EXPECT_EQ(bytes.back(), '\x1A');
    for (int32_t r : {1, 2, kRecords / 2, kRecords}) {
        EXPECT_EQ(bytes.substr(kHeaderLength + (r - 1) * kRecordWidth, kRecordWidth), RecordOf(r));
    }
}

TEST_F(BenchData, SqliteHoldsTheSameRows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file(kSqlite).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rowid, code, amount, soldon FROM t ORDER BY rowid", -1,
                                 &st, nullptr),
              SQLITE_OK);
    int32_t expected = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++expected;
        ASSERT_EQ(sqlite3_column_int(st, 0), expected);
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), CodeOf(expected));
        EXPECT_EQ(sqlite3_column_int(st, 2), AmountOf(expected));
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)), DateOf(expected));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(expected, kRecords);
    EXPECT_NE(SqlitePlan(file(kSqlite), kScanSql).find("USING INDEX t_code"), std::string::npos);
    EXPECT_NE(SqlitePlan(file(kSqlite), kLookupSql).find("USING INDEX t_code"), std::string::npos);
}

// Every timed operation completes its whole count without error; each checks its own results
// (order, the record each seek lands on, Find finding nothing).
TEST_F(BenchData, EveryOperationDoesItsWholeJob) {
    struct Case {
        Operation run;
        int32_t count;
    };
    const Case cases[] = {
        {SeqEngine, kRecords},  {SeqRaw, kRecords},      {IndexEngine, kRecords},
        {IndexRaw, kRecords},   {IndexSqlite, kRecords}, {SeekEngine, 500},
        {SeekRaw, 500},         {SeekSqlite, 500},       {AppendEngine, 300},
        {AppendRaw, 300},       {AppendSqlite, 300},     {AppendFewEngine, 300},
        {AppendFewRaw, 300},    {FindEngine, kRecords},  {FindEngine, 10},
        {EchoOne, 200},         {EchoFive, 200},         {GatewayOne, 200},
        {GatewayFive, 200},     {AppendFewSqlite, 300},  {ReplaceFewEngine, 100},
        {AppendSyncEngine, 20}, {AppendSqliteFull, 20},  {MemoryTen, kRecords},
        {GatewayOnePerClient, 200}, {GatewayFivePerClient, 200},
        {SeekPerCommandEngine, 500}, {AppendPerCommandEngine, 300},
        {ReplaceTwoEngine, 300},    {ReplaceTwoSqlite, 300},
        {GatewaySeek, 200},         {GatewayAppend, 100},
    };
    SetBinDir(MORVA_BIN_DIR);  // the morvadbf of this build serves the gateway cases
    for (const Case& c : cases) {
        const Outcome o = c.run(Job{dir.path(), kRecords, c.count});
        EXPECT_EQ(o.error, "") << OperationName(c.run);
        EXPECT_EQ(o.ops, c.run == MemoryTen ? 10 * c.count : c.count) << OperationName(c.run);
        if (c.run == MemoryTen) {
            EXPECT_GT(o.rss_kb, 0);
        }
        EXPECT_GT(o.seconds, 0) << OperationName(c.run);
    }
}

TEST_F(BenchData, EngineAppendsLeaveSoundIndexesWithTheNewKeys) {
    const int32_t added = 400;
    ASSERT_EQ(AppendEngine(Job{dir.path(), kRecords, added}).error, "");
    const std::string work = dir.path() + "/work/";
    EXPECT_EQ(ndxb::check(work + kCodeNdx, Expected(kRecords + added, CodeKey)), "");
    std::vector<ndxb::Entry> amounts = Expected(kRecords + added, AmountKey);
    std::stable_sort(amounts.begin(), amounts.end(),
                     [](const ndxb::Entry& a, const ndxb::Entry& b) {
                         return ndxb::key_number(a.key) < ndxb::key_number(b.key);
                     });
    EXPECT_EQ(ndxb::check(work + kAmountNdx, amounts, true), "");
    const std::string bytes = morva_test::read_file(work + kDbf);
    ASSERT_EQ(bytes.size(),
              static_cast<size_t>(kHeaderLength + (kRecords + added) * kRecordWidth + 1));
    EXPECT_EQ(bytes.substr(kHeaderLength + (kRecords + added - 1) * kRecordWidth, kRecordWidth),
              RecordOf(kRecords + added));

    ASSERT_EQ(AppendFewEngine(Job{dir.path(), kRecords, added}).error, "");
    // Equal keys stand in the order they were added: by record number here.
    EXPECT_EQ(ndxb::check(work + kAmountNdx, amounts, true), "");
}

// Replacing amounts moves each entry from its run to the end of its new key's run.
TEST_F(BenchData, ReplacementsMoveEntriesBehindTheirNewRun) {
    const int32_t replaced = 300;
    ASSERT_EQ(ReplaceFewEngine(Job{dir.path(), kRecords, replaced}).error, "");
    std::vector<ndxb::Entry> order = Expected(kRecords, AmountKey);
    auto by_key = [](const ndxb::Entry& a, const ndxb::Entry& b) {
        return ndxb::key_number(a.key) < ndxb::key_number(b.key);
    };
    std::stable_sort(order.begin(), order.end(), by_key);
    for (int32_t r : RandomRecords(kRecords, replaced, 7)) {
        if (AmountOf(r + 1) == AmountOf(r)) continue;  // an unchanged key stays where it is
        order.erase(std::find_if(order.begin(), order.end(),
                                 [r](const ndxb::Entry& e) { return e.record == r; }));
        const ndxb::Entry moved{AmountKey(r + 1), r};
        order.insert(std::upper_bound(order.begin(), order.end(), moved, by_key), moved);
    }
    EXPECT_EQ(ndxb::check(dir.path() + "/work/" + kAmountNdx, order, true), "");
}

// Replacing both keys: each record's NAME entry goes to its new name, and its AGE entry behind
// the run of its new age, in the order the replacements came.
TEST_F(BenchData, ReplacementsOfTwoKeysLeaveBothIndexesSound) {
    const int32_t replaced = 500;
    ASSERT_EQ(ReplaceTwoEngine(Job{dir.path(), kRecords, replaced}).error, "");
    std::vector<ndxb::Entry> names, ages;
    std::vector<bool> moved(kRecords + 1, false);
    const std::vector<int32_t> records = RandomRecords(kRecords, replaced, 11);
    for (int32_t r : records) moved[r] = true;
    for (int32_t r = 1; r <= kRecords; ++r) {
        names.push_back({moved[r] ? NewNameOf(r) : NameOf(r), r});
        if (!moved[r]) ages.push_back({ndxb::num_key(AgeOf(r)), r});
    }
    std::sort(names.begin(), names.end(), [](const ndxb::Entry& a, const ndxb::Entry& b) { return a.key < b.key; });
    for (int32_t r : records) ages.push_back({ndxb::num_key(NewAgeOf(r)), r});
    std::stable_sort(ages.begin(), ages.end(), [](const ndxb::Entry& a, const ndxb::Entry& b) {
        return ndxb::key_number(a.key) < ndxb::key_number(b.key);
    });
    const std::string work = dir.path() + "/people/work/";
    EXPECT_EQ(ndxb::check(work + kNameNdx, names), "");
    EXPECT_EQ(ndxb::check(work + kAgeNdx, ages, true), "");
}

// PostgreSQL's side, where scripts/bench (or whoever runs this) has a cluster for it.
TEST_F(BenchData, PostgresBaselinesDoTheirWholeJob) {
    const std::string missing = PgUnavailable();
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const Operation op : {PgSeek, PgAppend}) {
        const Outcome o = op(Job{dir.path(), kRecords, 200});
        EXPECT_EQ(o.error, "") << OperationName(op);
        EXPECT_EQ(o.ops, 200) << OperationName(op);
    }
}

TEST(StraceSummary, CallsAreReadWithAndWithoutAnErrorsColumn) {
    const std::string text =
        "% time     seconds  usecs/call     calls    errors syscall\n"
        "------ ----------- ----------- --------- --------- ----------------\n"
        " 39.67    0.020523          10      2004           fcntl\n"
        " 39.28    0.020317          10      2010         1 newfstatat\n"
        "  0.00    0.000000           0         1         1 access\n"
        "------ ----------- ----------- --------- --------- ----------------\n"
        "100.00    0.051733          12      4015         2 total\n";
    const std::map<std::string, long> calls = ParseStraceSummary(text);
    EXPECT_EQ(calls,
              (std::map<std::string, long>{{"fcntl", 2004}, {"newfstatat", 2010}, {"access", 1}}));
    EXPECT_TRUE(ParseStraceSummary("strace: exec failed\n").empty());
    EXPECT_EQ(FormatCounts({{"fcntl", 2}, {"pread64", 1.06}}), "fcntl 2, pread64 1.06");
    EXPECT_EQ(FormatCounts({}), "none");
}

}  // namespace
