// The client library against a fake gateway: connecting and its failures, and what each
// transaction sends and makes of the answers.
#include "client/client.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/dos/dos_settings.h"
#include "tests/client/fake_gateway.h"
#include "tests/support/temp_dir.h"

namespace morva_client {
namespace {

using gateway::AckSubject;
using gateway::Frame;
using gateway::FrameType;
using morva_test::FakeGateway;

// GoogleTest builds a new fixture object for each TEST_F, so dir_ is constructed anew every time.
// A FakeGateway and a Client meet because both are given the path that SocketPath() makes.
class ClientTest : public ::testing::Test {
  protected:
    std::string SocketPath() const { return dir_.file("dde.sock"); }
    morva_test::TempDir dir_;
};

// Copies the matching frames in the order they came, so index 0 in the tests below is the earliest
// of its type. It returns copies, so the result stays valid when the argument is a temporary such
// as gw.received().
std::vector<Frame> OfType(const std::vector<Frame>& frames, FrameType type) {
    std::vector<Frame> out;
    for (const Frame& f : frames)
        if (f.type == type) out.push_back(f);
    return out;
}

TEST_F(ClientTest, ConnectFailuresSayWhatIsWrong) {
    // A socket file that nobody listens on any more.
    const std::string stale = dir_.file("stale.sock");
    {
        // bind() creates the socket file, and without a listen() nobody can accept on it. close()
        // does not remove the file, so a later connect finds a socket with no listener behind it.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    // One ordinary file serves two cases: as the whole path it is no listening socket, and as the
    // folder part of plain/dde.sock it makes the path itself impossible.
    morva_test::write_file(dir_.file("plain"), "x");
    struct Case {
        std::string path;
        ConnectFailure failure;
        const char* says;
    };
    // The long path is one slash and 120 letters, 121 bytes. A Unix socket address on Linux holds
    // 108 bytes with the NUL, which leaves the 107 named in the message. The empty path must be
    // refused as a bad path, not as a missing server.
    const Case cases[] = {
        {dir_.file("missing.sock"), ConnectFailure::kNoServer, "no such socket"},
        {stale, ConnectFailure::kNoServer, "nothing listens there"},
        {dir_.file("plain"), ConnectFailure::kNoServer, "nothing listens there"},
        {dir_.file("plain/dde.sock"), ConnectFailure::kBadPath, "not a folder"},
        {"/" + std::string(120, 'x'), ConnectFailure::kBadPath,
         "too long (121 bytes, at most 107)"},
        {"", ConnectFailure::kBadPath, "empty"},
    };
    for (const Case& c : cases) {
        Client client;
        EXPECT_FALSE(client.Connect(c.path)) << c.path;
        EXPECT_EQ(client.failure(), c.failure) << c.path;
        EXPECT_NE(client.error().find(c.says), std::string::npos) << client.error();
        // The error text must stay on one line, whatever the cause.
        EXPECT_EQ(client.error().find('\n'), std::string::npos);
    }
}

TEST_F(ClientTest, GreetingFailures) {
    // Each handler gets the client's first frame, the hello, and plays one way a greeting can go
    // wrong. The field says holds only a part of the expected error text.
    struct Case {
        const char* what;
        FakeGateway::Handler answer;
        ConnectFailure failure;
        const char* says;
    };
    const Case cases[] = {
        {"error frame",
         [](const Frame&, FakeGateway& gw) {
             Frame e;
             e.type = FrameType::kError;
             e.code = 3;
             // The client has to pass this text on: the expected error is the word refused
             // followed by exactly these words.
             e.text = "unsupported protocol version";
             gw.Send(e);
             gw.Hangup();
             return true;
         },
         ConnectFailure::kRefused, "refused: unsupported protocol version"},
        {"garbage",
         [](const Frame&, FakeGateway& gw) {
             // The length 9 is needed because the bytes contain NULs: 0x05, three NULs, 0x42 and
             // four letters. Built without it, the string would end after the first byte.
             gw.SendBytes(std::string("\x05\x00\x00\x00\x42zzzz", 9));
             return true;
         },
         ConnectFailure::kProtocol, "does not speak"},
        {"other version",
         [](const Frame&, FakeGateway& gw) {
             Frame w;
             w.type = FrameType::kWelcome;
             // The client asked for gateway::PROTOCOL_VERSION, as checked below, so a well-formed
             // welcome that names another version must still fail the connection.
             w.version = 2;
             gw.Send(w);
             return true;
         },
         ConnectFailure::kProtocol, "does not speak"},
        {"hang-up",
         [](const Frame&, FakeGateway& gw) {
             gw.Hangup();
             return true;
         },
         ConnectFailure::kProtocol, "closed the connection"},
    };
    for (const Case& c : cases) {
        // Every case uses the same socket path, so the gateway lives only for one turn of the
        // loop. The client is declared after it and is therefore destroyed first.
        FakeGateway gw(SocketPath());
        gw.set_handler(c.answer);
        gw.Start();
        Client client;
        EXPECT_FALSE(client.Connect(SocketPath(), 2000)) << c.what;
        EXPECT_EQ(client.failure(), c.failure) << c.what;
        EXPECT_NE(client.error().find(c.says), std::string::npos)
            << c.what << ": " << client.error();
        // Guards the index below: with no frame received, received()[0] would read past the end. A
        // plain Connect, with no options asked for, must open with a hello of the basic version.
        ASSERT_FALSE(gw.received().empty());
        EXPECT_EQ(gw.received()[0].type, FrameType::kHello);
        EXPECT_EQ(gw.received()[0].version, gateway::PROTOCOL_VERSION);
    }
}

TEST_F(ClientTest, ATransactionOfEachKindSendsWhatTheProtocolSays) {
    FakeGateway gw(SocketPath());
    // Only this item has a reply, which is why the request for GET_NOTHING further down comes back
    // refused.
    gw.set_reply("GET_RECORD", "SMITH     ,  42, T");
    gw.Start();
    Client client;
    ASSERT_TRUE(client.Connect(SocketPath())) << client.error();
    std::vector<Frame> acks;
    const Conversation talk = client.Initiate("MORVADBF.EXE", "SALES", &acks);
    ASSERT_TRUE(talk.open());
    EXPECT_EQ(talk.server, FakeGateway::SERVER_WINDOW);
    EXPECT_EQ(acks.size(), 1u);

    EXPECT_TRUE(client.Execute(talk, "[OpenFile(CUST)]").accepted());
    const Reply data = client.Request(talk, "GET_RECORD");
    EXPECT_TRUE(data.accepted());
    EXPECT_EQ(data.text, "SMITH     ,  42, T");
    EXPECT_EQ(client.Request(talk, "GET_NOTHING").status, Reply::Status::kRefused);
    EXPECT_TRUE(client.Poke(talk, "SET_RECORD", "JONES,7,F", 0x2000).accepted());
    EXPECT_EQ(client.Terminate(talk).status, Reply::Status::kTerminated);

    // Copied once, after Terminate has been answered, so a single snapshot holds the frames of all
    // the transactions above.
    const std::vector<Frame> got = gw.received();
    const std::vector<Frame> init = OfType(got, FrameType::kInitiate);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].application, "MORVADBF.EXE");
    EXPECT_EQ(init[0].topic, "SALES");
    // The number the client put into its initiate must be the one its Conversation carries.
    EXPECT_EQ(init[0].client, talk.client);
    const std::vector<Frame> exec = OfType(got, FrameType::kExecute);
    ASSERT_EQ(exec.size(), 1u);
    EXPECT_EQ(exec[0].text, "[OpenFile(CUST)]");
    EXPECT_EQ(exec[0].server, FakeGateway::SERVER_WINDOW);
    // The data was acknowledged positively with its item; the refusal was not acknowledged.
    const std::vector<Frame> ack = OfType(got, FrameType::kClientAck);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].status, ACK_POSITIVE);
    EXPECT_EQ(ack[0].item, "GET_RECORD");
    const std::vector<Frame> poke = OfType(got, FrameType::kPoke);
    ASSERT_EQ(poke.size(), 1u);
    // The flags given to Poke must reach the frame unchanged. The format on the next line was not
    // passed in; the client fills it in itself.
    EXPECT_EQ(poke[0].flags, 0x2000);
    EXPECT_EQ(poke[0].format, CF_TEXT_FORMAT);
    EXPECT_EQ(poke[0].text, "JONES,7,F");
    EXPECT_EQ(OfType(got, FrameType::kClientTerminate).size(), 1u);
}

// Asking for auto-acknowledgement: a gateway that grants it gets no acknowledgement of data;
// one that speaks only version 1 refuses the hello (error 3, or error 1 from gateways older
// than version 2) and is greeted again with version 1, and the data is then acknowledged as
// before.
TEST_F(ClientTest, AutoAcknowledgeIsAskedForAndFallsBackToVersionOne) {
    // The field refusal matters only when version_1_only is set; in the first case it just fills
    // the place.
    struct Case {
        bool version_1_only;
        gateway::ErrorCode refusal;
    };
    const Case cases[] = {{false, gateway::ErrorCode::kVersion},
                          {true, gateway::ErrorCode::kVersion},
                          {true, gateway::ErrorCode::kMalformed}};
    for (const Case& c : cases) {
        const bool version_1_only = c.version_1_only;
        // Gives each case its own number in a failure message: with the error codes 3 and 1 named
        // above, the cases read 30, 31 and 11.
        SCOPED_TRACE(static_cast<int>(c.refusal) * 10 + version_1_only);
        FakeGateway gw(SocketPath());
        gw.set_reply("GET_RECORD", "SMITH     ,  42, T");
        if (version_1_only)
            gw.set_version_1_only(c.refusal);
        else
            gw.set_granted(gateway::HELLO_AUTO_ACK);
        gw.Start();
        Client client;
        ASSERT_TRUE(client.Connect(SocketPath(), 2000, gateway::HELLO_AUTO_ACK)) << client.error();
        // Tells what was granted, not what was asked for: after the fallback it must be false
        // although the client requested the option.
        EXPECT_EQ(client.auto_ack(), !version_1_only);
        const Conversation talk = client.Initiate("MORVADBF.EXE", "SALES");
        ASSERT_TRUE(talk.open());
        EXPECT_EQ(client.Request(talk, "GET_RECORD").text, "SMITH     ,  42, T");
        EXPECT_EQ(client.Terminate(talk).status, Reply::Status::kTerminated);

        const std::vector<Frame> hellos = OfType(gw.received(), FrameType::kHello);
        // Has to be an ASSERT, since hellos[1] is read below when the gateway speaks version 1
        // only.
        ASSERT_EQ(hellos.size(), version_1_only ? 2u : 1u);
        EXPECT_EQ(hellos[0].version, gateway::PROTOCOL_VERSION_OPTIONS);
        EXPECT_EQ(hellos[0].options, gateway::HELLO_AUTO_ACK);
        if (version_1_only) {
            EXPECT_EQ(hellos[1].version, gateway::PROTOCOL_VERSION);
        }
        // One request was made, so exactly one acknowledgement is due without the grant and none
        // with it.
        EXPECT_EQ(OfType(gw.received(), FrameType::kClientAck).size(), version_1_only ? 1u : 0u);
    }
}

TEST_F(ClientTest, AnswersAreMatchedToTheirTransaction) {
    // The gateway answers an execute only after an unrelated frame and an acknowledgement of
    // another execute; the wait must settle on its own tag and keep the rest for Next.
    FakeGateway gw(SocketPath());
    gw.set_handler([](const Frame& in, FakeGateway& g) {
        // Returning false leaves the frame to the fake gateway's own handling, so the greeting and
        // the initiate work as usual.
        if (in.type != FrameType::kExecute) return false;
        Frame other = FakeGateway::Ack(in, 0x0001);
        // Same type and same conversation as the real answer, so only the tag can tell the two
        // apart.
        other.tag = in.tag + 100;
        g.Send(other);
        Frame stray;
        stray.type = FrameType::kMessage;
        stray.server = in.server;
        stray.client = in.client;
        stray.message = 0x03E2;
        g.Send(stray);
        Frame mine = FakeGateway::Ack(in, 0x0000);
        // Set on the real answer only. The checks on the reply would fail if the wait had settled
        // on the acknowledgement sent first.
        mine.window_gone = true;
        g.Send(mine);
        return true;
    });
    gw.Start();
    Client client;
    ASSERT_TRUE(client.Connect(SocketPath()));
    const Conversation talk = client.Initiate("MORVADBF.EXE", "T");
    const Reply r = client.Execute(talk, "[CloseFile(NOSUCH)]");
    EXPECT_EQ(r.status, Reply::Status::kRefused);
    EXPECT_TRUE(r.window_gone);
    // Both earlier frames must have been kept, not dropped, and Next then gives them back in the
    // order they arrived.
    ASSERT_EQ(client.set_aside().size(), 2u);
    Frame f;
    ASSERT_EQ(client.Next(&f, 0), ReceiveStatus::kFrame);
    EXPECT_EQ(f.type, FrameType::kServerAck);
    ASSERT_EQ(client.Next(&f, 0), ReceiveStatus::kFrame);
    EXPECT_EQ(f.type, FrameType::kMessage);
}

TEST_F(ClientTest, DataIsAnsweredWithTheChosenStatusOrNotAtAll) {
    FakeGateway gw(SocketPath());
    gw.set_reply("GET_FIELD", "SMITH     ");
    gw.Start();
    Client client;
    ASSERT_TRUE(client.Connect(SocketPath()));
    const Conversation talk = client.Initiate("MORVADBF.EXE", "T");
    // The third argument is what the client answers to the data, not what it reports to its
    // caller: all three requests count as accepted, even the one answered busy. With std::nullopt
    // no acknowledgement is sent.
    EXPECT_TRUE(client.Request(talk, "GET_FIELD", ACK_BUSY).accepted());
    EXPECT_TRUE(client.Request(talk, "GET_FIELD", 0x8000).accepted());
    EXPECT_TRUE(client.Request(talk, "GET_FIELD", std::nullopt).accepted());
    // Closing first makes the count below reliable. The end of a stream is seen only after the
    // bytes sent before it, so once the gateway has noticed the hang-up, no acknowledgement can
    // still be on its way.
    client.connection().Close();
    ASSERT_TRUE(gw.WaitForHangup());
    const std::vector<Frame> acks = OfType(gw.received(), FrameType::kClientAck);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].status, ACK_BUSY);
    EXPECT_EQ(acks[1].status, 0x8000);
}

TEST_F(ClientTest, WaitsEndOnSilenceHangUpAndNoConversation) {
    FakeGateway gw(SocketPath());
    gw.set_handler([](const Frame& in, FakeGateway& g) {
        // Ends the initiate without any acknowledgement before it, which is how the client learns
        // that no server took the topic.
        if (in.type == FrameType::kInitiate) {
            Frame done;
            done.type = FrameType::kInitiateDone;
            done.client = in.client;
            g.Send(done);
            return true;
        }
        if (in.type == FrameType::kRequest) return true;  // never answered
        if (in.type == FrameType::kPoke) {
            g.Hangup();
            return true;
        }
        return false;
    });
    gw.Start();
    Client client;
    // Keeps the test short: the request below is never answered and ends only when this wait runs
    // out.
    client.set_answer_wait(200);
    ASSERT_TRUE(client.Connect(SocketPath()));
    EXPECT_FALSE(client.Initiate("MORVADBF.EXE", "T").open());
    // Made by hand because the initiate opened no conversation; the transactions need one to name
    // in their frames.
    const Conversation talk{1, FakeGateway::SERVER_WINDOW};
    const Reply silent = client.Request(talk, "GET_FIELD");
    EXPECT_EQ(silent.status, Reply::Status::kNoAnswer);
    EXPECT_NE(silent.text.find("no answer"), std::string::npos);
    // Has to come last, since the handler hangs up on a poke. The unanswered request before it
    // leaves the connection usable.
    const Reply lost = client.Poke(talk, "SET_RECORD", "x");
    EXPECT_EQ(lost.status, Reply::Status::kLost);
    EXPECT_NE(lost.text.find("closed"), std::string::npos);
}

}  // namespace
}  // namespace morva_client

namespace morva_client {
namespace {

// A wait spins only for its spin time and no longer than the caller's time-out, and sees bytes
// (or the end) the moment they are there.
TEST(SpinningWait, SeesBytesAtOnceAndGivesUpAfterItsTime) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Whether a wait spins at all depends on the machine and its settings, so the checks below
    // compare with this value instead of true.
    const bool spins = SpinMicroseconds() > 0;
    EXPECT_FALSE(SpinUntilReadable(pair[0], -1)) << "nothing was sent";
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(SpinUntilReadable(pair[0], -1), spins);
    // The byte is still unread here, so false shows that a time-out of 0 returns without looking
    // at the socket.
    EXPECT_FALSE(SpinUntilReadable(pair[0], 0)) << "a wait of no time does not spin";
    char c;
    // Takes the byte out, so that what is readable after the close can only be the end of the
    // stream.
    ASSERT_EQ(read(pair[0], &c, 1), 1);
    close(pair[1]);
    EXPECT_EQ(SpinUntilReadable(pair[0], -1), spins) << "the end is there to be read";
    close(pair[0]);
}

// A process held to one processor (taskset, a container's cpuset) does not spin by default:
// its spin would keep the server it waits for off that processor.
TEST(SpinningWait, CountsTheProcessorsItMayRunOnNotThoseOnline) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(dos::processors_to_run_on(), CPU_COUNT(&mine));
    // The affinity is changed in a child so that the test process keeps its own processors. The
    // child leaves through _exit on every path, so it never runs the remaining tests or the
    // parent's exit handlers.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Picks the first processor this process is already allowed to use. A fixed choice such as
        // processor 0 could lie outside a container's set, and the call below would fail.
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &one);
                break;
            }
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
        // Held to one, no spin by default; a spin asked for is a spin made.
        _exit(dos::processors_to_run_on() == 1 && dos::spin_microseconds(-1) == 0 &&
                      dos::spin_microseconds(20) == 20
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exit status exists only if the child ended by itself; a child killed by a signal must
    // fail here, before its status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: counted or spun wrong on one processor, 2: no affinity set";
}

}  // namespace
}  // namespace morva_client
