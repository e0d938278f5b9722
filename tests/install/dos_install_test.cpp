// The installer services of the DOS stand-in, in process: equipment list, DOS paths against the
// current drive and directories, directory errors as DOS classes them, critical errors, programs
// started without a shell, and line input that takes no more than it needs.
#include "platform/dos/dos_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "tests/support/temp_dir.h"

namespace {

using dos::DosError;
using morva_test::read_file;
using morva_test::TempDir;
using morva_test::write_file;

// Points fd at a file holding bytes (or an empty file to collect into) for one scope.
class Redirect {
  public:
    // The file is unlinked at once, so only the open descriptors keep it alive and nothing stays
    // in /tmp. The duplicate of fd taken first is what the destructor needs to undo the
    // redirection.
    Redirect(int fd, const std::string& bytes) : fd_(fd), saved_(::dup(fd)) {
        char name[] = "/tmp/morva-redirect-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        // Writing leaves the offset at the end, so it is set back to 0 before fd is pointed here;
        // without that a reader of fd would meet end of file at once.
        EXPECT_EQ(::write(file_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::lseek(file_, 0, SEEK_SET);
        ::dup2(file_, fd_);
    }
    ~Redirect() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::close(file_);
    }
    // After dup2, fd and file_ share one open file description and so one offset. Whatever is read
    // through fd moves the value seen here, including anything read ahead into a buffer.
    long offset() const { return static_cast<long>(::lseek(file_, 0, SEEK_CUR)); }
    // Reads with pread at explicit positions, so the shared offset stays put and a later write
    // through fd still lands after the earlier ones.
    std::string contents() const {
        std::string text;
        char buffer[256];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(file_, buffer, sizeof buffer, at)) > 0; at += n) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

  private:
    int fd_;
    // Duplicate of what fd referred to before; owned here and closed after it has been put back.
    int saved_;
    int file_;
};

// Each test starts with C: and D: on folders of its own temporary directory and with no critical
// error handler set. Tests that need other drives call map() again.
class DosInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Parents come before children, because mkdir makes one level at a time.
        for (const char* d : {"c", "d", "d/Apps", "d/Apps/Sub"})
            ::mkdir(tmp_.file(d).c_str(), 0755);
        write_file(tmp_.file("d/file.txt"), "x");
        map("C=" + tmp_.file("c") + ";D=" + tmp_.file("d"));
        dos::set_critical_error_handler(nullptr);
    }
    // The variable has to be set before load_drive_map() runs, or the new drives would not be
    // picked up. The string replaces the former one, so drives to be kept must be named again.
    static void map(const std::string& drives) {
        ::setenv("MORVA_DRIVES", drives.c_str(), 1);
        dos::load_drive_map();
    }
    // Takes a host path below the test folder, so the spelling of the name on the host is checked
    // too.
    bool is_dir(const std::string& name) const {
        struct stat sb;
        return ::stat(tmp_.file(name).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    }

    TempDir tmp_;
};

// One diskette gives 0x0001, whether it is A: or B:, and the second adds 0x0040. C: is mapped in
// each case and adds nothing.
TEST_F(DosInstallTest, EquipmentListCountsMappedDiskettes) {
    const struct {
        const char* extra;
        uint16_t word;
    } cases[] = {
        {"", 0x0000}, {";A=/tmp", 0x0001}, {";B=/tmp", 0x0001}, {";A=/tmp;B=/tmp", 0x0041}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        map("C=" + tmp_.file("c") + c.extra);
        EXPECT_EQ(dos::equipment_list(), c.word);
    }
}

TEST_F(DosInstallTest, FullPathAgainstTheCurrentDirectories) {
    ASSERT_EQ(dos::change_dir("d:\\apps"), DosError::none);
    const struct {
        const char* path;
        const char* full;
    } cases[] = {
        {"x", "C:\\x"},
        {"\\a\\.\\b\\", "C:\\a\\b"},
        {"c:", "C:\\"},
        {"d:", "D:\\Apps"},
        {"d:x/y", "D:\\Apps\\x\\y"},
        {"D:..\\..\\..\\up", "D:\\up"},
        {"d:\\apps\\..\\z", "D:\\z"},
        {"d:\\", "D:\\"},
        {"1:x", ""},
        {"", "C:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dos::full_path(c.path), c.full);
    }
}

// The cases share one directory tree and depend on their order: "d:\NEW" is refused because the
// case before it made "new". An existing target is access_denied, whereas a missing or
// non-directory parent is path_not_found.
TEST_F(DosInstallTest, MakeDirReportsDosErrorClasses) {
    const struct {
        const char* path;
        DosError result;
        const char* made;  // host folder that now exists
    } cases[] = {
        {"d:\\new", DosError::none, "d/new"},
        {"d:\\NEW", DosError::access_denied, nullptr},  // exists, under another case
        {"d:\\file.txt", DosError::access_denied, nullptr},
        {"d:\\", DosError::access_denied, nullptr},
        {"d:\\apps\\sub\\deeper", DosError::none, "d/Apps/Sub/deeper"},
        {"d:\\missing\\x", DosError::path_not_found, nullptr},
        {"d:\\file.txt\\x", DosError::path_not_found, nullptr},
        {"e:\\x", DosError::path_not_found, nullptr},  // unmapped
        {"rel", DosError::none, "c/rel"},              // current drive C:
        {"d:\\..\\up", DosError::none, "d/up"},        // held at the root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dos::make_dir(c.path), c.result);
        if (c.made != nullptr) {
            EXPECT_TRUE(is_dir(c.made));
        }
    }
}

TEST_F(DosInstallTest, ChangeDirSetsThatDrivesDirectoryOnly) {
    EXPECT_EQ(dos::current_drive(), 'C');
    ASSERT_EQ(dos::change_dir("D:\\APPS\\sub"), DosError::none);
    EXPECT_EQ(dos::current_drive(), 'C');
    EXPECT_EQ(dos::current_dir('D'), "\\Apps\\Sub");  // the host's spelling
    EXPECT_EQ(dos::current_dir('C'), "\\");

    // Names without a directory now land there; those of other drives do not.
    EXPECT_EQ(dos::make_dir("d:here"), DosError::none);
    EXPECT_TRUE(is_dir("d/Apps/Sub/here"));
    std::string host;
    // resolve() must arrive at the same host path that make_dir() used for this name.
    ASSERT_TRUE(dos::resolve("d:here", &host));
    EXPECT_EQ(host, tmp_.file("d/Apps/Sub/here"));

    const struct {
        const char* path;
        DosError result;
    } failures[] = {
        {"d:\\missing", DosError::path_not_found},
        {"d:\\file.txt", DosError::path_not_found},
        {"e:\\", DosError::path_not_found},
        {"5:\\", DosError::path_not_found},
    };
    // The directory is checked after each failure, since a refused change must leave the former
    // one in place.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(dos::change_dir(f.path), f.result);
        EXPECT_EQ(dos::current_dir('D'), "\\Apps\\Sub");
    }
    ASSERT_EQ(dos::change_dir("d:.."), DosError::none);
    EXPECT_EQ(dos::current_dir('D'), "\\Apps");
    ASSERT_EQ(dos::change_dir("d:\\"), DosError::none);
    EXPECT_EQ(dos::current_dir('D'), "\\");
}

TEST_F(DosInstallTest, CanOpenForReadOnlyRegularFiles) {
    // Opening a FIFO for reading normally blocks until a writer comes, so this case would hang if
    // the type were not looked at before a blocking open.
    ASSERT_EQ(::mkfifo(tmp_.file("d/pipe").c_str(), 0644), 0);
    const struct {
        const char* path;
        bool opens;
    } cases[] = {
        {"d:\\file.txt", true}, {"D:\\FILE.TXT", true}, {"d:\\apps", false},
        {"d:\\pipe", false},    {"d:\\none", false},    {"e:\\file.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dos::can_open_for_read(c.path), c.opens);
    }
}

// ---- critical errors ----------------------------------------------------------------------------

std::vector<dos::CriticalError> g_seen;
// Answers for scripted(), used up from the front; once empty, each further error is answered with
// fail, so a retrying call comes to an end.
std::vector<dos::CriticalAction> g_answers;

dos::CriticalAction scripted(const dos::CriticalError& error) {
    g_seen.push_back(error);
    const dos::CriticalAction a = g_answers.empty() ? dos::CriticalAction::fail : g_answers.front();
    if (!g_answers.empty()) g_answers.erase(g_answers.begin());
    return a;
}

TEST_F(DosInstallTest, NotReadyDriveGoesToTheHandler) {
    // A: points to a folder that does not exist and B: to a plain file; both must count as not
    // ready.
    map("C=" + tmp_.file("c") + ";A=" + tmp_.file("no-disk") + ";B=" + tmp_.file("d/file.txt"));
    dos::set_critical_error_handler(scripted);

    EXPECT_FALSE(dos::can_open_for_read("a:instmor.bat"));
    EXPECT_FALSE(dos::can_open_for_read("b:instmor.bat"));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].drive, 'A');
    EXPECT_FALSE(g_seen[0].writing);
    EXPECT_EQ(g_seen[0].kind, dos::CriticalKind::not_ready);
    EXPECT_EQ(g_seen[1].drive, 'B');

    // Retry asks again; ignore counts as fail.
    g_seen.clear();
    // Two retries and the final ignore make three calls of the handler for one make_dir(). The
    // list is then empty, so the change_dir() below gets fail.
    g_answers = {dos::CriticalAction::retry, dos::CriticalAction::retry,
                 dos::CriticalAction::ignore};
    EXPECT_EQ(dos::make_dir("a:\\x"), DosError::fail_on_critical);
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_TRUE(g_seen[0].writing);
    EXPECT_EQ(dos::change_dir("a:\\"), DosError::fail_on_critical);

    // An unmapped drive is no critical error.
    g_seen.clear();
    EXPECT_FALSE(dos::can_open_for_read("e:x"));
    EXPECT_EQ(dos::make_dir("e:\\x"), DosError::path_not_found);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(DosInstallTest, WithoutAHandlerDosAsksOnTheConsole) {
    map("C=" + tmp_.file("c") + ";A=" + tmp_.file("no-disk"));
    // Printed anew for each attempt, followed by the accepted key as typed and a line end. For
    // "x\nrf", x and the line end leave no trace, r asks again and f ends it: four bytes taken.
    const std::string asked = "\nNot ready reading drive A\nAbort, Retry, Fail?";
    const struct {
        const char* keys;
        long taken;
        std::string err;
    } cases[] = {
        {"f", 1, asked + "f\n"},
        {"F", 1, asked + "F\n"},
        {"x\nrf", 4, asked + "r\n" + asked + "f\n"},  // other keys are passed over
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Redirect in(STDIN_FILENO, c.keys);
        Redirect err(STDERR_FILENO, "");
        const bool opened = dos::can_open_for_read("a:instmor.bat");
        // Collected before the checks, so that only what the call itself wrote is compared.
        const std::string said = err.contents();
        EXPECT_FALSE(opened);
        EXPECT_EQ(said, c.err);
        EXPECT_EQ(in.offset(), c.taken);
    }
}

TEST_F(DosInstallTest, AbortAtTheConsoleEndsTheProgram) {
    map("C=" + tmp_.file("c") + ";A=" + tmp_.file("no-disk"));
    // The empty string stands for end of input, which must end the program just as "a" does.
    for (const char* keys : {"a", ""}) {
        SCOPED_TRACE(keys);
        // The statement runs in a child process, so neither the exit nor the redirected input
        // touches the test itself. Exit code 9 would show that make_dir() had returned instead of
        // ending the program with 0.
        EXPECT_EXIT(
            {
                Redirect in(STDIN_FILENO, keys);
                dos::make_dir("a:\\x");
                std::exit(9);
            },
            ::testing::ExitedWithCode(0), "Not ready writing drive A\nAbort, Retry, Fail\\?");
    }
}

// ---- programs -------------------------------------------------------------------------------

TEST_F(DosInstallTest, RunProgramPassesArgumentsWithoutAShell) {
    const std::string bin = tmp_.file("bin");
    ::mkdir(bin.c_str(), 0755);
    const std::string record = tmp_.file("record");
    // The script records its arguments one per line in brackets, kills itself if the first is
    // "kill", and otherwise exits with the second, or 0 if there is none.
    write_file(bin + "/tool", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + record +
                                  "'\ncase \"$1\" in kill) kill -9 $$;; esac\nexit \"${2:-0}\"\n");
    ::chmod((bin + "/tool").c_str(), 0755);
    ::setenv("PATH", bin.c_str(), 1);

    // "42" is both an argument and the exit code asked for. The others would be expanded, unquoted
    // or split by a shell, so finding them unchanged in the record shows that none came between.
    EXPECT_EQ(dos::run_program("tool", {"a b", "42", "$HOME", "'q'", ";x|y"}), 42);
    EXPECT_EQ(read_file(record), "[a b]\n[42]\n[$HOME]\n['q']\n[;x|y]\n");
    EXPECT_EQ(dos::run_program("tool", {}), 0);
    // Death by a signal is reported as 128 plus its number, here 137, while a program that could
    // not be started gives -1.
    EXPECT_EQ(dos::run_program("tool", {"kill"}), 128 + 9);
    EXPECT_EQ(dos::run_program("no-such-tool", {}), -1);
    ::setenv("PATH", "", 1);
    EXPECT_EQ(dos::run_program("tool", {}), -1);
}

// ---- standard input -----------------------------------------------------------------------------

TEST(ReadLine, TakesOneLineAndKeepsItsStart) {
    // length counts the whole line without its end, even beyond what is kept, and taken includes
    // the line end. "abcdefgh\nrest" keeps 5, reports 8 and takes 9 bytes, leaving "rest" unread.
    // A carriage return is dropped just before the line feed but kept inside a line. Input ending
    // without a line feed still counts as a line, unless nothing was there.
    const struct {
        const char* input;
        bool read;
        const char* kept;  // at most 5 characters are kept
        size_t length;
        long taken;
    } cases[] = {
        {"abc\nrest", true, "abc", 3, 4}, {"abcdefgh\nrest", true, "abcde", 8, 9},
        {"abcde\n", true, "abcde", 5, 6}, {"a\r\nb", true, "a", 1, 3},
        {"a\rb\n", true, "a\rb", 3, 4},   {"\nx", true, "", 0, 1},
        {"xy", true, "xy", 2, 2},         {"", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Redirect in(STDIN_FILENO, c.input);
        // Stale values on purpose: both outputs must be overwritten, even when there is no line
        // and the result is false.
        std::string line = "old";
        size_t length = 99;
        EXPECT_EQ(dos::read_line(&line, 5, &length), c.read);
        EXPECT_EQ(line, c.kept);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(in.offset(), c.taken);
    }
}

}  // namespace
