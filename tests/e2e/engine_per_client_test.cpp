// morvadbf --per-client: the listener gives each client connection an engine of its own (a
// process), so that clients see each other only through the files. Two clients interleaving on
// different files each get their own records and error texts; one that never acknowledges
// delays only itself; more clients than five conversation slots are served at once; clients
// appending at once lose nothing; a killed engine leaves the others serving; SIGTERM or SIGINT
// end every engine with its files closed; MORVA_MAX_CLIENTS bounds the engines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "client/client.h"
#include "tests/e2e/served_folder.h"
#include "tests/e2e/talk.h"

namespace e2e {
namespace {

using gateway::Frame;
using gateway::FrameType;

// The processes whose parent is `pid`: the listener's engines.
std::set<pid_t> ChildrenOf(pid_t pid) {
    std::set<pid_t> children;
    DIR* proc = opendir("/proc");
    // Without /proc the set is empty, which callers see as no engines.
    if (proc == nullptr) return children;
    while (const dirent* entry = readdir(proc)) {
        // Names such as "self" give 0 and are skipped, leaving the folders named by a process id.
        const pid_t candidate = static_cast<pid_t>(std::atoi(entry->d_name));
        if (candidate <= 0) continue;
        // A process may end between the listing and this read. The line is then empty, no ')' is
        // found and the entry is passed over.
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold blanks, so read behind its last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // Reads " S 1234 ..." as state S and parent 1234. Zombies are left out, so an engine that
        // has died but has not yet been waited for does not count as running.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == pid && state != 'Z')
            children.insert(candidate);
    }
    closedir(proc);
    return children;
}

// Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means gone; a
// refusal for lack of permission would mean that it is there.
bool Gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// A fixed width of five characters, as in P0007, fits the NAME field of 6 and keeps one name from
// being the beginning of another.
std::string Person(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "P%04d", n);
    return text;
}

// Fixture for the listener with an engine per client. StartListener returns once the socket is
// served, Engines waits for an exact number of child processes, and EndListener sends the signal
// and checks that the children seen before it are gone. The tests use the process ids from Engines
// to tell whose engine is whose, so the order in which clients connect is part of several tests.
class EnginePerClient : public ServedFolder {
  protected:
    void SetUp() override { MakeFiles(); }
    // Apart from SetUp, so that the signal test can put the same records back before its second
    // round.
    void MakeFiles() {
        // Each create then starts with no table of that name. On the first call there is nothing
        // to remove, and the failure is ignored.
        std::remove(dir_.file("PEOPLE.DBF").c_str());
        std::remove(dir_.file("CUST.DBF").c_str());
        Make({"create", "PEOPLE.DBF", "NAME:C:6", "AGE:N:3"});
        Import("PEOPLE.DBF", "ANN,31\nBOB,42\nCID,53\n");
        Make({"create", "CUST.DBF", "CODE:C:4", "CITY:C:8"});
        Import("CUST.DBF", "C1,LEEDS\nC2,YORK\nC3,BATH\nC4,ELY\nC5,HULL\n");
    }

    std::vector<std::string> QuietEnv(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> env = Env();
        env.push_back("MORVA_SYNC=off");
        env.push_back("MORVA_LOCK_TIMEOUT=2");
        // A test's own settings are added last, after the common ones.
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    // The listener on the folder's socket, waited for until it serves.
    void StartListener(Process* listener, const std::vector<std::string>& options = {"--keep-running"},
                       const std::vector<std::string>& more_env = {}) {
        // By default the listener outlives its clients and has to be ended by EndListener. An
        // empty options list leaves out --keep-running and lets it end with its last client.
        std::vector<std::string> argv = {Program("morvadbf"), "--per-client"};
        argv.insert(argv.end(), options.begin(), options.end());
        const std::string name = "listener" + std::to_string(++runs_);
        ASSERT_TRUE(listener->Start(argv, QuietEnv(more_env), dir_.file(name + ".out"),
                                    dir_.file(name + ".err")));
        // A listener that died ends the wait early, and the check below prints its error output.
        // The start line is asked for as well as the socket file, since a file alone does not show
        // that anyone listens.
        ASSERT_TRUE(WaitFor([&] {
            struct stat st {};
            return !listener->Running() ||
                   (stat(socket().c_str(), &st) == 0 &&
                    listener->err().find("MORVA DBF Server: socket") != std::string::npos);
        })) << "the listener did not start";
        ASSERT_TRUE(listener->Running()) << listener->err();
    }

    // Waits (bounded) until the listener runs `count` engines, and gives them.
    std::set<pid_t> Engines(Process* listener, size_t count) {
        std::set<pid_t> engines;
        // The set is read anew at each try and the count must match exactly, so this waits for
        // engines to go as well as to come.
        const bool reached = WaitFor([&] {
            engines = ChildrenOf(listener->pid());
            return engines.size() == count;
        });
        // Not fatal: after a timeout the caller gets the set as last seen, so a test that takes an
        // id out of it must check the size first.
        EXPECT_TRUE(reached) << "the listener runs " << engines.size() << " engines, not "
                             << count;
        return engines;
    }

    // Ends the listener with a signal; every engine has gone by the time it exits.
    void EndListener(Process* listener, int signal = SIGTERM) {
        // Taken before the signal. Once the listener has exited, its children have another parent
        // and could no longer be found through its id.
        const std::set<pid_t> engines = ChildrenOf(listener->pid());
        listener->Kill(signal);
        // The listener must end by itself with 0; dying of the signal would give another code.
        EXPECT_EQ(listener->Wait(15000), 0) << listener->err();
        for (const pid_t engine : engines)
            EXPECT_TRUE(WaitFor([&] { return Gone(engine); })) << "engine " << engine << " runs on";
    }
};

TEST_F(EnginePerClient, TwoClientsInterleavingOnDifferentFilesEachGetOnlyTheirOwnRecords) {
    Process listener;
    StartListener(&listener);
    // A failed ASSERT inside StartListener leaves only that function, so the test has to look for
    // the failure and stop here itself.
    ASSERT_FALSE(HasFatalFailure());
    Talk people, cust;
    ASSERT_TRUE(people.Open(socket(), "SAME"));
    // The same topic: in an engine of its own it is a conversation of its own.
    ASSERT_TRUE(cust.Open(socket(), "SAME"));
    ASSERT_TRUE(people.Ok("[OpenFile(PEOPLE)]"));
    ASSERT_TRUE(cust.Ok("[OpenFile(CUST)]"));
    // Listed in record order, so record p is entry p - 1.
    const std::vector<std::string> persons = {"ANN   ,  31", "BOB   ,  42", "CID   ,  53"};
    const std::vector<std::string> customers = {"C1  , LEEDS   ", "C2  , YORK    ",
                                                "C3  , BATH    ", "C4  , ELY     ",
                                                "C5  , HULL    "};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // Three and five records have no common factor, so the 15 pairs of positions all come up.
        // Round 4, for example, puts people on record 2 and cust on record 5.
        const int p = round % 3 + 1, c = round % 5 + 1;
        ASSERT_TRUE(people.Ok("[SetRecordPos(" + std::to_string(p) + ")]"));
        ASSERT_TRUE(cust.Ok("[SetRecordPos(" + std::to_string(c) + ")]"));
        // Each asks after the other has moved its own engine.
        ASSERT_EQ(people.Ask("GET_RECORD"), persons[p - 1]);
        ASSERT_EQ(cust.Ask("GET_RECORD"), customers[c - 1]);
        ASSERT_EQ(people.Ask("GET_RECORD_POSITION"), std::to_string(p));
        ASSERT_EQ(cust.Ask("GET_RECORD_POSITION"), std::to_string(c));
        // Rounds 0, 50 and so on up to 250. Both clients provoke a failure before either asks for
        // its text, so a shared text would show the second one to both.
        if (round % 50 == 0) {
            // The last error text is each client's own as well.
            EXPECT_FALSE(people.Exec("[SetRecordPos(99)]").accepted());
            // AGE is a field of PEOPLE and not of CUST, so the request would succeed only if the
            // engines had been mixed up.
            EXPECT_FALSE(cust.Exec("[SetFieldPosByName(AGE)]").accepted());
            EXPECT_EQ(people.Ask("GET_ERROR_TEXT"), "Cannot set record position to 99");
            EXPECT_EQ(cust.Ask("GET_ERROR_TEXT"), "Cannot set field position to AGE");
        }
    }
    // Still two engines after all the rounds: none was lost or started in addition.
    EXPECT_EQ(Engines(&listener, 2).size(), 2u);
    EXPECT_TRUE(people.End());
    EXPECT_TRUE(cust.End());
    EndListener(&listener);
}

TEST_F(EnginePerClient, AClientThatNeverAcknowledgesDelaysOnlyItself) {
    Process listener;
    StartListener(&listener);
    ASSERT_FALSE(HasFatalFailure());
    // The careless client asks and never answers the data: its engine waits 3000 ms for the
    // acknowledgement, and holds its second request back until then.
    morva_client::Client careless;
    ASSERT_TRUE(careless.Connect(socket())) << careless.error();
    // The test depends on this: a client that acknowledged data by itself would end the engine's
    // wait at once.
    ASSERT_FALSE(careless.auto_ack());
    const morva_client::Conversation talk = careless.Initiate("MORVADBF.EXE", "CARELESS");
    ASSERT_TRUE(talk.open());
    ASSERT_TRUE(careless.Execute(talk, "[OpenFile(PEOPLE)]").accepted());
    // The empty third argument leaves the data unacknowledged although the request itself
    // succeeded.
    ASSERT_TRUE(careless.Request(talk, "GET_RECORD", std::nullopt).accepted());
    // Sent as a bare frame, because the answer is not to be waited for here: it must still be
    // outstanding while the other client makes its round trips.
    Frame second;
    second.type = FrameType::kRequest;
    second.client = talk.client;
    second.server = talk.server;
    second.format = morva_client::CF_TEXT_FORMAT;
    second.item = "GET_RECORD_COUNT";
    ASSERT_TRUE(careless.Send(second));

    Talk other;
    ASSERT_TRUE(other.Open(socket(), "OTHER"));
    ASSERT_TRUE(other.Ok("[OpenFile(CUST)]"));
    for (int k = 1; k <= 20; ++k)
        ASSERT_EQ(other.Ask("GET_RECORD_POSITION"), "1") << "round trip " << k;
    // All twenty went while the careless client's engine still waited: its second answer has
    // not come.
    Frame f;
    // A timeout of 0 only looks for a frame that has already come. Finding one would mean that the
    // twenty trips took longer than the wait, and then they prove nothing.
    EXPECT_EQ(careless.Next(&f, 0), morva_client::ReceiveStatus::kTimeout)
        << "the careless client's wait ended before the other's round trips";
    // Once its wait is over, the careless client is served too.
    ASSERT_EQ(careless.Next(&f, 10000), morva_client::ReceiveStatus::kFrame);
    EXPECT_EQ(f.type, FrameType::kData);
    EXPECT_EQ(f.text, "3");
    // Acknowledged this time, so the engine is not left in another wait when the listener is
    // ended.
    EXPECT_TRUE(careless.Acknowledge(talk, morva_client::ACK_POSITIVE, "GET_RECORD_COUNT"));
    EXPECT_TRUE(other.End());
    EndListener(&listener);
}

TEST_F(EnginePerClient, TwelveClientsAtOnceAreAllServed) {
    Process listener;
    StartListener(&listener);
    ASSERT_FALSE(HasFatalFailure());
    // More than one engine's five conversation slots, and each opens both files.
    std::vector<Talk> talks(12);
    // All twelve are opened before the first is used further, so they hold their engines at the
    // same time.
    for (size_t i = 0; i < talks.size(); ++i) {
        ASSERT_TRUE(talks[i].Open(socket(), "T" + std::to_string(i))) << i;
        ASSERT_TRUE(talks[i].Ok("[OpenFile(CUST)][OpenFile(PEOPLE)]")) << i;
    }
    EXPECT_EQ(Engines(&listener, 12).size(), 12u);
    for (size_t i = 0; i < talks.size(); ++i) {
        SCOPED_TRACE(i);
        // Neighbouring clients sit on different records, so a position shared between two of them
        // would show.
        const int record = static_cast<int>(i % 3) + 1;
        ASSERT_TRUE(talks[i].Ok("[SetRecordPos(" + std::to_string(record) + ")]"));
        EXPECT_EQ(talks[i].Ask("GET_RECORD_POSITION"), std::to_string(record));
        // PEOPLE was opened second and is the current file, hence 3; CUST would give 5.
        EXPECT_EQ(talks[i].Ask("GET_RECORD_COUNT"), "3");
    }
    for (Talk& t : talks) EXPECT_TRUE(t.End());
    EndListener(&listener);
}

TEST_F(EnginePerClient, EightClientsAppendingAtOnceLoseNothingAndLeaveTheIndexesSound) {
    // Both indexes exist before the first append, so each new record must go into the table and
    // two index files.
    Make({"index", "PEOPLE.DBF", "NAMES.NDX", "NAME"});
    Make({"index", "PEOPLE.DBF", "AGES.NDX", "AGE"});
    Process listener;
    StartListener(&listener);
    ASSERT_FALSE(HasFatalFailure());
    // 8 times 40 makes 320 new records, P0000 to P0319.
    constexpr int kClients = 8, kEach = 40;
    std::vector<Talk> talks(kClients);
    for (int c = 0; c < kClients; ++c) {
        ASSERT_TRUE(talks[c].Open(socket(), "APPEND")) << c;
        ASSERT_TRUE(talks[c].Ok("[OpenFile(PEOPLE)][OpenIndex(NAMES)][OpenIndex(AGES)]")) << c;
    }
    // One entry for each thread, so no lock is needed. They are read only after the join.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value, because the loop goes on changing c while the
        // threads run.
        threads.emplace_back([&, c] {
            // A client stops at its first failure, so that its message is not followed by others
            // that only result from it.
            for (int k = 0; k < kEach && failures[c].empty(); ++k) {
                // Each client has a range of its own: client 2 at k = 5 writes number 85, and its
                // numbers run from 80 to 119.
                const int n = c * kEach + k;
                // The whole record goes in one Execute, from the blanked fields to WriteNewRecord.
                // The numbers stay below 320, so the age fits its three digits.
                const morva_client::Reply r = talks[c].Exec(
                    "[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(" + Person(n) +
                    ")][SetFieldPosByNumber(2)][ReplaceFieldData(" + std::to_string(n % 1000) +
                    ")][WriteNewRecord]");
                // The text comes from this client's own engine, so another thread's failure cannot
                // replace it.
                if (!r.accepted()) failures[c] = Person(n) + ": " + talks[c].Ask("GET_ERROR_TEXT");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
    for (Talk& t : talks) EXPECT_TRUE(t.End());
    EndListener(&listener);

    // Every record in the file, each in both indexes.
    const int records = 3 + kClients * kEach;
    for (const std::string which : {"NAMES.NDX", "AGES.NDX"}) {
        SCOPED_TRACE(which);
        // Run after the listener has ended, so no engine has the files open or index changes still
        // to write.
        const Finished check = Util({"check", "PEOPLE.DBF", which});
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        EXPECT_NE(check.out.find(": sound: " + std::to_string(records) + " entries for " +
                                 std::to_string(records) + " records\n"),
                  std::string::npos)
            << check.out;
    }
    // Every name appended is in the name index once.
    const Finished entries = Util({"dump", "PEOPLE.DBF", "NAMES.NDX"});
    ASSERT_EQ(entries.code, 0) << entries.err;
    for (int n = 0; n < kClients * kEach; ++n) {
        // The name fills five of the field's six places, so one blank stands before the bar:
        // "P0007 |".
        const std::string key = Person(n) + " |";
        const size_t at = entries.out.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        // Looks again from just behind the first hit; a second one would mean that a record was
        // indexed twice.
        EXPECT_EQ(entries.out.find(key, at + 1), std::string::npos) << key << " twice";
    }
}

TEST_F(EnginePerClient, AnEngineKilledLeavesTheListenerAndTheOthersServing) {
    Process listener;
    StartListener(&listener);
    ASSERT_FALSE(HasFatalFailure());
    Talk doomed, survivor;
    ASSERT_TRUE(doomed.Open(socket(), "DOOMED"));
    ASSERT_TRUE(doomed.Ok("[OpenFile(PEOPLE)][SetRecordPos(2)]"));
    // Asked while only one client is connected, so the single id must be the doomed client's
    // engine. The survivor may connect only after this.
    const std::set<pid_t> first = Engines(&listener, 1);
    ASSERT_EQ(first.size(), 1u);
    const pid_t doomed_engine = *first.begin();
    ASSERT_TRUE(survivor.Open(socket(), "SURVIVOR"));
    ASSERT_TRUE(survivor.Ok("[OpenFile(PEOPLE)][SetRecordPos(2)]"));
    ASSERT_EQ(Engines(&listener, 2).size(), 2u);

    ASSERT_EQ(kill(doomed_engine, SIGKILL), 0);
    // The message appears once the listener has noticed the death, which may be a moment after the
    // kill.
    ASSERT_TRUE(WaitFor([&] {
        return listener.err().find("was killed by signal 9") != std::string::npos;
    })) << listener.err();
    EXPECT_NE(listener.err().find("the engine of client 1 (pid " + std::to_string(doomed_engine) +
                                  ") was killed by signal 9"),
              std::string::npos)
        << listener.err();
    EXPECT_TRUE(listener.Running());
    // kLost means that the connection is gone, which is not the same as a refused command.
    EXPECT_EQ(doomed.Exec("[SetRecordPos(1)]").status, morva_client::Reply::Status::kLost);
    // The other client goes on, writes, and a newcomer is served and sees the write.
    EXPECT_EQ(survivor.Ask("GET_RECORD"), "BOB   ,  42");
    EXPECT_TRUE(survivor.Ok(
        "[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(DAN)][WriteNewRecord]"));
    Talk newcomer;
    // The dead client's topic can be used again at once, since the newcomer has a new engine.
    ASSERT_TRUE(newcomer.Open(socket(), "DOOMED"));
    ASSERT_TRUE(newcomer.Ok("[OpenFile(PEOPLE)][SetRecordPos(4)]"));
    // DAN is record 4, behind the three imported ones. Its age was blanked and not filled, so
    // three blanks follow the separator.
    EXPECT_EQ(newcomer.Ask("GET_RECORD"), "DAN   ,    ");
    EXPECT_TRUE(newcomer.End());
    EXPECT_TRUE(survivor.End());
    EndListener(&listener);
}

TEST_F(EnginePerClient, ASignalEndsEveryEngineAndEveryFileIsClosedCleanly) {
    // Both signals must end the service in the same way, so the second round starts again from
    // fresh files and a new listener.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        MakeFiles();
        // MakeFiles replaces only the tables. The index of the first round would still hold ADA,
        // so it is removed and built anew.
        std::remove(dir_.file("NAMES.NDX").c_str());
        Make({"index", "PEOPLE.DBF", "NAMES.NDX", "NAME"});
        // The tables get an older date of last update, so a date of today can only come from the
        // engines that wrote.
        Backdate("PEOPLE.DBF");
        Backdate("CUST.DBF");
        // Kept in case midnight passes during the round: the date in the file may be the day
        // before or after it.
        const std::string day_before = Today();
        Process listener;
        StartListener(&listener);
        ASSERT_FALSE(HasFatalFailure());
        // Three engines with files open, two of them having written; a fourth client has only
        // connected.
        std::vector<Talk> talks(3);
        for (size_t i = 0; i < talks.size(); ++i)
            ASSERT_TRUE(talks[i].Open(socket(), "T" + std::to_string(i)));
        // ADA becomes record 4 but sorts first by name, which is why the index expected below
        // begins with "ADA   |4".
        ASSERT_TRUE(talks[0].Ok("[OpenFile(PEOPLE)][OpenIndex(NAMES)][BlankAllFields]"
                                "[SetFieldPosByNumber(1)][ReplaceFieldData(ADA)][WriteNewRecord]"));
        ASSERT_TRUE(talks[1].Ok("[OpenFile(CUST)][SetRecordPos(2)][SetFieldPosByNumber(2)]"
                                "[ReplaceFieldData(RIPON)][ReplaceRecord]"));
        ASSERT_TRUE(talks[2].Ok("[OpenFile(PEOPLE)][OpenFile(CUST)]"));
        morva_client::Client idle;
        // Connecting alone is enough to get an engine, so a fourth one runs without any
        // conversation.
        ASSERT_TRUE(idle.Connect(socket())) << idle.error();
        EXPECT_EQ(Engines(&listener, 4).size(), 4u);

        EndListener(&listener, signal);
        // The listener reports an engine that was killed or ended with another code than 0.
        // Neither report may be there, so the engines must have closed down by themselves.
        EXPECT_EQ(listener.err().find("killed by signal"), std::string::npos) << listener.err();
        EXPECT_EQ(listener.err().find("ended with code"), std::string::npos) << listener.err();
        struct stat st {};
        // A clean end removes the socket file, unlike the SIGKILL that leaves it behind.
        EXPECT_NE(stat(socket().c_str(), &st), 0) << "the socket is left behind";
        // Indexes written back, dates of last update set by the engines that wrote.
        ExpectIndex("PEOPLE.DBF", "NAMES.NDX", 4, "ADA   |4\nANN   |1\nBOB   |2\nCID   |3\n");
        for (const std::string dbf : {"PEOPLE.DBF", "CUST.DBF"}) {
            const std::string date = DateOfLastUpdate(dbf);
            EXPECT_TRUE(date == day_before || date == Today()) << dbf << " " << date;
        }
        const Finished cust = Util({"dump", "CUST.DBF"});
        EXPECT_NE(cust.out.find("RIPON"), std::string::npos) << cust.out;
        // No journal left to roll back: every write was whole and committed.
        for (const std::string dbf : {"PEOPLE.DBF", "CUST.DBF"}) {
            const Finished recover = Util({"recover", dbf});
            EXPECT_EQ(recover.code, 0) << recover.err;
            // A recovery that found a half-finished write would say so here.
            EXPECT_EQ(recover.err.find("rolled back"), std::string::npos) << recover.err;
        }
    }
}

TEST_F(EnginePerClient, MaxClientsRefusesANewcomerPastTheBoundAtOnce) {
    Process listener;
    StartListener(&listener, {"--keep-running"}, {"MORVA_MAX_CLIENTS=2"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(listener.err().find(", an engine per client (at most 2), keeps running\n"),
              std::string::npos)
        << listener.err();
    Talk first, second;
    ASSERT_TRUE(first.Open(socket(), "ONE"));
    ASSERT_TRUE(second.Open(socket(), "TWO"));
    ASSERT_EQ(Engines(&listener, 2).size(), 2u);
    // The third gets the full-house error frame before its hello, and is closed.
    morva_client::Connection third;
    // A raw connection says no hello, so the refusal can be received as the first frame.
    ASSERT_TRUE(third.ConnectRaw(socket()));
    Frame f;
    ASSERT_EQ(third.Receive(&f, 5000), morva_client::ReceiveStatus::kFrame);
    EXPECT_EQ(f.type, FrameType::kError);
    EXPECT_EQ(f.code, static_cast<uint16_t>(gateway::ErrorCode::kTooManyConnections));
    // The frame's text goes to the refused client; the line checked below, which names the
    // setting, goes to the listener's own error output.
    EXPECT_EQ(f.text, "refused: 2 clients are connected");
    EXPECT_EQ(third.Receive(&f, 5000), morva_client::ReceiveStatus::kClosed);
    EXPECT_TRUE(WaitFor([&] {
        return listener.err().find("refused a client: 2 clients have an engine each "
                                   "(MORVA_MAX_CLIENTS)\n") != std::string::npos;
    })) << listener.err();
    // Once one has gone, there is room again.
    EXPECT_TRUE(first.Leave());
    // The newcomer may try only when the engine has really gone. Until then it still counts, and
    // the bound of 2 would refuse the connection.
    ASSERT_EQ(Engines(&listener, 1).size(), 1u);
    Talk again;
    ASSERT_TRUE(again.Open(socket(), "ONE"));
    EXPECT_TRUE(again.Ok("[OpenFile(CUST)]"));
    EXPECT_TRUE(again.End());
    EXPECT_TRUE(second.End());
    EndListener(&listener);
}

TEST_F(EnginePerClient, ABadMaxClientsStopsTheServerBeforeItServes) {
    // Just outside the range at both ends (0 and 4097), negative, not a number, empty, and too
    // large for 32 bits.
    for (const std::string value : {"0", "-1", "ten", "", "4097", "99999999999"}) {
        SCOPED_TRACE(value);
        const Finished f = RunToEnd({Program("morvadbf"), "--per-client"},
                                    QuietEnv({"MORVA_MAX_CLIENTS=" + value}));
        EXPECT_EQ(f.code, 2);
        // The value is repeated exactly as it was given, so the empty one leaves nothing between
        // "=" and the colon.
        EXPECT_EQ(f.err, "morvadbf: MORVA_MAX_CLIENTS=" + value +
                             ": expected a whole number of clients, 1 to 4096\n");
        struct stat st {};
        EXPECT_NE(stat(socket().c_str(), &st), 0) << "it served the socket";
    }
}

TEST_F(EnginePerClient, WithoutKeepRunningTheListenerEndsWhenItsLastClientHasGone) {
    Process listener;
    // No --keep-running here: the listener's own end is what this test is about.
    StartListener(&listener, {});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(listener.err().find(", an engine per client (at most 64)\n"), std::string::npos)
        << listener.err();
    // One copy per socket, in this mode too.
    const Finished second = RunToEnd({Program("morvadbf"), "--per-client"}, QuietEnv());
    EXPECT_EQ(second.code, 0);
    EXPECT_NE(second.err.find("is served already, by process " + std::to_string(listener.pid())),
              std::string::npos)
        << second.err;

    Talk a, b;
    ASSERT_TRUE(a.Open(socket(), "A"));
    ASSERT_TRUE(b.Open(socket(), "B"));
    ASSERT_TRUE(a.Ok("[OpenFile(PEOPLE)]"));
    // A client's leaving ends its engine, not the service.
    EXPECT_TRUE(a.Leave());
    // Wait gives -1 when the process is still running after the given time, here 300 ms.
    EXPECT_EQ(listener.Wait(300), -1) << "the listener ended with a client left";
    // A whole client comes and goes while b stays connected, so the listener must not take its
    // leaving for the last one's.
    const Finished step = Morvadde({"exec", "[OpenFile(CUST)]", "request", "GET_RECORD_COUNT"});
    EXPECT_EQ(step.code, 0) << step.err;
    EXPECT_EQ(step.out, "5\n");
    EXPECT_EQ(listener.Wait(300), -1) << "the listener ended with a client left";
    EXPECT_EQ(listener.Wait(300), -1) << "the listener ended with a client left";
    // A terminate alone leaves the client there, with its engine; its leaving ends both.
    EXPECT_TRUE(b.End());
    EXPECT_EQ(listener.Wait(300), -1) << "the listener ended with a client left";
    // Closing the connection, not the terminate before it, is what ends the last engine and with
    // it the listener.
    b.Leave();
    EXPECT_EQ(listener.Wait(), 0) << listener.err();
}

TEST_F(EnginePerClient, TraceLinesSayWhichClientsEngineWroteThem) {
    Process listener;
    StartListener(&listener, {"--keep-running"}, {"MORVA_TRACE=1"});
    ASSERT_FALSE(HasFatalFailure());
    Talk a, b;
    ASSERT_TRUE(a.Open(socket(), "A"));
    // Only a is connected at this point, so this one id is that of its engine. Opening b earlier
    // would make the two impossible to tell apart.
    const std::set<pid_t> one = Engines(&listener, 1);
    ASSERT_TRUE(b.Open(socket(), "B"));
    std::set<pid_t> two = Engines(&listener, 2);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 2u);
    // Taking out the id already known leaves b's engine as the only one in the set.
    two.erase(*one.begin());
    // Clients are numbered in the order in which they connected, so a is client 1 and b is client
    // 2.
    const std::string first = "client 1 (pid " + std::to_string(*one.begin()) + ")";
    const std::string second = "client 2 (pid " + std::to_string(*two.begin()) + ")";
    EXPECT_TRUE(a.Ok("[OpenFile(PEOPLE)]"));
    EXPECT_TRUE(b.Ok("[OpenFile(CUST)]"));
    EXPECT_TRUE(a.End());
    EXPECT_TRUE(b.End());
    EndListener(&listener);
    // Read after the listener and its engines have ended, so that no late line is missed.
    const std::string err = listener.err();
    EXPECT_NE(err.find("listener: " + first + " connected"), std::string::npos) << err;
    EXPECT_NE(err.find("listener: " + second + " connected"), std::string::npos) << err;
    EXPECT_NE(err.find(" ms " + first + " dde \"A\": post WM_DDE_EXECUTE 0x"), std::string::npos)
        << err;
    EXPECT_NE(err.find("text \"[OpenFile(PEOPLE)]\""), std::string::npos) << err;
    EXPECT_NE(err.find(" ms " + second + " dde \"B\": post WM_DDE_EXECUTE 0x"), std::string::npos)
        << err;
    // Every line of an engine names it.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // Only message lines hold " dde "; the listener's own lines, such as its start line, are
        // passed over.
        if (line.find(" dde ") == std::string::npos) continue;
        EXPECT_TRUE(line.find(first) != std::string::npos || line.find(second) != std::string::npos)
            << line;
    }
}

TEST_F(EnginePerClient, APeerOfAnotherUserIsRefusedByTheListener) {
    // Switching to another user id takes root, so otherwise the test is skipped.
    if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Process listener;
    StartListener(&listener);
    ASSERT_FALSE(HasFatalFailure());
    // Let the other user reach the socket at all: the refusal must come from the listener.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket().c_str(), 0666), 0);
    // An empty string is the passing result.
    EXPECT_EQ(RefusalOfAnotherUser(socket(), nobody->pw_uid, nobody->pw_gid), "");
    // The check of the user comes before an engine is started, so a refused peer costs no process.
    EXPECT_TRUE(ChildrenOf(listener.pid()).empty()) << "an engine was started for it";
    // The server's own user is still served after the refusal.
    const Finished own = Morvadde({"request", "GET_ERROR_TEXT"});
    EXPECT_EQ(own.code, 0) << own.err;
    EndListener(&listener);
}

}  // namespace
}  // namespace e2e
