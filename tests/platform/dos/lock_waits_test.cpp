// Shared and exclusive locks of the DOS stand-in, and how a waiting lock ends: granted once the
// holder lets go, timed out after MORVA_LOCK_TIMEOUT, or failed when the program's pause says a
// signal asks it to end. Each wait has a bound of its own (kBound): a wait that never ends fails
// the test in seconds, saying which.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "platform/dos/dos_state.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_bound.h"

namespace {

using Clock = std::chrono::steady_clock;
using dos::Lock;
using dos::LockMode;
constexpr int32_t kByte = 1000000005;
constexpr int kBound = 10;  // seconds, well past every wait here

class LockWaits : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("MORVA_DRIVES", ("C=" + dir.path()).c_str(), 1);
        dos::load_drive_map();
        dos::reset_faults();
        morva_test::write_file(dir.file("a.dbf"), "x");
        a = dos::open_existing("A.DBF");
        b = dos::open_existing("A.DBF");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        dos::mutable_settings().lock_timeout_seconds = 1;
    }
    void TearDown() override {
        dos::close(a);
        dos::close(b);
        dos::set_lock_pause(nullptr);
        dos::mutable_settings() = dos::Settings{};
        unsetenv("MORVA_DRIVES");
    }
    morva_test::TempDir dir;
    int16_t a = -1, b = -1;
};

TEST_F(LockWaits, ReadersShareAndAWriterHoldsAlone) {
    struct Case {
        LockMode first, second;
        Lock answer;
    } cases[] = {
        {LockMode::shared, LockMode::shared, Lock::granted},
        {LockMode::shared, LockMode::exclusive, Lock::refused},
        {LockMode::exclusive, LockMode::shared, Lock::refused},
        {LockMode::exclusive, LockMode::exclusive, Lock::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first) * 2 + static_cast<int>(c.second));
        ASSERT_EQ(dos::lock(a, kByte, 1, false, c.first), Lock::granted);
        EXPECT_EQ(dos::lock(b, kByte, 1, false, c.second), c.answer);
        EXPECT_EQ(dos::unlock(a, kByte, 1), Lock::granted);
        EXPECT_EQ(dos::unlock(b, kByte, 1), Lock::granted);
    }
    // A handle's own lock changes mode in place, up while it is alone, and down at any time.
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::shared), Lock::granted);
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::exclusive), Lock::granted);
    EXPECT_EQ(dos::lock(b, kByte, 1, false, LockMode::shared), Lock::refused);
    ASSERT_EQ(dos::lock(a, kByte, 1, false, LockMode::shared), Lock::granted);
    EXPECT_EQ(dos::lock(b, kByte, 1, false, LockMode::shared), Lock::granted);
}

TEST_F(LockWaits, AWaitEndsWhenTheHolderLetsGoOrTheTimeOutRunsOut) {
    struct Case {
        const char* name;
        int timeout_s;
        int release_after_ms;  // of the other process; < 0: never
        Lock answer;
        int at_least_ms, below_ms;
    } cases[] = {
        {"released", 1, 300, Lock::granted, 150, 900},
        {"timed out", 1, -1, Lock::timed_out, 950, 3000},
        {"no limit", 0, 1500, Lock::granted, 1300, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dos::mutable_settings().lock_timeout_seconds = c.timeout_s;
        morva_test::LockHolder other;
        ASSERT_TRUE(other.hold(dir.file("a.dbf"), kByte, 1, c.release_after_ms));
        const auto start = Clock::now();
        {
            morva_test::WaitBound bound(kBound, (std::string("the lock wait, ") + c.name).c_str());
            EXPECT_EQ(dos::lock(a, kByte, 1, true, LockMode::shared), c.answer);
        }
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(c.at_least_ms));
        EXPECT_LT(waited, std::chrono::milliseconds(c.below_ms));
        dos::unlock(a, kByte, 1);
    }
}

int pauses = 0;
bool go_on = true;

TEST_F(LockWaits, TheProgramsPauseRunsBetweenTriesAndCanEndTheWait) {
    dos::set_lock_pause([](int ms) {
        ++pauses;
        EXPECT_GT(ms, 0);
        EXPECT_LE(ms, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return go_on;
    });
    ASSERT_EQ(dos::lock(b, kByte, 1, false), Lock::granted);
    // The pause stands in for the sleep between tries; the wait still lasts the time-out.
    const auto start = Clock::now();
    {
        morva_test::WaitBound bound(kBound, "a wait with pauses, whose time-out is 1 s");
        EXPECT_EQ(dos::lock(a, kByte, 1, true), Lock::timed_out);
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_GT(pauses, 1);
    // A pause that says the program must end ends the wait at once.
    pauses = 0;
    go_on = false;
    {
        morva_test::WaitBound bound(kBound, "a wait whose pause says the program must end");
        EXPECT_EQ(dos::lock(a, kByte, 1, true), Lock::failed);
    }
    EXPECT_EQ(pauses, 1);
    // Granted at the first try, a lock pauses not at all.
    go_on = true;
    pauses = 0;
    ASSERT_EQ(dos::unlock(b, kByte, 1), Lock::granted);
    EXPECT_EQ(dos::lock(a, kByte, 1, true), Lock::granted);
    EXPECT_EQ(pauses, 0);
}

}  // namespace
