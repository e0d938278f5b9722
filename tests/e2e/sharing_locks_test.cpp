// Servers sharing one folder through the lock bytes, with MORVA_LOCK_TIMEOUT=2: readers of a
// record share its lock, a writer waits for them and gives up after the time-out with the
// command's own refusal, no server keeps an index locked once it has answered, and a server
// waiting for a lock still reads its clients and still ends on SIGTERM.
//
// Whether a lock is held is probed from outside with F_OFD_GETLK; whether a server waits is
// seen in its trace (the execute reached it) and in its answer not having come.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "tests/e2e/served_folder.h"
#include "tests/e2e/talk.h"

namespace e2e {
namespace {

using morva_client::Reply;
using Clock = std::chrono::steady_clock;

constexpr int64_t kLockBase = 1000000000;

// The type of a lock another descriptor holds on the byte (F_RDLCK, F_WRLCK), or F_UNLCK.
int HeldAs(const std::string& path, int64_t offset) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    const int type = fcntl(fd, F_OFD_GETLK, &fl) == 0 ? fl.l_type : -1;
    close(fd);
    return type;
}

// Another program: Python holding an exclusive (POSIX) lock on one byte until its input ends.
class PythonHolder {
  public:
    // scratch names the files of its output: a fresh name for every holder. shared: a read
    // lock, as a reader holds it.
    bool Hold(const std::string& path, int64_t offset, const std::string& scratch,
              bool shared = false) {
        const std::string program =
            "import fcntl, os, sys, signal\n"
            "signal.alarm(60)\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "mode = fcntl.LOCK_SH if sys.argv[3] == 'shared' else fcntl.LOCK_EX\n"
            "fcntl.lockf(fd, mode | fcntl.LOCK_NB, 1, int(sys.argv[2]), 0)\n"
            "print('held', flush=True)\n"
            "sys.stdin.read()\n";
        if (!process_.Start({"/usr/bin/python3", "-c", program, path, std::to_string(offset),
                             shared ? "shared" : "exclusive"},
                            {}, scratch + ".out", scratch + ".err", true))
            return false;
        return WaitFor([&] { return process_.out() == "held\n" || !process_.Running(); }) &&
               process_.out() == "held\n";
    }
    int Release() {
        process_.CloseInput();
        return process_.Wait();
    }
    std::string err() const { return process_.err(); }

  private:
    Process process_;
};

class SharingLocks : public ServedFolder {
  protected:
    void SetUp() override {
        setenv("MORVA_LOCK_TIMEOUT", "2", 1);
        setenv("MORVA_SYNC", "off", 1);
        Make({"create", "PEOPLE.DBF", "NAME:C:8", "CITY:C:8"});
        Import("PEOPLE.DBF",
               "ADAMS,OSLO\nBAKER,ROME\nCLARK,LIMA\nDAVIS,BERN\nEVANS,KIEV\nFOX,RIGA\n");
        Make({"index", "PEOPLE.DBF", "NAMES.NDX", "NAME"});
        Make({"index", "PEOPLE.DBF", "CITIES.NDX", "CITY"});
    }

    // A server on its own socket with one conversation that has the file and both indexes open.
    // trace: the server prints the DDE messages, so that a test sees an execute reach it.
    void Serve(Process* server, Talk* talk, const std::string& socket_name, bool trace = false) {
        StartServer(server, socket_name,
                    trace ? std::vector<std::string>{"MORVA_TRACE=1"} : std::vector<std::string>{});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(talk->Open(socket(socket_name), "LOCKS")) << socket_name;
        ASSERT_TRUE(talk->Ok("[OpenFile(PEOPLE)][OpenIndex(NAMES)][OpenIndex(CITIES)]"));
    }

    // Runs an execute on another thread; `answered` tells when its answer came.
    std::thread Later(Talk* talk, const std::string& commands, Reply* reply,
                      std::atomic<bool>* answered) {
        return std::thread([=] {
            *reply = talk->Exec(commands);
            *answered = true;
        });
    }

    // Executes of exactly these commands that the server's trace shows posted to it.
    static int Executes(const Process& server, const std::string& commands) {
        std::istringstream trace(server.err());
        int n = 0;
        for (std::string line; std::getline(trace, line);) {
            n += line.find(" WM_DDE_EXECUTE ") != std::string::npos &&
                 line.ends_with(" text \"" + commands + "\"");
        }
        return n;
    }

    // Waits until the server's trace shows one more such execute than `before`, then a little
    // more: the server has then begun the command, the one thing it works on, and waits in it.
    void ExpectWaiting(const Process& server, const std::string& commands, int before,
                       const std::atomic<bool>& answered) {
        ASSERT_TRUE(WaitFor([&] { return Executes(server, commands) > before; })) << server.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(answered) << "the command did not wait";
    }

    std::string Dbf() { return dir_.file("PEOPLE.DBF"); }
};

constexpr const char* kReplaceCity =
    "[SetFieldPosByName(CITY)][ReplaceFieldData(PARIS)][ReplaceRecord]";

TEST_F(SharingLocks, ServersStandOnOneRecordAtOnceAndAThirdReadsIt) {
    Process a, b, c;
    Talk ta, tb, tc;
    // Each OpenFile reads record 1 while the others stand on it.
    Serve(&a, &ta, "a.sock");
    Serve(&b, &tb, "b.sock");
    Serve(&c, &tc, "c.sock");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ta.Ok("[SetRecordPos(3)]"));
    ASSERT_TRUE(tb.Ok("[SetRecordPos(3)]"));
    EXPECT_EQ(HeldAs(Dbf(), kLockBase + 3), F_RDLCK);
    // A wait would have ended in a refusal after 2 s: the read is granted, not waited for.
    const auto start = Clock::now();
    ASSERT_TRUE(tc.Ok("[SetRecordPos(3)]"));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    for (Talk* t : {&ta, &tb, &tc}) EXPECT_EQ(t->Ask("GET_RECORD"), "CLARK   , LIMA    ");
    // Moving on gives the record up; the others still hold it.
    ASSERT_TRUE(ta.Ok("[SetRecordPos(4)]"));
    ASSERT_TRUE(tb.Ok("[SetRecordPos(4)]"));
    EXPECT_EQ(HeldAs(Dbf(), kLockBase + 3), F_RDLCK);
    ASSERT_TRUE(tc.Ok("[SetRecordPos(5)]"));
    EXPECT_EQ(HeldAs(Dbf(), kLockBase + 3), F_UNLCK);
    for (Talk* t : {&ta, &tb, &tc}) EXPECT_TRUE(t->End());
}

TEST_F(SharingLocks, AReplacementWaitsForAReaderIsRefusedAfterTheTimeOutAndGoesThroughOnceItMoves) {
    Process a, b;
    Talk ta, tb;
    Serve(&a, &ta, "a.sock");
    Serve(&b, &tb, "b.sock", true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ta.Ok("[SetRecordPos(3)]"));
    ASSERT_TRUE(tb.Ok("[SetRecordPos(3)]"));
    ASSERT_EQ(HeldAs(Dbf(), kLockBase + 3), F_RDLCK);

    // B's replacement waits for A, which stands on record 3, and gives up.
    const auto start = Clock::now();
    EXPECT_FALSE(tb.Exec(kReplaceCity).accepted());
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1800));
    EXPECT_LT(waited, std::chrono::seconds(6));
    EXPECT_EQ(tb.Ask("GET_ERROR_TEXT"), "Cannot replace record 3");
    EXPECT_NE(b.err().find("gave up waiting for the lock of record 3 of PEOPLE.DBF after 2."),
              std::string::npos)
        << b.err();
    // B goes on serving, and nothing was written.
    EXPECT_EQ(tb.Ask("GET_RECORD_POSITION"), "3");
    ASSERT_TRUE(tb.Ok("[SetRecordPos(5)]"));
    EXPECT_EQ(tb.Ask("GET_RECORD"), "EVANS   , KIEV    ");
    ASSERT_TRUE(ta.Ok("[SetRecordPos(3)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD"), "CLARK   , LIMA    ");

    // Again, and this time A moves on while B waits: B's replacement then goes through.
    ASSERT_TRUE(tb.Ok("[SetRecordPos(3)]"));
    std::atomic<bool> answered{false};
    Reply replaced;
    const int before = Executes(b, kReplaceCity);
    EXPECT_EQ(before, 1);
    std::thread waiting = Later(&tb, kReplaceCity, &replaced, &answered);
    ExpectWaiting(b, kReplaceCity, before, answered);
    const auto moved = Clock::now();
    EXPECT_TRUE(ta.Ok("[SetRecordPos(4)]"));
    waiting.join();
    EXPECT_TRUE(replaced.accepted()) << tb.Ask("GET_ERROR_TEXT");
    EXPECT_LT(Clock::now() - moved, std::chrono::milliseconds(1500));
    // The writer stands on the record it wrote, for reading: A reads it at once.
    EXPECT_EQ(HeldAs(Dbf(), kLockBase + 3), F_RDLCK);
    ASSERT_TRUE(ta.Ok("[SetRecordPos(3)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD"), "CLARK   , PARIS   ");
    EXPECT_TRUE(ta.End());
    EXPECT_TRUE(tb.End());
    EXPECT_EQ(a.Wait(), 0) << a.err();
    EXPECT_EQ(b.Wait(), 0) << b.err();
    ExpectIndex("PEOPLE.DBF", "CITIES.NDX", 6,
                "BERN    |4\nKIEV    |5\nOSLO    |1\nPARIS   |3\nRIGA    |6\nROME    |2\n");
}

TEST_F(SharingLocks, TwoServersReplacingTheRecordBothStandOnDoNotWaitOnEachOther) {
    Process a, b;
    Talk ta, tb;
    Serve(&a, &ta, "a.sock");
    Serve(&b, &tb, "b.sock");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ta.Ok("[SetRecordPos(2)]"));
    ASSERT_TRUE(tb.Ok("[SetRecordPos(2)]"));
    // Both give their shared lock up for the exclusive one: one of them writes at once, the
    // other waits for the first, which still stands on the record, and gives up.
    Reply ra, rb;
    std::atomic<bool> done_a{false}, done_b{false};
    std::thread first = Later(&ta, kReplaceCity, &ra, &done_a);
    std::thread second = Later(&tb, kReplaceCity, &rb, &done_b);
    first.join();
    second.join();
    EXPECT_NE(ra.accepted(), rb.accepted());
    Talk& refused = ra.accepted() ? tb : ta;
    EXPECT_EQ(refused.Ask("GET_ERROR_TEXT"), "Cannot replace record 2");
    EXPECT_TRUE(ta.End());
    EXPECT_TRUE(tb.End());
    EXPECT_EQ(a.Wait(), 0) << a.err();
    EXPECT_EQ(b.Wait(), 0) << b.err();
    ExpectIndex("PEOPLE.DBF", "CITIES.NDX", 6,
                "BERN    |4\nKIEV    |5\nLIMA    |3\nOSLO    |1\nPARIS   |2\nRIGA    |6\n");
}

TEST_F(SharingLocks, ARecordAnotherProgramLocksIsRefusedAfterTheTimeOutWhileTheServerGoesOn) {
    Process a;
    Talk ta, other;
    Serve(&a, &ta, "a.sock");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(other.Open(socket("a.sock"), "OTHER"));
    PythonHolder python;
    ASSERT_TRUE(python.Hold(Dbf(), kLockBase + 5, dir_.file("python"))) << python.err();
    ASSERT_EQ(HeldAs(Dbf(), kLockBase + 5), F_WRLCK);

    // Another client's execute sent while the server waits is answered after the wait.
    std::atomic<bool> answered{false};
    Reply read5;
    const auto start = Clock::now();
    std::thread waiting = Later(&ta, "[SetRecordPos(5)]", &read5, &answered);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Reply meanwhile = other.Exec("[SelectFile(PEOPLE)][SetRecordPos(6)]");
    waiting.join();
    EXPECT_FALSE(read5.accepted());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1800));
    EXPECT_EQ(ta.Ask("GET_ERROR_TEXT"), "Cannot set record position to 5");
    EXPECT_NE(a.err().find("gave up waiting for the lock of record 5 of PEOPLE.DBF"),
              std::string::npos)
        << a.err();
    EXPECT_TRUE(meanwhile.accepted()) << other.Ask("GET_ERROR_TEXT");
    EXPECT_EQ(other.Ask("GET_RECORD"), "FOX     , RIGA    ");

    // Other records are served while the program still holds record 5, and record 5 once it
    // lets go.
    ASSERT_TRUE(ta.Ok("[SetRecordPos(4)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD"), "DAVIS   , BERN    ");
    EXPECT_EQ(python.Release(), 0) << python.err();
    ASSERT_TRUE(ta.Ok("[SetRecordPos(5)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD"), "EVANS   , KIEV    ");
    // Two conversations are open, so neither terminate would end the server: SIGTERM does.
    a.Kill(SIGTERM);
    EXPECT_EQ(a.Wait(), 0) << a.err();
}

TEST_F(SharingLocks, ServersThatSearchedCrossedIndexesBothReplaceAtOnce) {
    Process a, b;
    Talk ta, tb;
    Serve(&a, &ta, "a.sock");
    Serve(&b, &tb, "b.sock");
    ASSERT_FALSE(HasFatalFailure());
    // A searched and skipped in NAMES, B in CITIES; each stands on a record of its own.
    ASSERT_TRUE(ta.Ok("[SelectIndex(NAMES)][Seek(BAKER)][SkipRecord(1)]"));
    ASSERT_TRUE(tb.Ok("[SelectIndex(CITIES)][Seek(OSLO)][SkipRecord(1)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD_POSITION"), "3");  // CLARK
    EXPECT_EQ(tb.Ask("GET_RECORD_POSITION"), "6");  // RIGA
    // Answered, neither server holds an index.
    EXPECT_EQ(HeldAs(dir_.file("NAMES.NDX"), kLockBase), F_UNLCK);
    EXPECT_EQ(HeldAs(dir_.file("CITIES.NDX"), kLockBase), F_UNLCK);

    // A changes a CITY, B a NAME, at once.
    Reply ra, rb;
    std::atomic<bool> done_a{false}, done_b{false};
    std::thread first = Later(&ta, kReplaceCity, &ra, &done_a);
    std::thread second = Later(
        &tb, "[SetFieldPosByName(NAME)][ReplaceFieldData(AAGE)][ReplaceRecord]", &rb, &done_b);
    first.join();
    second.join();
    EXPECT_TRUE(ra.accepted()) << ta.Ask("GET_ERROR_TEXT");
    EXPECT_TRUE(rb.accepted()) << tb.Ask("GET_ERROR_TEXT");
    // Both go on serving in their index's order, and each sees the other's change.
    ASSERT_TRUE(ta.Ok("[SkipRecord(1)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD"), "DAVIS   , BERN    ");
    ASSERT_TRUE(tb.Ok("[SkipRecord(-1)]"));
    EXPECT_EQ(tb.Ask("GET_RECORD"), "CLARK   , PARIS   ");
    EXPECT_TRUE(ta.Ok("[SelectIndex(NAMES)][Seek(AAGE)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD_POSITION"), "6");
    EXPECT_TRUE(ta.End());
    EXPECT_TRUE(tb.End());
    EXPECT_EQ(a.Wait(), 0) << a.err();
    EXPECT_EQ(b.Wait(), 0) << b.err();
    ExpectIndex("PEOPLE.DBF", "NAMES.NDX", 6,
                "AAGE    |6\nADAMS   |1\nBAKER   |2\nCLARK   |3\nDAVIS   |4\nEVANS   |5\n");
    ExpectIndex("PEOPLE.DBF", "CITIES.NDX", 6,
                "BERN    |4\nKIEV    |5\nOSLO    |1\nPARIS   |3\nRIGA    |6\nROME    |2\n");
}

TEST_F(SharingLocks, AnIdleServerThatSelectedAnIndexDelaysNoSeekOrAppend) {
    Process a, b;
    Talk ta, tb;
    Serve(&a, &ta, "a.sock");
    Serve(&b, &tb, "b.sock");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ta.Ok("[SelectIndex(NAMES)][Seek(DAVIS)]"));
    // A idles with NAMES selected and its blocks cached.
    EXPECT_EQ(HeldAs(dir_.file("NAMES.NDX"), kLockBase), F_UNLCK);
    ASSERT_TRUE(tb.Ok("[SelectIndex(NAMES)][Seek(EVANS)]"));
    EXPECT_EQ(tb.Ask("GET_RECORD_POSITION"), "5");
    ASSERT_TRUE(
        tb.Ok("[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(DOYLE)]"
              "[SetFieldPosByNumber(2)][ReplaceFieldData(GRAZ)][WriteNewRecord]"));
    EXPECT_EQ(tb.Ask("GET_RECORD_POSITION"), "7");
    // A finds B's key: the changed counter made it drop the blocks it had cached.
    ASSERT_TRUE(ta.Ok("[Seek(DOYLE)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD"), "DOYLE   , GRAZ    ");
    ASSERT_TRUE(ta.Ok("[SkipRecord(-1)]"));
    EXPECT_EQ(ta.Ask("GET_RECORD"), "DAVIS   , BERN    ");
    EXPECT_TRUE(ta.End());
    EXPECT_TRUE(tb.End());
    EXPECT_EQ(a.Wait(), 0) << a.err();
    EXPECT_EQ(b.Wait(), 0) << b.err();
    ExpectIndex("PEOPLE.DBF", "NAMES.NDX", 7,
                "ADAMS   |1\nBAKER   |2\nCLARK   |3\nDAVIS   |4\nDOYLE   |7\nEVANS   |5\n"
                "FOX     |6\n");
}

TEST_F(SharingLocks, MorvautilWaitsAsLongAsTheTimeOutAllows) {
    struct Case {
        const char* file;
        bool shared;
        std::vector<std::string> words;
        const char* says;
    } cases[] = {
        // Not even opened: the header cannot be read.
        {"PEOPLE.DBF",
         false,
         {"check", "PEOPLE.DBF", "NAMES.NDX"},
         "gave up waiting for the header lock of C:\\PEOPLE.DBF after 2."},
        // Opened beside a reader, but no key is read while records could be appended unseen.
        {"PEOPLE.DBF",
         true,
         {"index", "PEOPLE.DBF", "BOTH.NDX", "NAME+CITY"},
         "the header lock cannot be taken"},
        {"NAMES.NDX",
         false,
         {"reindex", "PEOPLE.DBF", "NAMES.NDX"},
         "another program holds the index lock; nothing was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        PythonHolder python;
        ASSERT_TRUE(
            python.Hold(dir_.file(c.file), kLockBase, dir_.file("python-" + c.words[0]), c.shared))
            << python.err();
        ASSERT_EQ(HeldAs(dir_.file(c.file), kLockBase), c.shared ? F_RDLCK : F_WRLCK);
        const auto start = Clock::now();
        const Finished f = Util(c.words);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1800));
        EXPECT_NE(f.code, 0);
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
        EXPECT_EQ(python.Release(), 0);
        // Given up, the tool left the files as they were: run again, it succeeds.
        EXPECT_EQ(Util(c.words).code, 0);
    }
}

TEST_F(SharingLocks, SigtermEndsAWaitWithoutLimitAtOnce) {
    setenv("MORVA_LOCK_TIMEOUT", "0", 1);
    Process a;
    Talk ta;
    Serve(&a, &ta, "a.sock", true);
    ASSERT_FALSE(HasFatalFailure());
    PythonHolder python;
    ASSERT_TRUE(python.Hold(Dbf(), kLockBase + 2, dir_.file("python"))) << python.err();
    std::atomic<bool> answered{false};
    Reply read2;
    std::thread waiting = Later(&ta, "[SetRecordPos(2)]", &read2, &answered);
    ExpectWaiting(a, "[SetRecordPos(2)]", 0, answered);
    a.Kill(SIGTERM);
    EXPECT_EQ(a.Wait(3000), 0) << a.err();
    waiting.join();
    EXPECT_FALSE(read2.accepted());
    EXPECT_EQ(python.Release(), 0);
}

}  // namespace
}  // namespace e2e
