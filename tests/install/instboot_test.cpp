// instboot as a real process: where it looks for instmor.bat, what it tells the user, and how it
// starts command.com. The command.com it finds is a shell script written here that records its
// tag, its arguments one per line and a marker from its environment, and exits with a chosen
// code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/install/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using install_test::ProcessResult;
using morva_test::file_exists;
using morva_test::read_file;
using morva_test::TempDir;
using morva_test::write_file;

class InstbootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* dir : {"a", "b", "c", "d", "bin", "bin2", "bin3"}) {
            ::mkdir(tmp_.file(dir).c_str(), 0755);
        }
        path_ = tmp_.file("bin");
    }

    // A command.com in host directory dir that records tag and exits with code.
    void fake_interpreter(const std::string& dir, const std::string& tag, int code = 0,
                          const std::string& file_name = "command.com", mode_t mode = 0755) {
        const std::string script = "#!/bin/sh\n{ echo '" + tag +
                                   "'; for a in \"$@\"; do echo \"[$a]\"; done; "
                                   "echo \"marker=$MORVA_MARKER\"; } > '" +
                                   record_path() + "'\nexit " + std::to_string(code) + "\n";
        const std::string path = dir + "/" + file_name;
        write_file(path, script);
        ::chmod(path.c_str(), mode);
    }

    std::string record_path() const { return tmp_.file("record"); }

    // What the interpreter recorded for tag started on the batch file of drive letter.
    static std::string recorded(const std::string& tag, char letter) {
        const std::string l(1, letter);
        return tag + "\n[/c]\n[" + l + ":instmor.bat]\n[" + l + "]\nmarker=passed\n";
    }

    ProcessResult run(const std::string& drives, const std::string& input = "",
                      const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env = {"MORVA_DRIVES=" + drives, "PATH=" + path_,
                                        "MORVA_MARKER=passed"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return install_test::run_process(install_test::bin_path("instboot"), {}, env, input,
                                         tmp_.path());
    }

    std::string drive(const std::string& letter, const std::string& dir) const {
        return letter + "=" + tmp_.file(dir);
    }

    TempDir tmp_;
    std::string path_;
};

// Which drive's batch file runs, or which message ends the search.
struct SearchCase {
    const char* label;
    const char* drives;       // letters mapped: A and B to a/ and b/; '!' maps A: to an empty
                              // drive (no such folder), '#' to a plain file (unreadable disk)
    const char* batch_files;  // host paths, relative to the test folder, made as batch files
    const char* batch_dirs;   // host paths made as directories named like the batch file
    char runs;                // drive letter whose batch file is run, or 0
    const char* message;      // standard output when nothing runs
};

// clang-format off
constexpr SearchCase kSearchCases[] = {
    {"on_a_and_b", "AB", "a/instmor.bat b/instmor.bat", "", 'a', ""},
    {"only_on_a_two_drives", "AB", "a/instmor.bat", "", 'a', ""},
    {"only_on_a_one_drive", "A", "a/instmor.bat", "", 'a', ""},
    {"only_on_b_two_drives", "AB", "b/instmor.bat", "", 'b', ""},
    {"upper_case_name_on_a", "AB", "a/INSTMOR.BAT", "", 'a', ""},
    {"a_empty_drive_b_has_it", "!B", "b/instmor.bat", "", 'b', ""},
    {"a_unreadable_disk_b_has_it", "#B", "b/instmor.bat", "", 'b', ""},
    {"a_directory_of_that_name", "AB", "b/instmor.bat", "a/instmor.bat", 'b', ""},
    // B: only: one diskette drive, so B: is not looked at although the file is there.
    {"only_on_b_one_drive", "B", "b/instmor.bat", "", 0, "no batch file found on a: or b:\n\n"},
    {"on_neither_two_drives", "AB", "", "", 0, "no batch file found on b:\n\n"},
    {"on_neither_one_drive", "A", "", "", 0, "no batch file found on a: or b:\n\n"},
    {"no_diskette_drives", "", "", "", 0, "no batch file found on a: or b:\n\n"},
    {"a_empty_drive_one_drive", "!", "", "", 0, "no batch file found on a: or b:\n\n"},
};
// clang-format on

TEST_F(InstbootTest, FindsTheBatchFileOnTheRightDrive) {
    write_file(tmp_.file("not-a-disk"), "x");
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(c.label);
        ::unlink(record_path().c_str());
        std::string drives = drive("C", "c");
        for (const char* d = c.drives; *d; ++d) {
            if (*d == '!') drives += ";" + drive("A", "no-such-drive");
            if (*d == '#') drives += ";" + drive("A", "not-a-disk");
            if (*d == 'A' || *d == 'B')
                drives += ";" + drive(std::string(1, *d), *d == 'A' ? "a" : "b");
        }
        std::vector<std::string> made;
        auto make_all = [&](const std::string& list, bool as_dir) {
            size_t start = 0;
            while (start < list.size()) {
                size_t end = list.find(' ', start);
                if (end == std::string::npos) end = list.size();
                const std::string path = tmp_.file(list.substr(start, end - start));
                if (as_dir) {
                    ::mkdir(path.c_str(), 0755);
                } else {
                    write_file(path, "@echo off\r\n");
                }
                made.push_back(path);
                start = end + 1;
            }
        };
        make_all(c.batch_files, false);
        make_all(c.batch_dirs, true);
        fake_interpreter(path_, "path", 7);

        // A DOS error prompt would read its answer here; "a" would abort.
        const ProcessResult r = run(drives, "a\n");
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        if (c.runs != 0) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.exit_code, 7);
            EXPECT_EQ(read_file(record_path()), recorded("path", c.runs));
        } else {
            EXPECT_EQ(r.out, c.message);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_FALSE(file_exists(record_path())) << "an interpreter was started";
        }
        for (const std::string& p : made) {
            ::unlink(p.c_str());
            ::rmdir(p.c_str());
        }
    }
}

TEST_F(InstbootTest, EndsWithTheInterpretersExitCode) {
    write_file(tmp_.file("a/instmor.bat"), "");
    for (int code : {0, 1, 7, 200, 255}) {
        SCOPED_TRACE(code);
        fake_interpreter(path_, "path", code);
        const ProcessResult r = run(drive("A", "a") + ";" + drive("C", "c"));
        EXPECT_EQ(r.exit_code, code);
        EXPECT_EQ(read_file(record_path()), recorded("path", 'a'));
    }
}

// Where command.com is looked for: the current directory of the current drive, then PATH.
TEST_F(InstbootTest, LooksForTheInterpreterInTheCurrentDirectoryThenPath) {
    write_file(tmp_.file("a/instmor.bat"), "");
    const std::string drives = drive("A", "a") + ";" + drive("C", "c") + ";" + drive("D", "d");
    const std::string bin = tmp_.file("bin"), bin2 = tmp_.file("bin2"), bin3 = tmp_.file("bin3");

    // PATH in order, the first directory that has it wins; a slash is added where missing.
    fake_interpreter(bin2, "bin2", 2);
    fake_interpreter(bin3, "bin3", 3);
    path_ = bin + "::" + bin2 + ":" + bin3;
    ProcessResult r = run(drives);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(read_file(record_path()), recorded("bin2", 'a'));

    path_ = bin + "/:" + bin3 + "/:" + bin2;
    r = run(drives);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(read_file(record_path()), recorded("bin3", 'a'));

    // A directory of that name is no interpreter: the search goes on.
    ::mkdir((bin + "/command.com").c_str(), 0755);
    path_ = bin + ":" + bin2;
    r = run(drives);
    EXPECT_EQ(r.exit_code, 2);

    // The current directory of the current drive comes before PATH, matched as a DOS name.
    fake_interpreter(tmp_.file("c"), "drive-c", 4, "COMMAND.COM");
    r = run(drives);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(read_file(record_path()), recorded("drive-c", 'a'));

    // Another current drive: its directory is looked at, not C:'s.
    fake_interpreter(tmp_.file("d"), "drive-d", 5);
    r = run(drives, "", {"MORVA_CURRENT_DRIVE=D"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(read_file(record_path()), recorded("drive-d", 'a'));
}

TEST_F(InstbootTest, EndsWith255AndSaysNothingWhenTheInterpreterCannotBeStarted) {
    write_file(tmp_.file("a/instmor.bat"), "");
    const std::string drives = drive("A", "a") + ";" + drive("C", "c");
    struct {
        const char* label;
        bool make;
        mode_t mode;
    } cases[] = {{"not_anywhere", false, 0}, {"not_executable", true, 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.make) fake_interpreter(path_, "path", 0, "command.com", c.mode);
        const ProcessResult r = run(drives);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(file_exists(record_path()));
    }
}

}  // namespace
