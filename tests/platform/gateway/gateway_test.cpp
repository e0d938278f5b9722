// The gateway with the server in one process and clients in threads: what the server sees of
// socket clients, who releases which atom and block, bad frames, full queues and leaving
// clients.
#include "platform/gateway/gateway.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

// The next frame, failing the test when none comes within a few seconds.
Frame NextFrame(morva_client::Client& c, int timeout_ms = 5000) {
    Frame f;
    // EXPECT, not ASSERT, since the function must return a value. When no frame comes, the failure
    // is recorded and the caller goes on with whatever Next left in f, so callers still check the
    // type themselves.
    EXPECT_EQ(c.Next(&f, timeout_ms), ReceiveStatus::kFrame);
    return f;
}

// Fills in the type and the two windows only. Item, text, format and tag keep their defaults, so
// each caller sets those its frame type needs before sending or encoding it.
Frame Raw(FrameType type, const Conversation& c) {
    Frame f;
    f.type = type;
    f.client = c.client;
    f.server = c.server;
    return f;
}

// One client walks through every kind of transaction in a single conversation. Its terminate is
// the last one, so the program quits by itself with code 0, and only then are atoms and blocks
// compared with the counts taken in SetUp.
TEST_F(GatewayTest, AWholeSessionLeavesNoAtomOrBlockBehind) {
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        std::vector<Frame> acks;
        const Conversation talk = c.Initiate(APP, "SALES", &acks);
        ASSERT_TRUE(talk.open());
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].application, APP);
        EXPECT_EQ(acks[0].topic, "SALES");

        // The error text can be read before any file is open. It is not cleared by success: the
        // auto-acknowledge test below reads this same text after several accepted transactions.
        EXPECT_EQ(c.Request(talk, "GET_ERROR_TEXT").text, "Server: Topic not active");
        EXPECT_TRUE(c.Execute(talk, "[OpenFile(CUST)][SetRecordPos(2)]").accepted());
        // Record 2 of the fixture's table: NAME padded to its 10 characters, AGE right-aligned in
        // 3, then MEMBER, joined by a comma and a space.
        EXPECT_EQ(c.Request(talk, "GET_RECORD").text, "JONES     ,   7, F");
        EXPECT_EQ(c.Request(talk, "GET_TABLE_CELL").text, "2, 1");
        // Refusals: the item atom comes back, the execute block is acknowledged negatively.
        const Reply bad_item = c.Request(talk, "get_record");
        // Item names are matched by case: GET_RECORD was answered just above, get_record is
        // refused. The refusal must name the item as it was sent, because it carries the request's
        // own atom back.
        EXPECT_EQ(bad_item.status, Reply::Status::kRefused);
        EXPECT_EQ(bad_item.frame.subject, AckSubject::kItem);
        EXPECT_EQ(bad_item.frame.item, "get_record");
        EXPECT_EQ(c.Request(talk, "GET_ERROR_TEXT").text, "Invalid data request: get_record");
        // The fixture writes three records, so position 99 is out of range and the execute is
        // refused.
        EXPECT_EQ(c.Execute(talk, "[SetRecordPos(99)]").status, Reply::Status::kRefused);
        // Pokes, one whose block the server is asked to release and one it keeps refusing.
        EXPECT_TRUE(c.Poke(talk, "SET_RECORD", "GREEN,5,F").accepted());
        // The poke replaced the current record, still number 2. Its logical value was poked as F
        // and reads back as N, while the F that the fixture wrote straight into the file reads
        // back as F.
        EXPECT_EQ(c.Request(talk, "GET_RECORD").text, "GREEN     ,   5, N");
        // A poke may give fewer values than the record has fields: WHITE alone is accepted. Four
        // values for three fields, as in the next poke, are refused. Both carry 0x0004, so the
        // release of the block is tried on the accepted and on the refused path.
        EXPECT_TRUE(c.Poke(talk, "SET_RECORD", "WHITE", 0x0004).accepted());
        EXPECT_EQ(c.Poke(talk, "SET_RECORD", "A,1,T,EXTRA", 0x0004).status,
                  Reply::Status::kRefused);
        // An advise is never answered; the gateway keeps its block and atom until the end.
        Frame advise = Raw(FrameType::kAdvise, talk);
        advise.item = "GET_RECORD";
        advise.format = 1;
        // Sent with Send because no answer will come to wait for. The next frame the client reads
        // is therefore the answer to its terminate.
        ASSERT_TRUE(c.Send(advise));
        const Reply bye = c.Terminate(talk);
        EXPECT_EQ(bye.status, Reply::Status::kTerminated);
    });
    int code = -1;
    EXPECT_TRUE(RunProgram(20000, &code));
    EXPECT_EQ(code, 0);
    ExpectNothingLeft();
    // Read after ExpectNothingLeft, which has made sure that the gateway is stopped.
    EXPECT_EQ(gateway_.connection_count(), 0);
}

TEST_F(GatewayTest, DataIsAnsweredWithAnyStatusWord) {
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());

        // Busy twice, then positive: the same data three times.
        Frame request = Raw(FrameType::kRequest, talk);
        request.item = "GET_FIELD";
        request.format = 1;
        // Send rather than Request, because Request would answer the data itself with one status,
        // and here each copy of the data gets a status of its own.
        ASSERT_TRUE(c.Send(request));
        // Each 0x0002 makes the server post the same data again, and 0x0001 ends the transaction.
        // Three statuses thus need exactly three data frames; a fourth would be read by the next
        // request in place of its own answer.
        for (uint16_t status : {uint16_t{0x0002}, uint16_t{0x0002}, uint16_t{0x0001}}) {
            const Frame data = NextFrame(c);
            ASSERT_EQ(data.type, FrameType::kData);
            EXPECT_EQ(data.text, "SMITH     ");
            EXPECT_EQ(data.flags, 0x0009);
            EXPECT_EQ(data.format, 1);
            // The acknowledgement gives back the item the data came with. One that names another
            // item is not posted to the server, and the wait would go on.
            ASSERT_TRUE(c.Acknowledge(talk, status, data.item));
        }
        // The third answer was positive, yet the text from the busy answers is still there: a
        // later success does not overwrite it.
        EXPECT_EQ(c.Request(talk, "GET_ERROR_TEXT").text, "Server: Client busy for data");

        // Windows' own positive bit reads as a refusal, and the server's later
        // acknowledgements carry it beside their own bits.
        EXPECT_TRUE(c.Request(talk, "GET_FIELD", 0x8000).accepted());
        const Reply after = c.Execute(talk, "[SetRecordPos(1)]");
        EXPECT_TRUE(after.accepted());
        // 0x8000 left from the client's last acknowledgement, together with 0x0001 for this
        // accepted execute, makes 0x8001. Tests of acceptance must look at the low bit and not
        // compare the whole word.
        EXPECT_EQ(after.status_word, 0x8001);
        EXPECT_EQ(c.Request(talk, "GET_ERROR_TEXT").text, "Server: Could not send data to client");
        EXPECT_EQ(c.Terminate(talk).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, ATopicInUseIsAnsweredToItsOwnClient) {
    // The two client threads take turns through these flags. The first must hold SALES open until
    // the second has finished, or the topic would be free again and the first one's terminate
    // would end the program too early.
    std::atomic<bool> first_open{false}, second_done{false};
    Client([&, this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(talk.open());
        first_open = true;
        while (!second_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The second client's initiate was answered here, with this conversation's window.
        const Frame extra = NextFrame(c);
        EXPECT_EQ(extra.type, FrameType::kInitiateAck);
        EXPECT_EQ(extra.server, talk.server);
        EXPECT_EQ(extra.client, talk.client);
        EXPECT_EQ(extra.topic, "SALES");
        EXPECT_EQ(c.Terminate(talk).status, Reply::Status::kTerminated);
    });
    Client([&, this] {
        while (!first_open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        morva_client::Client c;
        Connect(&c, socket_path());
        std::vector<Frame> acks;
        // The answer to this initiate went to the first client, so this one sees no
        // acknowledgement at all and its conversation does not open.
        EXPECT_FALSE(c.Initiate(APP, "SALES", &acks).open());
        EXPECT_TRUE(acks.empty());
        // A wrong application name and the wildcard get no answer either.
        EXPECT_FALSE(c.Initiate("morvadbf.exe", "OTHER").open());
        EXPECT_FALSE(c.Initiate("", "OTHER").open());
        EXPECT_FALSE(c.Initiate(APP, "").open());
        second_done = true;
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, BadFramesCloseOnlyTheirOwnConnection) {
    struct Case {
        const char* what;
        std::string bytes;  // sent after the greeting, unless `before_hello`
        bool before_hello;
        ErrorCode code;
    };
    // Encoded by the gateway's own encoder, so the frame is well formed and can be refused only
    // because a client may not send its type.
    Frame ack;
    ack.type = FrameType::kWelcome;  // a gateway's frame, from a client
    std::string welcome;
    gateway::EncodeFrame(ack, &welcome);
    Frame hello;
    hello.type = FrameType::kHello;
    // One above 3, the highest version the gateway welcomes in the hello test below.
    hello.version = 4;
    std::string hello2;
    gateway::EncodeFrame(hello, &hello2);
    // A frame starts with a four-byte length, lowest byte first, that counts the type byte and the
    // body. The garbage is thus read as a length: "GET " gives 0x20544547, over 542 million. The
    // oversized case announces 0x0001FFFF, or 131071, and is refused on that alone, as just one
    // byte follows. The truncated case promises 32 bytes and brings 3.
    const std::vector<Case> cases = {
        {"garbage", "GET / HTTP/1.0\r\n\r\n", true, ErrorCode::kOversized},
        {"unknown type", std::string("\x03\x00\x00\x00\x42xy", 7), false, ErrorCode::kMalformed},
        {"oversized", std::string("\xFF\xFF\x01\x00\x03", 5), false, ErrorCode::kOversized},
        {"field past the end", std::string("\x03\x00\x00\x00\x04\x01\x00", 7), false,
         ErrorCode::kMalformed},
        {"terminate before hello", std::string("\x05\x00\x00\x00\x07\x01\x00\x02\x00", 9), true,
         ErrorCode::kOrder},
        {"other version", hello2, true, ErrorCode::kVersion},
        {"gateway frame", welcome, false, ErrorCode::kOrder},
        {"truncated", std::string("\x20\x00\x00\x00\x03\x01\x00", 7), false, ErrorCode::kTruncated},
    };
    Client([&, this] {
        // A conversation that must live through all of it.
        morva_client::Client keeper;
        Connect(&keeper, socket_path());
        // The bad clients open no conversation, so this one alone decides when the program ends.
        // It also shows, after each case, that the server still answers others.
        const Conversation talk = keeper.Initiate(APP, "KEEPER");
        ASSERT_TRUE(talk.open());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            morva_client::Client bad;
            if (c.before_hello)
                ASSERT_TRUE(bad.connection().ConnectRaw(socket_path()));
            else
                Connect(&bad, socket_path());
            ASSERT_TRUE(bad.connection().SendBytes(c.bytes));
            // Closes the sending half only. The gateway then sees the end with 29 of the 32
            // promised bytes missing, while the client can still read the error; without it, the
            // gateway would have no end to notice.
            if (c.code == ErrorCode::kTruncated) bad.connection().ShutdownWrite();
            const Frame error = NextFrame(bad);
            EXPECT_EQ(error.type, FrameType::kError);
            EXPECT_EQ(error.code, static_cast<uint16_t>(c.code)) << error.text;
            EXPECT_FALSE(error.text.empty());
            Frame none;
            // The error is the last frame on the connection: after it the socket is closed, not
            // merely silent.
            EXPECT_EQ(bad.Next(&none, 5000), ReceiveStatus::kClosed);
            EXPECT_TRUE(keeper.Execute(talk, "[OpenFile(CUST)]").accepted());
        }
        EXPECT_EQ(keeper.Terminate(talk).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, AFullServerQueuePausesReadingAndLosesNothing) {
    // With room for two messages in the program's queue, a burst of 25 executes cannot be posted
    // in one go. Set before the client starts, so that its whole session runs under the limit.
    win16::SetQueueLimit(win16::MainTask(), 2);
    constexpr int kExecutes = 25;
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());
        // All executes in one write: most find the queue full and must wait their turn. The
        // odd ones are refused, so each acknowledgement shows which execute it answers.
        std::string burst;
        for (int i = 0; i < kExecutes; ++i) {
            Frame e = Raw(FrameType::kExecute, talk);
            // Tags run from 1000 to 1024 and come back in the acknowledgements, which must arrive
            // in the order of sending. An execute that was lost, doubled or overtaken would show
            // as a wrong tag.
            e.tag = 1000 + i;
            // Records count from 1, so position 0 is refused, and the refusal leaves the record
            // where it was.
            e.text = i % 2 == 0 ? "[SkipRecord(1)]" : "[SetRecordPos(0)]";
            gateway::EncodeFrame(e, &burst);
        }
        ASSERT_TRUE(c.connection().SendBytes(burst));
        for (int i = 0; i < kExecutes; ++i) {
            const Frame ack = NextFrame(c);
            ASSERT_EQ(ack.type, FrameType::kServerAck) << i;
            EXPECT_EQ(ack.subject, AckSubject::kExecute);
            EXPECT_EQ(ack.tag, 1000u + i);
            EXPECT_EQ(ack.status & 1, i % 2 == 0 ? 1 : 0) << i;
        }
        // The 13 even executes each skip one record forward from record 1. Two skips reach record
        // 3, the last, and the other 11 are accepted but stay there, so the position is 3 and not
        // 14.
        EXPECT_EQ(c.Request(talk, "GET_RECORD_POSITION").text, "3");
        EXPECT_EQ(c.Terminate(talk).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, MessagesToNoWindowComeBackNotDelivered) {
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "CLOSING");
        // Keeps the program running when CloseFile ends the first conversation; with no other one
        // open, the checks that follow would have no server to talk to.
        const Conversation other = c.Initiate(APP, "STAYING");
        ASSERT_TRUE(talk.open());
        ASSERT_TRUE(other.open());
        // Only the server window is made up; the client window is the conversation's own. The
        // refusal is therefore about where the message goes, not about who sends it.
        EXPECT_EQ(c.Request(Conversation{talk.client, 0x7777}, "GET_RECORD").status,
                  Reply::Status::kNotDelivered);
        // Not to a broadcast either.
        EXPECT_EQ(c.Execute(Conversation{talk.client, 0xFFFF}, "[X]").status,
                  Reply::Status::kNotDelivered);
        // CloseFile ends the conversation: its acknowledgement says the window has gone. A
        // request queued behind it went with the window and comes back not delivered.
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());
        Frame close = Raw(FrameType::kExecute, talk);
        close.tag = 77;
        close.text = "[CloseFile(CUST)]";
        Frame behind = Raw(FrameType::kRequest, talk);
        behind.format = 1;
        behind.item = "GET_RECORD";
        std::string both;
        gateway::EncodeFrame(close, &both);
        gateway::EncodeFrame(behind, &both);
        // One write for both frames, so that the request follows the close at once instead of
        // being sent after its acknowledgement has been read.
        ASSERT_TRUE(c.connection().SendBytes(both));
        const Frame closed = NextFrame(c);
        EXPECT_EQ(closed.type, FrameType::kServerAck);
        EXPECT_EQ(closed.tag, 77u);
        EXPECT_EQ(closed.status & 1, 1);
        EXPECT_TRUE(closed.window_gone);
        const Frame lost = NextFrame(c);
        EXPECT_EQ(lost.type, FrameType::kNotDelivered);
        // The frame names the message that could not be delivered: 0x03E6 is WM_DDE_REQUEST, the
        // one queued behind the close.
        EXPECT_EQ(lost.message, 0x03E6);
        // Only the window matters here. Closing the first conversation must not have taken the
        // second one's window with it.
        EXPECT_FALSE(c.Execute(other, "[SetRecordPos(1)]").window_gone);
        EXPECT_EQ(c.Poke(talk, "SET_RECORD", "X").status, Reply::Status::kNotDelivered);
        // A terminate to a window that has gone is itself not delivered, so the client gets an
        // answer at once and does not wait for a terminate in return.
        EXPECT_EQ(c.Terminate(talk).status, Reply::Status::kNotDelivered);
        EXPECT_EQ(c.Terminate(other).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

TEST_F(GatewayTest, ALeavingClientTerminatesItsConversations) {
    // Alone, the leaving client's terminate ends the program; with another conversation open it
    // is refused, and the other goes on.
    std::atomic<bool> stayer_open{false}, leaver_gone{false};
    Client([&, this] {
        morva_client::Client stayer;
        Connect(&stayer, socket_path());
        const Conversation talk = stayer.Initiate(APP, "STAYER");
        ASSERT_TRUE(talk.open());
        stayer_open = true;
        while (!leaver_gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The leaver's terminate arrives and is refused while this conversation is open.
        std::string text;
        // Nothing tells this client when the other's terminate has been handled, so it asks again
        // every 5 ms. After 200 tries it stops, and the check below fails showing the text last
        // read.
        for (int i = 0; i < 200 && text != "Server: Attemp to kill active server"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            text = stayer.Request(talk, "GET_ERROR_TEXT").text;
        }
        EXPECT_EQ(text, "Server: Attemp to kill active server");
        EXPECT_TRUE(stayer.Execute(talk, "[OpenFile(CUST)]").accepted());
        // The leaver's slot stays, but its client has gone: this is the last live client, and
        // its terminate ends the program.
        EXPECT_EQ(stayer.Terminate(talk).status, Reply::Status::kTerminated);
    });
    Client([&, this] {
        while (!stayer_open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        morva_client::Client leaver;
        Connect(&leaver, socket_path());
        const Conversation talk = leaver.Initiate(APP, "LEAVER");
        ASSERT_TRUE(talk.open());
        ASSERT_TRUE(leaver.Execute(talk, "[OpenFile(CUST)]").accepted());
        // Closes the socket without a Terminate. The gateway has to send one to the server on the
        // client's behalf, and that is the one the other client sees refused.
        leaver.connection().Close();
        // Set only after the close, so that the other thread does not start looking for the
        // refusal while this client is still connected.
        leaver_gone = true;
    });
    int code = -1;
    EXPECT_TRUE(RunProgram(20000, &code));
    EXPECT_EQ(code, 0);
    ExpectNothingLeft();
}

TEST_F(GatewayTest, AClientGoneInTheMiddleOfARequestEndsTheWait) {
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)]").accepted());
        Frame request = Raw(FrameType::kRequest, talk);
        request.item = "GET_RECORD";
        request.format = 1;
        // Request would acknowledge the data when it came. Send leaves the server waiting for an
        // answer, which is the state the client must leave it in.
        ASSERT_TRUE(c.Send(request));
        EXPECT_EQ(NextFrame(c).type, FrameType::kData);
        c.connection().Close();  // the data is never acknowledged
    });
    // Taken before the message loop runs, so the time measured covers the whole wait. A wait that
    // ran its full 3000 ms could not stay under the 2500 ms allowed below.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunProgram());
    // The terminate ended the server's 3000 ms wait at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(GatewayTest, TooManyWindowsOnOneConnection) {
    Client([this] {
        morva_client::Client c;
        Connect(&c, socket_path());
        for (int i = 1; i <= gateway::MAX_WINDOWS_PER_CONNECTION; ++i) {
            Frame f;
            f.type = FrameType::kInitiate;
            f.client = static_cast<uint16_t>(i);
            // No server has this name, so each initiate ends with kInitiateDone and no
            // acknowledgement. The client window it introduced still counts towards the
            // connection's limit, even though no conversation opened.
            f.application = "NOBODY";
            ASSERT_TRUE(c.Send(f));
            EXPECT_EQ(NextFrame(c).type, FrameType::kInitiateDone);
        }
        Frame f;
        f.type = FrameType::kInitiate;
        // One window more than the loop has used up. It is refused for the number of windows,
        // before any server could answer.
        f.client = 999;
        ASSERT_TRUE(c.Send(f));
        const Frame error = NextFrame(c);
        EXPECT_EQ(error.type, FrameType::kError);
        EXPECT_EQ(error.code, static_cast<uint16_t>(ErrorCode::kTooManyWindows));
    });
    // The result is not checked: no conversation was opened, so nothing makes the program quit.
    // The loop stops because the client is done, and the call gives false.
    RunProgram();
    // Counted before ExpectNothingLeft stops the gateway, so the windows must have gone with their
    // connection and not through the stop.
    EXPECT_EQ(win16::LiveWindows(), 1);  // the frame: the client's windows went with it
    ExpectNothingLeft();
}

// A fixture without a running gateway. GatewayTest starts one in SetUp, and as only one can run at
// a time, a test that starts its own could not use it.
class GatewayStart : public ::testing::Test {
  protected:
    void SetUp() override { win16::ResetSystem(); }
    morva_test::TempDir dir_;
};

TEST_F(GatewayStart, ADeadServersSocketIsReplacedAndAFileIsNot) {
    const std::string path = dir_.file("dde.sock");
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Closing the descriptor does not remove the file that bind made. What stays is a socket
        // with nobody listening, just as a server that died would leave it.
        close(fd);
    }
    std::string error;
    {
        // Lives in its own block, so that its destructor has run before the check that the socket
        // file is gone.
        gateway::Gateway g;
        ASSERT_TRUE(g.Start(path, &error)) << error;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Only the owner may read or write the socket, so other users of the machine cannot
        // connect.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        morva_client::Connection probe;
        EXPECT_TRUE(probe.ConnectRaw(path)) << probe.error();
        // One gateway at a time.
        gateway::Gateway second;
        // Given a path of its own, so that the refusal comes from the first gateway running and
        // not from its socket being in the way.
        EXPECT_FALSE(second.Start(dir_.file("other.sock"), &error));
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket is removed at the end";

    morva_test::write_file(path, "not a socket");
    gateway::Gateway g;
    EXPECT_FALSE(g.Start(path, &error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    // The failed start must leave the file as it was: replacing is for sockets only, and a wrong
    // path must not cost the user a file.
    EXPECT_EQ(morva_test::read_file(path), "not a socket");
    // 151 characters with the slash, more than the 108 bytes a Unix socket address holds on Linux.
    // It must be refused, since a shortened path would name another file.
    EXPECT_FALSE(g.Start("/" + std::string(150, 'p'), &error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

}  // namespace
}  // namespace gateway_test

namespace gateway_test {
namespace {

// Hello version 2 with the auto-acknowledge option: the gateway answers every data positively
// once it is on the socket, handing the data's atom back, so the client sends nothing and the
// server's transaction still ends with everything released.
TEST_F(GatewayTest, AutoAcknowledgedDataNeedsNoAnswerFromTheClient) {
    // Written in the client's thread and read in the test's. That needs no lock, because
    // RunProgram joins the clients before it returns.
    std::string error_text;
    Client([&, this] {
        morva_client::Client c;
        // Connects directly because the Connect helper has no way to pass options. The answer wait
        // is then set to the same 8000 ms the helper uses.
        ASSERT_TRUE(c.Connect(socket_path(), 5000, gateway::HELLO_AUTO_ACK)) << c.error();
        c.set_answer_wait(8000);
        EXPECT_TRUE(c.auto_ack());
        const Conversation talk = c.Initiate(APP, "SALES");
        ASSERT_TRUE(c.Execute(talk, "[OpenFile(CUST)][SetRecordPos(2)]").accepted());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c.Request(talk, "GET_RECORD").text, "JONES     ,   7, F");
        // Nothing else comes: no data posted again, no acknowledgement for the client to read.
        Frame extra;
        // Had the server missed the gateway's answer, it would still be in its wait or post again.
        // 200 ms of silence, followed by a request that is answered, shows that the transaction is
        // over.
        EXPECT_EQ(c.Next(&extra, 200), ReceiveStatus::kTimeout);
        error_text = c.Request(talk, "GET_ERROR_TEXT").text;
        EXPECT_EQ(c.Terminate(talk).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    // Still the text of a fresh conversation. A refused or busy answer to any of the data would
    // have replaced it, as the status word test shows.
    EXPECT_EQ(error_text, "Server: Topic not active");
    ExpectNothingLeft();
}

TEST_F(GatewayTest, HelloVersionsAndOptions) {
    struct Case {
        const char* what;
        uint16_t version;
        uint16_t options;
        bool with_options_word;
        FrameType answer;
        // Holds the version expected in a welcome or the code expected in an error, depending on
        // `answer`.
        uint16_t code_or_version;
        uint16_t granted;
        int limit = -1;          // the reply limit word sent, -1: none
        uint16_t granted_limit = 0;
    };
    // Of the options only bit 0x0001 is granted: 0xFFFF gives 0x0001, 0xFFFE gives 0. The reply
    // limit is kept between 255 and 65265: 10 becomes 255, 1000 stays, 65535 becomes 65265. A
    // hello must have exactly the words of its version, so version 1 with options and version 2
    // without them are both errors.
    const Case cases[] = {
        {"version 1", 1, 0, false, FrameType::kWelcome, 1, 0},
        {"version 2, auto-ack", 2, 0x0001, true, FrameType::kWelcome, 2, 0x0001},
        {"version 2, unknown bits", 2, 0xFFFE, true, FrameType::kWelcome, 2, 0},
        {"version 2, all bits", 2, 0xFFFF, true, FrameType::kWelcome, 2, 0x0001},
        {"version 3, a limit of 1000", 3, 0x0001, true, FrameType::kWelcome, 3, 0x0001, 1000, 1000},
        {"version 3, a limit below 255", 3, 0, true, FrameType::kWelcome, 3, 0, 10, 255},
        {"version 3, the most", 3, 0, true, FrameType::kWelcome, 3, 0, 65535, 65265},
        {"version 3 without its limit", 3, 0, true, FrameType::kError, 1, 0},
        {"version 4", 4, 0, true, FrameType::kError, 3, 0, 1000},
        {"version 2 without options", 2, 0, false, FrameType::kError, 1, 0},
        {"version 1 with options", 1, 1, true, FrameType::kError, 1, 0},
    };
    Client([&, this] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            morva_client::Client raw;
            ASSERT_TRUE(raw.connection().ConnectRaw(socket_path()));
            // Put together by hand, so that a version can be sent with words it should not have or
            // without those it needs.
            std::string body = std::string("\x01", 1) + "MDDE";
            body += std::string{char(c.version & 0xFF), char(c.version >> 8)};
            if (c.with_options_word)
                body += std::string{char(c.options & 0xFF), char(c.options >> 8)};
            if (c.limit >= 0) body += std::string{char(c.limit & 0xFF), char(c.limit >> 8)};
            // The length counts everything after itself: 7 for version 1 (type, four letters,
            // version word), 9 with the options and 11 with the limit as well.
            const uint32_t n = static_cast<uint32_t>(body.size());
            ASSERT_TRUE(raw.connection().SendBytes(
                std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + body));
            const Frame answer = NextFrame(raw);
            ASSERT_EQ(answer.type, c.answer);
            if (c.answer == FrameType::kWelcome) {
                EXPECT_EQ(answer.version, c.code_or_version);
                EXPECT_EQ(answer.options, c.granted);
                EXPECT_EQ(answer.reply_limit, c.granted_limit);
            } else {
                EXPECT_EQ(answer.code, c.code_or_version) << answer.text;
            }
        }
        // The last conversation's terminate ends the server.
        morva_client::Client last;
        // None of the raw connections opened a conversation, so without this client nothing would
        // make the program quit and RunProgram would give false.
        Connect(&last, socket_path());
        const Conversation talk = last.Initiate(APP, "SALES");
        EXPECT_EQ(last.Terminate(talk).status, Reply::Status::kTerminated);
    });
    EXPECT_TRUE(RunProgram());
    ExpectNothingLeft();
}

}  // namespace
}  // namespace gateway_test
