// Writes that fail part-way (a full disk, an I/O error) are rolled back on the spot and named on
// stderr; a write-back that fails is never taken for done; a journal that no longer fits the
// files is kept aside rather than applied; a real full disk refuses appends cleanly until space
// comes back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "engine/data/d4data.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "tests/engine/journal/journal_fixture.h"
// Last: it defines a BLOCK_SIZE of its own.
#include <sys/mount.h>

namespace {

using namespace journal_test;
namespace fs = std::filesystem;

class FailedWrites : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        dos::mutable_settings().sync = dos::SyncMode::off;
    }
    void open_all() {
        ASSERT_GE(d4open_file("DATA"), 0);
        ASSERT_GE(i4open_file("U"), 0);
        ASSERT_GE(i4open_file("N"), 0);
    }
    void prepare(const Scenario& sc) {
        ASSERT_EQ(d4goto(sc.record > 0 ? sc.record : 1), 0);
        if (sc.name) {
            f4field_replace(f4field_by_name("NAME"), sc.name);
            f4field_replace(f4field_by_name("NUM"), &sc.num);
        }
        f4field_replace(f4field_by_name("DAT"), "20251224");
    }
};

TEST_F(FailedWrites, AWriteFailingAtAnyPointIsRolledBackOnTheSpotAndNamed) {
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.what);
        build(sc);
        const auto before = snapshot();
        open_all();
        prepare(sc);
        ASSERT_EQ(d4write_record(sc.record), 0);
        const auto after = snapshot();
        d4close_all();
        int failed = 0;
        for (int k = 1;; ++k) {
            restore(before);
            open_all();
            prepare(sc);
            dos::faults().fail_write_after = k;
            testing::internal::CaptureStderr();
            const int16_t rc = d4write_record(sc.record);
            const std::string said = testing::internal::GetCapturedStderr();
            const bool reached = dos::faults().fail_write_after == 0;
            dos::reset_faults();
            if (rc == 0) {
                // Past the last write, or a commit that got through another way (a journal
                // that cannot be zeroed is cut to nothing).
                EXPECT_TRUE(snapshot() == after) << "write " << k;
                d4close_all();
                if (!reached) break;
                continue;
            }
            ++failed;
            EXPECT_EQ(rc, -1) << "write " << k << " failed, yet the write was acknowledged";
            EXPECT_EQ(g4.u4last_error, 160);
            EXPECT_TRUE(snapshot() == before) << "write " << k << ": the files changed";
            EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
            EXPECT_NE(said.find(".DBF"), std::string::npos) << said;
            // The same write, once the disk takes it, lands whole.
            ASSERT_EQ(d4write_record(sc.record), 0) << "write " << k;
            EXPECT_TRUE(snapshot() == after) << "write " << k << ": the retry";
            d4close_all();
        }
        EXPECT_GE(failed, 2);
    }
}

TEST_F(FailedWrites, ABlockWriteBackThatFailsStaysDirtyAndIsWrittenAtTheNextUnlock) {
    build(kScenarios[0]);
    open_all();
    const int16_t u = i4find_file("U");
    ASSERT_EQ(i4lock_file(u, 1), 0);
    // A key added outside a record write is written back at unlock, as before.
    char key[10] = {'K', '0', '1', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    ASSERT_EQ(i4add_key(u, key, 1), 0);
    dos::faults().fail_write = 1;
    EXPECT_EQ(i4unlock_file(u), -1) << "a failed write-back taken for done";
    EXPECT_NE(i4ptr(u)->locked, 0) << "the lock stays until the blocks are written";
    dos::reset_faults();
    EXPECT_EQ(i4unlock_file(u), 0);
    EXPECT_EQ(i4ptr(u)->locked, 0);
    d4close_all();
    open_all();
    EXPECT_EQ(i4search(i4find_file("U"), key, 1, 1), 0) << "the key never reached the file";
}

// A writer dies part-way, and another program then changes a file the journal covers in a way
// that neither the state before the write nor the one after it explains, while every length
// still lies between the two: the journal is kept aside, and no file is rolled back over the
// other program's change.
TEST_F(FailedWrites, AJournalThatNoLongerFitsTheFilesIsKeptAsideNotApplied) {
    struct Case {
        const char* what;
        int crash_after;  // the writer's writes that landed (the journal is the first)
        const char* file;
        size_t at;
        int add;  // to the byte there
        const char* named;  // in the line on stderr
    };
    const Case cases[] = {
        {"the unique index's change counter, the writer dead in its index writes", 4, "u.ndx",
         ndx::CHANGE_COUNTER, 7, "u.ndx"},
        // After the record, before the count: the count says one record fewer than the file
        // holds, and another program puts a count of its own there.
        {"the data file's record count, the writer dead after its record", 2, "data.dbf", 4, 2,
         "DATA.DBF"},
    };
    const Scenario& sc = kScenarios[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(sc);
        const int32_t count_before = static_cast<int32_t>(sc.rows);
        const pid_t pid = fork();
        if (pid == 0) {
            index_test::restart_engine_in_child();
            dos::mutable_settings().sync = dos::SyncMode::off;
            if (d4open_file("DATA") < 0 || i4open_file("U") < 0 || i4open_file("N") < 0) _exit(4);
            if (d4goto(1) != 0) _exit(4);
            f4field_replace(f4field_by_name("NAME"), sc.name);
            f4field_replace(f4field_by_name("NUM"), &sc.num);
            dos::faults().crash_after = c.crash_after;
            d4write_record(0);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == dos::kCrashExit);
        ASSERT_TRUE(fs::exists(path("DATA.DBF-journal")));
        const std::string hot = morva_test::read_file(path("DATA.DBF-journal"));
        std::string dbf = morva_test::read_file(path("data.dbf"));
        const int header = static_cast<uint8_t>(dbf[8]) | static_cast<uint8_t>(dbf[9]) << 8;
        const int width = static_cast<uint8_t>(dbf[10]) | static_cast<uint8_t>(dbf[11]) << 8;
        if (c.crash_after == 2) {
            // The record landed and its count did not: the length is the one after the write.
            ASSERT_EQ(dbf.size(), static_cast<size_t>(header + (count_before + 1) * width + 1));
            ASSERT_EQ(static_cast<uint8_t>(dbf[4]), count_before);
        }
        // Then another program changes one byte of what the journal covers.
        std::string changed = morva_test::read_file(path(c.file));
        changed[c.at] = static_cast<char>(changed[c.at] + c.add);
        morva_test::write_file(path(c.file), changed);
        std::map<std::string, std::string> left = snapshot();

        testing::internal::CaptureStderr();
        ASSERT_GE(d4open_file("DATA"), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("does not fit"), std::string::npos) << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_TRUE(morva_test::read_file(path("DATA.DBF-journal-kept")) == hot)
            << "the journal was not kept aside as it was";
        EXPECT_FALSE(fs::exists(path("DATA.DBF-journal")));
        for (const char* ndx : {"u.ndx", "n.ndx"})
            EXPECT_EQ(morva_test::read_file(path(ndx)), left.at(ndx)) << "the misfit journal was applied";
        // The data file keeps every record it holds; the opener counts them as it counts any
        // file's (its count mend is not the journal's).
        EXPECT_EQ(morva_test::file_size(path("data.dbf")), static_cast<long>(left.at("data.dbf").size()))
            << "the misfit journal was applied";
        EXPECT_EQ(morva_test::read_file(path("data.dbf")).substr(static_cast<size_t>(header)),
                  left.at("data.dbf").substr(static_cast<size_t>(header)));
        d4close_all();
    }
}

// A real full disk: a small tmpfs. Needs the right to mount (root here and in CI).
TEST_F(FailedWrites, OnAFullDiskAppendsAreRefusedCleanlyAndGoOnOnceThereIsRoom) {
    const std::string mnt = path("small");
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=160k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    build(kScenarios[0]);
    for (const std::string& f : kFiles) fs::copy_file(path(f), mnt + "/" + f);
    // Most of the room goes to a filler that is removed later.
    morva_test::write_file(mnt + "/filler", std::string(120 * 1024, 'f'));
    setenv("MORVA_DRIVES", ("C=" + mnt).c_str(), 1);
    dos::load_drive_map();
    open_all();

    int32_t acknowledged = d4record_count();
    int refused = 0;
    testing::internal::CaptureStderr();
    // A smaller write (no split) may still fit after a larger one was refused; each refusal
    // leaves the count as it was, each acceptance adds its record.
    for (int i = 0; i < 5000 && refused < 5; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "A%05d", i);
        f4field_replace(f4field_by_name("NAME"), name);
        const double num = i % 7;
        f4field_replace(f4field_by_name("NUM"), &num);
        if (d4write_record(0) == 0) {
            ++acknowledged;
            EXPECT_EQ(d4record_count(), acknowledged);
        } else {
            ++refused;
            EXPECT_EQ(d4record_count(), acknowledged) << "a refused append changed the count";
        }
    }
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(refused, 5) << "the disk never filled";
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    d4close_all();
    for (const char* ndx : {"u.ndx", "n.ndx"}) {
        const std::string command = std::string(MORVA_BIN_DIR) + "/morvautil check " + mnt +
                                    "/data.dbf " + mnt + "/" + ndx + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ndx << " is not sound";
    }

    fs::remove(mnt + "/filler");
    open_all();
    EXPECT_EQ(d4record_count(), acknowledged);
    f4field_replace(f4field_by_name("NAME"), "ROOMAGAIN");
    EXPECT_EQ(d4write_record(0), 0) << "appends do not go on once there is room";
    EXPECT_EQ(d4record_count(), acknowledged + 1);
    d4close_all();
}

}  // namespace
