// Data-file locks: one record lock at a time, the header lock, their release rules, and the
// waits they impose on and suffer from other processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "engine_fixture.h"
#include "tests/support/lock_holder.h"

namespace {

using engine_test::EngineTest;
using engine_test::ten_records;
using morva_test::LockHolder;
using Clock = std::chrono::steady_clock;

class LockTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_GE(open(ten_records()), 0);
        other = dos::open_existing("DATA.DBF");
        ASSERT_GE(other, 0);
    }
    void TearDown() override {
        dos::close(other);
        EngineTest::TearDown();
    }
    // Whether the byte is held by this engine, seen from another handle.
    bool held(int32_t offset) {
        if (dos::lock(other, offset, 1, false) == dos::Lock::refused) return true;
        dos::unlock(other, offset, 1);
        return false;
    }
    int16_t other = -1;
};

TEST_F(LockTest, OneRecordLockAtATime) {
    EXPECT_EQ(d4lock(5, 1), 0);
    EXPECT_EQ(d4selected()->locked_record, 5);
    EXPECT_TRUE(held(LOCK_BASE + 5));
    EXPECT_EQ(d4lock(6, 1), 0);
    EXPECT_EQ(d4selected()->locked_record, 6);
    EXPECT_FALSE(held(LOCK_BASE + 5));
    EXPECT_TRUE(held(LOCK_BASE + 6));
    // Held already: answered without asking the platform (which would refuse now).
    dos::faults().refuse_lock = -1;
    EXPECT_EQ(d4lock(6, 0), 0);
    dos::reset_faults();
    EXPECT_FALSE(held(LOCK_BASE));
}

TEST_F(LockTest, HeaderLockBesideARecordLock) {
    EXPECT_EQ(d4lock(3, 1), 0);
    EXPECT_EQ(d4lock(0, 1), 0);
    EXPECT_EQ(d4selected()->header_locked, 1);
    EXPECT_TRUE(held(LOCK_BASE));
    dos::faults().refuse_lock = -1;
    EXPECT_EQ(d4lock(0, 0), 0);
    dos::reset_faults();

    EXPECT_EQ(d4unlock(0), 0);  // the header only
    EXPECT_FALSE(held(LOCK_BASE));
    EXPECT_TRUE(held(LOCK_BASE + 3));
    EXPECT_EQ(d4selected()->locked_record, 3);

    EXPECT_EQ(d4lock(0, 1), 0);
    EXPECT_EQ(d4unlock(99), 0);  // any positive value: the record held, whichever it is
    EXPECT_FALSE(held(LOCK_BASE + 3));
    EXPECT_TRUE(held(LOCK_BASE));
    EXPECT_EQ(d4selected()->locked_record, 0);

    EXPECT_EQ(d4lock(8, 1), 0);
    EXPECT_EQ(d4unlock(-1), 0);  // everything
    EXPECT_FALSE(held(LOCK_BASE));
    EXPECT_FALSE(held(LOCK_BASE + 8));
    EXPECT_EQ(d4selected()->header_locked, 0);
    EXPECT_EQ(d4unlock(-1), 0);  // nothing left to release
}

TEST_F(LockTest, RefusalsAndFailures) {
    ASSERT_EQ(dos::lock(other, LOCK_BASE + 4, 1, false), dos::Lock::granted);
    g4.u4last_error = 0;
    EXPECT_EQ(d4lock(4, 0), -2);
    EXPECT_EQ(g4.u4last_error, 0);
    EXPECT_EQ(d4selected()->locked_record, 0);

    dos::faults().fail_lock = 1;
    EXPECT_EQ(d4lock(0, 1), -1);
    EXPECT_EQ(g4.u4last_error, 400);
    EXPECT_EQ(d4selected()->header_locked, 0);

    EXPECT_EQ(d4lock(-3, 1), -1);  // no such lock byte
    EXPECT_EQ(g4.u4last_error, 400);

    // A release that fails is reported and the lock stays known as held.
    ASSERT_EQ(d4lock(2, 1), 0);
    ASSERT_EQ(d4lock(0, 1), 0);
    dos::faults().fail_unlock = 1;  // the header's release
    EXPECT_EQ(d4unlock(-1), -1);
    EXPECT_EQ(g4.u4last_error, 450);
    EXPECT_EQ(d4selected()->header_locked, 1);
    EXPECT_EQ(d4selected()->locked_record, 0);  // the record's release went through
    EXPECT_FALSE(held(LOCK_BASE + 2));
    EXPECT_EQ(d4unlock(0), 0);
    EXPECT_FALSE(held(LOCK_BASE));
}

TEST_F(LockTest, WithoutALockingServiceEverythingIsGranted) {
    ASSERT_EQ(dos::lock(other, LOCK_BASE + 4, 1, false), dos::Lock::granted);
    dos::faults().no_lock_service = -1;
    EXPECT_EQ(d4lock(4, 0), 0);
    EXPECT_EQ(d4goto(4), 0);
    EXPECT_EQ(d4lock(0, 0), 0);
    EXPECT_EQ(d4unlock(-1), 0);
    EXPECT_EQ(d4close_file(), 0);
}

TEST_F(EngineTest, LocksNeedASelectedFile) {
    EXPECT_EQ(d4lock(1, 1), -1);
    EXPECT_EQ(g4.u4last_error, 240);
    g4.u4last_error = 0;
    EXPECT_EQ(d4unlock(-1), -1);
    EXPECT_EQ(g4.u4last_error, 240);
}

// ---- other processes ------------------------------------------------------------------------

TEST_F(LockTest, GotoWaitsForARecordAnotherProcessStandsOn) {
    LockHolder holder;
    ASSERT_TRUE(holder.hold(path("data.dbf"), LOCK_BASE + 4, 1, 300));
    alarm(20);
    EXPECT_EQ(d4lock(4, 0), -2);
    EXPECT_EQ(d4goto(3), 0);  // other records are free
    Clock::time_point start = Clock::now();
    EXPECT_EQ(d4goto(4), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    alarm(0);
    EXPECT_EQ(record_text(), ten_records().record(4));
    EXPECT_EQ(d4selected()->locked_record, 4);
}

TEST_F(EngineTest, OpenWaitsWhileAnotherProcessHoldsTheHeader) {
    ten_records().write(path("data.dbf"));
    LockHolder holder;
    ASSERT_TRUE(holder.hold(path("data.dbf"), LOCK_BASE, 1, 300));
    alarm(20);
    Clock::time_point start = Clock::now();
    EXPECT_GE(d4open_file("DATA"), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    alarm(0);
    EXPECT_EQ(d4record_count(), 10);
    // And the open gave the header byte back.
    EXPECT_TRUE(holder.hold(path("data.dbf"), LOCK_BASE, 1));
}

TEST_F(LockTest, AKilledHolderReleasesItsRecord) {
    LockHolder holder;
    ASSERT_TRUE(holder.hold(path("data.dbf"), LOCK_BASE + 7, 1));
    // A third process kills the holder while this one waits.
    pid_t killer = fork();
    if (killer == 0) {
        usleep(300 * 1000);
        kill(holder.pid(), SIGKILL);
        _exit(0);
    }
    alarm(20);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(d4goto(7), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    alarm(0);
    waitpid(killer, nullptr, 0);
    EXPECT_EQ(record_text(), ten_records().record(7));
}

TEST_F(LockTest, ARecordLockKeepsAnotherProcessWaitingUntilTheEngineMovesOn) {
    ASSERT_EQ(d4goto(5), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t waiter = fork();
    if (waiter == 0) {
        // Another engine process stands in line for record 5: it finds the record taken, says
        // so, and waits.
        int16_t h = dos::open_existing("DATA.DBF");
        const bool taken = dos::lock(h, LOCK_BASE + 5, 1, false) == dos::Lock::refused;
        char c = taken ? 'w' : 'g';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        if (!taken) _exit(2);
        dos::Lock r = dos::lock(h, LOCK_BASE + 5, 1, true);
        _exit(r == dos::Lock::granted ? 0 : 1);
    }
    char c = 0;
    alarm(20);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    alarm(0);
    EXPECT_EQ(c, 'w') << "the other process found record 5 free";
    usleep(100 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0) << "must still be waiting";
    ASSERT_EQ(d4goto(6), 0);
    alarm(20);
    EXPECT_EQ(waitpid(waiter, &status, 0), waiter);
    alarm(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
