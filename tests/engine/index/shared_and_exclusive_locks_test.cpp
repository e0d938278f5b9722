// Which locks the engine takes for reading and which for writing, seen through handles of the
// test's own and through another process: readers share, writers hold alone, a shared lock that
// must become exclusive is given up first, and a wait that outlasts the lock time-out fails the
// operation with error 400 and one line on stderr naming the lock. Each wait has a bound of its
// own (kBound): one that never ends fails the test in seconds, saying which.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/index/i4format.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/index/index_fixture.h"
#include "tests/support/lock_holder.h"
#include "tests/support/wait_bound.h"

namespace index_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBound = 10;  // seconds, well past every wait here

class SharedAndExclusiveLocks : public IndexTest {
  protected:
    void SetUp() override {
        IndexTest::SetUp();
        dos::mutable_settings().lock_timeout_seconds = 1;
    }
    void TearDown() override {
        for (int16_t h : probes) dos::close(h);
        dos::mutable_settings() = dos::Settings{};
        IndexTest::TearDown();
    }
    // How this engine holds the byte, asked through a handle of the test's own: 'x' exclusive
    // (a shared request is refused), 's' shared (only an exclusive one is), '-' not at all.
    char held(const char* file, int32_t offset) {
        int16_t h = dos::open_existing(file);
        EXPECT_GE(h, 0);
        probes.push_back(h);
        if (dos::lock(h, offset, 1, false, dos::LockMode::shared) == dos::Lock::refused) return 'x';
        dos::unlock(h, offset, 1);
        if (dos::lock(h, offset, 1, false) == dos::Lock::refused) return 's';
        dos::unlock(h, offset, 1);
        return '-';
    }
    void set_name(const char* name) {
        std::string v = ndxb::char_key(name, 10);
        memcpy(d4selected()->record + 1, v.data(), 10);
    }
    std::vector<int16_t> probes;
};

TEST_F(SharedAndExclusiveLocks, ReadsShareAndWritesHoldAlone) {
    const int16_t n = open_with_index(lettered("BDFHJLNPRT"));
    // Opened: the header read under its lock and given back.
    EXPECT_EQ(held("DATA.DBF", LOCK_BASE), '-');
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(held("DATA.DBF", LOCK_BASE + 1), 's');
    ASSERT_EQ(d4seek("H"), 1);  // found as the prefix of its key
    EXPECT_EQ(held("DATA.DBF", LOCK_BASE + 4), 's');
    EXPECT_EQ(held("IDX.NDX", LOCK_BASE), 's');
    EXPECT_EQ(i4ptr(n)->locked_shared, 1);

    // A replacement holds the record and the index alone while it writes, and afterwards
    // stands on the record for reading only.
    set_name("G");
    ASSERT_EQ(d4write_record(4), 0);
    EXPECT_EQ(held("DATA.DBF", LOCK_BASE + 4), 's');
    EXPECT_EQ(held("IDX.NDX", LOCK_BASE), 'x');
    EXPECT_EQ(i4ptr(n)->locked_shared, 0);
    ASSERT_EQ(i4unlock_all(), 0);
    EXPECT_EQ(held("IDX.NDX", LOCK_BASE), '-');

    // Going back to the record keeps the lock; skipping in index order takes the index shared.
    ASSERT_EQ(d4skip(1), 0);
    EXPECT_EQ(d4record_number(), 5);
    EXPECT_EQ(held("DATA.DBF", LOCK_BASE + 4), '-');
    EXPECT_EQ(held("DATA.DBF", LOCK_BASE + 5), 's');
    EXPECT_EQ(held("IDX.NDX", LOCK_BASE), 's');
    EXPECT_EQ(d4unlock(-1), 0);
    EXPECT_EQ(held("IDX.NDX", LOCK_BASE), '-');
    EXPECT_EQ(held("DATA.DBF", LOCK_BASE + 5), '-');
}

TEST_F(SharedAndExclusiveLocks, AWriteWaitsForTheOtherReadersOfItsRecordAndIndex) {
    const int16_t n = open_with_index(lettered("BDFHJLNPRT"));
    ASSERT_EQ(d4goto(3), 0);
    ASSERT_EQ(d4seek("D"), 1);
    // Another process shares the record and the index with this one for 300 ms.
    morva_test::LockHolder record, index;
    ASSERT_TRUE(record.hold(path("data.dbf"), LOCK_BASE + 2, 1, 300, true));
    ASSERT_TRUE(index.hold(path("idx.ndx"), LOCK_BASE, 1, 300, true));
    const auto start = Clock::now();
    set_name("E");
    {
        morva_test::WaitBound bound(kBound, "a replacement waiting for readers who let go after 300 ms");
        ASSERT_EQ(d4write_record(2), 0);
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(i4ptr(n)->locked_shared, 0);
    ASSERT_EQ(i4unlock_all(), 0);
    EXPECT_EQ(walk(n), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(d4seek("E"), 1);
    EXPECT_EQ(d4record_number(), 2);
}

TEST_F(SharedAndExclusiveLocks, AWaitForARecordGivesTheIndexLocksUp) {
    open_with_index(lettered("BDFHJLNPRT"));
    ASSERT_EQ(d4seek("F"), 1);
    ASSERT_EQ(held("IDX.NDX", LOCK_BASE), 's');
    // A writer holds record 7 and, were this process to keep the index, could wait for it.
    morva_test::LockHolder writer;
    ASSERT_TRUE(writer.hold(path("data.dbf"), LOCK_BASE + 7, 1, 300));
    {
        morva_test::WaitBound bound(kBound, "a record that its writer lets go after 300 ms");
        ASSERT_EQ(d4goto(7), 0);
    }
    EXPECT_EQ(held("IDX.NDX", LOCK_BASE), '-');
    // Not waited for, a record leaves the index locks alone.
    ASSERT_EQ(d4seek("F"), 1);
    ASSERT_EQ(d4goto(8), 0);
    EXPECT_EQ(held("IDX.NDX", LOCK_BASE), 's');
}

TEST_F(SharedAndExclusiveLocks, AWaitPastTheTimeOutFailsAndNamesTheLock) {
    struct Case {
        const char* name;
        const char* file;
        int32_t offset;
        std::function<int16_t()> op;
        const char* line;
    } cases[] = {
        {"record", "data.dbf", LOCK_BASE + 4, [] { return d4goto(4); },
         "gave up waiting for the lock of record 4 of DATA.DBF after 1."},
        {"header of an append", "data.dbf", LOCK_BASE, [] { return d4write_record(0); },
         "gave up waiting for the header lock of DATA.DBF after 1."},
        {"index of a seek", "idx.ndx", LOCK_BASE, [] { return d4seek("J"); },
         "gave up waiting for the index lock of IDX.NDX after 1."},
        {"index of a replacement", "idx.ndx", LOCK_BASE, [] { return d4write_record(2); },
         "gave up waiting for the index lock of IDX.NDX after 1."},
        {"journal of an append", "DATA.DBF-journal", 0, [] { return d4write_record(0); },
         "gave up waiting for the journal lock of DATA.DBF-journal after 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close_index_handles();
        engine_test::reset_engine();
        open_with_index(lettered("BDFHJLNPRT"));
        const std::string data_before = morva_test::read_file(path("data.dbf"));
        const std::string index_before = morva_test::read_file(path("idx.ndx"));
        if (!std::filesystem::exists(path(c.file))) morva_test::write_file(path(c.file), "");
        morva_test::LockHolder other;
        ASSERT_TRUE(other.hold(path(c.file), c.offset));
        g4.u4last_error = 0;
        // Begun before the capture, so that its line reaches the test's output.
        morva_test::WaitBound bound(
            kBound, (std::string("the wait for the lock of the ") + c.name + ", whose time-out is 1 s").c_str());
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        EXPECT_EQ(c.op(), -1);
        const auto waited = Clock::now() - start;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g4.u4last_error, 400);
        EXPECT_GE(waited, std::chrono::milliseconds(900));
        EXPECT_LT(waited, std::chrono::seconds(5));
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // Nothing was written without the lock.
        EXPECT_EQ(morva_test::read_file(path("data.dbf")), data_before);
        EXPECT_EQ(morva_test::read_file(path("idx.ndx")), index_before);
        EXPECT_EQ(d4unlock(-1), 0);
    }
}

}  // namespace
}  // namespace index_test
