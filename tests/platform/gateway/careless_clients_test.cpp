// Clients that do not keep to the protocol, on purpose or not: requests that are never
// acknowledged, transactions pipelined on one conversation, frames for windows that are not
// the sender's, connections that never greet, and clients that leave together. Whatever they
// send, the server handles one transaction of a conversation at a time, serves the others,
// and every atom and block comes back.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/platform/gateway/gateway_fixture.h"

namespace gateway_test {
namespace {

using gateway::AckSubject;
using gateway::ErrorCode;
using gateway::Frame;
using gateway::FrameType;
using morva_client::Conversation;
using morva_client::ReceiveStatus;
using morva_client::Reply;

Frame Raw(FrameType type, const Conversation& c) {
    Frame f;
    f.type = type;
    f.client = c.client;
    f.server = c.server;
    return f;
}

Frame RequestFrame(const Conversation& c, const std::string& item) {
    Frame f = Raw(FrameType::kRequest, c);
    f.format = 1;
    f.item = item;
    return f;
}

Frame ExecuteFrame(const Conversation& c, const std::string& text, uint32_t tag) {
    Frame f = Raw(FrameType::kExecute, c);
    f.text = text;
    f.tag = tag;
    return f;
}

// Reads frames until an error frame or the end; gives the error frame (type kHello if none).
Frame UntilError(morva_client::Client& c, int* data_frames) {
    Frame f;
    while (c.Next(&f, 10000) == ReceiveStatus::kFrame) {
        if (f.type == FrameType::kError) return f;
        if (f.type == FrameType::kData) ++*data_frames;
    }
    return Frame{};
}

// The client leaves, as morvadde does at its end, and stays busy until the program has ended
// (its gateway removes the socket), at most a while. Its leaving terminate is judged once the
// clients that left before it are gone; a terminate of its own, sent while another client is
// still being seen out, would be refused.
void LeaveLast(morva_client::Client& c, const std::string& socket) {
    c.connection().Close();
    for (int i = 0; i < 2000 && access(socket.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(GatewayTest, RequestsThatAreNeverAcknowledgedAreHeldNotNested) {
    // Every data reply waits its 3000 ms for nothing: on the virtual clock a wait that nothing
    // can end takes no time.
    win16::UseVirtualClock(true);
    Client([this] {
        morva_client::Client keeper;
        Connect(&keeper, socket_path());
        const Conversation kept = keeper.Initiate(APP, "KEEPER");
        ASSERT_TRUE(kept.open());

        morva_client::Client careless;
        Connect(&careless, socket_path());
        const Conversation talk = careless.Initiate(APP, "CARELESS");
        ASSERT_TRUE(careless.Execute(talk, "[OpenFile(CUST)]").accepted());
        // Before holding, each request was handled inside the previous one's wait, a level
        // deeper each, until the stack ran out (about 9,300).
        std::string burst;
        for (int i = 0; i < 20000; ++i) gateway::EncodeFrame(RequestFrame(talk, "GET_RECORD"), &burst);
        std::thread writer([&] { careless.connection().SendBytes(burst); });
        int data = 0;
        const Frame error = UntilError(careless, &data);
        writer.join();
        EXPECT_EQ(error.type, FrameType::kError);
        EXPECT_EQ(error.code, static_cast<uint16_t>(ErrorCode::kTooManyHeld)) << error.text;
        EXPECT_LE(data, 1 + gateway::MAX_HELD_FRAMES);

        // The others are served as ever.
        EXPECT_TRUE(keeper.Execute(kept, "[OpenFile(CUST)][SetRecordPos(3)]").accepted());
        EXPECT_EQ(keeper.Request(kept, "GET_RECORD_POSITION").text, "3");
        LeaveLast(keeper, socket_path());
    });
    int code = -1;
    EXPECT_TRUE(RunProgram(60000, &code));
    EXPECT_EQ(code, 0);
    ExpectNothingLeft();
}

TEST_F(GatewayTest, PipelinedTransactionsOfAConversationAreHandledOneAtATime) {
    constexpr int kPairs = 100;  // 200 frames, within what a connection may have held
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());
        // All in one write: an execute moving the record, then a request for the position. A
        // request handled inside the wait of the one before it would answer for the wrong one.
        std::string burst;
        for (int i = 0; i < kPairs; ++i) {
            gateway::EncodeFrame(
                ExecuteFrame(talk, "[SetRecordPos(" + std::to_string(1 + i % 3) + ")]", 100 + i),
                &burst);
            gateway::EncodeFrame(RequestFrame(talk, "GET_RECORD_POSITION"), &burst);
        }
        ASSERT_TRUE(c.connection().SendBytes(burst));
        for (int i = 0; i < kPairs; ++i) {
            SCOPED_TRACE(i);
            Frame ack;
            ASSERT_EQ(c.Next(&ack, 8000), ReceiveStatus::kFrame);
            ASSERT_EQ(ack.type, FrameType::kServerAck);
            EXPECT_EQ(ack.subject, AckSubject::kExecute);
            EXPECT_EQ(ack.tag, 100u + i);
            EXPECT_EQ(ack.status & 1, 1);
            Frame data;
            ASSERT_EQ(c.Next(&data, 8000), ReceiveStatus::kFrame);
            ASSERT_EQ(data.type, FrameType::kData);
            EXPECT_EQ(data.text, std::to_string(1 + i % 3));
            ASSERT_TRUE(c.Acknowledge(talk, 0x0001, data.item));
        }
        EXPECT_EQ(c.Terminate(talk).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, FramesForWindowsThatAreNotTheSendersConversationsAreRefused) {
    struct Case {
        const char* what;
        bool frame_window;  // else the victim's conversation window
        FrameType type;
    };
    const Case cases[] = {
        {"execute to the frame", true, FrameType::kExecute},
        {"request to the frame", true, FrameType::kRequest},
        {"execute to another's", false, FrameType::kExecute},
        {"poke to another's", false, FrameType::kPoke},
        {"request to another's", false, FrameType::kRequest},
        {"ack to another's", false, FrameType::kClientAck},
        {"terminate of another's", false, FrameType::kClientTerminate},
        {"advise to another's", false, FrameType::kAdvise},
    };
    const HWND frame = frame_;
    Client([&, this] {
        morva_client::Client victim;
        Connect(&victim, socket_path());
        const Conversation talk = victim.Initiate(APP, "VICTIM");
        ASSERT_TRUE(victim.Execute(talk, "[OpenFile(CUST)][SetRecordPos(2)]").accepted());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            morva_client::Client hostile;
            Connect(&hostile, socket_path());
            // A conversation of its own does not make others' windows its own.
            const Conversation own = hostile.Initiate(APP, "HOSTILE");
            ASSERT_TRUE(own.open());
            Frame f = Raw(c.type, Conversation{own.client, c.frame_window ? frame : talk.server});
            f.text = "[SetRecordPos(3)]";
            f.item = "SET_RECORD";
            f.format = 1;
            f.status = 0x0001;
            ASSERT_TRUE(hostile.Send(f));
            int data = 0;
            const Frame error = UntilError(hostile, &data);
            EXPECT_EQ(error.code, static_cast<uint16_t>(ErrorCode::kNotOwnWindow)) << error.text;
            // The victim's conversation is untouched.
            EXPECT_EQ(victim.Request(talk, "GET_RECORD_POSITION").text, "2");
        }
        LeaveLast(victim, socket_path());
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, AcknowledgementsThatAnswerNoDataAreNotPosted) {
    // The server kept the atom of each for nobody, or took it for its reply's.
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());
        auto not_delivered = [&](const char* item) {
            SCOPED_TRACE(item);
            ASSERT_TRUE(c.Acknowledge(talk, 0x0001, item));
            Frame f;
            ASSERT_EQ(c.Next(&f, 5000), ReceiveStatus::kFrame);
            EXPECT_EQ(f.type, FrameType::kNotDelivered);
            EXPECT_EQ(f.message, 0x03E4);
        };
        not_delivered("GET_RECORD");  // no data came
        // Data left unanswered, then another request: the first data is given up.
        EXPECT_TRUE(c.Request(talk, "GET_FIELD", std::nullopt).accepted());
        EXPECT_TRUE(c.Request(talk, "GET_RECORD").accepted());
        not_delivered("GET_FIELD");
        not_delivered("GET_RECORD");  // answered already
        EXPECT_TRUE(c.Request(talk, "GET_RECORD", std::nullopt).accepted());
        not_delivered("GET_FIELD");  // another item than the data's
        ASSERT_TRUE(c.Acknowledge(talk, 0x0001, "get_record"));  // the data's, in any case
        EXPECT_EQ(c.Request(talk, "GET_TABLE_CELL").text, "1, 1");
        LeaveLast(c, socket_path());
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

// An item of no name has no atom: the request or poke is refused, and the conversation goes on
// with its next transaction instead of waiting for it for ever.
TEST_F(GatewayTest, ARequestOrPokeOfAnEmptyItemIsRefusedAndTheConversationGoesOn) {
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());
        for (int round = 0; round < 2; ++round) {
            const Reply request = c.Request(talk, "");
            EXPECT_EQ(request.status, Reply::Status::kRefused);
            EXPECT_EQ(c.Request(talk, "GET_ERROR_TEXT").text, "Server: Could not get item atom name");
            const Reply poke = c.Poke(talk, "", "X");
            EXPECT_EQ(poke.status, Reply::Status::kRefused);
            EXPECT_EQ(c.Request(talk, "GET_TABLE_CELL").text, "1, 1");
        }
        LeaveLast(c, socket_path());
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, AConnectionThatDoesNotGreetIsClosed) {
    gateway_.set_hello_wait_ms(300);
    Client([this] {
        morva_client::Client silent, half, greeted;
        ASSERT_TRUE(silent.connection().ConnectRaw(socket_path()));
        ASSERT_TRUE(half.connection().ConnectRaw(socket_path()));
        ASSERT_TRUE(half.connection().SendBytes(std::string("\x07\x00\x00\x00\x01MD", 7)));
        Connect(&greeted, socket_path());
        for (morva_client::Client* c : {&silent, &half}) {
            Frame f;
            ASSERT_EQ(c->Next(&f, 5000), ReceiveStatus::kFrame);
            EXPECT_EQ(f.type, FrameType::kError);
            EXPECT_EQ(f.code, static_cast<uint16_t>(ErrorCode::kNoHello));
            EXPECT_EQ(c->Next(&f, 5000), ReceiveStatus::kClosed);
        }
        // A greeted connection may stay quiet.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const Conversation talk = greeted.Initiate(APP, "LATE");
        ASSERT_TRUE(talk.open());
        EXPECT_EQ(greeted.Terminate(talk).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, ClientsLeavingTogetherStillEndTheServer) {
    // Each one's terminate, handled while the other's window was there, was refused for the
    // other; then both went and nobody was left to end the server.
    Client([this] {
        morva_client::Client a, b;
        Connect(&a, socket_path());
        Connect(&b, socket_path());
        ASSERT_TRUE(a.Initiate(APP, "A").open());
        ASSERT_TRUE(b.Initiate(APP, "B").open());
        a.connection().Close();
        LeaveLast(b, socket_path());
    });
    int code = -1;
    EXPECT_TRUE(RunProgram(20000, &code));
    EXPECT_EQ(code, 0);
    ExpectNothingLeft();
}

}  // namespace
}  // namespace gateway_test
