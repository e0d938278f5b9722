// instdir as a real process: the dialogue byte for byte on stdout and stderr apart, the
// directories it makes, the exit code, and how much of its input it takes. Drives A:, B:, C:,
// D: and I: are folders of the test; E: is not mapped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/install/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using install_test::ProcessResult;
using morva_test::TempDir;
using morva_test::write_file;

const std::string kQuestion = "\nThat pathname already exists.  Shall I overwrite? [N] ";
const std::string kEndOfInput = "\n    Sorry, I can't understand that.\n";
const std::string kTooLong = "\n    Sorry, pathname must be less than 80 characters long.\n";

std::string prompt(const std::string& name, const std::string& dir) {
    return "\nWhere would you like " + name + " to reside? \n\t[" + dir + "] ";
}
std::string aborting(const std::string& name) {
    return "    Aborting installation of " + name + ".\n";
}
std::string cannot_create(const std::string& dir) {
    return "\n    Sorry, I can't create " + dir + "\n";
}
std::string cannot_change(const std::string& dir) {
    return "\n    Sorry, I could not change directory to '" + dir + "'.\n";
}

bool is_dir(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

class InstdirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* dir : {"a", "b", "c", "d", "i"}) ::mkdir(tmp_.file(dir).c_str(), 0755);
        ::mkdir(tmp_.file("d/apps").c_str(), 0755);
        write_file(tmp_.file("d/file.txt"), "x");
    }

    std::string drives() const {
        std::string map;
        for (const char* d : {"a", "b", "c", "d", "i"}) {
            if (!map.empty()) map += ";";
            map += std::string(1, static_cast<char>(d[0] - 32)) + "=" + tmp_.file(d);
        }
        return map;
    }

    ProcessResult run(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env = {"MORVA_DRIVES=" + drives_};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return install_test::run_process(install_test::bin_path("instdir"), args, env, input,
                                         tmp_.path());
    }

    TempDir tmp_;
    std::string drives_ = drives();
};

struct DialogueCase {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    std::string out;  // after the prompt, which every case gets first
    std::string err;
    int exit_code;
    std::vector<std::string> made;    // host folders that must exist afterwards
    std::vector<std::string> absent;  // host paths that must not
    long consumed = -1;               // bytes of input taken, where it matters
    std::vector<std::string> env = {};
};

const std::string kSoftware = "the software";
const std::string kName = "MORVA";
const std::string k77(77, 'x');  // "d:\" and 77 more is 80 characters
const std::string k76(76, 'y');

const std::vector<DialogueCase>& dialogue_cases() {
    // clang-format off
    static const std::vector<DialogueCase> cases = {
        // The defaults: C:\ always exists, so the question comes.
        {"defaults_confirmed", {}, "\ny", kQuestion, "", 3, {}, {}, 2},
        {"defaults_enter_aborts", {}, "\n\n", kQuestion, aborting(kSoftware), 0, {}, {}, 2},
        // Every level there already: asked, and only the answer's one key is taken.
        {"existing_y", {kName}, "d:\\apps\nyes\n", kQuestion, "", 4, {}, {}, 9},
        {"existing_upper_case_Y", {kName}, "D:\\APPS\nY", kQuestion, "", 4, {}, {"d/APPS"}},
        {"existing_n", {kName}, "d:\\apps\nn", kQuestion, aborting(kName), 0, {}, {}},
        {"existing_enter", {kName}, "d:\\apps\n\n", kQuestion, aborting(kName), 0, {}, {}, 9},
        {"existing_end_of_input", {kName}, "d:\\apps\n", kQuestion, aborting(kName), 0, {}, {}},
        // A missing level is made: no question, and nothing read after the line.
        {"last_level_missing", {kName}, "d:\\apps\\tool\ny", "", "", 4, {"d/apps/tool"}, {}, 13},
        {"all_levels_missing", {kName}, "d:\\a\\b\\c\n", "", "", 4, {"d/a/b/c"}, {}},
        {"forward_slashes", {kName}, "d:/x/y\n", "", "", 4, {"d/x/y"}, {}},
        {"dot_dot", {kName}, "d:\\apps\\..\\other\n", "", "", 4, {"d/other"}, {"d/apps/other"}},
        {"drive_c", {kName}, "c:\\tool\n", "", "", 3, {"c/tool"}, {}},
        {"drive_i", {kName}, "I:\\tool\n", "", "", 9, {"i/tool"}, {}},
        {"no_line_end", {kName}, "d:\\new", "", "", 4, {"d/new"}, {}},
        {"crlf_line_end", {kName}, "d:\\crlf\r\n", "", "", 4, {"d/crlf"}, {"d/crlf\r"}},
        // Drives outside C: to I:: exit code 1 at once, nothing made, nothing said.
        {"drive_a", {kName}, "a:\\tool\n", "", "", 1, {}, {"a/tool"}},
        {"drive_b", {kName}, "b:\\tool\n", "", "", 1, {}, {"b/tool"}},
        {"drive_j", {kName}, "j:\\tool\n", "", "", 1, {}, {}},
        {"drive_digit", {kName}, "1:\\tool\n", "", "", 1, {}, {}},
        // No drive letter: the current drive decides. (The cases share the drives, so each
        // uses names of its own.)
        {"relative_on_c", {kName}, "rel\n", "", "", 3, {"c/rel"}, {}},
        {"relative_on_d", {kName}, "reld\n", "", "", 4, {"d/reld"}, {"c/reld"}, -1,
         {"MORVA_CURRENT_DRIVE=D"}},
        {"relative_on_a", {kName}, "rela\n", "", "", 1, {}, {"a/rela", "c/rela"}, -1,
         {"MORVA_CURRENT_DRIVE=A"}},
        // The length limit: 79 characters pass, 80 and more are refused and read to their end.
        {"79_characters", {kName}, "d:\\" + k76 + "\n", "", "", 4, {"d/" + k76}, {}},
        {"80_characters", {kName}, "d:\\" + k77 + "\nnext\n", kTooLong, aborting(kName), 0, {},
         {"d/" + k77}, 81},
        {"300_characters", {kName}, "d:\\" + std::string(297, 'z') + "\nnext\n", kTooLong,
         aborting(kName), 0, {}, {}, 301},
        {"end_of_input", {kName}, "", "", kEndOfInput + aborting(kName), 0, {}, {}},
        // Failures while making the levels.
        {"unmapped_drive", {kName}, "e:\\x\n", cannot_create("e:\\x"), aborting(kName), 0, {},
         {}},
        {"file_in_the_way", {kName}, "d:\\file.txt\\sub\n", cannot_create("d:\\file.txt\\sub"),
         aborting(kName), 0, {}, {}},
        {"made_levels_stay", {kName}, "d:\\made\\..\\file.txt\\x\n",
         cannot_create("d:\\made\\..\\file.txt\\x"), aborting(kName), 0, {"d/made"}, {}},
        // A file of that name passes for an existing level, but cannot be entered.
        {"target_is_a_file", {kName}, "d:\\file.txt\ny", kQuestion + cannot_change("d:\\file.txt"),
         aborting(kName), 0, {}, {}},
        // The arguments: name and default directory; more are ignored; % is no format.
        {"default_from_arguments", {"MORVA DBF Server", "D:\\MORVA", "more"}, "\n", "", "", 4,
         {"d/MORVA"}, {}},
        {"percent_in_name", {"50%s %d off", "d:\\apps"}, "\nn", kQuestion,
         aborting("50%s %d off"), 0, {}, {}},
    };
    // clang-format on
    return cases;
}

TEST_F(InstdirTest, Dialogue) {
    for (const DialogueCase& c : dialogue_cases()) {
        SCOPED_TRACE(c.label);
        const std::string name = c.args.size() > 0 ? c.args[0] : kSoftware;
        const std::string dir = c.args.size() > 1 ? c.args[1] : "C:\\";
        const ProcessResult r = run(c.args, c.input, c.env);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, prompt(name, dir) + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.exit_code);
        for (const std::string& made : c.made) EXPECT_TRUE(is_dir(tmp_.file(made))) << made;
        for (const std::string& absent : c.absent) {
            EXPECT_FALSE(morva_test::file_exists(tmp_.file(absent))) << absent;
        }
        if (c.consumed >= 0) {
            EXPECT_EQ(r.consumed, c.consumed);
        }
    }
}

// A drive that is mapped but not there raises a critical error; instdir leaves it to DOS's
// own handler, which asks. Fail turns into the "can't understand" message; Abort ends at once.
TEST_F(InstdirTest, DriveNotReadyAsksDos) {
    drives_ = "C=" + tmp_.file("c") + ";D=" + tmp_.file("no-such-drive");
    const std::string asked = "\nNot ready writing drive D\nAbort, Retry, Fail?";

    ProcessResult r = run({kName}, "d:\\x\nf");
    EXPECT_EQ(r.out, prompt(kName, "C:\\") + kEndOfInput);
    EXPECT_EQ(r.err, asked + "f\n" + aborting(kName));
    EXPECT_EQ(r.exit_code, 0);

    r = run({kName}, "d:\\x\nrf");
    EXPECT_EQ(r.err, asked + "r\n" + asked + "f\n" + aborting(kName));

    r = run({kName}, "d:\\x\na");
    EXPECT_EQ(r.out, prompt(kName, "C:\\"));
    EXPECT_EQ(r.err, asked + "a\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(morva_test::file_exists(tmp_.file("no-such-drive")));
}

}  // namespace
