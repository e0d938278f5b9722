// A journal a live writer writes through a mapping is cut or renamed by a rollback (its own, or
// another program's): the writer must go on without a fault signal, and never write over a
// journal kept aside.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/journal/journal_fixture.h"

namespace {

using namespace journal_test;

class MappedJournalCut : public JournalTest {
  protected:
    // A writer (a child) maps its journal with a first write and waits, its locks let go;
    // `meanwhile` runs; then the writer writes twice more, the first of the two with its
    // write number `fail_write_after` failing (0: none). Returns the writer's wait status.
    int live_writer(const std::function<void()>& meanwhile, int fail_write_after) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return -1;
        const pid_t writer = fork();
        if (writer == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = dos::SyncMode::off;
            if (d4open_file("DATA") < 0 || i4open_file("U") < 0 || i4open_file("N") < 0 ||
                d4goto(1) != 0)
                _exit(4);
            f4field_replace(f4field_by_name("NAME"), "K98");
            if (d4write_record(0) != 0 || i4unlock_all() != 0) _exit(5);
            char c = 1;
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(6);
            f4field_replace(f4field_by_name("NAME"), "K97");
            dos::faults().fail_write_after = fail_write_after;
            d4write_record(0);  // refused or done: either is fine here
            dos::reset_faults();
            f4field_replace(f4field_by_name("NAME"), "K96");
            d4write_record(0);
            _exit(0);
        }
        char c = 0;
        if (read(ready[0], &c, 1) == 1) meanwhile();
        if (write(go[1], &c, 1) != 1) ADD_FAILURE() << "the writer is gone";
        int status = 0;
        waitpid(writer, &status, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        return status;
    }

    static void expect_not_killed(int status) {
        EXPECT_FALSE(WIFSIGNALED(status))
            << "the writer was killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
            << (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS ? " (SIGBUS)" : "");
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
};

// Another writer dies in the middle of an append; its journal is rolled back, and the zeroing
// of the rolled-back journal fails (an I/O error), so that the journal is cut to nothing
// instead: by the live writer itself at its next write, or by another program opening the
// file. The live writer's next journal then goes through a mapping past the journal's end.
TEST_F(MappedJournalCut, AWriterWhoseMappedJournalARollbackCutsIsNotKilled) {
    setenv("MORVA_SYNC", "off", 1);
    const Scenario& sc = kScenarios[0];
    for (const bool by_opener : {false, true}) {
        for (int fail_at = 1; fail_at <= 10; ++fail_at) {
            SCOPED_TRACE(std::string(by_opener ? "an opener's" : "the writer's own") +
                         " rollback, its write " + std::to_string(fail_at) + " failing");
            build(sc);
            const int status = live_writer(
                [&] {
                    ASSERT_EQ(run_write(sc, kModes[0], 2, false), dos::kCrashExit);
                    if (!by_opener) return;
                    const pid_t opener = fork();
                    if (opener == 0) {
                        index_test::restart_engine_in_child();
                        dos::faults().fail_write_after = fail_at;
                        d4open_file("DATA");
                        _exit(0);
                    }
                    waitpid(opener, nullptr, 0);
                },
                by_opener ? 0 : fail_at);
            expect_not_killed(status);
        }
    }
}

// Another writer dies in the middle of an append, and another program then appends a record
// without the journal: an opener keeps the hot journal aside, and a third writer writes under a
// new journal. The live writer's handle still reaches the kept file; its next write must
// neither write into it nor put another journal in its place.
TEST_F(MappedJournalCut, ALiveWriterDoesNotWriteOverAJournalAnotherProgramKeptAside) {
    setenv("MORVA_SYNC", "off", 1);
    const Scenario& sc = kScenarios[0];
    build(sc);
    std::string hot;
    const int status = live_writer(
        [&] {
            ASSERT_EQ(run_write(sc, kModes[0], 2, false), dos::kCrashExit);
            hot = morva_test::read_file(path("DATA.DBF-journal"));
            std::string dbf = morva_test::read_file(path("data.dbf"));
            const int width = static_cast<uint8_t>(dbf[10]) | static_cast<uint8_t>(dbf[11]) << 8;
            dbf.append(static_cast<size_t>(width), ' ');
            morva_test::write_file(path("data.dbf"), dbf);
            const pid_t opener = fork();
            if (opener == 0) {
                index_test::restart_engine_in_child();
                _exit(d4open_file("DATA") >= 0 ? 0 : 1);
            }
            waitpid(opener, nullptr, 0);
            ASSERT_TRUE(morva_test::read_file(path("DATA.DBF-journal-kept")) == hot)
                << "the opener kept the journal aside";
            // A third writer then makes its write, under a new journal of the usual name.
            const pid_t third = fork();
            if (third == 0) {
                index_test::restart_engine_in_child();
                dos::mutable_settings().sync = dos::SyncMode::off;
                if (d4open_file("DATA") < 0 || i4open_file("U") < 0 || i4open_file("N") < 0 ||
                    d4goto(1) != 0)
                    _exit(4);
                f4field_replace(f4field_by_name("NAME"), "K95");
                _exit(d4write_record(0) == 0 ? 0 : 5);
            }
            int third_status = 0;
            waitpid(third, &third_status, 0);
            ASSERT_TRUE(WIFEXITED(third_status) && WEXITSTATUS(third_status) == 0);
        },
        0);
    expect_not_killed(status);
    ASSERT_FALSE(hot.empty());
    const std::string kept = morva_test::read_file(path("DATA.DBF-journal-kept"));
    EXPECT_TRUE(kept == hot) << "the kept journal was replaced or written over (it now begins "
                             << (kept.compare(0, 8, "MORVAJ01") == 0 ? "valid" : "invalidated")
                             << ", " << kept.size() << " bytes)";
}

}  // namespace
