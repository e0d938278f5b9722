// A record write with new memo texts, stopped after each single write or sync it makes (the DOS
// stand-in's crash seam, in a forked child): the next opener finds the record as before with its
// old texts, or as after with its new ones, whole; with MORVA_SYNC=full a power cut after the
// write was acknowledged loses nothing. And processes writing memos into one file at once never
// take each other's blocks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/data/d4internal.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/data/engine_fixture.h"
#include "tests/engine/memo/memo_fixture.h"
#include "tests/support/lock_holder.h"

namespace {

using memo_test::Form;
using memo_test::memo_text;

// Forks children that write memo texts, stops them or lets them compete, and checks what a fresh
// open reads afterwards. SetUp lays down a dBASE III table of two records; write_stopped replaces
// one and appends another in a child that ends at a chosen operation; read_back then plays the
// next opener in the parent, and same compares the result with the known states. A Mode pairs a
// sync setting with the way the child is stopped. The other two tests need no crash: in one, six
// processes write at once, in the other a held memo lock blocks a write.
struct Mode {
    const char* what;
    dos::SyncMode sync;
    bool drop_unsynced;
    bool tear;
};

// The first entry also serves for the reference run without a crash. Power cuts are paired with
// full syncing only, as unsynced writes may be lost with the power.
const Mode kModes[] = {
    {"off, killed", dos::SyncMode::off, false, false},
    {"off, killed in a torn write", dos::SyncMode::off, false, true},
    {"full, killed", dos::SyncMode::full, false, false},
    {"full, power cut", dos::SyncMode::full, true, false},
    {"full, power cut in a torn write", dos::SyncMode::full, true, true},
};

struct Texts {
    std::string name;
    std::string notes, more;
};

class MemoWrites : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        setenv("MORVA_SYNC", "off", 1);
        std::vector<uint32_t> n;
        // The texts take block 1, block 2 and blocks 3 to 4, as 600 characters and two end marks
        // need 602 bytes. Record 1 points at 1 and 2, record 2 at 3 with MORE left blank.
        morva_test::write_file(path("data.dbt"),
                               memo_test::memo_file(Form::dbase3, {"one", "two", std::string(600, 'c')}, &n));
        morva_test::DbfBuilder b;
        b.version(0x83).field("NAME", 'C', 4).field("NOTES", 'M', 10).field("MORE", 'M', 10);
        char row[64];
        std::snprintf(row, sizeof row, " R1  %10u%10u", n[0], n[1]);
        b.raw_row(row);
        std::snprintf(row, sizeof row, " R2  %10u          ", n[2]);
        b.raw_row(row);
        b.write(path("data.dbf"));
    }

    // Every record's name and texts as the next opener reads them.
    std::vector<Texts> read_back() {
        engine_test::reset_engine();
        std::vector<Texts> all;
        // An empty list equals none of the expected states, which have two or three records, so a
        // table that will not open fails the comparison.
        if (d4open_file("DATA") < 0) return all;
        for (int32_t r = 1; r <= d4record_count(); ++r) {
            if (d4goto(r) != 0) break;
            all.push_back({f4field_string(f4field_by_name("NAME")), memo_text("NOTES"), memo_text("MORE")});
        }
        d4close_all();
        return all;
    }

    // In a child: record 1 gets new texts and name, and a record with a text is appended; the
    // seam stops it after `crash_after` operations (0: never; then, with `cut_after`, the power
    // goes once both writes were acknowledged).
    int write_stopped(const Mode& m, int crash_after, bool cut_after) {
        const pid_t pid = fork();
        if (pid == 0) {
            engine_test::reset_engine();
            alarm(20);
            dos::mutable_settings().sync = m.sync;
            dos::faults().crash_after = crash_after;
            dos::faults().drop_unsynced = m.drop_unsynced;
            dos::faults().tear_at_crash = m.tear;
            bool ok = d4open_file("DATA") >= 0 && d4goto(1) == 0;
            ok = ok && f4field_replace(f4field_by_name("NAME"), "NEW1") == 0 &&
                 m4stage(f4field_by_name("NOTES"), std::string(1500, 'n')) == 0 &&
                 m4stage(f4field_by_name("MORE"), "more, new") == 0 && d4write_record(1) == 0;
            d4goto(0);
            ok = ok && f4field_replace(f4field_by_name("NAME"), "R3") == 0 &&
                 m4stage(f4field_by_name("NOTES"), "appended") == 0 && d4write_record(0) == 0;
            // This comes before d4close_all, so nothing the close might still write or sync can
            // help: the texts must last from d4write_record alone.
            if (ok && cut_after) dos::simulate_crash();
            ok = ok && d4close_all() == 0;
            // _exit skips the exit handlers and stream flushes of the test process that this child
            // is a copy of.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // 0 means the child ran to its end, dos::kCrashExit that the seam stopped it, 1 that a
        // step failed, and -1 that a signal ended it, such as the alarm for a child that hangs.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

bool same(const std::vector<Texts>& a, const std::vector<Texts>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].name != b[k].name || a[k].notes != b[k].notes || a[k].more != b[k].more) return false;
    }
    return true;
}

TEST_F(MemoWrites, EveryCrashPointLeavesRecordsWithTheirOldTextsOrTheirNewOnes) {
    const std::map<std::string, std::string> files = {
        {"data.dbf", morva_test::read_file(path("data.dbf"))},
        {"data.dbt", morva_test::read_file(path("data.dbt"))}};
    // Every run has to start from the same bytes, or its result could not be held against before
    // and after. The journal goes too, since one left by a stopped run belongs to files that have
    // just been replaced.
    auto put_back = [&] {
        for (const auto& [name, bytes] : files) morva_test::write_file(path(name), bytes);
        std::remove(path("DATA.DBF-journal").c_str());
    };
    const std::vector<Texts> before = read_back();
    ASSERT_EQ(before.size(), 2u);
    put_back();
    ASSERT_EQ(write_stopped(kModes[0], 0, false), 0);
    const std::vector<Texts> after = read_back();
    ASSERT_EQ(after.size(), 3u);
    ASSERT_EQ(after[0].notes, std::string(1500, 'n'));
    // The replacement alone landed, the append not yet.
    const std::vector<Texts> between = {after[0], after[1]};
    int points = 0;
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.what);
        int k = 1;
        // The loop finds the number of operations by itself, raising k until the child finishes
        // unstopped: with 9 operations, k = 1 to 9 are crash points and k = 10 ends the loop.
        for (;; ++k) {
            put_back();
            const int code = write_stopped(m, k, false);
            if (code == 0) break;
            ASSERT_EQ(code, dos::kCrashExit) << "crash point " << k;
            ++points;
            const std::vector<Texts> now = read_back();
            EXPECT_TRUE(same(now, before) || same(now, between) || same(now, after))
                << "crash point " << k << ": " << now.size() << " records, record 1 named "
                << (now.empty() ? "-" : now[0].name) << " with " << (now.empty() ? 0 : now[0].notes.size())
                << " bytes of NOTES";
            ASSERT_LT(k, 200);
        }
        EXPECT_GT(k, 6) << "the memo's blocks, its header and each record's journal at least";
        // Here both writes return before the power goes, so only after is accepted; before or
        // between would mean a loss.
        if (m.drop_unsynced) {
            put_back();
            ASSERT_EQ(write_stopped(m, 0, true), dos::kCrashExit);
            EXPECT_TRUE(same(read_back(), after)) << "an acknowledged write lost its texts";
        }
    }
    std::printf("%d crash points, each read back as before or as after\n", points);
}

TEST_F(MemoWrites, WritersAtOnceNeverTakeEachOthersBlocks) {
    setenv("MORVA_LOCK_TIMEOUT", "10", 1);
    constexpr int kWriters = 6, kEach = 60;
    // A record for each writer, which only it replaces: nothing but the memo lock keeps their
    // texts apart.
    ASSERT_GE(d4open_file("DATA"), 0);
    for (int w = 0; w < kWriters; ++w) {
        d4goto(0);
        ASSERT_EQ(f4field_replace(f4field_by_name("NAME"), ("W" + std::to_string(w)).c_str()), 0);
        ASSERT_EQ(d4write_record(0), 0);
    }
    // Closed before the forks, so that each child opens the table for itself and shares no handle
    // with the others.
    ASSERT_EQ(d4close_all(), 0);
    // The head names writer and round and the filler letter is the writer's own, so a foreign
    // block shows. Texts grow from 303 to 2487 bytes, which is one to five blocks, so writers ask
    // for runs of different lengths.
    auto text_of = [](int w, int n) {
        return std::to_string(w) + ":" + std::to_string(n) + std::string(300 + 37 * n, static_cast<char>('a' + w));
    };
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            engine_test::reset_engine();
            alarm(60);
            bool ok = d4open_file("DATA") >= 0;
            for (int n = 0; ok && n < kEach; ++n) {
                // Records 1 and 2 are SetUp's, so writer w has record 3 + w, found at all[2 + w]
                // when read back.
                ok = d4goto(3 + w) == 0 && m4stage(f4field_by_name("NOTES"), text_of(w, n)) == 0 &&
                     d4write_record(3 + w) == 0;
            }
            ok = ok && d4close_all() == 0;
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<Texts> all = read_back();
    ASSERT_EQ(all.size(), 2u + kWriters);
    for (int w = 0; w < kWriters; ++w) {
        const std::string& got = all[2 + w].notes;
        EXPECT_TRUE(got == text_of(w, kEach - 1))
            << "writer " << w << "'s text begins " << got.substr(0, 8) << " and is " << got.size() << " long";
    }
}

TEST_F(MemoWrites, AMemoIsWrittenOnlyUnderTheMemoLock) {
    dos::mutable_settings().lock_timeout_seconds = 1;
    morva_test::LockHolder other;
    ASSERT_TRUE(other.hold(path("data.dbt"), LOCK_BASE, 1));
    const std::string memo_before = morva_test::read_file(path("data.dbt"));
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_EQ(d4goto(1), 0);
    ASSERT_EQ(m4stage(f4field_by_name("NOTES"), "waits"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d4write_record(1), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("memo lock of"), std::string::npos) << said;
    EXPECT_EQ(morva_test::read_file(path("data.dbt")), memo_before);
    // Let go, the same write goes through.
    ASSERT_TRUE(other.release());
    // The failed write kept the staged text, so it is not staged again. The d4goto after it drops
    // anything staged, which makes the last comparison read the file.
    EXPECT_EQ(d4write_record(1), 0);
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(memo_text("NOTES"), "waits");
}

}  // namespace
