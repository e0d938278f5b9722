// The five programs' command lines and start-up checks, as a user meets them: --help and
// --version everywhere, the one version the build gives, unknown words refused by the server
// and left to their old meaning by the installers, and a drive map checked before anything
// starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

class CommandLine : public ServedFolder {
  protected:
    // The version the project declares, read from the build's own description.
    static std::string ProjectVersion() {
        std::ifstream in(std::string(MORVA_SOURCE_DIR) + "/CMakeLists.txt");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(project\(morvadbf VERSION ([0-9.]+))")))
            return "";
        return m[1];
    }
};

constexpr const char* kPrograms[] = {"morvadbf", "morvadde", "morvautil", "instboot", "instdir"};

TEST_F(CommandLine, EveryProgramAnswersHelpAndVersion) {
    const std::string version = ProjectVersion();
    ASSERT_FALSE(version.empty());
    // Neither word depends on the settings, not even on a broken drive map.
    const std::vector<std::string> env = {"MORVA_DRIVES=garbage", "MORVA_SOCKET=" + socket()};
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        const Finished help = RunToEnd({Program(program), "--help"}, env);
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.out.rfind("usage:", 0), 0u) << help.out;
        EXPECT_NE(help.out.find(std::string(program) + " "), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        const Finished shown = RunToEnd({Program(program), "--version"}, env);
        EXPECT_EQ(shown.code, 0);
        EXPECT_EQ(shown.out, std::string(program) + " " + version + "\n");
        EXPECT_EQ(shown.err, "");
    }
    struct stat st {};
    EXPECT_NE(stat(socket().c_str(), &st), 0) << "a server was started";
}

TEST_F(CommandLine, TheInstallersKeepEveryOtherWordsMeaning) {
    // instdir's first word is the name of what is installed, its second the default directory.
    const Finished named =
        RunToEnd({Program("instdir"), "--helpful", "--help"}, {"MORVA_DRIVES=C=" + dir_.path()});
    EXPECT_NE(named.out.find("Where would you like --helpful to reside? \n\t[--help] "),
              std::string::npos)
        << named.out;
    EXPECT_NE(named.err.find("Aborting installation of --helpful."), std::string::npos)
        << named.err;  // no answer on its input
    EXPECT_EQ(named.code, 0);
    // instboot takes no arguments and passes any over: it looks for its batch file as ever.
    ASSERT_EQ(mkdir(dir_.file("a").c_str(), 0755), 0);
    const Finished booted =
        RunToEnd({Program("instboot"), "--versions"}, {"MORVA_DRIVES=A=" + dir_.file("a")});
    EXPECT_EQ(booted.code, 2);
    EXPECT_EQ(booted.out, "no batch file found on a: or b:\n\n");
}

TEST_F(CommandLine, AMalformedDriveMapStopsTheServerAndTheToolNamingTheEntry) {
    Make({"create", "CUST.DBF", "NAME:C:10"});
    morva_test::write_file(dir_.file("plain"), "x");
    const std::string d = dir_.path();
    struct Case {
        std::string map;
        std::string entry;
        std::string why;
    };
    const Case cases[] = {
        {"garbage", "garbage", "expected LETTER=FOLDER"},
        {"C:/srv/dbf", "C:/srv/dbf", "expected LETTER=FOLDER"},
        {"C=" + d + ";1=" + d, "1=" + d, "the drive letter must be A to Z"},
        {"CD=" + d, "CD=" + d, "the drive letter must be A to Z"},
        {"=" + d, "=" + d, "the drive letter must be A to Z"},
        {"C=" + d + ";D=" + d + "/missing", "D=" + d + "/missing", d + "/missing is not a folder"},
        {"C=" + d + "/plain", "C=" + d + "/plain", d + "/plain is not a folder"},
        {"C=" + d + ";c=" + d, "c=" + d, "drive C: is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        const std::vector<std::string> env = {"MORVA_DRIVES=" + c.map, "MORVA_SOCKET=" + socket()};
        const std::string line = "MORVA_DRIVES entry \"" + c.entry + "\": " + c.why + "\n";
        const Finished server = RunToEnd({Program("morvadbf")}, env);
        EXPECT_EQ(server.code, 2);
        EXPECT_EQ(server.err, "morvadbf: " + line);
        struct stat st {};
        EXPECT_NE(stat(socket().c_str(), &st), 0) << "the server started";
        const Finished tool = RunToEnd({Program("morvautil"), "dump", dir_.file("CUST.DBF")}, env);
        EXPECT_EQ(tool.code, 2);
        EXPECT_EQ(tool.err, "morvautil: " + line);
        EXPECT_EQ(tool.out, "");
    }
}

TEST_F(CommandLine, AWellFormedDriveMapIsTakenAsWritten) {
    const std::string d = dir_.path();
    struct Case {
        std::string map;
        std::string drives;  // as the start-up line shows them
    };
    const Case cases[] = {
        {"C=" + d + ";", "C=" + d},
        {" c:=" + d + "/ ; D= ", "C=" + d},  // blanks, a colon, a trailing slash, D: unmapped
        {"C=;Z=" + d, "Z=" + d},             // C: left unmapped on purpose
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        const std::string name = "server" + std::to_string(++run);
        Process server;
        ASSERT_TRUE(server.Start({Program("morvadbf")},
                                 {"MORVA_DRIVES=" + c.map, "MORVA_SOCKET=" + socket()},
                                 dir_.file(name + ".out"), dir_.file(name + ".err")));
        ASSERT_TRUE(WaitFor(
            [&] { return !server.Running() || server.err().find('\n') != std::string::npos; }));
        EXPECT_NE(server.err().find(", drives " + c.drives + ", "), std::string::npos)
            << server.err();
        server.Kill(SIGTERM);
        EXPECT_EQ(server.Wait(), 0) << server.err();
    }
}

}  // namespace
}  // namespace e2e
