// Places another user could have a hand in, through real processes: a socket folder open to
// everybody, a socket whose server runs as another user, and symbolic links in a drive's folder
// that lead out of it.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

// Each test lays out its own files in the fixture's scratch folder, runs the real programs on
// them, and judges by exit code, error text and what is left on disk. The fixture adds nothing to
// ServedFolder and starts no server: the first test wants the server to end by itself, the second
// plays the server in a forked child, and the third starts one by hand because its drive is a
// subfolder.
class UnsafePlaces : public ServedFolder {};

// Counts newline characters, so an unterminated last line is not counted: "a\nb" gives 1.
int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(UnsafePlaces, ASocketFolderOpenToOthersOrATooLongPathStopsTheServer) {
    ASSERT_EQ(mkdir(dir_.file("open").c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the open mode is set by
    // chmod.
    ASSERT_EQ(chmod(dir_.file("open").c_str(), 0777), 0);
    // The file name alone has 125 characters, more than the 108 bytes of sun_path on Linux,
    // however short the scratch folder is. The folder "made" does not exist yet; finding it
    // afterwards would mean the server created folders before checking the length.
    const std::string too_long = dir_.file("made/" + std::string(120, 'x') + ".sock");
    struct Case {
        const char* what;
        std::string socket;
        std::string says;
        std::string must_not_exist;
    } cases[] = {
        {"open folder", dir_.file("open/dde.sock"), "is open to other users", dir_.file("open/dde.sock")},
        {"too long", too_long, "too long", dir_.file("made")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Finished f = RunToEnd({Program("morvadbf")},
                                    {"MORVA_SOCKET=" + c.socket, "MORVA_DRIVES=C=" + dir_.path()});
        EXPECT_NE(f.code, 0);
        EXPECT_EQ(Lines(f.err), 1) << f.err;
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        EXPECT_NE(access(c.must_not_exist.c_str(), F_OK), 0) << "made anyway";
    }
    EXPECT_NE(access(dir_.file("open/dde.sock.lock").c_str(), F_OK), 0);
}

TEST_F(UnsafePlaces, MorvaddeRefusesAServerOfAnotherUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root, to run a fake server as uid 65534";
    constexpr uid_t kOther = 65534;
    // The fake's folder must be reachable for it: the test's own folder is closed.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(dir_.file("fake").c_str(), 0700), 0);
    ASSERT_EQ(chown(dir_.file("fake").c_str(), kOther, kOther), 0);
    const std::string path = dir_.file("fake/dde.sock");
    // Carries two messages from the child: "L" once it listens, then the number of bytes it
    // received.
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t fake = fork();
    ASSERT_GE(fake, 0);
    if (fake == 0) {
        // The impostor: greets whoever comes, then answers nothing; says how many bytes it got.
        close(told[0]);
        // The group goes first: once setuid has given up root, setgid would fail. Each failure
        // exits with its own code, which shows in the wait status below.
        if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(10);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 4) != 0)
            _exit(11);
        if (write(told[1], "L", 1) != 1) _exit(12);
        const int c = accept(listener, nullptr, nullptr);
        // The length is given because the bytes include zeros; without it the string would end
        // after the first byte.
        const std::string welcome("\x03\x00\x00\x00\x81\x01\x00", 7);
        if (c < 0) _exit(13);
        send(c, welcome.data(), welcome.size(), MSG_NOSIGNAL);  // whoever came may have gone
        char buffer[256];
        long got = 0;
        ssize_t n;
        while ((n = read(c, buffer, sizeof buffer)) > 0) got += n;
        const std::string count = std::to_string(got);
        if (write(told[1], count.data(), count.size()) < 0) _exit(14);
        close(c);
        _exit(0);
    }
    // With the parent's write end closed, a child that fails early makes the read below return 0
    // instead of blocking for good.
    close(told[1]);
    char listening = 0;
    ASSERT_EQ(read(told[0], &listening, 1), 1);

    const Finished f = RunToEnd({Program("morvadde"), "request", "GET_RECORD_COUNT"},
                                {"MORVA_SOCKET=" + path});
    EXPECT_EQ(f.code, 3);
    EXPECT_EQ(Lines(f.err), 1) << f.err;
    EXPECT_NE(f.err.find("uid 65534"), std::string::npos) << f.err;
    EXPECT_EQ(f.out, "");
    // It was told nothing: not even the hello.
    char got[32] = {};
    // Blocks until the child has seen the client's connection end, so the count is final. The
    // spare zero byte terminates the text.
    EXPECT_GT(read(told[0], got, sizeof got - 1), 0);
    EXPECT_STREQ(got, "0");
    close(told[0]);
    int status = 0;
    EXPECT_EQ(waitpid(fake, &status, 0), fake);
    EXPECT_EQ(status, 0);
}

TEST_F(UnsafePlaces, LinksLeadingOutOfTheDriveAreNotFollowed) {
    // Drive C: is a folder inside the test's; beside it lie what no client may reach.
    ASSERT_EQ(mkdir(dir_.file("drive").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("secret").c_str(), 0700), 0);
    Make({"create", "drive/CUST.DBF", "NAME:C:10"});
    Make({"create", "SECRET.DBF", "NAME:C:10"});
    Make({"create", "secret/SECRET.DBF", "NAME:C:10"});
    ASSERT_EQ(symlink("../SECRET.DBF", dir_.file("drive/EVIL.DBF").c_str()), 0);
    ASSERT_EQ(symlink("../secret", dir_.file("drive/OUT").c_str()), 0);
    // This link stays inside the drive and must still open, so refusing every link would fail the
    // test too.
    ASSERT_EQ(symlink("CUST.DBF", dir_.file("drive/ALIAS.DBF").c_str()), 0);
    const std::string secret_before = morva_test::read_file(dir_.file("SECRET.DBF"));

    Process server;
    ASSERT_TRUE(server.Start({Program("morvadbf")},
                             {"MORVA_SOCKET=" + socket(), "MORVA_DRIVES=C=" + dir_.file("drive")},
                             dir_.file("server.out"), dir_.file("server.err")));
    ASSERT_TRUE(WaitFor([&] { return access(socket().c_str(), F_OK) == 0; }));
    const Finished f = Morvadde({"exec", "[OpenFile(EVIL)]", "exec", "[OpenFile(OUT\\SECRET)]",
                                 "exec", "[OpenFile(ALIAS)]", "request",
                                 "GET_RECORD_COUNT"});
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, Refused("exec [OpenFile(EVIL)]", "Cannot open EVIL") +
                         Refused("exec [OpenFile(OUT\\SECRET)]", "Cannot open OUT\\SECRET"));
    // The count comes from CUST.DBF, opened through ALIAS after both refusals: it was created
    // without records.
    EXPECT_EQ(f.out, "0\n");
    EXPECT_EQ(server.Wait(5000), 0) << server.err();
    EXPECT_EQ(morva_test::read_file(dir_.file("SECRET.DBF")), secret_before);
}

}  // namespace
}  // namespace e2e
