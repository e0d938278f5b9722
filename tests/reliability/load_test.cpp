// Five client processes at once against one server through the gateway for a few seconds: one
// holds its conversation for the whole run and ends it last (which ends the server), four open
// and end sessions over and over (by CloseFile, now and then closing the shared file under the
// others), each session a random mix of appends, requests (some answered busy first), pokes,
// seeks, skips and finds. Afterwards every
// acknowledged append is in the data file and its index, every transaction was answered, the
// server's memory stayed flat, and its atoms and global blocks are back where they started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/reliability/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using morva_client::Client;
using morva_client::Conversation;
using morva_client::Reply;
using reliability::Counts;
using reliability::counts_in;
using reliability::run_tool;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 5;  // as many conversations as the server has slots
constexpr auto kLoad = std::chrono::milliseconds(3000);
constexpr int kStartRecords = 20;
// Another session may have closed the shared file: whatever needs it opens it again first.
const std::string kOpen = "[OpenFile(LOAD)][OpenIndex(LOAD)]";

// What one client process did, written to its result file.
struct Tally {
    int transactions = 0;
    int answered = 0;  // accepted or refused: the server answered
    int sessions = 0;
    int no_slot = 0;  // initiates nobody acknowledged (every slot taken for the moment)
    std::vector<std::string> faults;
    std::vector<std::string> appended;  // names of acknowledged appends
};

void write_tally(const std::string& path, const Tally& t) {
    std::ofstream out(path);
    out << t.transactions << ' ' << t.answered << ' ' << t.sessions << ' ' << t.no_slot << '\n';
    for (const auto& f : t.faults) out << "F " << f << '\n';
    for (const auto& a : t.appended) out << "A " << a << '\n';
}

Tally read_tally(const std::string& path) {
    Tally t;
    std::ifstream in(path);
    in >> t.transactions >> t.answered >> t.sessions >> t.no_slot;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "F ") == 0) t.faults.push_back(line.substr(2));
        if (line.compare(0, 2, "A ") == 0) t.appended.push_back(line.substr(2));
    }
    return t;
}

// Reads one byte from a pipe within a bound; 0 when none came.
char read_byte(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1) return c;
    return 0;
}

void write_byte(int fd, char c) {
    ssize_t n = write(fd, &c, 1);
    (void)n;
}

// One client process's work.
class Worker {
  public:
    Worker(int id, const std::string& socket) : id_(id), socket_(socket), rng_(1000 + id) {}

    // One transaction: counted, and answered unless the server stayed silent or went away.
    void count(const Reply& r, const std::string& what) {
        ++tally.transactions;
        if (r.status == Reply::Status::kAccepted || r.status == Reply::Status::kRefused)
            ++tally.answered;
        else
            tally.faults.push_back(what + ": no answer (status " +
                                   std::to_string(static_cast<int>(r.status)) + ")");
    }

    void must_accept(const Reply& r, const std::string& what) {
        count(r, what);
        if (r.status == Reply::Status::kRefused) tally.faults.push_back(what + ": refused");
    }

    bool open_session(Client& c, Conversation* talk) {
        if (!c.Connect(socket_, 3000)) {
            tally.faults.push_back("connect: " + c.error());
            return false;
        }
        c.set_answer_wait(5000);
        *talk = c.Initiate("MORVADBF.EXE", "LOAD" + std::to_string(id_));
        if (!talk->open()) {
            ++tally.no_slot;
            return false;
        }
        ++tally.sessions;
        must_accept(c.Execute(*talk, "[OpenFile(LOAD)][OpenIndex(LOAD)]"), "open");
        return true;
    }

    void one_step(Client& c, const Conversation& talk) {
        switch (rng_() % 9) {
            case 0:
            case 1: {
                const std::string name =
                    "W" + std::to_string(id_) + "-" + std::to_string(++serial_);
                Reply r = c.Execute(
                    talk, kOpen + "[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(" +
                              std::to_string(id_ * 100000 + serial_) +
                              ")][SetFieldPosByNumber(2)][ReplaceFieldData(" + name +
                              ")][WriteNewRecord]");
                must_accept(r, "append " + name);
                if (r.accepted()) tally.appended.push_back(name);
                break;
            }
            case 2: {
                Reply r = c.Request(talk, "GET_RECORD_COUNT");
                count(r, "record count");
                if (r.accepted() && std::atoi(r.text.c_str()) < kStartRecords)
                    tally.faults.push_back("record count " + r.text);
                break;
            }
            case 3:
                must_accept(c.Execute(talk, kOpen + "[SetRecordPos(" +
                                                std::to_string(1 + rng_() % kStartRecords) + ")]"),
                            "position");
                count(c.Request(talk, "GET_RECORD"), "record");
                break;
            case 4:
                must_accept(c.Execute(talk, kOpen + "[SetRecordPos(1)][SetFieldPosByNumber(3)]"),
                            "field");
                count(c.Poke(talk, "SET_RECORD", "poked,by" + std::to_string(id_)), "poke");
                break;
            case 5:
                // S00 is no key: that seek is refused.
                count(c.Execute(talk, kOpen + "[SelectIndex(LOAD)][Seek(S0" +
                                          std::to_string(rng_() % 10) + ")]"),
                      "seek");
                break;
            case 6:
                count(c.Execute(talk, "[SkipRecord(" +
                                          std::to_string(static_cast<int>(rng_() % 7) - 3) + ")]"),
                      "skip");
                break;
            case 7:
                count(c.Execute(talk, "[SetRecordPos(1)][Find(\"NAME = 'S01'\")]"), "find");
                break;
            case 8: {
                // Busy once: the server posts the data again, answered positively this time.
                Reply r = c.Request(talk, "GET_RECORD_COUNT", morva_client::ACK_BUSY);
                count(r, "busy request");
                if (r.accepted()) {
                    Reply again = c.Await([&](const gateway::Frame& f) {
                        return f.type == gateway::FrameType::kData && f.item == "GET_RECORD_COUNT";
                    });
                    count(again, "data posted again after busy");
                    if (again.accepted())
                        c.Acknowledge(talk, morva_client::ACK_POSITIVE, again.frame.item);
                }
                break;
            }
        }
    }

    // Sessions one after another until the deadline.
    void churn(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            Client c;
            Conversation talk;
            if (!open_session(c, &talk)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                continue;
            }
            const int steps = 3 + static_cast<int>(rng_() % 25);
            for (int i = 0; i < steps && Clock::now() < deadline; ++i) one_step(c, talk);
            // A conversation ends by CloseFile, which frees its slot: usually of a name no file
            // has, so the shared file stays open for the others, sometimes of the file itself.
            const bool real_close = rng_() % 4 == 0;
            count(c.Execute(talk, real_close ? "[CloseFile(LOAD)]" : "[CloseFile(NOSUCH)]"),
                  "close");
        }
    }

    // The one that holds its conversation: works on 'g', pauses on 'p' (answering 'p' once
    // idle), and terminates on 'q'.
    void anchor(int commands, int answers) {
        Client c;
        Conversation talk;
        if (!open_session(c, &talk)) {
            tally.faults.push_back("the anchor got no conversation");
            write_byte(answers, 'x');
            return;
        }
        write_byte(answers, 'r');
        bool working = false;
        const auto bound = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < bound) {
            char cmd = read_byte(commands, working ? 0 : 100);
            if (cmd == 'g') working = true;
            if (cmd == 'p') {
                working = false;
                write_byte(answers, 'p');
            }
            if (cmd == 'q') break;
            if (working) one_step(c, talk);
        }
        Reply r = c.Terminate(talk);
        ++tally.transactions;
        if (r.status == Reply::Status::kTerminated) ++tally.answered;
    }

    Tally tally;

  private:
    int id_;
    std::string socket_;
    std::mt19937 rng_;
    int serial_ = 0;
};

// What one run of the load gave.
struct LoadRun {
    Tally all;
    int anchor_status = -1, server_status = -1;
    std::vector<long> rss;  // the server's VmRSS in KiB, every 50 ms of the load
    bool counting = false;  // the server printed its counts
    std::optional<Counts> at_start, idle_before, idle_after, at_end;
    std::string server_log;
};

class Load : public ::testing::Test {
  protected:
    void SetUp() override {
        dbf = dir.file("load.dbf");
        ndx = dir.file("load.ndx");
        socket = dir.file("dde.sock");
        auto r = run_tool(
            {reliability::bin("morvautil"), "create", dbf, "ID:N:8", "NAME:C:12", "NOTE:C:20"},
            dir.path());
        ASSERT_EQ(0, r.exit_code) << r.output;
        std::string csv;
        for (int i = 1; i <= kStartRecords; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "S%02d", i);
            csv += std::to_string(i) + "," + name + ",start\n";
        }
        morva_test::write_file(dir.file("start.csv"), csv);
        r = run_tool({reliability::bin("morvautil"), "import", dbf, dir.file("start.csv")},
                     dir.path());
        ASSERT_EQ(0, r.exit_code) << r.output;
        r = run_tool({reliability::bin("morvautil"), "index", dbf, ndx, "NAME"}, dir.path());
        ASSERT_EQ(0, r.exit_code) << r.output;
    }

    // Asks the server for its counts and waits (bounded) for the line.
    std::optional<Counts> sample(reliability::Server& server, bool counting) {
        if (!counting) return std::nullopt;
        const size_t before = counts_in(server.log()).size();
        kill(server.pid(), SIGUSR1);
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < end) {
            auto all = counts_in(server.log());
            if (all.size() > before) return all.back();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // The server, the five clients and their work, to the server's own end. With
    // `only_if_counting`, a server that prints no counts is stopped at once.
    void run_load(LoadRun* run, bool only_if_counting) {
        // The block image store fills up to its size as blocks are used; without it, any
        // growth is memory the server loses.
        std::vector<std::pair<std::string, std::string>> env = {{"MORVA_COUNTS", "1"},
                                                                {"MORVA_CACHE_MB", "0"}};
#ifdef MORVA_SANITIZE
        // Freed memory waits in the sanitizer's quarantine and would show as growth.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(
            {"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                 ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
#endif
        reliability::Server server(socket, "C=" + dir.path(), dir.file("server.log"), env);
        ASSERT_TRUE(server.Start()) << server.log();
        // A server that counts says so before it runs; one that does not would die of SIGUSR1.
        const std::vector<Counts> printed = counts_in(server.log());
        run->counting = !printed.empty();
        if (!run->counting && only_if_counting) return;
        if (run->counting) run->at_start = printed.front();

        int to_anchor[2], from_anchor[2], go[2];
        ASSERT_EQ(0, pipe(to_anchor));
        ASSERT_EQ(0, pipe(from_anchor));
        ASSERT_EQ(0, pipe(go));
        std::vector<pid_t> children;
        for (int k = 0; k < kClients; ++k) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                alarm(60);  // a child that hangs ends
                Worker w(k, socket);
                if (k == 0) {
                    w.anchor(to_anchor[0], from_anchor[1]);
                } else if (read_byte(go[0], 10000) == 'g') {
                    w.churn(Clock::now() + kLoad);
                } else {
                    w.tally.faults.push_back("never started");
                }
                write_tally(dir.file("tally" + std::to_string(k)), w.tally);
                _exit(0);
            }
            children.push_back(pid);
        }
        ASSERT_EQ('r', read_byte(from_anchor[0], 10000)) << server.log();
        // The anchor's conversation is open and idle: every later idle moment must match this.
        run->idle_before = sample(server, run->counting);

        std::atomic<bool> sampling{true};
        std::thread sampler([&]() {
            while (sampling) {
                run->rss.push_back(server.RssKb());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        write_byte(to_anchor[1], 'g');
        for (int k = 1; k < kClients; ++k) write_byte(go[1], 'g');
        for (size_t k = 1; k < children.size(); ++k) {
            int status = reliability::wait_for(children[k], 30000);
            EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "client " << k;
        }
        write_byte(to_anchor[1], 'p');
        EXPECT_EQ('p', read_byte(from_anchor[0], 10000));
        sampling = false;
        sampler.join();

        // The leavers' windows go once their connections are wound up: wait for that.
        const auto settle = Clock::now() + std::chrono::seconds(3);
        do {
            run->idle_after = sample(server, run->counting);
        } while (run->idle_before && run->idle_after && !(*run->idle_after == *run->idle_before) &&
                 Clock::now() < settle);

        write_byte(to_anchor[1], 'q');
        run->anchor_status = reliability::wait_for(children[0], 30000);
        // The anchor's was the last conversation: its terminate ends the server.
        run->server_status = server.Wait(10000);
        run->server_log = server.log();
        const auto all = counts_in(run->server_log);
        if (run->counting && all.size() > 1) run->at_end = all.back();

        for (int k = 0; k < kClients; ++k) {
            Tally t = read_tally(dir.file("tally" + std::to_string(k)));
            run->all.transactions += t.transactions;
            run->all.answered += t.answered;
            run->all.sessions += t.sessions;
            run->all.no_slot += t.no_slot;
            for (const auto& f : t.faults)
                run->all.faults.push_back("client " + std::to_string(k) + ": " + f);
            run->all.appended.insert(run->all.appended.end(), t.appended.begin(), t.appended.end());
        }
    }

    morva_test::TempDir dir;
    std::string dbf, ndx, socket;
};

bool exited_cleanly(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Load, FiveClientsGetEveryAnswerLoseNoWriteAndKeepMemoryFlat) {
    LoadRun run;
    run_load(&run, false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(exited_cleanly(run.anchor_status)) << "the anchor";
    EXPECT_TRUE(exited_cleanly(run.server_status)) << run.server_log;

    for (const auto& f : run.all.faults) ADD_FAILURE() << f;
    EXPECT_EQ(run.all.transactions, run.all.answered) << "transactions without an answer";
    EXPECT_GT(run.all.sessions, 20);
    EXPECT_GT(run.all.appended.size(), 20u);

    // Every acknowledged append is in the file once, and nothing else was added.
    auto dump = run_tool({reliability::bin("morvautil"), "dump", dbf}, dir.path());
    ASSERT_EQ(0, dump.exit_code) << dump.output;
    std::map<std::string, int> names;
    std::istringstream lines(dump.output);
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
        ++records;
        std::vector<std::string> cols;  // RECNO|FLAG|ID|NAME|NOTE
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '|');) cols.push_back(cell);
        if (cols.size() >= 4) ++names[cols[3].substr(0, cols[3].find(' '))];
    }
    for (const auto& name : run.all.appended)
        EXPECT_EQ(1, names[name]) << name << " was acknowledged";
    EXPECT_EQ(kStartRecords + static_cast<int>(run.all.appended.size()), records)
        << "records appended without an acknowledgement";
    // ... and in the index, which the server's end wrote back.
    auto check = run_tool({reliability::bin("morvautil"), "check", dbf, ndx}, dir.path());
    EXPECT_EQ(0, check.exit_code) << check.output;
    EXPECT_NE(std::string::npos,
              check.output.find("sound: " + std::to_string(records) + " entries"))
        << check.output;

    // Memory flat: the last second of the load needs no more than the first.
    ASSERT_GE(run.rss.size(), 40u);
    const long first = *std::max_element(run.rss.begin() + 2, run.rss.begin() + 22);
    const long last = *std::max_element(run.rss.end() - 20, run.rss.end());
    std::printf(
        "%d sessions, %d transactions, %zu appends, %d initiates found every slot taken; "
        "server RSS %ld KiB early, %ld KiB late\n",
        run.all.sessions, run.all.transactions, run.all.appended.size(), run.all.no_slot, first,
        last);
    EXPECT_LE(last, first + 256) << "the server's memory grew under a steady load";
}

TEST_F(Load, AtomsAndGlobalBlocksReturnToTheirStartingCounts) {
    LoadRun run;
    run_load(&run, true);
    ASSERT_FALSE(HasFatalFailure());
    if (!run.counting) {
        GTEST_SKIP() << "the server prints no counts (MORVA_COUNTS=1): atoms and global blocks "
                        "cannot be compared";
    }
    ASSERT_TRUE(run.idle_before && run.idle_after && run.at_end) << run.server_log;
    // Idle with the one conversation, before and after four clients' thousands of sessions.
    EXPECT_EQ(run.idle_before->text(), run.idle_after->text());
    // And once the server has ended, as before it began.
    EXPECT_EQ(run.at_start->atoms, run.at_end->atoms);
    EXPECT_EQ(run.at_start->blocks, run.at_end->blocks);
    EXPECT_TRUE(exited_cleanly(run.server_status)) << run.server_log;
}

}  // namespace
