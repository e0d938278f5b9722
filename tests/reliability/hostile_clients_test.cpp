// The real server under clients that break the protocol's rules, on purpose or by carelessness:
// requests never acknowledged, requests pipelined by the thousand, executes sent to windows
// that are not the sender's conversations, and connections that never greet. Through it all a
// conversation that keeps to the rules is served, the server's memory stays flat, and its atoms
// and global blocks come back to their counts (MORVA_COUNTS=1).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/reliability/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using gateway::ErrorCode;
using gateway::Frame;
using gateway::FrameType;
using morva_client::Client;
using morva_client::Conversation;
using morva_client::ReceiveStatus;
using morva_client::Reply;
using reliability::Counts;
using reliability::counts_in;
using reliability::run_tool;
using Clock = std::chrono::steady_clock;

constexpr char APP[] = "MORVADBF.EXE";
// Growth of the server's resident memory that still counts as flat, in KiB.
constexpr long FLAT_KB = 16 * 1024;

std::string Encode(const Frame& f) {
    std::string bytes;
    gateway::EncodeFrame(f, &bytes);
    return bytes;
}

Frame RequestFrame(const Conversation& c) {
    Frame f;
    f.type = FrameType::kRequest;
    f.client = c.client;
    f.server = c.server;
    f.format = 1;
    f.item = "GET_RECORD";
    return f;
}

class HostileClients : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dbf = dir.file("cust.dbf");
        auto r = run_tool({reliability::bin("morvautil"), "create", dbf, "NAME:C:10"}, dir.path());
        ASSERT_EQ(0, r.exit_code) << r.output;
        morva_test::write_file(dir.file("cust.csv"), "SMITH\nJONES\nBROWN\n");
        r = run_tool({reliability::bin("morvautil"), "import", dbf, dir.file("cust.csv")},
                     dir.path());
        ASSERT_EQ(0, r.exit_code) << r.output;
        // The newcomers' own file: conversations on one file share its record.
        morva_test::write_file(dir.file("canary.dbf"), morva_test::read_file(dbf));

        std::vector<std::pair<std::string, std::string>> env = {
            {"MORVA_COUNTS", "1"}, {"MORVA_SYNC", "off"}, {"MORVA_TRACE", "1"}};
#ifdef MORVA_SANITIZE
        // Freed memory waits in the sanitizer's quarantine and would show as growth.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(
            {"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                 ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
#endif
        server.emplace(socket(), "C=" + dir.path(), dir.file("server.log"), env);
        ASSERT_TRUE(server->Start()) << server->log();
        ASSERT_FALSE(counts_in(server->log()).empty()) << "the server prints no counts";
        // The conversation that keeps to the rules, and keeps the server from ending.
        ASSERT_TRUE(keeper.Connect(socket())) << keeper.error();
        keeper.set_answer_wait(10000);
        kept = keeper.Initiate(APP, "KEEPER");
        ASSERT_TRUE(kept.open());
        ASSERT_TRUE(keeper.Execute(kept, "[OpenFile(CUST)]").accepted());
    }

    std::string socket() const { return dir.file("dde.sock"); }

    // The keeper is answered, and so is a client that comes now. The newcomer's initiate also
    // gives back the slots of the clients that have gone.
    void ExpectServed() {
        EXPECT_EQ(keeper.Request(kept, "GET_RECORD_COUNT").text, "3");
        // Five slots: the keeper's, the careless client's, and those of clients just gone,
        // which come back once the server has seen them out; that can wait behind another
        // conversation's acknowledgement wait (up to 3000 ms), so the newcomer may knock again.
        std::unique_ptr<Client> canary;
        Conversation talk;
        const auto until = Clock::now() + std::chrono::seconds(8);
        do {
            canary = std::make_unique<Client>();
            ASSERT_TRUE(canary->Connect(socket())) << canary->error();
            canary->set_answer_wait(10000);
            talk = canary->Initiate(APP, "CANARY");
            if (!talk.open()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (!talk.open() && Clock::now() < until);
        ASSERT_TRUE(talk.open());
        EXPECT_TRUE(canary->Execute(talk, "[OpenFile(CANARY)][SetRecordPos(2)]").accepted());
        // The engine's record is shared: the careless client's GET_RECORD between the two may
        // have moved it to its own record 1. Either way the answer is a record of the file.
        const std::string record = canary->Request(talk, "GET_RECORD").text;
        EXPECT_TRUE(record == "JONES     " || record == "SMITH     ") << record;
        EXPECT_EQ(canary->Terminate(talk).status, Reply::Status::kRefused);  // the keeper's there
    }

    // The server's counts now (SIGUSR1), waiting a bounded while for the line.
    std::optional<Counts> Sample() {
        const size_t before = counts_in(server->log()).size();
        kill(server->pid(), SIGUSR1);
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            const auto all = counts_in(server->log());
            if (all.size() > before) return all.back();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // Idle again: the atoms and blocks counted before are back, resident memory has not grown
    // past FLAT_KB, and the server ends cleanly when the keeper leaves.
    void ExpectIdleAsBefore(const Counts& idle_before, long rss_before) {
        const auto idle_after = Sample();
        ASSERT_TRUE(idle_after);
        EXPECT_EQ(idle_before.atoms, idle_after->atoms);
        EXPECT_EQ(idle_before.blocks, idle_after->blocks);
        EXPECT_LT(server->RssKb() - rss_before, FLAT_KB);
        ExpectCleanEnd();
    }

    // The keeper leaves, as morvadde does at its end, and its terminate is the last live one:
    // the server ends with 0 and gives back every atom and block it counted at its start. (A
    // terminate of the keeper's own would be refused while a client that just left is still
    // being seen out.)
    void ExpectCleanEnd() {
        keeper.connection().Close();
        EXPECT_EQ(server->Wait(10000), 0) << server->log();
        const auto all = counts_in(server->log());
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all.front().atoms, all.back().atoms);
        EXPECT_EQ(all.front().blocks, all.back().blocks);
    }

    morva_test::TempDir dir;
    std::optional<reliability::Server> server;
    Client keeper;
    Conversation kept;
};

// A careless client on a conversation of its own sends `count` requests in one write and reads
// what comes, acknowledging the data or not, until the gateway closes it.
Frame FloodOfRequests(const std::string& socket, const std::string& topic, int count,
                      bool acknowledge) {
    Client c;
    if (!c.Connect(socket)) return Frame{};
    const Conversation talk = c.Initiate(APP, topic);
    if (!talk.open() || !c.Execute(talk, "[OpenFile(CUST)]").accepted()) return Frame{};
    std::string burst;
    const std::string one = Encode(RequestFrame(talk));
    for (int i = 0; i < count; ++i) burst += one;
    std::thread writer([&] { c.connection().SendBytes(burst); });
    Frame f, error;
    while (c.Next(&f, 15000) == ReceiveStatus::kFrame) {
        if (f.type == FrameType::kError) error = f;
        if (f.type == FrameType::kData && acknowledge) c.Acknowledge(talk, 0x0001, f.item);
    }
    c.connection().Close();
    writer.join();
    return error;
}

TEST_F(HostileClients, RequestsNeverAcknowledgedOrPipelinedLeaveTheServerUpAndFlat) {
    const auto idle_before = Sample();
    ASSERT_TRUE(idle_before);
    const long rss_before = server->RssKb();

    // 20,000 requests in one write, once never acknowledged and once with every data
    // acknowledged: more than a connection may have held, so each is closed; before, each
    // request was handled inside the wait of the one before it until the stack ran out.
    for (bool acknowledge : {false, true}) {
        SCOPED_TRACE(acknowledge ? "pipelined" : "never acknowledged");
        const Frame error = FloodOfRequests(socket(), "FLOOD", 20000, acknowledge);
        EXPECT_EQ(error.type, FrameType::kError);
        EXPECT_EQ(error.code, static_cast<uint16_t>(ErrorCode::kTooManyHeld)) << error.text;
        ExpectServed();
    }

    // For 20 seconds, a client that sends a request whenever the last one's data came, and
    // never acknowledges: each data waits its 3000 ms. Beside it others come and go, and the
    // keeper is served throughout.
    std::atomic<bool> stop{false};
    std::atomic<int> careless_data{0};
    std::thread careless([&] {
        Client c;
        if (!c.Connect(socket())) return;
        const Conversation talk = c.Initiate(APP, "CARELESS");
        if (!talk.open() || !c.Execute(talk, "[OpenFile(CUST)]").accepted()) return;
        while (!stop) {
            c.Send(RequestFrame(talk));
            Frame f;
            if (c.Next(&f, 10000) != ReceiveStatus::kFrame) return;
            if (f.type == FrameType::kData) ++careless_data;
        }
    });
    const auto end = Clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    while (Clock::now() < end) {
        SCOPED_TRACE(rounds);
        ExpectServed();
        if (HasFailure()) break;
        ++rounds;
    }
    stop = true;
    careless.join();
    EXPECT_GT(careless_data, 1);
    EXPECT_GT(rounds, 1);

    ExpectServed();
    ExpectIdleAsBefore(*idle_before, rss_before);
}

TEST_F(HostileClients, ExecutesToWindowsThatAreNotTheSendersAreRefusedAndLeakNothing) {
    // The frame window's handle, from the trace of the keeper's initiate.
    std::smatch m;
    const std::string log = server->log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("send WM_DDE_INITIATE 0x[0-9A-Fa-f]+ -> "
                                                     "(0x[0-9A-Fa-f]+)")))
        << log;
    const uint16_t frame_window = static_cast<uint16_t>(std::stoul(m[1].str(), nullptr, 16));
    ASSERT_NE(frame_window, kept.server);
    const auto idle_before = Sample();
    ASSERT_TRUE(idle_before);
    const long rss_before = server->RssKb();

    // 70,000 of them, past the 65,535 block handles they used up, half to the frame and half to
    // the keeper's conversation, each from a connection with no conversation of its own; then
    // 2,000 of 60 KB, which leaked 117 MB.
    struct Batch {
        int count;
        size_t size;
    };
    for (const Batch batch : {Batch{70000, 16}, Batch{2000, 60000}}) {
        SCOPED_TRACE(batch.size);
        std::atomic<int> refused{0}, next{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t) {
            senders.emplace_back([&] {
                for (int i; (i = next++) < batch.count;) {
                    morva_client::Connection c;
                    if (!c.ConnectRaw(socket())) continue;
                    Frame hello;
                    hello.type = FrameType::kHello;
                    hello.version = gateway::PROTOCOL_VERSION;
                    Frame execute;
                    execute.type = FrameType::kExecute;
                    execute.client = 1;
                    execute.server = i % 2 == 0 ? frame_window : kept.server;
                    execute.tag = static_cast<uint32_t>(i);
                    execute.text = "[SetRecordPos(3)]" + std::string(batch.size, ' ');
                    if (!c.SendBytes(Encode(hello) + Encode(execute))) continue;
                    Frame f;
                    while (c.Receive(&f, 10000) == ReceiveStatus::kFrame) {
                        if (f.type == FrameType::kError &&
                            f.code == static_cast<uint16_t>(ErrorCode::kNotOwnWindow))
                            ++refused;
                    }
                }
            });
        }
        for (std::thread& t : senders) t.join();
        EXPECT_EQ(refused, batch.count);
        // None of them moved the keeper's record (GET_TABLE_CELL: the conversation's own).
        EXPECT_EQ(keeper.Request(kept, "GET_TABLE_CELL").text, "1, 1");
        ExpectServed();
    }
    ExpectIdleAsBefore(*idle_before, rss_before);
}

TEST_F(HostileClients, AConnectionThatNeverGreetsIsClosed) {
    morva_client::Connection silent;
    ASSERT_TRUE(silent.ConnectRaw(socket())) << silent.error();
    Frame f;
    ASSERT_EQ(silent.Receive(&f, 10000), ReceiveStatus::kFrame);
    EXPECT_EQ(f.type, FrameType::kError);
    EXPECT_EQ(f.code, static_cast<uint16_t>(ErrorCode::kNoHello)) << f.text;
    EXPECT_EQ(silent.Receive(&f, 10000), ReceiveStatus::kClosed);
    ExpectServed();
    ExpectCleanEnd();
}

}  // namespace
