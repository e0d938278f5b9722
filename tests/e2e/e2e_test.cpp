// The server, morvadde and the client library as real processes: morvadbf on a socket and a
// drive map in a temporary folder, clients in processes of their own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "client/client.h"
#include "tests/e2e/processes.h"
#include "tests/e2e/talk.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/temp_dir.h"

namespace e2e {
namespace {

using gateway::Frame;
using gateway::FrameType;
using morva_client::Conversation;

// Runs the server, its command-line client and two helper programs as separate processes that meet
// only through a socket and files in a temporary folder, and checks exit codes, output, error text
// and what is left on disk. A new CUST.DBF of three records is there for each test. Tests of the
// server begin with StartServer and then talk to it by Morvadde for one run to its end, by Holder
// and Ask for a conversation kept open, or by the client library directly. The server ends by
// itself with its last conversation, so the order in which conversations close matters, and its
// exit code is often the last check.
class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        morva_test::DbfBuilder cust;
        // The widths show in the expected replies: NAME is padded to 10 characters and AGE is
        // right-aligned in 3, so the second record reads "JONES     ,   7, F".
        cust.field("NAME", 'C', 10).field("AGE", 'N', 3).field("MEMBER", 'L', 1);
        cust.row({"SMITH", "42", "T"}).row({"JONES", "7", "F"}).row({"BROWN", "63", "T"});
        cust.write(dir_.file("CUST.DBF"));
    }

    // Socket and drive C: both lie in the test's own folder, which is how OpenFile(CUST) reaches
    // the CUST.DBF written by SetUp.
    std::vector<std::string> Env(const std::string& extra = "") const {
        std::vector<std::string> env = {"MORVA_SOCKET=" + socket(),
                                        "MORVA_DRIVES=C=" + dir_.path()};
        // An empty extra is left out, so that no blank entry gets into the environment.
        if (!extra.empty()) env.push_back(extra);
        return env;
    }
    // One path for the whole test: a second server started in it competes for the same socket, or
    // takes over the one a dead server left.
    std::string socket() const { return dir_.file("dde.sock"); }

    // Starts morvadbf and waits until it listens.
    void StartServer(Process* server, const std::string& name = "server",
                     const std::string& extra_env = "") {
        // The name keeps the output files of several servers in one test apart. A failed ASSERT
        // leaves only this function, not the test that called it.
        ASSERT_TRUE(server->Start({Program("morvadbf")}, Env(extra_env), dir_.file(name + ".out"),
                                  dir_.file(name + ".err")));
        // A server that has died ends the wait at once instead of using up the time limit; the
        // check of Running() below then tells the two outcomes apart.
        ASSERT_TRUE(WaitFor([&] {
            struct stat st {};
            // The socket file alone does not prove a listening server, since a killed one leaves
            // its file behind. The start line in the error output must be there too.
            return !server->Running() ||
                   (stat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                    server->err().find("MORVA DBF Server: socket") != std::string::npos);
        })) << "the server did not start";
        ASSERT_TRUE(server->Running()) << server->err();
    }

    // One morvadde run to its end.
    struct Run {
        // The tests expect 0 when the steps were accepted, 1 after a refused step and 3 when the
        // initiate got no answer.
        int code;
        std::string out, err;
    };
    // Runs the steps given as arguments in one conversation and collects what was printed. Its
    // failures are EXPECTs because gtest's ASSERT cannot be used in a function that returns a
    // value.
    Run Morvadde(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {Program("morvadde")};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p;
        // Numbered from 1, so that a later run in the same test does not write over the output of
        // an earlier one.
        const std::string name = "morvadde" + std::to_string(++runs_);
        EXPECT_TRUE(p.Start(argv, Env(), dir_.file(name + ".out"), dir_.file(name + ".err")));
        const int code = p.Wait(15000);
        return Run{code, p.out(), p.err()};
    }
    // A morvadde that takes its steps from a pipe, to hold a conversation open.
    void Holder(Process* p, const std::string& topic) {
        // The topic is part of the file names, so two holders in one test need different topics.
        const std::string name = "holder-" + topic;
        // With no steps among the arguments they come through the pipe that Ask writes to. The
        // conversation lasts until CloseInput, or until a step ends it.
        ASSERT_TRUE(p->Start({Program("morvadde"), "--topic", topic}, Env(),
                             dir_.file(name + ".out"), dir_.file(name + ".err"), true));
    }
    // Writes a request and waits for its reply line.
    std::string Ask(Process* p, const std::string& item) {
        // Counted before the write, because a reply that came between the write and the count
        // would be taken for an old line and waited for in vain.
        const size_t lines = Lines(p->out());
        EXPECT_TRUE(p->Write("request " + item + "\n"));
        // The wait also ends when the process has died, since no reply can follow then.
        EXPECT_TRUE(WaitFor([&] { return Lines(p->out()) > lines || !p->Running(); }))
            << "no reply to " << item << "; " << p->err();
        std::string out = p->out();
        // With the final newline gone, the last one left stands before the newest line: "0,
        // 0\nabc\n" becomes "0, 0\nabc" and gives "abc". If there is only one line, no newline is
        // found and the text is taken from 0.
        if (!out.empty()) out.pop_back();
        return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    }
    // Counts ended lines only, so Ask does not return a reply of which just the first part has
    // arrived.
    static size_t Lines(const std::string& text) {
        return std::count(text.begin(), text.end(), '\n');
    }

    // A file's records through an independent reader of the format.
    std::string PeerRead(const std::string& path) {
        // Python's dbf package prints each record as its stripped values joined by "|". Its error
        // output is merged in, so a failing script shows up in the text that the test compares.
        const std::string command =
            "/usr/bin/python3 -c \"import dbf,sys; t=dbf.Table(sys.argv[1]); "
            "t.open(); [print('|'.join(str(v).strip() for v in r)) for r in "
            "t]\" " +
            path + " 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        // An empty text matches no expected table, so a command that could not be started fails
        // the comparison.
        if (p == nullptr) return "";
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
        return out;
    }

    // gtest builds a new fixture for each test, so neither the folder nor the run counter is
    // shared between tests.
    morva_test::TempDir dir_;
    int runs_ = 0;
};

TEST_F(EndToEnd, ASessionEndsWithTheServersExitAndItsWritesOnDisk) {
    Process server;
    StartServer(&server);
    // The skip moves from SMITH to JONES, the poke sets new values for that record and
    // ReplaceRecord stores them. The last request reads only the field chosen by name.
    const Run r = Morvadde({"exec", "[OpenFile(CUST)]", "request", "GET_RECORD_COUNT", "exec",
                            "[SkipRecord(1)]", "request", "GET_RECORD", "poke", "SET_RECORD",
                            "WHITE,8,T", "exec", "[ReplaceRecord]", "request", "GET_RECORD", "exec",
                            "[SetFieldPosByName(AGE)]", "request", "GET_FIELD"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The true value poked as T comes back as Y, and 8 comes back right-aligned in AGE's three
    // places.
    EXPECT_EQ(r.out, "3\nJONES     ,   7, F\nWHITE     ,   8, Y\n  8\n");
    EXPECT_EQ(r.err, "");
    // morvadde's terminate was the last conversation's: the server ends, with 0.
    EXPECT_EQ(server.Wait(5000), 0) << server.err();
    // Read only after the server has exited, when its writes must be in the file. The first and
    // third records show that the replace touched nothing but its own.
    EXPECT_EQ(PeerRead(dir_.file("CUST.DBF")), "SMITH|42|True\nWHITE|8|True\nBROWN|63|True\n");
}

TEST_F(EndToEnd, FiveConversationsFromFiveProcessesAndTheSixthDeclined) {
    Process server;
    StartServer(&server);
    Process holders[5];
    for (int i = 0; i < 5; ++i) {
        Holder(&holders[i], "T" + std::to_string(i + 1));
        // The reply proves that this conversation is open before the next one starts, so all five
        // are open together when the sixth asks.
        EXPECT_EQ(Ask(&holders[i], "GET_TABLE_CELL"), "0, 0") << holders[i].err();
    }
    // A declined initiate reaches the client as no answer at all, hence the 3 and not the 1 of a
    // refused step.
    const Run sixth = Morvadde({"--topic", "T6", "request", "GET_TABLE_CELL"});
    EXPECT_EQ(sixth.code, 3);
    EXPECT_NE(sixth.err.find("no answer to the initiate for MORVADBF.EXE|T6"), std::string::npos)
        << sixth.err;
    // The reason for the refusal is read through a conversation that was not refused: the
    // conversations of this one server share the last error text.
    EXPECT_EQ(Ask(&holders[0], "GET_ERROR_TEXT"), "Server: No free conversation for topic T6");
    // Four end their conversations by CloseFile; the fifth's terminate is then the last.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(holders[i].Write("exec [OpenFile(CUST)][CloseFile(CUST)]\n"));
        // The end of its input is what lets the holder finish; without it the Wait below would
        // find it still reading steps.
        holders[i].CloseInput();
        EXPECT_EQ(holders[i].Wait(), 0) << holders[i].err();
    }
    // The fifth conversation is still open, so four closed ones must not have ended the server.
    EXPECT_TRUE(server.Running());
    holders[4].CloseInput();
    EXPECT_EQ(holders[4].Wait(), 0) << holders[4].err();
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(EndToEnd, ATerminateIsRefusedWhileAnotherConversationIsOpen) {
    Process server;
    StartServer(&server);
    Process holder;
    Holder(&holder, "HOLDER");
    EXPECT_EQ(Ask(&holder, "GET_TABLE_CELL"), "0, 0");
    // With --keep-going the exec is tried after the refused terminate. It shows that the client
    // counts the conversation as ended although the server refused to end itself.
    const Run refused =
        Morvadde({"--topic", "OTHER", "--keep-going", "terminate", "exec", "[CloseFile(NOSUCH)]"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err,
              "morvadde: terminate refused: Server: Attemp to kill active server\n"
              "morvadde: exec [CloseFile(NOSUCH)] refused: the conversation has ended\n");
    EXPECT_TRUE(server.Running());
    // The holder's conversation is now the last one, so its end takes the server with it.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0) << holder.err();
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(EndToEnd, APeerOfAnotherUserIsRefused) {
    // Only root may switch to another user id, so without it the case cannot be set up and is
    // skipped rather than failed.
    if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Process server;
    StartServer(&server);
    // Let the other user reach the socket at all: the refusal must come from the gateway.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket().c_str(), 0666), 0);
    // An empty string is the passing result.
    EXPECT_EQ(RefusalOfAnotherUser(socket(), nobody->pw_uid, nobody->pw_gid), "");
    // The server's own user still gets in.
    EXPECT_EQ(Morvadde({"terminate"}).code, 0);
    // The terminate just sent ended the server, so the refused peer cannot have left a
    // conversation open.
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(EndToEnd, GarbageAndOversizedFramesCloseOnlyTheirConnection) {
    Process server;
    StartServer(&server);
    // The first value needs its length of 4 spelled out: it begins with a zero byte, and built
    // from the bare literal the string would be empty.
    for (const std::string& bytes :
         {std::string("\x00\x00\x01\x00", 4), std::string("garbage garbage garbage")}) {
        morva_client::Client c;
        ASSERT_TRUE(c.Connect(socket())) << c.error();
        ASSERT_TRUE(c.connection().SendBytes(bytes));
        Frame f;
        ASSERT_EQ(c.Next(&f, 5000), morva_client::ReceiveStatus::kFrame);
        EXPECT_EQ(f.type, FrameType::kError);
        EXPECT_EQ(f.code, static_cast<uint16_t>(gateway::ErrorCode::kOversized)) << f.text;
        // The error frame comes first and the close after it, so the client learns the reason
        // before it loses the connection.
        EXPECT_EQ(c.Next(&f, 5000), morva_client::ReceiveStatus::kClosed);
    }
    // The two bad connections opened no conversation, so their closing did not count as the last
    // one ending and the server still serves a normal run.
    const Run after = Morvadde({"exec", "[OpenFile(CUST)]", "request", "GET_FIELD"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.out, "SMITH     \n");
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(EndToEnd, AClientKilledInTheMiddleOfARequest) {
    Process server;
    StartServer(&server);
    // The child reports through this pipe that it is in the middle of its request. A kill sent
    // earlier would test something else.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so the fixture's destructors and gtest's reporting run
    // in the parent alone.
    if (child == 0) {
        morva_client::Client c;
        if (!c.Connect(socket())) _exit(1);
        const Conversation talk = c.Initiate("MORVADBF.EXE", "DOOMED");
        if (!talk.open() || !c.Execute(talk, "[OpenFile(CUST)]").accepted()) _exit(2);
        // The frame is built and sent by hand, so that the data can be received below without an
        // acknowledgement going back.
        Frame request;
        request.type = FrameType::kRequest;
        request.client = talk.client;
        request.server = talk.server;
        request.format = 1;
        request.item = "GET_RECORD";
        c.Send(request);
        Frame data;
        if (c.Next(&data, 5000) != morva_client::ReceiveStatus::kFrame) _exit(3);
        // The server now waits for the acknowledgement that never comes.
        if (write(ready[1], "x", 1) != 1) _exit(4);
        // Keeps the process and its connection alive until the parent's kill.
        pause();
        _exit(0);
    }
    // With the parent's copy closed, a child that exits early makes the read return 0 and the test
    // fail. With it open, the read would block for good.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const auto killed = std::chrono::steady_clock::now();
    // SIGKILL cannot be caught, so the client has no chance to send a terminate.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Its connection's end terminated the conversation, which ended the server's wait at once
    // (well before its 3000 ms) and, being the last, the server.
    EXPECT_EQ(server.Wait(2500), 0) << server.err();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(2500));
}

TEST_F(EndToEnd, OneServerPerSocketAndADeadOnesSocketIsReplaced) {
    Process first;
    StartServer(&first, "first");
    Process second;
    // Started directly and not by StartServer, which waits for a server that listens and would
    // report this one as failed.
    ASSERT_TRUE(second.Start({Program("morvadbf")}, Env(), dir_.file("second.out"),
                             dir_.file("second.err")));
    EXPECT_EQ(second.Wait(), 0) << "a second copy ends at once";
    EXPECT_TRUE(first.Running());
    // This run's conversation is the first server's only one, so it also ends that server.
    EXPECT_EQ(Morvadde({"request", "GET_TABLE_CELL"}).out, "0, 0\n");
    EXPECT_EQ(first.Wait(), 0);

    Process dead;
    StartServer(&dead, "dead");
    // SIGKILL leaves the server no time to remove its socket, which is the state the rest of the
    // test needs.
    dead.Kill(SIGKILL);
    // A death by signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    EXPECT_EQ(dead.Wait(), 128 + SIGKILL);
    struct stat st {};
    ASSERT_EQ(stat(socket().c_str(), &st), 0) << "the dead server's socket is left behind";
    // The file is there but nobody listens on it, so the client gives up with 3 as it does for an
    // unanswered initiate.
    EXPECT_EQ(Morvadde({"request", "GET_TABLE_CELL"}).code, 3);
    Process next;
    StartServer(&next, "next");
    EXPECT_EQ(Morvadde({"request", "GET_TABLE_CELL"}).out, "0, 0\n");
    EXPECT_EQ(next.Wait(), 0);
}

TEST_F(EndToEnd, TheTraceShowsEveryMessageDecoded) {
    Process server;
    StartServer(&server, "server", "MORVA_TRACE=1");
    EXPECT_EQ(Morvadde({"exec", "[OpenFile(CUST)]", "request", "GET_FIELD_COUNT"}).code, 0);
    EXPECT_EQ(server.Wait(), 0);
    const std::string trace = server.err();
    // The pieces stop at "0x" where the value that follows can differ between runs.
    for (const char* line : {
             "WM_DDE_INITIATE 0x",
             " application \"MORVADBF.EXE\" topic \"MORVADDE\"\n",
             " text \"[OpenFile(CUST)]\"\n",
             " status 0x0001 execute block 0x",
             " format 1 item \"GET_FIELD_COUNT\"\n",
             " flags 0x0009 format 1 item \"GET_FIELD_COUNT\" text \"3\"\n",
             " status 0x0001 item \"GET_FIELD_COUNT\"\n",
             "dde \"MORVADDE\": post WM_DDE_TERMINATE 0x",
         })
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    // One line each, all of them the spy's but the start line: the milliseconds since the
    // start, in order, and the conversation's topic.
    size_t lines = 0;
    unsigned long last_ms = 0;
    const std::regex spy_line("([0-9]+) ms dde \"MORVADDE\": (post|send) WM_DDE_.*");
    std::istringstream in(trace);
    for (std::string l; std::getline(in, l); ++lines) {
        // Only the start line is passed over. The count goes up in the loop's header, so the
        // continue statements below do not skip it.
        if (lines == 0) continue;
        std::smatch m;
        // A line of another shape is reported and the loop goes on, so that one run shows all of
        // them. Without a match there is no number to read.
        if (!std::regex_match(l, m, spy_line)) {
            ADD_FAILURE() << l;
            continue;
        }
        EXPECT_GE(std::stoul(m[1]), last_ms) << l;
        last_ms = std::stoul(m[1]);
    }
    // Keeps a nearly empty trace from passing, since the loop above finds nothing wrong in lines
    // that are not there.
    EXPECT_GE(lines, 10u);
}

TEST_F(EndToEnd, TheSampleDatabaseIsBuiltFromItsText) {
    const std::string source = std::string(MORVA_SOURCE_DIR) + "/examples/data/";
    Process build;
    ASSERT_TRUE(build.Start({Program("build_sample"), source + "customer.fields",
                             source + "customer.csv", dir_.file("CUSTOMER.DBF")},
                            {}, dir_.file("b.out"), dir_.file("b.err")));
    ASSERT_EQ(build.Wait(), 0) << build.err();
    const std::string rows = PeerRead(dir_.file("CUSTOMER.DBF"));
    EXPECT_EQ(Lines(rows), 12u) << rows;
    // Python prints the balance as a number, so the two decimals of 1250.00 appear as 1250.0.
    EXPECT_EQ(rows.substr(0, rows.find('\n')), "1001|Abbott Supplies|Leeds|1250.0|1989-03-14|True");
    // The name holds a comma, which must not split it into two values.
    EXPECT_NE(rows.find("1005|Ellis, Grant and Co|Hull|512.9|1988-04-05|True\n"),
              std::string::npos);

    // Values that do not fit are refused, not cut.
    struct Case {
        const char* csv;
        const char* says;
    };
    // Each text is wrong in one way: 1234567.00 takes 10 places, 1.5 has one decimal, 1990-1-1 has
    // eight characters but not eight digits. The last has no rows at all, so its header alone must
    // be refused.
    const Case cases[] = {
        {"CUSTNO,NAME,CITY,BALANCE,SINCE,ACTIVE\n1,A,B,1234567.00,19900101,T\n", "wider than 9"},
        {"CUSTNO,NAME,CITY,BALANCE,SINCE,ACTIVE\n1,A,B,1.5,19900101,T\n", "with 2 decimals"},
        {"CUSTNO,NAME,CITY,BALANCE,SINCE,ACTIVE\n1,A,B,1.50,1990-1-1,T\n", "not CCYYMMDD"},
        {"CUSTNO,NAME,CITY,BALANCE,SINCE,ACTIVE\n1,A,B,1.50,19900101,X\n", "not T, F, Y or N"},
        {"CUSTNO,NAME,CITY,BALANCE,SINCE,ACTIVE\n1,A,B\n", "3 values for 6 fields"},
        {"CUSTNO,NAME,TOWN,BALANCE,SINCE,ACTIVE\n", "column 3 is TOWN"},
    };
    for (const Case& c : cases) {
        morva_test::write_file(dir_.file("bad.csv"), c.csv);
        Process bad;
        ASSERT_TRUE(bad.Start({Program("build_sample"), source + "customer.fields",
                               dir_.file("bad.csv"), dir_.file("BAD.DBF")},
                              {}, dir_.file("bad.out"), dir_.file("bad.err")));
        EXPECT_EQ(bad.Wait(), 1) << c.says;
        EXPECT_NE(bad.err().find(c.says), std::string::npos) << bad.err();
    }
}

TEST_F(EndToEnd, TheDemoRunsToItsEnd) {
    // Takes the last part off the path, so a folder /x/build/bin gives /x/build.
    const std::string build =
        std::string(MORVA_BIN_DIR).substr(0, std::string(MORVA_BIN_DIR).rfind('/'));
    Process demo;
    // TMPDIR points the demo at the test's folder, so its temporary files go away with it.
    ASSERT_TRUE(demo.Start({"/bin/bash", std::string(MORVA_SOURCE_DIR) + "/scripts/demo", build},
                           {"TMPDIR=" + dir_.path()}, dir_.file("demo.out"),
                           dir_.file("demo.err")));
    EXPECT_EQ(demo.Wait(30000), 0) << demo.out() << demo.err();
    // Pieces of the output from start to end, with "== Done" as the last. The 13 records are one
    // more than the twelve of the sample table.
    for (const char* shown : {
             "->  1001, Abbott Supplies",
             "-> Inexact find for seek Ingram\n",
             "->  1011, Kirkby Stores       , Skipton       ,   1750.00,",
             "request GET_RECORD_COUNT           -> 13\n",
             "NAMES.NDX: sound: 13 entries for 13 records\n",
             "     Moorside Dairy      |13\n",
             "== Done",
         })
        EXPECT_NE(demo.out().find(shown), std::string::npos) << shown << "\n" << demo.out();
}

}  // namespace
}  // namespace e2e
