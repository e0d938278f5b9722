// The open lock: every open data file holds the byte below its header lock shared, so that a
// program replacing the file (morvautil pack, which takes it exclusively) can tell no one has the
// file open; an opener waits for such a program, gives up at the lock time-out, and opens the
// new file when the name reaches one once the wait is over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "engine/data/d4data.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/data/engine_fixture.h"
#include "tests/support/lock_holder.h"

namespace {

using engine_test::EngineTest;
using morva_test::LockHolder;

morva_test::DbfBuilder people(int rows) {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 10);
    for (int i = 0; i < rows; ++i) b.row({"P" + std::to_string(i)});
    return b;
}

class OpenLock : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        dos::mutable_settings().lock_timeout_seconds = 1;
    }
};

TEST_F(OpenLock, IsHeldSharedFromOpenToClose) {
    EXPECT_EQ(OPEN_LOCK, 999999999);
    EXPECT_LT(OPEN_LOCK, LOCK_BASE) << "below every header and record lock";
    ASSERT_GE(open(people(3)), 0);
    {
        LockHolder replacer;
        EXPECT_FALSE(replacer.hold(path("data.dbf"), OPEN_LOCK, 1, -1, false))
            << "an exclusive lock was granted while the file is open";
        LockHolder other_reader;
        EXPECT_TRUE(other_reader.hold(path("data.dbf"), OPEN_LOCK, 1, -1, true))
            << "openers do not keep each other out";
    }
    ASSERT_EQ(d4close_file(), 0);
    LockHolder replacer;
    EXPECT_TRUE(replacer.hold(path("data.dbf"), OPEN_LOCK, 1, -1, false)) << "closing let it go";
}

TEST_F(OpenLock, AnOpenWaitsForAReplacerAndGivesUpAtTheTimeOut) {
    people(3).write(path("data.dbf"));
    LockHolder replacer;
    ASSERT_TRUE(replacer.hold(path("data.dbf"), OPEN_LOCK, 1, -1, false));
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_LT(d4open_file("DATA"), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(g4.u4last_error, 400);
    EXPECT_GE(waited, 0.9);
    EXPECT_NE(said.find("gave up waiting for the open lock of DATA.DBF"), std::string::npos)
        << said;
    expect_nothing_open();
}

TEST_F(OpenLock, AnOpenThatWaitedWhileTheFileWasReplacedOpensTheNewFile) {
    people(3).write(path("data.dbf"));
    people(5).write(path("new.dbf"));
    LockHolder replacer;
    ASSERT_TRUE(replacer.hold(path("data.dbf"), OPEN_LOCK, 1, 600, false));
    // The replacement lands while the opener waits, and the replacer lets go after it.
    const pid_t pid = fork();
    if (pid == 0) {
        usleep(200 * 1000);
        _exit(std::rename(path("new.dbf").c_str(), path("data.dbf").c_str()) == 0 ? 0 : 1);
    }
    const int16_t n = d4open_file("DATA");
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GE(n, 0) << g4.u4last_error;
    EXPECT_EQ(d4record_count(), 5) << "the old file was opened";
    EXPECT_TRUE(dos::still_named(d4ptr(n)->handle));
}

}  // namespace
