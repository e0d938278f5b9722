// A writer that keeps its index locks between writes (and so its journal lock) is killed, or
// goes on, while another program changes the files (a plain dBASE program ignores the journal),
// or an opener reaches an index under no name the journal gives: no journal may then be rolled
// back over acknowledged and foreign changes, no opener may wait for a writer that is between
// writes, and such a writer waits for no other lock with its journal lock kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/journal/journal_fixture.h"
#include "tests/support/lock_holder.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace journal_test;

class ForeignChanges : public JournalTest {};

// The writer ends holding its index locks (killed between two writes). Another program then
// marks the record it wrote deleted, or changes a field no index uses.
TEST_F(ForeignChanges, AChangeMadeAfterAWriterDiedBetweenWritesIsNotUndoneByTheNextOpener) {
    setenv("MORVA_SYNC", "off", 1);
    struct Change {
        const char* what;
        int at;  // from the start of record 1
        const char* bytes;
    };
    const Change changes[] = {
        {"record 1 marked deleted", 0, "*"},
        {"record 1's date changed", 1 + 10 + 8, "19991231"},
    };
    const Scenario& sc = kScenarios[3];  // replacement of record 1 moving both keys
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        build(sc);
        ASSERT_EQ(run_write(sc, kModes[0], 0, false), 0) << "the write, acknowledged";
        std::string dbf = morva_test::read_file(path("data.dbf"));
        const int header = static_cast<uint8_t>(dbf[8]) | static_cast<uint8_t>(dbf[9]) << 8;
        ASSERT_EQ(dbf.substr(header + 1, 3), "K41") << "the acknowledged write is in the file";
        dbf.replace(header + c.at, std::string(c.bytes).size(), c.bytes);
        morva_test::write_file(path("data.dbf"), dbf);
        const auto changed = snapshot();

        open_as_next_opener();
        const std::string now = morva_test::read_file(path("data.dbf"));
        EXPECT_EQ(now.substr(header + 1, 3), "K41") << "the acknowledged write was rolled back";
        EXPECT_EQ(now.substr(header + c.at, std::string(c.bytes).size()), c.bytes)
            << "the other program's change was undone";
        EXPECT_TRUE(snapshot() == changed) << "the opener changed the files";
    }
}

// A writer between writes keeps its journal lock with its index locks. An opener must not wait
// for it, even when it reaches the files by other names than the writer did (here the writer
// names the indexes on a drive the opener's map lacks, as on a host that mounts the share
// elsewhere).
TEST_F(ForeignChanges, AnOpenerDoesNotWaitForAHolderBetweenWritesThatNamesTheIndexesOtherwise) {
    setenv("MORVA_SYNC", "off", 1);
    build(kScenarios[0]);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        index_test::restart_engine_in_child();
        setenv("MORVA_DRIVES", ("C=" + path("") + ";D=" + path("")).c_str(), 1);
        dos::load_drive_map();
        dos::mutable_settings().sync = dos::SyncMode::off;
        if (d4open_file("DATA") < 0 || i4open_file("D:\\U") < 0 || i4open_file("D:\\N") < 0 ||
            d4goto(1) != 0)
            _exit(4);
        f4field_replace(f4field_by_name("NAME"), "K99");
        if (d4write_record(0) != 0) _exit(5);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(6);
        if (read(done[0], &c, 1) != 1) _exit(7);  // holds its locks until the opener is done
        _exit(0);
    }
    // Only the holder writes these: a holder that ends early ends the reads below.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder's write";
    const pid_t opener = fork();
    if (opener == 0) {
        index_test::restart_engine_in_child();
        int pauses = 0;
        dos::set_lock_pause([&pauses](int) {
            ++pauses;
            return false;  // one pause tells: the wait gives up at once
        });
        const bool opened = d4open_file("DATA") >= 0;
        _exit(!opened ? 2 : pauses > 0 ? 3 : 0);
    }
    int status = 0;
    waitpid(opener, &status, 0);
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int held = 0;
    waitpid(holder, &held, 0);
    ASSERT_TRUE(WIFEXITED(held) && WEXITSTATUS(held) == 0) << "the holder";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the open failed; 3: the opener waited for the holder";
}

// The same writer, still holding its index locks, opens one more index: it must not wait for
// its own journal lock because another program changed a record meanwhile (one it holds no lock
// on), which leaves the journal of its last write no longer whole.
TEST_F(ForeignChanges, AWriterOpeningAnIndexDoesNotWaitForItsOwnKeptJournal) {
    setenv("MORVA_SYNC", "off", 1);
    build(kScenarios[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        index_test::restart_engine_in_child();
        dos::mutable_settings().sync = dos::SyncMode::off;
        if (d4open_file("DATA") < 0 || i4open_file("U") < 0 || d4goto(1) != 0) _exit(4);
        f4field_replace(f4field_by_name("NAME"), "K99");
        if (d4write_record(0) != 0) _exit(5);
        // Another program changes the date of the record just appended.
        std::string dbf = morva_test::read_file(path("data.dbf"));
        const int header = static_cast<uint8_t>(dbf[8]) | static_cast<uint8_t>(dbf[9]) << 8;
        const int width = static_cast<uint8_t>(dbf[10]) | static_cast<uint8_t>(dbf[11]) << 8;
        dbf.replace(header + 6 * width + 1 + 10 + 8, 8, "19991231");
        morva_test::write_file(path("data.dbf"), dbf);
        int pauses = 0;
        dos::set_lock_pause([&pauses](int) {
            ++pauses;
            return false;
        });
        if (i4open_file("N") < 0) _exit(6);
        _exit(pauses > 0 ? 3 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: it waited for the journal lock it holds itself";
}

// The writer keeps its index locks after a write, and with them its journal lock. Its next
// command waits for a lock another process holds (the header lock of an append, the lock of an
// index it has just opened): the journal lock must be free while the wait runs, since the
// holder may be waiting for it, or the two would wait for each other until the time-out.
TEST_F(ForeignChanges, AWriterBetweenWritesLetsItsJournalLockGoBeforeWaitingForAnother) {
    setenv("MORVA_SYNC", "off", 1);
    dos::mutable_settings().lock_timeout_seconds = 1;
    struct Case {
        const char* what;
        const char* held;  // the file whose lock byte another process holds
        std::function<int16_t()> op;
    };
    const Case cases[] = {
        {"the header lock of the next append", "data.dbf",
         [] {
             f4field_replace(f4field_by_name("NAME"), "K97");
             return d4write_record(0);
         }},
        {"the lock of a third index, for a seek", "x.ndx",
         [] { return i4open_file("X") < 0 ? int16_t{-9} : d4seek("K10"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(kScenarios[0]);
        ASSERT_TRUE(ndxb::write_ndx(path("x.ndx"), options("NAME"), entries(rows_of(kScenarios[0].rows), "NAME")));
        ASSERT_GE(d4open_file("DATA"), 0);
        ASSERT_GE(i4open_file("U"), 0);
        ASSERT_GE(i4open_file("N"), 0);
        ASSERT_EQ(d4goto(1), 0);
        f4field_replace(f4field_by_name("NAME"), "K98");
        ASSERT_EQ(d4write_record(0), 0);
        const int16_t probe = dos::open_existing("DATA.DBF-journal");
        ASSERT_GE(probe, 0);
        ASSERT_EQ(dos::lock(probe, 0, 1, false), dos::Lock::refused) << "the journal lock was not kept";

        morva_test::LockHolder other;
        ASSERT_TRUE(other.hold(path(c.held), LOCK_BASE));
        int pauses = 0;
        bool free_while_waiting = false;
        dos::set_lock_pause([&](int) {
            if (++pauses == 1 && dos::lock(probe, 0, 1, false) == dos::Lock::granted) {
                free_while_waiting = true;
                dos::unlock(probe, 0, 1);
            }
            return false;  // the wait ends here: one look is all this needs
        });
        EXPECT_EQ(c.op(), -1) << "the wait ended at its first pause";
        dos::set_lock_pause(nullptr);
        EXPECT_EQ(pauses, 1) << "no wait for the held lock";
        EXPECT_TRUE(free_while_waiting) << "the journal lock was kept while waiting";
        dos::close(probe);
        other.kill();  // closing takes the header lock
        EXPECT_EQ(d4close_all(), 0);
    }
    dos::mutable_settings() = dos::Settings{};
}

// A writer finds a hot journal left by a writer that died, which no longer fits the files
// (another program lengthened the data file since): the journal is kept aside, and the writer's
// own journals from then on go to a new journal under the name every opener looks for, never
// into the kept one.
TEST_F(ForeignChanges, AWriterThatKeepsAHotJournalAsideWritesItsNextJournalsAnew) {
    setenv("MORVA_SYNC", "off", 1);
    // Both writers as the dead one: an unsynced writer after a synced one syncs first, which
    // would move the dead writer's stop.
    dos::mutable_settings().sync = dos::SyncMode::off;
    const Scenario& sc = kScenarios[0];
    build(sc);
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_GE(i4open_file("U"), 0);
    ASSERT_GE(i4open_file("N"), 0);
    ASSERT_EQ(d4goto(1), 0);
    f4field_replace(f4field_by_name("NAME"), "K98");
    ASSERT_EQ(d4write_record(0), 0) << "a first write opens this writer's journal";
    ASSERT_EQ(i4unlock_all(), 0);
    // Another writer dies in the middle of an append: its journal is hot.
    ASSERT_EQ(run_write(sc, kModes[0], 2, false), dos::kCrashExit);
    const std::string hot = morva_test::read_file(path("DATA.DBF-journal"));
    ASSERT_FALSE(hot.empty());
    // Another program then appends a record of its own, without the journal.
    std::string dbf = morva_test::read_file(path("data.dbf"));
    const int width = static_cast<uint8_t>(dbf[10]) | static_cast<uint8_t>(dbf[11]) << 8;
    dbf.append(static_cast<size_t>(width), ' ');
    morva_test::write_file(path("data.dbf"), dbf);

    for (const char* name : {"K97", "K96"}) {
        f4field_replace(f4field_by_name("NAME"), name);
        ASSERT_EQ(d4write_record(0), 0) << name;
    }
    EXPECT_EQ(morva_test::read_file(path("DATA.DBF-journal-kept")), hot)
        << "the kept journal was written over";
    EXPECT_NE(morva_test::read_file(path("DATA.DBF-journal")).size(), 0u)
        << "no journal under the name openers look for";
    EXPECT_EQ(d4close_all(), 0);
    dos::mutable_settings() = dos::Settings{};
}

}  // namespace
