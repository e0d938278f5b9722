// A record write stopped after each single write or sync it makes (the DOS stand-in's crash
// seam, in a forked child), for appends and replacements on a data file with a unique and a
// non-unique index, across leaf and root splits: the next opener finds the three files exactly
// as before the write or exactly as after it (bytes compared with a run that did not crash).
// With MORVA_SYNC=full the seam also undoes every write not yet synced (a power cut), and a write
// that was acknowledged before the cut is all there. Files written through mappings and with
// system calls only (MORVA_MAP=off) alike.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/data/d4data.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "engine/journal/j4journal.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/journal/journal_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace journal_test;

class CrashPoints : public JournalTest {
  protected:
    // The three files and the journal, as a writer that died left them.
    struct Left {
        std::map<std::string, std::string> files;
        std::string journal;
    };
    Left left_behind() const {
        return {snapshot(), morva_test::read_file(path("DATA.DBF-journal"))};
    }
    void put_back(const Left& l) const {
        restore(l.files);
        morva_test::write_file(path("DATA.DBF-journal"), l.journal);
    }
    static bool hot(const Left& l) { return l.journal.compare(0, 8, "MORVAJ01") == 0; }

    // In a child: the next opener, stopped by the seam after `crash_after` of its writes, syncs
    // and length changes. Exit 0 when it opened everything first, kCrashExit when stopped.
    int open_stopped(const Mode& m, int crash_after) {
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = m.sync;
            dos::faults().crash_after = crash_after;
            dos::faults().drop_unsynced = m.drop_unsynced;
            dos::faults().tear_at_crash = m.tear;
            const bool ok = d4open_file("DATA") >= 0 && i4open_file("U") >= 0 &&
                            i4open_file("N") >= 0 && d4close_all() == 0;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // For each point at which the write of `sc` on the files `before` can be stopped (killed,
    // MORVA_SYNC=full) with its journal hot, calls `each` with what it left.
    void for_each_hot_journal(const Scenario& sc, const std::map<std::string, std::string>& before,
                              const std::function<void(const Left&)>& each) {
        for (int k = 1;; ++k) {
            SCOPED_TRACE("the dead writer stopped at " + std::to_string(k));
            restore(before);
            const int code = run_write(sc, kModes[2], k, false);
            if (code == 0) return;
            ASSERT_EQ(code, dos::kCrashExit);
            ASSERT_LT(k, 200) << "the write never ends";
            const Left left = left_behind();
            if (hot(left)) each(left);
            if (HasFailure()) return;
        }
    }

    // Runs `stopped(j)` for j = 1, 2, ... until it ends by itself (exit 0); after each stop the
    // next opener opens the files and `judge(j)` looks at them. Returns how many stops there were.
    int stop_at_each_point(const std::function<int(int)>& stopped, const std::function<void(int)>& judge) {
        for (int j = 1; j < 200; ++j) {
            const int code = stopped(j);
            if (code == 0) return j - 1;
            if (code != dos::kCrashExit) {
                ADD_FAILURE() << "point " << j << ": exit " << code;
                return j;
            }
            open_as_next_opener();
            judge(j);
        }
        ADD_FAILURE() << "it never ends";
        return 200;
    }
};

// The files with each index's change counter zeroed.
std::map<std::string, std::string> counters_aside(std::map<std::string, std::string> files) {
    for (auto& [name, bytes] : files) {
        if (name.ends_with(".ndx") && bytes.size() >= ndx::CHANGE_COUNTER + 2)
            bytes.replace(ndx::CHANGE_COUNTER, 2, 2, '\0');
    }
    return files;
}

// How a rollback is stopped: a power cut (with MORVA_SYNC=full; a torn write that was not synced
// is lost with the rest), and a kill in a torn write, whose half stays.
const Mode kRollbackModes[] = {kModes[3], kModes[1]};

TEST_F(CrashPoints, EveryCrashPointLeavesTheFilesAsBeforeOrAsAfter) {
    setenv("MORVA_SYNC", "off", 1);
    int points = 0;
    // With the files written through mappings (the default) and with system calls only.
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "MORVA_MAP=on" : "MORVA_MAP=off");
        dos::mutable_settings().map = mapped ? dos::MapMode::on : dos::MapMode::off;
        for (const Scenario& sc : kScenarios) {
            SCOPED_TRACE(sc.what);
            build(sc);
            const auto before = snapshot();
            ASSERT_EQ(run_write(sc, kModes[0], 0, false), 0) << "the write without a crash";
            const auto after = snapshot();
            // The child ended holding its index locks: the next opener must undo nothing.
            open_as_next_opener();
            EXPECT_TRUE(snapshot() == after) << "the next opener changed an acknowledged write";
            ASSERT_NE(before.at("data.dbf"), after.at("data.dbf"));
            if (sc.name) {
                ASSERT_NE(before.at("u.ndx"), after.at("u.ndx"));
                ASSERT_NE(before.at("n.ndx"), after.at("n.ndx"));
            }
            for (const char* ndx : {"u.ndx", "n.ndx"})
                EXPECT_EQ(check_index(ndx), "") << "after the write, " << ndx;

            for (const Mode& m : kModes) {
                SCOPED_TRACE(m.what);
                int k = 1;
                for (;; ++k) {
                    restore(before);
                    const int code = run_write(sc, m, k, false);
                    if (code == 0) break;  // the write ended before the k-th operation
                    ASSERT_EQ(code, dos::kCrashExit) << "crash point " << k;
                    ++points;
                    open_as_next_opener();
                    const auto now = snapshot();
                    EXPECT_TRUE(now == before || now == after)
                        << "crash point " << k << ": the files are neither as before nor as after";
                    if (m.drop_unsynced && k == 1) {
                        // The journal itself was not synced yet: nothing of the write is left.
                        EXPECT_TRUE(now == before) << "crash point " << k;
                    }
                    ASSERT_LT(k, 200) << "the write never ends";
                }
                EXPECT_GT(k, 3) << "the journal, the record and the commit at least";
                if (m.drop_unsynced) {
                    // Acknowledged, then the power goes: the write is all there.
                    restore(before);
                    ASSERT_EQ(run_write(sc, m, 0, true), dos::kCrashExit);
                    open_as_next_opener();
                    EXPECT_TRUE(snapshot() == after) << "an acknowledged write was lost";
                }
            }
        }
    }
    dos::mutable_settings().map = dos::MapMode::on;
    std::printf("%d crash points, each opened as before or as after\n", points);
}

// The same for a write that follows another of the same program while its index locks (and so
// the journal lock) are still held: that write takes the header, the end mark and the index
// lengths as the first one left them, and must still be undone byte for byte.
TEST_F(CrashPoints, AWriteAfterAnotherUnderTheKeptJournalLockIsWholeOrAbsentToo) {
    setenv("MORVA_SYNC", "off", 1);
    int points = 0;
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.what);
        build(sc);
        const auto original = snapshot();
        ASSERT_EQ(run_write(sc, kModes[0], 0, false, true, true), 0) << "the first write";
        const auto before = snapshot();
        restore(original);
        ASSERT_EQ(run_write(sc, kModes[0], 0, false, true), 0) << "both writes without a crash";
        const auto after = snapshot();
        ASSERT_NE(before.at("data.dbf"), after.at("data.dbf"));
        for (const Mode& m : kModes) {
            SCOPED_TRACE(m.what);
            int k = 1;
            for (;; ++k) {
                restore(original);
                const int code = run_write(sc, m, k, false, true);
                if (code == 0) break;
                ASSERT_EQ(code, dos::kCrashExit) << "crash point " << k;
                ++points;
                open_as_next_opener();
                const auto now = snapshot();
                EXPECT_TRUE(now == before || now == after)
                    << "crash point " << k << ": the files are neither as before nor as after";
                ASSERT_LT(k, 200) << "the write never ends";
            }
            EXPECT_GT(k, 3) << "the journal, the record and the commit at least";
        }
    }
    std::printf("%d crash points after a first write, each opened as before or as after\n", points);
}

// One append that splits sixteen indexes up to new roots: its journal (some 20 KB) outgrows the
// journal's first 16 KB mapping, which is made again larger. Stopped after each of its writes,
// the next opener finds the seventeen files as before or as after.
TEST_F(CrashPoints, AWriteWhoseJournalOutgrowsItsFirstMappingIsWholeOrAbsent) {
    setenv("MORVA_SYNC", "off", 1);
    constexpr int kIndexes = 16;
    const std::vector<Row> rows = rows_of(16);
    ndxb::Options o = options("NAME");
    o.leaf_fill = 4;
    o.interior_fill = 4;
    std::vector<std::string> files = {"data.dbf"};
    for (int i = 0; i < kIndexes; ++i) {
        const std::string name = "x" + std::to_string(i);
        ASSERT_TRUE(ndxb::write_ndx(path(name + ".ndx"), o, entries(rows, "NAME")));
        files.push_back(name + ".ndx");
    }
    data(rows).write(path("data.dbf"));
    auto take = [&] {
        std::map<std::string, std::string> m;
        for (const std::string& f : files) m[f] = morva_test::read_file(path(f));
        return m;
    };
    auto put = [&](const std::map<std::string, std::string>& m) {
        for (const auto& [f, bytes] : m) morva_test::write_file(path(f), bytes);
        std::remove(path("DATA.DBF-journal").c_str());
    };
    // In a child: the append, stopped after `crash_after` writes (0: not stopped).
    auto append = [&](int crash_after) {
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = dos::SyncMode::off;
            if (d4open_file("DATA") < 0) _exit(4);
            for (int i = 0; i < kIndexes; ++i) {
                if (i4open_file(("X" + std::to_string(i)).c_str()) < 0) _exit(4);
            }
            if (d4goto(1) != 0) _exit(4);
            f4field_replace(f4field_by_name("NAME"), "K99");
            dos::faults().crash_after = crash_after;
            _exit(d4write_record(0) == 0 ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    auto next_opener = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            bool ok = d4open_file("DATA") >= 0;
            for (int i = 0; i < kIndexes && ok; ++i) ok = i4open_file(("X" + std::to_string(i)).c_str()) >= 0;
            _exit(ok && d4close_all() == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    const auto before = take();
    ASSERT_EQ(append(0), 0);
    const auto after = take();
    EXPECT_GT(morva_test::file_size(path("DATA.DBF-journal")), 16384) << "the mapping did not grow";
    for (size_t i = 1; i < files.size(); ++i) ASSERT_NE(before.at(files[i]), after.at(files[i]));
    int k = 1;
    for (;; ++k) {
        put(before);
        const int code = append(k);
        if (code == 0) break;
        ASSERT_EQ(code, dos::kCrashExit) << "crash point " << k;
        next_opener();
        const auto now = take();
        EXPECT_TRUE(now == before || now == after) << "crash point " << k;
        ASSERT_LT(k, 200);
    }
    EXPECT_GT(k, 20) << "the journal, the record and the blocks of every index at least";
}

// A writer dies at each point of its write (killed, MORVA_SYNC=full), leaving a hot journal. The
// next opener's rollback is then itself stopped after each of its writes, syncs and length
// changes, by a kill or a power cut: the opener after it still finds the files as before the
// dead write (or, where the write had committed, as after it).
TEST_F(CrashPoints, ARollbackStoppedAtAnyPointStillLeavesTheFilesAsBeforeOrAsAfter) {
    setenv("MORVA_SYNC", "off", 1);
    int points = 0;
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.what);
        build(sc);
        const auto before = snapshot();
        ASSERT_EQ(run_write(sc, kModes[2], 0, false), 0) << "the write without a crash";
        const auto after = snapshot();
        for_each_hot_journal(sc, before, [&](const Left& left) {
            for (const Mode& m : kRollbackModes) {
                SCOPED_TRACE(std::string("the rollback ") + m.what);
                const int stops = stop_at_each_point(
                    [&](int j) {
                        put_back(left);
                        return open_stopped(m, j);
                    },
                    [&](int j) {
                        const auto now = snapshot();
                        EXPECT_TRUE(now == before || now == after)
                            << "rollback point " << j << ": the files are neither as before nor as after ("
                            << first_difference(now, before) << ")";
                    });
                EXPECT_GT(stops, 0) << "the rollback wrote nothing";
                points += stops;
            }
        });
    }
    std::printf("%d rollback points, each opened as before or as after\n", points);
}

// The same for the rollback a live writer makes: it opened the files before another writer
// died in the middle of a write, and finds that writer's journal hot at its own write, which it
// makes after the rollback. Stopped at any point of the two by a power cut (MORVA_SYNC=full),
// the next opener finds the files as before the dead write or with the live writer's write
// alone. (A kill in a torn write of a rollback is the opener's test's; the rollback is the same.)
TEST_F(CrashPoints, AWritersRollbackStoppedAtAnyPointLeavesTheFilesAsBeforeOrWithItsOwnWrite) {
    setenv("MORVA_SYNC", "off", 1);
    // In a child: opens the files, waits for `go` (the dead writer's turn), then appends a
    // record of its own, every field set, under the seam. Exit as run_write's.
    auto live_write = [&](const Mode& m, int crash_after, const std::function<void()>& meanwhile) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = m.sync;
            if (d4open_file("DATA") < 0 || i4open_file("U") < 0 || i4open_file("N") < 0) _exit(4);
            char c = 1;
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(6);
            // Standing on no record meanwhile: the dead writer may replace record 1.
            if (d4goto(1) != 0) _exit(4);
            const double num = 5;
            f4field_replace(f4field_by_name("NAME"), "K97");
            f4field_replace(f4field_by_name("NUM"), &num);
            f4field_replace(f4field_by_name("DAT"), "20250101");
            dos::faults().crash_after = crash_after;
            dos::faults().drop_unsynced = m.drop_unsynced;
            dos::faults().tear_at_crash = m.tear;
            _exit(d4write_record(0) == 0 ? 0 : 3);
        }
        char c = 0;
        if (read(ready[0], &c, 1) == 1) meanwhile();
        if (write(go[1], &c, 1) != 1) ADD_FAILURE() << "the live writer is gone";
        int status = 0;
        waitpid(pid, &status, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    int points = 0;
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.what);
        build(sc);
        const auto before = snapshot();
        ASSERT_EQ(live_write(kModes[2], 0, [] {}), 0) << "the live writer's write alone";
        const auto own = snapshot();
        // The live write as it is alone; only the change counter of an index may have moved
        // further (the live writer saw the dead writer's counter before the rollback), as long
        // as it differs from the one before, so that other programs drop what they cached.
        auto with_own_write = [&](const std::map<std::string, std::string>& now) {
            if (counters_aside(now) != counters_aside(own)) return false;
            for (const char* ndx : {"u.ndx", "n.ndx"}) {
                if (own.at(ndx) != before.at(ndx) &&
                    now.at(ndx).substr(ndx::CHANGE_COUNTER, 2) == before.at(ndx).substr(ndx::CHANGE_COUNTER, 2))
                    return false;
            }
            return true;
        };
        // A dead writer stopped once every file held its write whole (synced, before the
        // invalidation) left a journal whose after-sums all match: its write is kept, and the
        // live write goes on top of it.
        restore(before);
        ASSERT_EQ(run_write(sc, kModes[2], 0, false), 0) << "the dead writer's write alone";
        const auto dead = snapshot();
        ASSERT_EQ(live_write(kModes[2], 0, [] {}), 0) << "the live writer's write after it";
        const auto both = snapshot();
        for_each_hot_journal(sc, before, [&](const Left& left) {
            const bool complete = left.files == dead;
            for (const Mode& m : {kModes[3]}) {
                SCOPED_TRACE(std::string("the live writer ") + m.what + (complete ? ", the dead write complete" : ""));
                const int stops = stop_at_each_point(
                    [&](int j) {
                        restore(before);
                        return live_write(m, j, [&] { put_back(left); });
                    },
                    [&](int j) {
                        const auto now = snapshot();
                        if (complete) {
                            EXPECT_TRUE(now == dead || counters_aside(now) == counters_aside(both))
                                << "point " << j << ": the files are neither as after the dead write nor with both ("
                                << first_difference(counters_aside(now), counters_aside(both)) << ")";
                        } else {
                            EXPECT_TRUE(now == before || with_own_write(now))
                                << "point " << j << ": the files are neither as before nor with the live write ("
                                << first_difference(counters_aside(now), counters_aside(own))
                                << "; from before: " << first_difference(now, before) << ")";
                        }
                    });
                // The rollback (its restores, the syncs, the invalidation), or the invalidation
                // of a complete write, and the write.
                EXPECT_GT(stops, complete ? 2 : 4);
                points += stops;
                // Done: the dead write is undone (or kept whole) and the live one all there.
                const auto done = snapshot();
                EXPECT_TRUE(complete ? counters_aside(done) == counters_aside(both) : with_own_write(done))
                    << "the live writer's write, after the dead one: "
                    << first_difference(counters_aside(done), counters_aside(complete ? both : own));
            }
        });
    }
    std::printf("%d points in a writer's rollback and write, each opened as before or as with "
                "the write\n", points);
}

// A synced write is acknowledged, and its journal's invalidation is left to the disk's own time.
// Then, in the same program (so that a power cut loses that invalidation too), the index locks
// are given up as the server gives them up after a command, and a later change is stopped by a
// power cut after each of its writes, syncs and length changes: a synced write; an unsynced
// replacement of the same record, or an index change no record write journals (written back at
// unlock), the cut losing only what the journal was not synced with (as when the disk had
// written the other files back): neither may meet the first write's journal still valid there.
// The next opener finds the acknowledged write all there, and a later record write whole or
// absent.
TEST_F(CrashPoints, AnAcknowledgedSyncedWriteSurvivesAPowerCutAtAnyLaterPoint) {
    setenv("MORVA_SYNC", "off", 1);
    enum class Later { synced_write, unsynced_replacement, unjournalled_change };
    const struct {
        const char* what;
        Later later;
    } cases[] = {
        {"a synced write after it", Later::synced_write},
        {"an unsynced replacement of its record after it", Later::unsynced_replacement},
        {"an unjournalled index change after it", Later::unjournalled_change},
    };
    // In a child: the acknowledged write, then the later change stopped after `crash_after` of
    // its operations by a power cut (0: neither stopped nor cut). `first_only` ends after the
    // first write.
    auto run = [&](const Scenario& sc, Later later, int crash_after, bool first_only) {
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = dos::SyncMode::full;
            // From the first write on, what is not synced is lost at the cut.
            dos::faults().drop_unsynced = true;
            if (d4open_file("DATA") < 0 || i4open_file("U") < 0 || i4open_file("N") < 0) _exit(4);
            if (d4goto(sc.record > 0 ? sc.record : 1) != 0) _exit(4);
            if (sc.name) {
                f4field_replace(f4field_by_name("NAME"), sc.name);
                f4field_replace(f4field_by_name("NUM"), &sc.num);
            }
            f4field_replace(f4field_by_name("DAT"), "20251224");
            if (d4write_record(sc.record) != 0) _exit(5);
            const int32_t written = d4selected()->record_number;
            if (i4unlock_all() != 0) _exit(5);
            if (first_only) _exit(0);
            dos::mutable_settings().sync = later == Later::unsynced_replacement ? dos::SyncMode::off : dos::SyncMode::full;
            if (later != Later::synced_write) dos::faults().lose_only = "-journal";
            dos::faults().crash_after = crash_after;
            int16_t rc = 0;
            if (later == Later::unsynced_replacement) {
                // A field no index keys: one region, the record.
                f4field_replace(f4field_by_name("DAT"), "20260101");
                rc = d4write_record(written) == 0 ? 0 : 6;
            } else if (later == Later::unjournalled_change) {
                const int16_t u = i4find_file("U");
                std::string key = "A01";
                key.resize(static_cast<size_t>(i4key_length(u)), ' ');
                rc = i4add_key(u, key.data(), 1) == 0 && i4unlock_file(u) == 0 ? 0 : 6;
            } else {
                const double num = 8;
                f4field_replace(f4field_by_name("NAME"), "K96");
                f4field_replace(f4field_by_name("NUM"), &num);
                rc = d4write_record(0) == 0 ? 0 : 6;
            }
            if (rc == 0 && crash_after > 0) {
                // Done before the stop came: said by a file the seam does not see, and the power
                // goes right after.
                morva_test::write_file(path("done"), "");
                dos::simulate_crash();
            }
            _exit(rc);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    int points = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Scenario& sc : kScenarios) {
            SCOPED_TRACE(sc.what);
            build(sc);
            const auto before = snapshot();
            ASSERT_EQ(run(sc, c.later, 0, true), 0) << "the first write";
            const auto first = snapshot();
            restore(before);
            ASSERT_EQ(run(sc, c.later, 0, false), 0) << "both, the power left on";
            const auto both = snapshot();
            ASSERT_NE(first, before);
            int k = 1;
            for (;; ++k) {
                restore(before);
                std::remove(path("done").c_str());
                ASSERT_EQ(run(sc, c.later, k, false), dos::kCrashExit) << "point " << k;
                const bool done = morva_test::file_exists(path("done"));
                points += !done;
                const auto left = snapshot();
                open_as_next_opener();
                const auto now = snapshot();
                if (c.later == Later::unjournalled_change) {
                    // No record write: whatever of it reached the disk stays, and the opener
                    // undoes nothing of the acknowledged write.
                    EXPECT_TRUE(now == left && now.at("data.dbf") == first.at("data.dbf"))
                        << "point " << k << ": the opener undid the acknowledged write ("
                        << first_difference(now, left) << ")";
                } else {
                    EXPECT_TRUE(now == first || now == both)
                        << "point " << k << ": the acknowledged write is not all there, or the later "
                        << "one is half there (" << first_difference(now, first) << ")";
                }
                if (done) break;
                ASSERT_LT(k, 200) << "the later change never ends";
            }
            EXPECT_GT(k, 1) << "the later change made nothing to stop";
            std::remove(path("done").c_str());
        }
    }
    std::printf("%d power cuts after an acknowledged write, each leaving it all there\n", points);
}

// After an acknowledged write, a writer that keeps its index locks may still change an index
// outside a record write (here a key added directly, written back at unlock). Killed at any
// point of that unlock, the next opener must not roll the acknowledged write back with it.
TEST_F(CrashPoints, AnAcknowledgedWriteIsNeverUndoneByACrashInALaterUnlock) {
    setenv("MORVA_SYNC", "off", 1);
    int k = 1;
    for (;; ++k) {
        SCOPED_TRACE("crash point " + std::to_string(k));
        build(kScenarios[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = dos::SyncMode::off;
            const int16_t u = d4open_file("DATA") >= 0 ? i4open_file("U") : -1;
            if (u < 0 || i4open_file("N") < 0 || d4goto(1) != 0) _exit(4);
            f4field_replace(f4field_by_name("NAME"), "K98");
            if (d4write_record(0) != 0) _exit(5);
            std::string key = "K97";
            key.resize(static_cast<size_t>(i4key_length(u)), ' ');  // a whole key, as stored
            if (i4add_key(u, key.data(), 1) != 0) _exit(6);
            dos::faults().crash_after = k;
            _exit(i4unlock_file(u) == 0 ? 0 : 7);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == dos::kCrashExit) << "exit " << code;
        const auto left = snapshot();
        open_as_next_opener();
        EXPECT_TRUE(snapshot() == left) << "the opener undid what the killed writer did";
        EXPECT_NE(morva_test::read_file(path("u.ndx")).find("K98"), std::string::npos)
            << "the acknowledged append is gone from the index";
        if (code == 0) break;
        ASSERT_LT(k, 20) << "the unlock never ends";
    }
    EXPECT_GT(k, 1) << "the unlock wrote nothing";
}

}  // namespace
