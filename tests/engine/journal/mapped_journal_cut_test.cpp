// A live writer writes its journal through a mapping while a rollback (its own, or another
// program's) fails part-way or renames the journal aside: the journal is never cut under the
// mapping, the writer goes on without a fault signal and its next writes are made, and it
// never writes over a journal kept aside.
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
    // write number `fail_write_after` failing (0: none). Returns the writer's wait status: exit
    // 0 when both writes were made, 1 when only the second was (the first refused), 2 when the
    // second was refused.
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
            const bool first = d4write_record(0) == 0;
            dos::reset_faults();
            f4field_replace(f4field_by_name("NAME"), "K96");
            if (d4write_record(0) != 0) _exit(2);
            _exit(first ? 0 : 1);
        }
        char c = 0;
        if (read(ready[0], &c, 1) == 1) meanwhile();
        if (write(go[1], &c, 1) != 1) ADD_FAILURE() << "the writer is gone";
        int status = 0;
        waitpid(writer, &status, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        return status;
    }

    // The writer's exit code, or -1 (a failure named) when a signal ended it.
    static int not_killed(int status) {
        EXPECT_FALSE(WIFSIGNALED(status))
            << "the writer was killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
            << (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS ? " (SIGBUS)" : "");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Another writer dies in the middle of an append, and its journal is rolled back while a live
// writer maps it: by the live writer itself at its next write, or by another program opening the
// file first, with one write of that rollback failing (an I/O error), be it a restore or the
// zeroing that commits it. A rollback that fails leaves the journal whole and hot for the next
// opener, never cut under the mapping; the live writer's writes then go on through its mapping,
// and the files end with its records and without the dead writer's.
TEST_F(MappedJournalCut, ARollbackWhoseWriteFailsLeavesTheMappedJournalWholeAndTheWriterGoesOn) {
    setenv("MORVA_SYNC", "off", 1);
    const Scenario& sc = kScenarios[0];
    for (const bool by_opener : {false, true}) {
        for (int fail_at = 1; fail_at <= 10; ++fail_at) {
            SCOPED_TRACE(std::string(by_opener ? "an opener's" : "the writer's own") +
                         " rollback, its write " + std::to_string(fail_at) + " failing");
            build(sc);
            long journal_length = -1;
            const int status = live_writer(
                [&] {
                    ASSERT_EQ(run_write(sc, kModes[0], 2, false), dos::kCrashExit);
                    journal_length = morva_test::file_size(path("DATA.DBF-journal"));
                    if (!by_opener) return;
                    const pid_t opener = fork();
                    if (opener == 0) {
                        index_test::restart_engine_in_child();
                        dos::faults().fail_write_after = fail_at;
                        _exit(d4open_file("DATA") >= 0 ? 0 : 1);
                    }
                    int opened = 0;
                    waitpid(opener, &opened, 0);
                    ASSERT_TRUE(WIFEXITED(opened)) << "the opener was killed";
                    const std::string journal = morva_test::read_file(path("DATA.DBF-journal"));
                    EXPECT_EQ(static_cast<long>(journal.size()), journal_length) << "the journal was cut";
                    // Refused only when its rollback could not be made, which leaves the journal hot.
                    if (WEXITSTATUS(opened) != 0) {
                        EXPECT_EQ(journal.compare(0, 8, "MORVAJ01"), 0)
                            << "the open was refused, and the journal is not left for the next opener";
                    }
                },
                by_opener ? 0 : fail_at);
            const int code = not_killed(status);
            // Only the write that met the failure may be refused.
            if (by_opener) {
                EXPECT_EQ(code, 0) << "1: the first write refused; 2: the second";
            } else {
                EXPECT_TRUE(code == 0 || code == 1) << "exit " << code << " (2: the second write refused)";
            }
            EXPECT_GE(morva_test::file_size(path("DATA.DBF-journal")), journal_length)
                << "the journal was cut";
            open_as_next_opener();
            for (const char* ndx : {"u.ndx", "n.ndx"}) EXPECT_EQ(check_index(ndx), "") << ndx;
            const std::string dbf = morva_test::read_file(path("data.dbf"));
            EXPECT_EQ(dbf.find("K99"), std::string::npos) << "the dead writer's record stayed";
            for (const char* name : {"K98", "K96"})
                EXPECT_NE(dbf.find(name), std::string::npos) << "the live writer's " << name << " is missing";
            EXPECT_EQ(dbf.find("K97") != std::string::npos, code == 0) << "K97 in the file, or not, as acknowledged";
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
    EXPECT_EQ(not_killed(status), 0) << "1: a write refused";
    ASSERT_FALSE(hot.empty());
    const std::string kept = morva_test::read_file(path("DATA.DBF-journal-kept"));
    EXPECT_TRUE(kept == hot) << "the kept journal was replaced or written over (it now begins "
                             << (kept.compare(0, 8, "MORVAJ01") == 0 ? "valid" : "invalidated")
                             << ", " << kept.size() << " bytes)";
}

}  // namespace
