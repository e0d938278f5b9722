// Byte-range locks of the DOS interface on Win32: LockFileEx locks that behave as the engine
// relies on, two handles of one file conflicting as two processes would, a held range changing
// its mode in place, and a wait that gives up after MORVA_LOCK_TIMEOUT.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "tests/support/temp_dir.h"

namespace {

using dos::Lock;
using dos::LockMode;

constexpr int32_t kByte = 1000000000;  // where the engine's lock bytes begin

class DosLocks : public ::testing::Test {
  protected:
    void SetUp() override {
        dos::reset_faults();
        morva_test::write_file(dir.file("DATA.DBF"), "data");
        a = dos::open_existing(dir.file("DATA.DBF").c_str());
        b = dos::open_existing(dir.file("data.dbf").c_str());
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
    }
    void TearDown() override {
        dos::close(a);
        dos::close(b);
        dos::mutable_settings() = dos::Settings{};
    }
    morva_test::TempDir dir;
    int16_t a = -1, b = -1;
};

struct Pair {
    LockMode first, second;
    Lock expected;
};

TEST_F(DosLocks, TwoHandlesOfOneFileConflictUnlessBothShare) {
    const Pair pairs[] = {
        {LockMode::shared, LockMode::shared, Lock::granted},
        {LockMode::shared, LockMode::exclusive, Lock::refused},
        {LockMode::exclusive, LockMode::shared, Lock::refused},
        {LockMode::exclusive, LockMode::exclusive, Lock::refused},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(static_cast<int>(p.first) * 2 + static_cast<int>(p.second));
        ASSERT_EQ(dos::lock(a, kByte + 7, 1, false, p.first), Lock::granted);
        EXPECT_EQ(dos::lock(b, kByte + 7, 1, false, p.second), p.expected);
        // Another byte is free whatever the first holds.
        EXPECT_EQ(dos::lock(b, kByte + 8, 1, false, LockMode::exclusive), Lock::granted);
        EXPECT_EQ(dos::unlock(a, kByte + 7, 1), Lock::granted);
        EXPECT_EQ(dos::unlock(b, kByte + 7, 1), Lock::granted);
        EXPECT_EQ(dos::unlock(b, kByte + 8, 1), Lock::granted);
    }
}

TEST_F(DosLocks, AskingAgainChangesTheModeInPlace) {
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::shared), Lock::granted);
    EXPECT_EQ(dos::lock(a, kByte, 1, false, LockMode::shared), Lock::granted);
    // Up: the other handle's reader is now refused.
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::exclusive), Lock::granted);
    EXPECT_EQ(dos::lock(b, kByte, 1, false, LockMode::shared), Lock::refused);
    // Down: readers share it again, a writer still waits.
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::shared), Lock::granted);
    EXPECT_EQ(dos::lock(b, kByte, 1, false, LockMode::shared), Lock::granted);
    // Up again, with the other reader there: refused, and the reader's lock is kept.
    EXPECT_EQ(dos::lock(a, kByte, 1, false, LockMode::exclusive), Lock::refused);
    EXPECT_EQ(dos::unlock(b, kByte, 1), Lock::granted);
    int16_t c = dos::open_existing(dir.file("DATA.DBF").c_str());
    EXPECT_EQ(dos::lock(c, kByte, 1, false, LockMode::exclusive), Lock::refused);
    EXPECT_EQ(dos::lock(c, kByte, 1, false, LockMode::shared), Lock::granted);
    dos::close(c);
}

TEST_F(DosLocks, UnlockingARangeNotHeldIsNoFailure) {
    EXPECT_EQ(dos::unlock(a, kByte + 3, 1), Lock::granted);
    ASSERT_EQ(dos::lock(b, kByte + 3, 1, false, LockMode::exclusive), Lock::granted);
    // a's unlock gives up nothing of b's.
    EXPECT_EQ(dos::unlock(a, kByte + 3, 1), Lock::granted);
    EXPECT_EQ(dos::lock(a, kByte + 3, 1, false, LockMode::shared), Lock::refused);
}

TEST_F(DosLocks, ClosingAHandleGivesUpItsLocks) {
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::exclusive), Lock::granted);
    ASSERT_EQ(dos::lock(b, kByte, 1, false, LockMode::exclusive), Lock::refused);
    dos::close(a);
    a = -1;
    EXPECT_EQ(dos::lock(b, kByte, 1, false, LockMode::exclusive), Lock::granted);
}

TEST_F(DosLocks, AWaitGivesUpAfterTheTimeout) {
    dos::mutable_settings().lock_timeout_seconds = 1;
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::exclusive), Lock::granted);
    EXPECT_EQ(dos::lock(b, kByte, 1, true, LockMode::shared), Lock::timed_out);
    // The wait's pause can end it early, as the server's does on a termination signal.
    int pauses = 0;
    dos::set_lock_pause([&pauses](int) { return ++pauses < 3; });
    EXPECT_EQ(dos::lock(b, kByte, 1, true, LockMode::shared), Lock::failed);
    EXPECT_EQ(pauses, 3);
    dos::set_lock_pause(nullptr);
    EXPECT_EQ(dos::unlock(a, kByte, 1), Lock::granted);
    EXPECT_EQ(dos::lock(b, kByte, 1, true, LockMode::shared), Lock::granted);
}

TEST_F(DosLocks, TheFaultSeamStagesRefusalsAndFailures) {
    dos::faults().refuse_lock = 1;
    EXPECT_EQ(dos::lock(a, kByte, 1, false), Lock::refused);
    dos::faults().fail_lock = 1;
    EXPECT_EQ(dos::lock(a, kByte, 1, false), Lock::failed);
    dos::faults().no_lock_service = 1;
    EXPECT_EQ(dos::lock(a, kByte, 1, false), Lock::no_service);
    EXPECT_EQ(dos::lock(a, kByte, 1, false), Lock::granted);
    dos::faults().fail_unlock = 1;
    EXPECT_EQ(dos::unlock(a, kByte, 1), Lock::failed);
    EXPECT_EQ(dos::unlock(a, kByte, 1), Lock::granted);
}

}  // namespace
