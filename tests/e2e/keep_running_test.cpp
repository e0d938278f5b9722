// morvadbf --keep-running as a service runs it: conversations come and go, the server with its
// open files stays, and SIGTERM or SIGINT end it through its own path, closing every file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

// Runs one kept server through several short morvadde conversations, then signals it and inspects
// the files it leaves. StartKept must come first, since the sessions reach the server through the
// folder's socket, and the files opened in the first conversation serve the later ones. The index
// and the header date are read only after the server has exited, so they show what reached the
// disk. A second test checks that bad arguments end the program before a socket appears.
class KeepRunning : public ServedFolder {
  protected:
    std::vector<std::string> QuietEnv() const {
        std::vector<std::string> env = Env();
        env.push_back("MORVA_SYNC=off");
        return env;
    }
    void StartKept(Process* server) {
        ASSERT_TRUE(server->Start({Program("morvadbf"), "--keep-running"}, QuietEnv(),
                                  dir_.file("server.out"), dir_.file("server.err")));
        // The wait also ends if the server dies, so the assertion after it can show the server's
        // error output instead of a bare timeout. The newline means that a whole line has been
        // written and can be searched.
        ASSERT_TRUE(WaitFor([&] {
            struct stat st {};
            return !server->Running() || (stat(socket().c_str(), &st) == 0 &&
                                          server->err().find("\n") != std::string::npos);
        })) << "the server did not start";
        ASSERT_TRUE(server->Running()) << server->err();
        EXPECT_NE(server->err().find(", keeps running\n"), std::string::npos) << server->err();
    }
    // Hides ServedFolder::Session, which starts a fresh server and expects it to end; this one
    // only talks to the server already running.
    Finished Session(const std::vector<std::string>& steps) {
        std::vector<std::string> argv = {Program("morvadde")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return RunToEnd(argv, QuietEnv());
    }
};

TEST_F(KeepRunning, TheServerOutlivesThreeSessionsAndEndsOnASignalClosingItsFiles) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Both signals share one folder, so the second round must drop the first round's files for
        // its counts to start from 2 again.
        std::remove(dir_.file("CUST.DBF").c_str());
        std::remove(dir_.file("NAMES.NDX").c_str());
        Make({"create", "CUST.DBF", "NAME:C:10", "AGE:N:3"});
        Import("CUST.DBF", "SMITH,42\nJONES,7\n");
        Make({"index", "CUST.DBF", "NAMES.NDX", "NAME"});
        Backdate("CUST.DBF");
        const std::string day_before = Today();

        Process server;
        StartKept(&server);
        // A failed ASSERT inside StartKept returns only from StartKept, so the test has to stop
        // itself here.
        ASSERT_FALSE(HasFatalFailure());
        const Finished first = Session({"exec", "[OpenFile(CUST)][OpenIndex(NAMES)]", "request",
                                        "GET_RECORD_COUNT", "terminate"});
        EXPECT_EQ(first.code, 0) << first.err;
        EXPECT_EQ(first.out, "2\n");
        // The last conversation's terminate was answered; the server is still there (it would
        // have ended within moments of it otherwise).
        EXPECT_EQ(server.Wait(300), -1) << "the server ended with the first session";

        // The file and its index are still open: a new conversation appends through them.
        const Finished second =
            Session({"exec",
                     "[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(ADAMS)]"
                     "[SetFieldPosByNumber(2)][ReplaceFieldData(30)][WriteNewRecord]",
                     "request", "GET_RECORD_COUNT"});
        EXPECT_EQ(second.code, 0) << second.err;
        EXPECT_EQ(second.out, "3\n");
        EXPECT_EQ(server.Wait(300), -1) << "the server ended with the second session";

        // This conversation opens no file and uses another topic, so the count of 3 can only come
        // from the file left open.
        const Finished third = Session({"--topic", "OTHER", "request", "GET_RECORD_COUNT"});
        EXPECT_EQ(third.code, 0) << third.err;
        EXPECT_EQ(third.out, "3\n");
        EXPECT_EQ(server.Wait(300), -1) << "the server ended with the third session";

        // One more conversation is open when the signal comes.
        Process holder;
        ASSERT_TRUE(holder.Start({Program("morvadde")}, QuietEnv(), dir_.file("holder.out"),
                                 dir_.file("holder.err"), true));
        ASSERT_TRUE(holder.Write("request GET_RECORD_COUNT\n"));
        // The answer proves the conversation is established before the signal is sent; the open
        // pipe keeps morvadde waiting for more steps.
        ASSERT_TRUE(WaitFor([&] { return holder.out() == "3\n"; })) << holder.err();
        server.Kill(signal);
        // Death by the signal itself would give 128 plus its number, such as 143 for SIGTERM, so 0
        // means the server exited by itself.
        EXPECT_EQ(server.Wait(), 0) << server.err();
        holder.CloseInput();
        EXPECT_NE(holder.Wait(), -1);

        ExpectIndex("CUST.DBF", "NAMES.NDX", 3, "ADAMS     |3\nJONES     |2\nSMITH     |1\n");
        const std::string date = DateOfLastUpdate("CUST.DBF");
        // Two dates pass because the run may cross midnight; the backdated 1990-01-01 matches
        // neither.
        EXPECT_TRUE(date == day_before || date == Today()) << date;
        const Finished none = Session({"request", "GET_RECORD_COUNT"});
        EXPECT_EQ(none.code, 3) << "no server after the signal";
    }
}

// Options are the server's own: anything else is refused before it starts.
TEST_F(KeepRunning, AnUnknownArgumentIsRefusedWithTheUsage) {
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--keep-runing"}, {"--keep-running", "extra"}, {"-k"}, {"C:\\DATA"}}) {
        SCOPED_TRACE(words[0]);
        std::vector<std::string> argv = {Program("morvadbf")};
        argv.insert(argv.end(), words.begin(), words.end());
        // A server that started despite the argument would run into RunToEnd's time limit and give
        // -1, not 2.
        const Finished f = RunToEnd(argv, QuietEnv());
        EXPECT_EQ(f.code, 2);
        EXPECT_EQ(f.out, "");
        EXPECT_NE(f.err.find("morvadbf: unknown argument "), std::string::npos) << f.err;
        EXPECT_NE(f.err.find("usage: morvadbf [--keep-running]"), std::string::npos) << f.err;
        struct stat st {};
        EXPECT_NE(stat(socket().c_str(), &st), 0) << "it served the socket";
    }
}

}  // namespace
}  // namespace e2e
