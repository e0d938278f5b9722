// make install as a packager runs it: staged under DESTDIR for a chosen PREFIX, the programs,
// the guides and the systemd unit land where they belong, and the installed programs serve a
// session on their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

class MakeInstall : public ServedFolder {
  protected:
    // make from the source tree against the build these tests belong to; the make that runs the
    // tests must not lend its job server to this one.
    Finished Make(const std::vector<std::string>& words) {
        const std::string bin = MORVA_BIN_DIR;
        // clang-format off
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "MAKEFLAGS", "-u", "MFLAGS",
                                         "-u", "MAKELEVEL", "make", "-s", "-C", MORVA_SOURCE_DIR,
                                         "BUILD=" + bin.substr(0, bin.rfind('/')), "JOBS=4"};
        // clang-format on
        argv.insert(argv.end(), words.begin(), words.end());
        return RunToEnd(argv, {}, 100000);
    }
    static bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }
    // The minor version of Debian's python3 ("11" for 3.11).
    std::string PythonMinor() {
        const Finished f = RunToEnd({"/usr/bin/python3", "-c", "import sys; print(sys.version_info[1])"});
        return f.out.substr(0, f.out.find('\n'));
    }
};

TEST_F(MakeInstall, TheProgramsInstalledStagedOrUnderThePrefixRunAndServeASession) {
    const std::string stage = dir_.file("stage");
    const Finished made = Make({"install", "PREFIX=/opt/morva", "DESTDIR=" + stage});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string root = stage + "/opt/morva";
    for (const char* program : {"morvadbf", "morvadde", "morvautil", "instboot", "instdir"})
        EXPECT_TRUE(Executable(root + "/bin/" + program)) << program;
    for (const char* doc :
         {"README.md", "docs/protocol.md", "docs/morvadde.md", "docs/morvautil.md"})
        EXPECT_TRUE(morva_test::file_exists(root + "/share/doc/morvadbf/" + doc)) << doc;
    const std::string unit = morva_test::read_file(root + "/lib/systemd/user/morvadbf.service");
    EXPECT_NE(unit.find("\nExecStart=/opt/morva/bin/morvadbf --per-client --keep-running\n"), std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("/usr/local"), std::string::npos) << "the prefix was not followed";

    // The Python client: beside the prefix's other packages, importable from there alone.
    const std::string site = root + "/lib/python3." + PythonMinor() + "/site-packages";
    EXPECT_TRUE(morva_test::file_exists(site + "/morva/table.py")) << site;
    const Finished imported = RunToEnd({"/usr/bin/env", "PYTHONPATH=" + site, "/usr/bin/python3", "-c",
                                        "import morva; print(morva.__file__)"});
    EXPECT_EQ(imported.out, site + "/morva/__init__.py\n") << imported.err;
    // Under /usr/local (and /usr) Debian's python3 finds it without being told.
    const Finished local = RunToEnd({"/usr/bin/python3", MORVA_SOURCE_DIR "/scripts/python-site", "/usr/local"});
    const Finished path = RunToEnd({"/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"});
    EXPECT_NE(("\n" + path.out).find("\n" + local.out), std::string::npos) << local.out << path.out;

    const Finished version = RunToEnd({root + "/bin/morvadbf", "--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("morvadbf ", 0), 0u) << version.out;
    EXPECT_EQ(version.out, RunToEnd({Program("morvadbf"), "--version"}).out);

    // A short session with nothing but the installed programs.
    ASSERT_EQ(
        RunToEnd({root + "/bin/morvautil", "create", dir_.file("CUST.DBF"), "NAME:C:10"}).code, 0);
    morva_test::write_file(dir_.file("rows.csv"), "SMITH\nJONES\n");
    ASSERT_EQ(
        RunToEnd({root + "/bin/morvautil", "import", dir_.file("CUST.DBF"), dir_.file("rows.csv")})
            .code,
        0);
    std::vector<std::string> env = Env();
    env.push_back("MORVA_SYNC=off");
    Process server;
    ASSERT_TRUE(server.Start({root + "/bin/morvadbf"}, env, dir_.file("server.out"),
                             dir_.file("server.err")));
    ASSERT_TRUE(WaitFor([&] {
        struct stat st {};
        return !server.Running() ||
               (stat(socket().c_str(), &st) == 0 && server.err().find('\n') != std::string::npos);
    }));
    ASSERT_TRUE(server.Running()) << server.err();
    const Finished session = RunToEnd({root + "/bin/morvadde", "exec", "[OpenFile(CUST)]",
                                       "request", "GET_RECORD_COUNT", "request", "GET_RECORD"},
                                      env);
    EXPECT_EQ(session.code, 0) << session.err;
    EXPECT_EQ(session.out, "2\nSMITH     \n");
    EXPECT_EQ(server.Wait(), 0) << "the last terminate ends the server\n" << server.err();

    // Installed for real under a prefix (no staging; one make at a time on the build), the unit
    // names a program that is there, and systemd, where it is at hand, finds nothing wrong.
    const std::string prefix = dir_.file("prefix");
    const Finished again = Make({"install", "PREFIX=" + prefix});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    const std::string real_unit = prefix + "/lib/systemd/user/morvadbf.service";
    EXPECT_NE(morva_test::read_file(real_unit).find("\nExecStart=" + prefix +
                                                    "/bin/morvadbf --per-client --keep-running\n"),
              std::string::npos);
    EXPECT_TRUE(Executable(prefix + "/bin/morvadbf"));
    if (Executable("/usr/bin/systemd-analyze")) {
        const Finished verified = RunToEnd({"/usr/bin/systemd-analyze", "verify", real_unit});
        EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    }
}

}  // namespace
}  // namespace e2e
