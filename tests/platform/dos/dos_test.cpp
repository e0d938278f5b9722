// The DOS stand-in: drive map, name resolution, positioned file access with short counts,
// open-file-description locks within and across processes, and the fault seam.
#include "platform/dos/dos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos_state.h"
#include "tests/support/temp_dir.h"

namespace {

using morva_test::file_size;
using morva_test::read_file;
using morva_test::TempDir;
using morva_test::write_file;

class DosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        map("C=" + dir.path());
        dos::reset_faults();
    }
    void TearDown() override {
        for (size_t h = 0; h < dos::state().fds.size(); ++h) dos::close(static_cast<int16_t>(h));
        dos::reset_faults();
        unsetenv("MORVA_DRIVES");
    }
    void map(const std::string& drives) {
        setenv("MORVA_DRIVES", drives.c_str(), 1);
        dos::load_drive_map();
    }
    void mkdir(const std::string& name) { ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0); }
    TempDir dir;
};

// ---- drive map ------------------------------------------------------------------------------

TEST_F(DosTest, DriveMapDefaultsToWorkingDirectoryForC) {
    unsetenv("MORVA_DRIVES");
    dos::load_drive_map();
    char* cwd = getcwd(nullptr, 0);
    EXPECT_EQ(dos::drive_root('C'), cwd);
    EXPECT_EQ(dos::drive_root('c'), cwd);
    EXPECT_EQ(dos::drive_root('D'), "");
    EXPECT_EQ(dos::describe_drive_map(), std::string("C=") + cwd);
    std::free(cwd);
}

TEST_F(DosTest, DriveMapParsesLettersAndKeepsDefaultC) {
    map(" d = /srv/dbf/ ;E:=/mnt/share;junk;1=/x;;A=" + dir.path());
    EXPECT_EQ(dos::drive_root('D'), "/srv/dbf");
    EXPECT_EQ(dos::drive_root('E'), "/mnt/share");
    EXPECT_EQ(dos::drive_root('A'), dir.path());
    char* cwd = getcwd(nullptr, 0);
    EXPECT_EQ(dos::drive_root('C'), cwd);
    EXPECT_EQ(dos::describe_drive_map(),
              "A=" + dir.path() + ";C=" + cwd + ";D=/srv/dbf;E=/mnt/share");
    std::free(cwd);
    EXPECT_EQ(dos::drive_root('1'), "");
}

TEST_F(DosTest, DriveMapCanLeaveCUnmapped) {
    map("C=;D=" + dir.path());
    EXPECT_EQ(dos::drive_root('C'), "");
    std::string host;
    EXPECT_FALSE(dos::resolve("C:\\X", &host, false));
    EXPECT_FALSE(dos::resolve("X", &host, false));  // the current drive is C:
}

// ---- names ----------------------------------------------------------------------------------

TEST_F(DosTest, ResolvesNamesComponentByComponent) {
    mkdir("Data");
    mkdir("Data/sub");
    write_file(dir.file("cust.dbf"), "x");
    write_file(dir.file("Data/sub/Orders.Dbf"), "x");
    write_file(dir.file("Data/sub/orders.ndx"), "x");
    write_file(dir.file("Data/sub/ORDERS.NDX"), "x");
    write_file(dir.file("Data/sub/Mixed.ndx"), "x");
    write_file(dir.file("Data/sub/MIXED.ndx"), "x");
    const std::string r = dir.path();
    struct Case {
        const char* dos;
        bool must_exist;
        bool ok;
        std::string host;
    } cases[] = {
        {"C:\\CUST.DBF", true, true, r + "/cust.dbf"},
        {"c:/cust.dbf", true, true, r + "/cust.dbf"},
        {"CUST.DBF", true, true, r + "/cust.dbf"},  // current drive and directory
        {"\\cust.DBF", true, true, r + "/cust.dbf"},
        {"C:\\DATA\\SUB\\ORDERS.DBF", true, true, r + "/Data/sub/Orders.Dbf"},
        {"C:\\data\\.\\SUB\\\\orders.dbf", true, true, r + "/Data/sub/Orders.Dbf"},
        // An exact match wins over a case-insensitive one.
        {"C:\\DATA\\SUB\\orders.ndx", true, true, r + "/Data/sub/orders.ndx"},
        {"C:\\DATA\\SUB\\ORDERS.NDX", true, true, r + "/Data/sub/ORDERS.NDX"},
        // No exact match: the first in byte order, whatever the directory order.
        {"C:\\DATA\\SUB\\mixed.NDX", true, true, r + "/Data/sub/MIXED.ndx"},
        // .. is held at the root.
        {"C:\\..\\..\\CUST.DBF", true, true, r + "/cust.dbf"},
        {"C:\\DATA\\..\\..\\DATA\\SUB\\..\\..\\CUST.DBF", true, true, r + "/cust.dbf"},
        {"C:\\", true, true, r},
        {"C:", true, true, r},
        {"C:\\DATA", true, true, r + "/Data"},
        {"C:\\MISSING.DBF", true, false, ""},
        {"C:\\MISSING\\CUST.DBF", true, false, ""},
        {"C:\\CUST.DBF\\X", true, false, ""},  // a file is no directory
        {"D:\\CUST.DBF", true, false, ""},     // unmapped drive
        {"D:\\NEW.DBF", false, false, ""},
        // The last component may be missing when asked so; it is taken as written.
        {"C:\\DATA\\New.Dbf", false, true, r + "/Data/New.Dbf"},
        {"C:\\data\\sub\\orders.dbf", false, true, r + "/Data/sub/Orders.Dbf"},
        {"C:\\NODIR\\New.Dbf", false, false, ""},
        {"C:\\CUST.DBF\\New.Dbf", false, false, ""},
    };
    for (const Case& c : cases) {
        std::string host = "unchanged";
        bool ok = dos::resolve(c.dos, &host, c.must_exist);
        EXPECT_EQ(ok, c.ok) << c.dos;
        if (c.ok && ok) {
            EXPECT_EQ(host, c.host) << c.dos;
        }
    }
}

TEST_F(DosTest, RelativeNamesStartAtTheDrivesCurrentDirectory) {
    mkdir("Data");
    write_file(dir.file("Data/x.dbf"), "x");
    write_file(dir.file("top.dbf"), "x");
    dos::state().current_dir[dos::kDriveC] = "Data";
    std::string host;
    ASSERT_TRUE(dos::resolve("X.DBF", &host));
    EXPECT_EQ(host, dir.file("Data/x.dbf"));
    ASSERT_TRUE(dos::resolve("C:..\\TOP.DBF", &host));
    EXPECT_EQ(host, dir.file("top.dbf"));
    ASSERT_TRUE(dos::resolve("\\TOP.DBF", &host));
    EXPECT_EQ(host, dir.file("top.dbf"));
}

// ---- files ----------------------------------------------------------------------------------

TEST_F(DosTest, OpensExistingFilesOnlyAndHandsOutSmallHandles) {
    write_file(dir.file("a.dbf"), "0123456789");
    mkdir("Sub");
    EXPECT_EQ(dos::open_existing("C:\\NONE.DBF"), -1);
    EXPECT_EQ(dos::open_existing("C:\\SUB"), -1);
    EXPECT_EQ(dos::open_existing(nullptr), -1);
    int16_t a = dos::open_existing("C:\\A.DBF");
    int16_t b = dos::open_existing("a.dbf");
    ASSERT_GE(a, 5);  // below 5 are DOS's standard devices
    ASSERT_GE(b, 5);
    EXPECT_NE(a, b);
    EXPECT_EQ(dos::open_handle_count(), 2);
    EXPECT_EQ(dos::close(a), 0);
    EXPECT_EQ(dos::close(a), -1);
    EXPECT_EQ(dos::open_existing("A.DBF"), a);  // the freed slot is used again
    EXPECT_EQ(dos::close(-1), -1);
    EXPECT_EQ(dos::close(12345), -1);
}

TEST_F(DosTest, NamesStayInsideTheirDrivesFolder) {
    // The drive is a folder below the test's, reached through a link; beside it lie a file and
    // a folder that no name of the drive may reach.
    mkdir("drive");
    mkdir("drive/sub");
    mkdir("outside");
    write_file(dir.file("drive/CUST.DBF"), "inside");
    write_file(dir.file("drive/sub/PART.DBF"), "below");
    write_file(dir.file("SECRET.DBF"), "secret");
    write_file(dir.file("outside/SECRET"), "secret");
    const std::string drive = dir.file("drive");
    auto link = [&](const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
    };
    link("drive", "drive-link");
    link("../SECRET.DBF", "drive/EVIL.DBF");
    link(dir.file("SECRET.DBF"), "drive/ABSEVIL.DBF");
    link("../outside", "drive/OUT");
    link("sub/../../SECRET.DBF", "drive/DOTS.DBF");
    link("CUST.DBF", "drive/ALIAS.DBF");
    link(drive + "/CUST.DBF", "drive/ABS.DBF");
    link("sub", "drive/INNER");
    link("../CUST.DBF", "drive/sub/UP.DBF");
    map("C=" + dir.file("drive-link"));

    struct Case {
        const char* name;
        const char* contents;  // null: not there
    } cases[] = {
        {"C:\\CUST.DBF", "inside"},       {"C:\\ALIAS.DBF", "inside"},
        {"C:\\ABS.DBF", "inside"},        {"C:\\INNER\\PART.DBF", "below"},
        {"C:\\SUB\\UP.DBF", "inside"},    {"C:\\EVIL.DBF", nullptr},
        {"C:\\ABSEVIL.DBF", nullptr},     {"C:\\OUT\\SECRET", nullptr},
        {"C:\\DOTS.DBF", nullptr},        {"C:\\..\\SECRET.DBF", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int16_t h = dos::open_existing(c.name);
        if (c.contents == nullptr) {
            EXPECT_EQ(h, -1);
            std::string host;
            EXPECT_FALSE(dos::resolve(c.name, &host, true)) << host;
            continue;
        }
        ASSERT_GE(h, 0);
        char bytes[16] = {};
        EXPECT_EQ(dos::read_at(h, 0, bytes, sizeof bytes - 1),
                  static_cast<int32_t>(std::strlen(c.contents)));
        EXPECT_STREQ(bytes, c.contents);
        dos::close(h);
    }
    // A name about to be made is judged by its folder.
    std::string host;
    EXPECT_FALSE(dos::resolve("C:\\OUT\\NEW.DBF", &host, false)) << host;
    EXPECT_TRUE(dos::resolve("C:\\INNER\\NEW.DBF", &host, false));
    EXPECT_EQ(read_file(dir.file("SECRET.DBF")), "secret");
}

TEST_F(DosTest, ReadAndWriteArePositionedAndPassShortCountsUp) {
    write_file(dir.file("a.dbf"), "0123456789");
    int16_t h = dos::open_existing("A.DBF");
    ASSERT_GE(h, 0);
    char buf[16] = {};
    EXPECT_EQ(dos::read_at(h, 3, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(dos::read_at(h, 8, buf, 10), 2);  // end of file: short count as it is
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(dos::read_at(h, 20, buf, 4), 0);
    EXPECT_EQ(dos::read_at(h, -1, buf, 4), -1);
    EXPECT_EQ(dos::read_at(h, 0, buf, -1), -1);
    EXPECT_EQ(dos::read_at(99, 0, buf, 4), -1);

    EXPECT_EQ(dos::write_at(h, 12, "AB", 2), 2);  // beyond the end: the gap reads as zeros
    EXPECT_EQ(dos::length(h), 14);
    EXPECT_EQ(read_file(dir.file("a.dbf")), std::string("0123456789\0\0AB", 14));
    EXPECT_EQ(dos::write_at(99, 0, "x", 1), -1);

    EXPECT_EQ(dos::set_length(h, 4), 0);
    EXPECT_EQ(dos::length(h), 4);
    EXPECT_EQ(dos::set_length(h, 6), 0);
    EXPECT_EQ(read_file(dir.file("a.dbf")), std::string("0123\0\0", 6));
    EXPECT_EQ(dos::set_length(h, -1), -1);
    EXPECT_EQ(dos::length(99), -1);
}

// ---- fault seam -----------------------------------------------------------------------------

TEST_F(DosTest, FaultCountersFailTheNextCallsThenCountDown) {
    write_file(dir.file("a.dbf"), "0123456789");
    int16_t h = dos::open_existing("A.DBF");
    ASSERT_GE(h, 0);
    char buf[16];
    dos::faults().short_read = 2;
    EXPECT_EQ(dos::read_at(h, 0, buf, 10), 5);
    EXPECT_EQ(dos::read_at(h, 0, buf, 1), 0);
    EXPECT_EQ(dos::read_at(h, 0, buf, 10), 10);

    dos::faults().short_write = 1;
    EXPECT_EQ(dos::write_at(h, 0, "abcdef", 6), 3);
    EXPECT_EQ(read_file(dir.file("a.dbf")), "abc3456789");

    dos::faults().fail_length = -1;  // every call until reset
    EXPECT_EQ(dos::length(h), -1);
    EXPECT_EQ(dos::length(h), -1);
    dos::reset_faults();
    EXPECT_EQ(dos::length(h), 10);

    dos::faults().fail_set_length = 1;
    EXPECT_EQ(dos::set_length(h, 2), -1);
    EXPECT_EQ(file_size(dir.file("a.dbf")), 10);

    dos::faults().fail_open = 1;
    EXPECT_EQ(dos::open_existing("A.DBF"), -1);
    EXPECT_GE(dos::open_existing("A.DBF"), 0);

    int counter = 0;
    EXPECT_FALSE(dos::take_fault(counter));
    counter = 1;
    EXPECT_TRUE(dos::take_fault(counter));
    EXPECT_EQ(counter, 0);
    EXPECT_FALSE(dos::take_fault(counter));
}

TEST_F(DosTest, LockFaultsAnswerAsTheirNamesSay) {
    write_file(dir.file("a.dbf"), "x");
    int16_t h = dos::open_existing("A.DBF");
    ASSERT_GE(h, 0);
    dos::faults().refuse_lock = 1;
    EXPECT_EQ(dos::lock(h, 100, 1, false), dos::Lock::refused);
    dos::faults().fail_lock = 1;
    EXPECT_EQ(dos::lock(h, 100, 1, true), dos::Lock::failed);
    dos::faults().no_lock_service = 2;
    EXPECT_EQ(dos::lock(h, 100, 1, false), dos::Lock::no_service);
    EXPECT_EQ(dos::unlock(h, 100, 1), dos::Lock::no_service);
    dos::faults().fail_unlock = 1;
    EXPECT_EQ(dos::unlock(h, 100, 1), dos::Lock::failed);
    EXPECT_EQ(dos::lock(h, 100, 1, false), dos::Lock::granted);
    EXPECT_EQ(dos::unlock(h, 100, 1), dos::Lock::granted);
}

// ---- locks ----------------------------------------------------------------------------------

constexpr int32_t kBase = 1000000000;

TEST_F(DosTest, TwoHandlesConflictInsideOneProcess) {
    write_file(dir.file("a.dbf"), "x");
    int16_t a = dos::open_existing("A.DBF");
    int16_t b = dos::open_existing("A.DBF");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(dos::lock(a, kBase + 5, 1, false), dos::Lock::granted);
    EXPECT_EQ(dos::lock(a, kBase + 5, 1, false), dos::Lock::granted);  // own lock again
    EXPECT_EQ(dos::lock(b, kBase + 5, 1, false), dos::Lock::refused);
    EXPECT_EQ(dos::lock(b, kBase + 4, 3, false), dos::Lock::refused);  // overlapping range
    EXPECT_EQ(dos::lock(b, kBase + 6, 1, false), dos::Lock::granted);
    EXPECT_EQ(dos::unlock(a, kBase + 5, 1), dos::Lock::granted);
    EXPECT_EQ(dos::lock(b, kBase + 5, 1, false), dos::Lock::granted);
    // Closing a handle drops its locks.
    EXPECT_EQ(dos::close(b), 0);
    EXPECT_EQ(dos::lock(a, kBase + 5, 1, false), dos::Lock::granted);
    EXPECT_EQ(dos::lock(a, kBase + 6, 1, false), dos::Lock::granted);
    EXPECT_EQ(dos::lock(a, kBase, 0, false), dos::Lock::failed);
    EXPECT_EQ(dos::lock(a, -1, 1, false), dos::Lock::failed);
    EXPECT_EQ(dos::lock(99, kBase, 1, false), dos::Lock::failed);
    EXPECT_EQ(dos::unlock(99, kBase, 1), dos::Lock::failed);
}

// A child process that takes a lock, reports it through a pipe, then either holds it for a
// while and releases it, or holds it until killed.
pid_t hold_in_child(const std::string& path, int32_t offset, int hold_ms) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = offset;
        fl.l_len = 1;
        char ok = fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        if (hold_ms < 0) pause();
        usleep(hold_ms * 1000);
        fl.l_type = F_UNLCK;
        fcntl(fd, F_OFD_SETLK, &fl);
        usleep(200 * 1000);  // stay alive: the release, not the exit, must free the waiter
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

TEST_F(DosTest, AWaitingLockBlocksUntilAnotherProcessReleases) {
    write_file(dir.file("a.dbf"), "x");
    int16_t h = dos::open_existing("A.DBF");
    ASSERT_GE(h, 0);
    pid_t child = hold_in_child(dir.file("a.dbf"), kBase + 3, 300);
    ASSERT_GT(child, 0);
    alarm(20);  // a lock that never comes fails the test instead of hanging it
    EXPECT_EQ(dos::lock(h, kBase + 3, 1, false), dos::Lock::refused);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dos::lock(h, kBase + 3, 1, true), dos::Lock::granted);
    auto waited = std::chrono::steady_clock::now() - start;
    alarm(0);
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DosTest, AKilledHoldersLocksVanish) {
    write_file(dir.file("a.dbf"), "x");
    int16_t h = dos::open_existing("A.DBF");
    ASSERT_GE(h, 0);
    pid_t child = hold_in_child(dir.file("a.dbf"), kBase, -1);
    ASSERT_GT(child, 0);
    EXPECT_EQ(dos::lock(h, kBase, 1, false), dos::Lock::refused);
    EXPECT_EQ(dos::lock(h, kBase + 1, 1, false), dos::Lock::granted);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    alarm(20);
    EXPECT_EQ(dos::lock(h, kBase, 1, true), dos::Lock::granted);
    alarm(0);
}

// ---- mapped writes ----------------------------------------------------------------------

// A mapping makes the file as long as asked (never shorter), its writes are in the file at once
// (read back through another handle and by a killed writer's successor), the fault seam counts
// them as writes, and closing the handle unmaps it, so that its locks go with the handle.
TEST_F(DosTest, MappedWritesAreInTheFileAtOnceAndCountedByTheSeam) {
    write_file(dir.file("j.dat"), std::string(40000, 'x'));
    int16_t h = dos::open_existing("J.DAT");
    ASSERT_GE(h, 0);
    dos::Mapping m = dos::map_start(h, 16384);
    ASSERT_NE(m.bytes, nullptr);
    EXPECT_EQ(dos::length(h), 40000) << "a mapping never cuts the file";
    EXPECT_EQ(dos::map_start(h, 16384).bytes, nullptr) << "one mapping per handle";
    EXPECT_EQ(dos::write_mapped(h, m, 10, "abc", 3), 3);
    EXPECT_EQ(dos::write_mapped(h, m, 16383, "ab", 2), -1) << "past the mapping";
    int16_t other = dos::open_existing("J.DAT");
    char back[4] = {};
    ASSERT_EQ(dos::read_at(other, 9, back, 4), 4);
    EXPECT_EQ(std::string(back, 4), "xabc");

    // Killed right after a mapped write: the write stays.
    const pid_t pid = fork();
    if (pid == 0) {
        dos::faults().crash_after = 1;
        dos::write_mapped(h, m, 100, "killed", 6);
        _exit(0);  // not reached: the seam ends the process after that write
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), dos::kCrashExit);
    EXPECT_EQ(read_file(dir.file("j.dat")).substr(100, 6), "killed");

    // A power cut undoes a mapped write not yet synced, and keeps a synced one.
    const pid_t cut = fork();
    if (cut == 0) {
        dos::faults().drop_unsynced = true;
        dos::write_mapped(h, m, 200, "synced", 6);
        dos::sync(h);
        dos::write_mapped(h, m, 300, "lost!!", 6);
        dos::simulate_crash();
    }
    waitpid(cut, &status, 0);
    const std::string after_cut = read_file(dir.file("j.dat"));
    EXPECT_EQ(after_cut.substr(200, 6), "synced");
    EXPECT_EQ(after_cut.substr(300, 6), "xxxxxx");

    // A short file grows to the mapping; closing the handle unmaps it and lets its lock go.
    write_file(dir.file("k.dat"), "");
    int16_t k = dos::open_existing("K.DAT");
    ASSERT_NE(dos::map_start(k, 16384).bytes, nullptr);
    EXPECT_EQ(dos::length(k), 16384);
    ASSERT_EQ(dos::lock(k, 0, 1, false), dos::Lock::granted);
    EXPECT_EQ(dos::close(k), 0);
    int16_t again = dos::open_existing("K.DAT");
    EXPECT_EQ(dos::lock(again, 0, 1, false), dos::Lock::granted) << "the closed handle's lock stayed";
    dos::unmap(&m);
    EXPECT_EQ(m.bytes, nullptr);
}

// Another program cuts a mapped file short: a write into the part gone fails, it does not end
// the process (SIGBUS), and the file is still whole up to where it was cut.
TEST_F(DosTest, AMappedWriteIntoAFileCutShortFailsInsteadOfEndingTheProcess) {
    write_file(dir.file("j.dat"), "");
    int16_t h = dos::open_existing("J.DAT");
    ASSERT_GE(h, 0);
    dos::Mapping m = dos::map_start(h, 16384);
    ASSERT_NE(m.bytes, nullptr);
    ASSERT_EQ(::truncate(dir.file("j.dat").c_str(), 100), 0);
    EXPECT_EQ(dos::write_mapped(h, m, 8192, "abc", 3), -1);
    EXPECT_EQ(dos::write_mapped(h, m, 10, "abc", 3), 3) << "the part still there";
    EXPECT_EQ(read_file(dir.file("j.dat")).substr(10, 3), "abc");
    dos::unmap(&m);
}

// write_known and read_known: within what the caller knows the file holds, a copy through a
// mapping the stand-in makes and widens itself; past it, write_at and read_at. Either way the
// result is theirs: in the file at once, counted by the seam, and whole (or read as short as the
// file is) even when another program cut the file short behind the caller's back.
TEST_F(DosTest, ReadsAndWritesInTheKnownPartOfAFileEndAsReadAtAndWriteAtWould) {
    const int32_t big = 3 * 1024 * 1024;  // past the first mapping, which is made for 1 MB
    write_file(dir.file("d.dat"), std::string(static_cast<size_t>(big), 'x'));
    int16_t h = dos::open_existing("D.DAT");
    int16_t other = dos::open_existing("D.DAT");
    ASSERT_GE(h, 0);
    ASSERT_GE(other, 0);
    auto at = [&](int32_t offset, int32_t n) {
        std::string back(static_cast<size_t>(n), '\0');
        EXPECT_EQ(dos::read_at(other, offset, back.data(), n), n);
        return back;
    };
    struct Case {
        const char* what;
        int32_t known, offset;
        const char* bytes;
    };
    const Case cases[] = {
        {"within the first mapping", big, 10, "abc"},
        {"far into the file (the mapping widens)", big, big - 100, "widened"},
        {"known short of the file: written all the same", 20, 4000, "past"},
        {"straddling the known end", big, big - 2, "tail!"},
    };
    // Each place twice: the first reach of a page is a system call, the later ones go through
    // the mapping.
    for (const Case& c : cases) {
        for (const std::string& bytes : {std::string(c.bytes), std::string(c.bytes) + "2"}) {
            const int32_t n = static_cast<int32_t>(bytes.size());
            EXPECT_EQ(dos::write_known(h, c.known, c.offset, bytes.data(), n), n) << c.what;
            EXPECT_EQ(at(c.offset, n), bytes) << c.what;
            char back[16] = {};
            EXPECT_EQ(dos::read_known(h, c.known, c.offset, back, n), n) << c.what;
            EXPECT_EQ(std::string(back, static_cast<size_t>(n)), bytes) << c.what;
        }
    }
    EXPECT_EQ(dos::length(h), big + 4) << "the straddling writes lengthened the file";
    auto mapped = [&] {
        return read_file("/proc/self/maps").find(dir.file("d.dat")) != std::string::npos;
    };
    EXPECT_TRUE(mapped()) << "the known part is written through a mapping";

    // A failing write fails, and one the seam ends the process after stays in the file.
    dos::faults().fail_write = 1;
    EXPECT_EQ(dos::write_known(h, big, 50, "no", 2), -1);
    EXPECT_EQ(at(50, 2), "xx");
    dos::faults().fail_write = 1;
    EXPECT_EQ(dos::write_known(h, big, 50, "no", 2), -1) << "through the mapping";
    EXPECT_EQ(at(50, 2), "xx");
    const pid_t pid = fork();
    if (pid == 0) {
        dos::faults().crash_after = 1;
        dos::write_known(h, big, 60, "killed", 6);
        _exit(0);  // not reached
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), dos::kCrashExit);
    EXPECT_EQ(at(60, 6), "killed");

    // Cut short by another program although the caller still knows it long: a write through
    // the mapping lands where it was asked, as write_at's would, and a read reads what read_at
    // reads, instead of raising SIGBUS or vanishing.
    const int32_t far = 2 * 1024 * 1024;
    ASSERT_EQ(dos::write_known(h, big, far, "seen", 4), 4);  // the page is reached
    ASSERT_EQ(::truncate(dir.file("d.dat").c_str(), 100), 0);
    EXPECT_EQ(dos::write_known(h, big, far, "late", 4), 4);
    EXPECT_EQ(dos::length(h), far + 4);
    EXPECT_EQ(at(far, 4), "late");
    ASSERT_EQ(dos::write_known(h, big, far, "seen", 4), 4);
    ASSERT_EQ(dos::write_known(h, big, far, "seen", 4), 4);
    ASSERT_EQ(::truncate(dir.file("d.dat").c_str(), 100), 0);
    char gone[8];
    EXPECT_EQ(dos::read_known(h, big, far, gone, 8), 0) << "read as read_at reads it";
    EXPECT_EQ(dos::write_known(h, big, 30, "again", 5), 5) << "mapped anew";
    EXPECT_EQ(at(30, 5), "again");
    // Cut at a block inside a page reached before: the mapping shows zeros past the end of
    // that page's file bytes, and the block must read as read_at reads it, not as zeros.
    const int32_t page = static_cast<int32_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_EQ(::truncate(dir.file("d.dat").c_str(), 2 * page), 0);
    const std::string block(512, 'b');
    for (int32_t b = 0; b < 2; ++b) ASSERT_EQ(dos::write_at(other, page + b * 512, block.data(), 512), 512);
    char blk[512];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(dos::read_known(h, big, page + 512, blk, 512), 512);
    ASSERT_EQ(::truncate(dir.file("d.dat").c_str(), page + 512), 0);
    EXPECT_EQ(dos::read_known(h, big, page + 512, blk, 512), 0) << "read as read_at reads it";
    ASSERT_EQ(dos::read_known(h, big, page, blk, 512), 512) << "the block before the cut";
    EXPECT_EQ(std::string(blk, 512), block);

    // Closing the handle drops its mapping, and with it the open file and its lock.
    ASSERT_EQ(dos::lock(h, 0, 1, false), dos::Lock::granted);
    EXPECT_EQ(dos::close(h), 0);
    EXPECT_FALSE(mapped());
    EXPECT_EQ(dos::lock(other, 0, 1, false), dos::Lock::granted) << "the closed handle's lock stayed";
}

// The end of a file of nearly 2 GiB lies past the largest mapping a 32-bit size holds: what is
// written or read there still reaches the file (write_at and read_at), rather than a store
// beyond the mapping ending the process.
TEST_F(DosTest, ReadsAndWritesKnownAtTheVeryEndOfA2GiBFileReachTheFile) {
    write_file(dir.file("big.dat"), "");
    ASSERT_EQ(::truncate(dir.file("big.dat").c_str(), INT32_MAX), 0);  // sparse
    int16_t h = dos::open_existing("BIG.DAT");
    ASSERT_GE(h, 0);
    for (const int32_t at : {INT32_MAX - 8192, INT32_MAX - 8}) {
        // Twice: the first reach of a page is a write_at, the next would be a store.
        EXPECT_EQ(dos::write_known(h, INT32_MAX, at, "firstone", 8), 8) << at;
        EXPECT_EQ(dos::write_known(h, INT32_MAX, at, "lastbyte", 8), 8) << at;
        char back[8] = {};
        EXPECT_EQ(dos::read_at(h, at, back, 8), 8) << at;
        EXPECT_EQ(std::string(back, 8), "lastbyte") << at;
        std::memset(back, 0, sizeof back);
        EXPECT_EQ(dos::read_known(h, INT32_MAX, at, back, 8), 8) << at;
        EXPECT_EQ(std::string(back, 8), "lastbyte") << at;
    }
    EXPECT_EQ(dos::length(h), INT32_MAX);
}

TEST_F(DosTest, ClockGivesAPlausibleLocalDate) {
    dos::LocalTime t = dos::now();
    EXPECT_GE(t.year, 2000);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_LE(t.hour, 23);
}

}  // namespace
