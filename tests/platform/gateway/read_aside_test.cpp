// While the program waits for a lock it cannot serve its clients, but the gateway goes on
// reading their frames, to be handled in order afterwards; a signal ends the wait.
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/dos/dos_settings.h"
#include "platform/win16/system.h"
#include "tests/platform/gateway/gateway_fixture.h"
#include "tests/support/lock_holder.h"

namespace gateway_test {
namespace {

using gateway::AckSubject;
using gateway::Frame;
using gateway::FrameType;
using morva_client::Conversation;
using morva_client::ReceiveStatus;
using morva_client::Reply;
using Clock = std::chrono::steady_clock;

constexpr int32_t kByte = 1000000002;

class ReadAside : public GatewayTest {
  protected:
    void SetUp() override {
        GatewayTest::SetUp();
        dos::set_lock_pause([this](int ms) { return gateway_.ReadAside(ms); });
        handle_ = dos::open_existing("CUST.DBF");
        ASSERT_GE(handle_, 0);
    }
    void TearDown() override {
        dos::set_lock_pause(nullptr);
        dos::mutable_settings() = dos::Settings{};
        dos::close(handle_);
        GatewayTest::TearDown();
    }
    // Serves the program's messages until `done` holds (bounded).
    template <typename Predicate>
    void ServeUntil(Predicate done) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!done() && Clock::now() < deadline) {
            MSG m{};
            if (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        }
        ASSERT_TRUE(done());
    }
    int16_t handle_ = -1;
};

TEST_F(ReadAside, AWaitReadsTheClientsFramesAndTheyAreAnsweredInOrderAfterwards) {
    // More executes than the socket holds: the client's write ends only if they are read.
    constexpr int kExecutes = 20;
    const std::string padding(40000, ' ');
    std::atomic<bool> ready{false}, waiting{false};
    std::atomic<int64_t> sent_at{0};
    Client([&] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());
        ready = true;
        while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string burst;
        for (int i = 0; i < kExecutes; ++i) {
            Frame e;
            e.type = FrameType::kExecute;
            e.client = talk.client;
            e.server = talk.server;
            e.tag = 100 + i;
            e.text = (i % 2 == 0 ? "[SetRecordPos(2)]" : "[SetRecordPos(9)]") + padding;
            gateway::EncodeFrame(e, &burst);
        }
        ASSERT_GT(burst.size(), 512u * 1024);
        ASSERT_TRUE(c.connection().SendBytes(burst));
        sent_at = Clock::now().time_since_epoch().count();
        for (int i = 0; i < kExecutes; ++i) {
            Frame ack;
            ASSERT_EQ(c.Next(&ack, 5000), ReceiveStatus::kFrame) << i;
            ASSERT_EQ(ack.type, FrameType::kServerAck) << i;
            EXPECT_EQ(ack.subject, AckSubject::kExecute);
            EXPECT_EQ(ack.tag, 100u + i);
            EXPECT_EQ(ack.status & 1, i % 2 == 0 ? 1 : 0) << i;  // there is no record 9
        }
        EXPECT_EQ(c.Request(talk, "GET_RECORD_POSITION").text, "2");
        EXPECT_EQ(c.Terminate(talk).status, Reply::Status::kTerminated);
    });
    ServeUntil([&] { return ready.load(); });

    morva_test::LockHolder other;
    ASSERT_TRUE(other.hold(dir_.file("CUST.DBF"), kByte, 1, 1500));
    waiting = true;
    EXPECT_EQ(dos::lock(handle_, kByte, 1, true), dos::Lock::granted);
    const int64_t granted_at = Clock::now().time_since_epoch().count();
    ASSERT_NE(sent_at.load(), 0) << "the client's frames waited in the socket";
    EXPECT_LT(sent_at.load(), granted_at);
    dos::unlock(handle_, kByte, 1);
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(ReadAside, ASignalEndsTheWait) {
    dos::mutable_settings().lock_timeout_seconds = 0;
    morva_test::LockHolder other;
    ASSERT_TRUE(other.hold(dir_.file("CUST.DBF"), kByte, 1, 20000));
    // What a termination signal's handler does: note it and write the wake pipe.
    win16::NoteSignal();
    const char byte = 15;
    ASSERT_EQ(write(win16::WakeWriteDescriptor(), &byte, 1), 1);
    const auto start = Clock::now();
    EXPECT_EQ(dos::lock(handle_, kByte, 1, true), dos::Lock::failed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // The program's loop takes the signal as it always does.
    EXPECT_TRUE(win16::TakeSignals());
}

}  // namespace
}  // namespace gateway_test
