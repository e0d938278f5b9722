// morvadde in-process against a fake gateway: its command line, its stdin steps, refusals and
// --keep-going, the end of the conversation and its exit codes.
#include "client/morvadde.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/client/fake_gateway.h"
#include "tests/support/temp_dir.h"

namespace morva_client {
namespace {

using gateway::Frame;
using gateway::FrameType;
using morva_test::FakeGateway;

// What one run of the client leaves behind: its exit code and the full text of both output
// streams, so tests can compare whole messages.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// Runs the client inside the test process with string streams in place of the real ones. Callers
// leave out the program name, which is put in front here. `terminal` tells the client whether to
// treat its input as typed by a person, which changes what a bad line does.
Outcome Morvadde(std::vector<std::string> args, const std::string& stdin_text = "",
                 bool terminal = false) {
    args.insert(args.begin(), "morvadde");
    // The pointers lead into the strings of `args`, so the program name has to be inserted before
    // this loop and `args` must stay unchanged until the run returns. Taking `args` by value gives
    // the run its own writable characters.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::istringstream in(stdin_text);
    std::ostringstream out, err;
    const Streams io{in, terminal, out, err};
    const int code = RunMorvadde(static_cast<int>(argv.size()), argv.data(), io, 2000);
    return Outcome{code, out.str(), err.str()};
}

// Turns the recorded client frames into short words, so a test can compare a whole conversation
// with one list. The gateway's own answers are not in it, because only received frames are
// recorded.
std::vector<std::string> Steps(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const Frame& f : frames) {
        switch (f.type) {
            case FrameType::kInitiate:
                out.push_back("initiate " + f.application + "|" + f.topic);
                break;
            case FrameType::kExecute:
                out.push_back("exec " + f.text);
                break;
            case FrameType::kRequest:
                out.push_back("request " + f.item);
                break;
            case FrameType::kPoke:
                out.push_back("poke " + f.item + " " + f.text);
                break;
            case FrameType::kClientAck:
                out.push_back("ack " + f.item);
                break;
            case FrameType::kClientTerminate:
                out.push_back("terminate");
                break;
            // The hello falls through here, which is why the expected lists start at the initiate.
            // Tests about the hello look at received()[0] instead.
            default:
                break;
        }
    }
    return out;
}

TEST(MorvaddeSteps, StdinLinesAreStepsInTheSameWords) {
    struct Case {
        const char* line;
        // `ok` is the result of ParseStepLine and `step` tells whether a step came out. A blank
        // line or a # line is ok without a step, while an error has neither.
        bool ok;
        bool step;
        Step::Kind kind;
        const char* first;
        const char* second;
    };
    using K = Step::Kind;
    // Trailing blanks depend on the step: exec loses the line end but keeps the two blanks before
    // it, while request drops both. The poke value starts after the item and keeps its inner
    // blanks, so "SMITH, 42 ,T" arrives whole. "poke X" is valid with an empty value, and step
    // words are case-sensitive. Where no step is expected, the kind is only a filler.
    const Case cases[] = {
        {"exec [OpenFile(CUST)][SetRecordPos(2)]", true, true, K::kExec,
         "[OpenFile(CUST)][SetRecordPos(2)]", ""},
        {"  exec   [Find(NAME = \"A B\")]  \r\n", true, true, K::kExec, "[Find(NAME = \"A B\")]  ",
         ""},
        {"request GET_RECORD", true, true, K::kRequest, "GET_RECORD", ""},
        {"request\tGET_FIELD \r", true, true, K::kRequest, "GET_FIELD", ""},
        {"poke SET_RECORD SMITH, 42 ,T", true, true, K::kPoke, "SET_RECORD", "SMITH, 42 ,T"},
        {"poke X", true, true, K::kPoke, "X", ""},
        {"terminate", true, true, K::kTerminate, "", ""},
        {"", true, false, K::kExec, "", ""},
        {"   \t", true, false, K::kExec, "", ""},
        {"# open the file", true, false, K::kExec, "", ""},
        {"exec", false, false, K::kExec, "", ""},
        {"request  ", false, false, K::kExec, "", ""},
        {"poke", false, false, K::kExec, "", ""},
        {"terminate now", false, false, K::kExec, "", ""},
        {"Exec [OpenFile(X)]", false, false, K::kExec, "", ""},
        {"fetch GET_RECORD", false, false, K::kExec, "", ""},
    };
    for (const Case& c : cases) {
        std::optional<Step> step;
        std::string error;
        EXPECT_EQ(ParseStepLine(c.line, &step, &error), c.ok) << c.line;
        EXPECT_EQ(step.has_value(), c.step) << c.line;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.line;
        }
        // Lines without a step end here, since the comparisons below dereference it.
        if (!step) continue;
        EXPECT_EQ(step->kind, c.kind) << c.line;
        EXPECT_EQ(step->first, c.first) << c.line;
        EXPECT_EQ(step->second, c.second) << c.line;
    }
}

TEST(MorvaddeUsage, BadCommandLinesExitTwoBeforeConnecting) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The same words can be judged differently here than on stdin: a poke without a value is an
    // error on the command line. The last case shows that options end where the steps begin, so a
    // later --keep-going is read as a step word.
    const Case cases[] = {
        {{"--socket"}, "--socket needs a value"},
        {{"--socket="}, "--socket needs a value"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"exec"}, "exec needs TEXT"},
        {{"request"}, "request needs ITEM"},
        {{"request", ""}, "request needs ITEM"},
        {{"poke", "SET_RECORD"}, "poke needs ITEM and VALUE"},
        {{"fetch", "X"}, "unknown step 'fetch'"},
        {{"exec", "[X]", "--keep-going"}, "unknown step '--keep-going'"},
    };
    for (const Case& c : cases) {
        // No server anywhere: a usage error must be found before the socket is tried.
        std::vector<std::string> args = {"--socket", "/nonexistent/dde.sock"};
        // The case's words follow a complete --socket option, so a bare "--socket" at the end is a
        // second one that lacks its value.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = Morvadde(args);
        EXPECT_EQ(r.code, EXIT_USAGE) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Help goes to standard output and counts as success, with no socket or step given.
    const Outcome help = Morvadde({"--help"});
    EXPECT_EQ(help.code, EXIT_ACCEPTED);
    EXPECT_NE(help.out.find("usage: morvadde"), std::string::npos);
    EXPECT_NE(help.out.find("poke ITEM VALUE"), std::string::npos);
}

TEST(MorvaddeUsage, NoServerAndBadPathsAreOneReadableLine) {
    morva_test::TempDir dir;
    // An ordinary file, so that "file/dde.sock" below has a path component that is not a folder.
    morva_test::write_file(dir.file("file"), "");
    struct Case {
        std::string socket;
        int code;
        const char* says;
    };
    // A missing socket in an existing folder means no server, while a path that could never work
    // is a usage error. The last path has 201 characters, more than the address structure of a
    // Unix socket can hold.
    const Case cases[] = {
        {dir.file("dde.sock"), EXIT_NO_SERVER, "morvadde: no server at "},
        {dir.file("file/dde.sock"), EXIT_USAGE, "morvadde: bad socket path "},
        {"/" + std::string(200, 's'), EXIT_USAGE, "morvadde: socket path too long"},
    };
    for (const Case& c : cases) {
        const Outcome r = Morvadde({"--socket", c.socket, "request", "GET_RECORD"});
        EXPECT_EQ(r.code, c.code) << c.socket;
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the message begins with the text.
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A gateway with two standard replies on a socket in its own folder. SetUp does not start it: the
// serving thread reads the handler, replies and granted options without a lock, so each test sets
// them first and then calls Start.
class MorvaddeSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // The uneven blanks are deliberate test data: the tests expect this text on standard
        // output unchanged, with just a newline added.
        gw_.set_reply("GET_RECORD", "SMITH     ,  42, T");
        gw_.set_reply("GET_ERROR_TEXT", "Cannot open NOSUCH");
    }
    // Puts the socket option in front, because options have to come before the first step. With no
    // steps in `args`, the client reads them from its stdin text.
    std::vector<std::string> With(std::vector<std::string> args) {
        args.insert(args.begin(), {"--socket", dir_.file("dde.sock")});
        return args;
    }
    // Refuses every execute that mentions NOSUCH.
    void RefuseNosuch() {
        // Runs in the gateway's serving thread. Returning false leaves the frame to the default
        // answer, so requests and the terminate still work after a refused execute.
        gw_.set_handler([](const Frame& in, FakeGateway& g) {
            if (in.type != FrameType::kExecute || in.text.find("NOSUCH") == std::string::npos)
                return false;
            g.Send(FakeGateway::Ack(in, 0x0000));
            return true;
        });
    }

    // Must be declared before the gateway, whose initializer uses it. Destruction runs the other
    // way round, so the serving thread is joined and the socket removed while the folder still
    // exists.
    morva_test::TempDir dir_;
    FakeGateway gw_{dir_.file("dde.sock")};
};

// morvadde asks for auto-acknowledgement; granted, it acknowledges no data itself.
TEST_F(MorvaddeSession, GrantedAutoAcknowledgeSendsNoAcknowledgement) {
    // The welcome grants only options that are both asked for and set here. Without this call
    // nothing is granted, and the client acknowledges data itself, as the other tests expect.
    gw_.set_granted(gateway::HELLO_AUTO_ACK);
    gw_.Start();
    const Outcome r = Morvadde(With({"request", "GET_RECORD"}));
    EXPECT_EQ(r.code, EXIT_ACCEPTED) << r.err;
    EXPECT_EQ(r.out, "SMITH     ,  42, T\n");
    const std::vector<std::string> expected = {"initiate MORVADBF.EXE|MORVADDE",
                                               "request GET_RECORD", "terminate"};
    // The gateway records a frame before it answers it, so every step whose answer the client has
    // read is already in this list.
    EXPECT_EQ(Steps(gw_.received()), expected);
    ASSERT_FALSE(gw_.received().empty());
    EXPECT_EQ(gw_.received()[0].version, gateway::PROTOCOL_VERSION_REPLY_LIMIT);
    EXPECT_EQ(gw_.received()[0].options, gateway::HELLO_AUTO_ACK);
    // This is what the client asks for, not what it gets: the gateway limits the value to between
    // 255 and 65265, so its welcome says 65265.
    EXPECT_EQ(gw_.received()[0].reply_limit, 65535) << "morvadde asks for the longest replies";
}

// With --short-replies morvadde keeps the server's 255 characters: its hello asks no more.
TEST_F(MorvaddeSession, ShortRepliesKeepTheSpecifiedLimit) {
    gw_.Start();
    const Outcome r = Morvadde(With({"--short-replies", "request", "GET_RECORD"}));
    EXPECT_EQ(r.code, EXIT_ACCEPTED) << r.err;
    ASSERT_FALSE(gw_.received().empty());
    EXPECT_EQ(gw_.received()[0].version, gateway::PROTOCOL_VERSION_OPTIONS);
}

TEST_F(MorvaddeSession, StepsRunInOrderAndTheConversationEndsWithATerminate) {
    gw_.Start();
    const Outcome r = Morvadde(
        With({"exec", "[OpenFile(CUST)]", "request", "GET_RECORD", "poke", "SET_RECORD", "A,1,T"}));
    EXPECT_EQ(r.code, EXIT_ACCEPTED) << r.err;
    EXPECT_EQ(r.out, "SMITH     ,  42, T\n");
    EXPECT_EQ(r.err, "");
    // The terminate is not among the given steps; the client adds it at the end. The
    // acknowledgement follows the data because no auto-acknowledgement was granted.
    const std::vector<std::string> expected = {"initiate MORVADBF.EXE|MORVADDE",
                                               "exec [OpenFile(CUST)]",
                                               "request GET_RECORD",
                                               "ack GET_RECORD",
                                               "poke SET_RECORD A,1,T",
                                               "terminate"};
    EXPECT_EQ(Steps(gw_.received()), expected);
}

TEST_F(MorvaddeSession, StepsFromStdinAndTheChosenNames) {
    gw_.Start();
    // Covers both ways to give an option its value, as the next word and after an equals sign. The
    // # line and the empty line must leave no frame behind.
    const Outcome r = Morvadde(With({"--app", "OTHER.EXE", "--topic=SALES"}),
                               "# walk\nexec [SkipRecord(1)]\n\nrequest GET_RECORD\nterminate\n");
    EXPECT_EQ(r.code, EXIT_ACCEPTED) << r.err;
    const std::vector<std::string> expected = {"initiate OTHER.EXE|SALES", "exec [SkipRecord(1)]",
                                               "request GET_RECORD", "ack GET_RECORD", "terminate"};
    // The explicit terminate ended it: none is sent again at the end.
    EXPECT_EQ(Steps(gw_.received()), expected);
}

TEST_F(MorvaddeSession, AMistypedLineFromAPipeEndsTheRun) {
    gw_.Start();
    const Outcome r =
        Morvadde(With({}), "exec [OpenFile(X)]\nfetch GET_RECORD\nrequest GET_RECORD\n");
    EXPECT_EQ(r.code, EXIT_USAGE);
    EXPECT_EQ(r.err, "morvadde: line 2: unknown step 'fetch' (exec, request, poke or terminate)\n");
    // Lines are run as they are read: the first was already sent when the second proved wrong, the
    // third is never sent, and the conversation is still closed properly.
    const std::vector<std::string> expected = {"initiate MORVADBF.EXE|MORVADDE",
                                               "exec [OpenFile(X)]", "terminate"};
    EXPECT_EQ(Steps(gw_.received()), expected);
}

TEST_F(MorvaddeSession, ARefusalIsReportedWithTheErrorTextAndStopsTheRest) {
    RefuseNosuch();
    gw_.Start();
    const Outcome r = Morvadde(With({"exec", "[OpenFile(NOSUCH)]", "request", "GET_RECORD"}));
    EXPECT_EQ(r.code, EXIT_REFUSED);
    EXPECT_EQ(r.err, "morvadde: exec [OpenFile(NOSUCH)] refused: Cannot open NOSUCH\n");
    EXPECT_EQ(r.out, "");
    // After a refusal the client itself requests GET_ERROR_TEXT to complete its message, and
    // acknowledges that data like any other. The GET_RECORD step is missing because the refusal
    // stopped the run.
    const std::vector<std::string> expected = {"initiate MORVADBF.EXE|MORVADDE",
                                               "exec [OpenFile(NOSUCH)]", "request GET_ERROR_TEXT",
                                               "ack GET_ERROR_TEXT", "terminate"};
    EXPECT_EQ(Steps(gw_.received()), expected);
}

TEST_F(MorvaddeSession, KeepGoingOrATerminalRunsEveryStep) {
    RefuseNosuch();
    gw_.Start();
    const std::string script = "exec [OpenFile(NOSUCH)]\nrequest GET_RECORD\nbogus\n";
    const Outcome kept =
        Morvadde(With({"--keep-going", "exec", "[OpenFile(NOSUCH)]", "request", "GET_RECORD"}));
    // The refusal decides the exit code even though the later request succeeded.
    EXPECT_EQ(kept.code, EXIT_REFUSED);
    EXPECT_EQ(kept.out, "SMITH     ,  42, T\n");
    // The gateway serves one connection at a time, so the first must be over before the next run.
    // Its hang-up flag is never reset: a second wait in the same test would return at once.
    ASSERT_TRUE(gw_.WaitForHangup());
    // From a terminal a mistyped line is reported and the rest still runs.
    const Outcome typed = Morvadde(With({}), script, true);
    EXPECT_EQ(typed.out, "SMITH     ,  42, T\n");
    EXPECT_NE(typed.err.find("refused: Cannot open NOSUCH"), std::string::npos) << typed.err;
    EXPECT_NE(typed.err.find("unknown step 'bogus'"), std::string::npos) << typed.err;
    // This run had both a refused step and a mistyped line, and the usage code is the one
    // expected.
    EXPECT_EQ(typed.code, EXIT_USAGE);
}

TEST_F(MorvaddeSession, AConversationEndedByCloseFileGetsNoTerminate) {
    gw_.set_handler([](const Frame& in, FakeGateway& g) {
        if (in.type != FrameType::kExecute) return false;
        Frame ack = FakeGateway::Ack(in, 0x0001);
        // The execute is accepted, but the acknowledgement also says that the conversation's
        // window is gone, so there is nothing left to terminate.
        ack.window_gone = true;
        g.Send(ack);
        return true;
    });
    gw_.Start();
    const Outcome ended = Morvadde(With({"exec", "[CloseFile(CUST)]"}));
    EXPECT_EQ(ended.code, EXIT_ACCEPTED) << ended.err;
    // The gateway notices the close only after reading everything sent before it. A stray
    // terminate would therefore be in the list by now, and the check of the last step would catch
    // it.
    ASSERT_TRUE(gw_.WaitForHangup());
    EXPECT_EQ(Steps(gw_.received()).back(), "exec [CloseFile(CUST)]");

    // With a step still to run, the ended conversation becomes a failure of that step, reported
    // without asking for an error text.
    const Outcome after = Morvadde(With({"exec", "[CloseFile(CUST)]", "request", "GET_RECORD"}));
    EXPECT_EQ(after.code, EXIT_REFUSED);
    EXPECT_EQ(after.err, "morvadde: request GET_RECORD failed: the conversation has ended\n");
}

TEST_F(MorvaddeSession, ARefusedTerminateIsARefusedStep) {
    // Replaces the text from SetUp; the client's message must repeat it letter for letter.
    gw_.set_reply("GET_ERROR_TEXT", "Server: Attemp to kill active server");
    gw_.set_handler([](const Frame& in, FakeGateway& g) {
        if (in.type != FrameType::kClientTerminate) return false;
        g.Send(FakeGateway::Ack(in, 0x0000));
        return true;
    });
    gw_.Start();
    const Outcome r = Morvadde(With({"terminate"}));
    EXPECT_EQ(r.code, EXIT_REFUSED);
    EXPECT_EQ(r.err, "morvadde: terminate refused: Server: Attemp to kill active server\n");
}

TEST_F(MorvaddeSession, NoAnswerToTheInitiateAndALostServerExitThree) {
    gw_.set_handler([](const Frame& in, FakeGateway& g) {
        // Ends the initiate without any acknowledgement before it, which is how a client learns
        // that nobody serves the topic.
        if (in.type == FrameType::kInitiate && in.topic == "NOBODY") {
            Frame done;
            done.type = FrameType::kInitiateDone;
            done.client = in.client;
            g.Send(done);
            return true;
        }
        // Drops the connection instead of replying. Returning true keeps the default answer from
        // running, and the serving loop then goes back to accept the next client.
        if (in.type == FrameType::kRequest) {
            g.Hangup();
            return true;
        }
        return false;
    });
    gw_.Start();
    const Outcome none = Morvadde(With({"--topic", "NOBODY", "request", "GET_RECORD"}));
    EXPECT_EQ(none.code, EXIT_NO_SERVER);
    EXPECT_NE(none.err.find("no answer to the initiate for MORVADBF.EXE|NOBODY"), std::string::npos)
        << none.err;
    ASSERT_TRUE(gw_.WaitForHangup());
    const Outcome lost = Morvadde(With({"request", "GET_RECORD", "request", "GET_FIELD"}));
    EXPECT_EQ(lost.code, EXIT_NO_SERVER);
    // The exact comparison also shows that the run stops at the lost connection: no message
    // appears for GET_FIELD.
    EXPECT_EQ(lost.err, "morvadde: request GET_RECORD: the server closed the connection\n");
}

}  // namespace
}  // namespace morva_client

namespace morva_client {
namespace {

// A value one frame cannot carry is a step that cannot be given: exit 2, named briefly, and
// nothing sent for it; the conversation itself goes on.
TEST_F(MorvaddeSession, AStepLongerThanAFrameIsRefusedAsUsage) {
    gw_.Start();
    const std::string big(70000, 'x');
    // With --keep-going the request after the oversized poke still runs, and its reply on standard
    // output proves that the conversation survived.
    const Outcome r = Morvadde(With({"--keep-going", "poke", "SET_FIELD_VALUE", big, "request", "GET_RECORD"}));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("longer than one frame of the protocol holds (70000 bytes)"), std::string::npos) << r.err;
    // Echoing the value would make the message more than 70000 characters long, so a limit of 300
    // leaves room only for a shortened form.
    EXPECT_LT(r.err.size(), 300u) << "the whole value was printed";
    EXPECT_EQ(r.out, "SMITH     ,  42, T\n");
}

}  // namespace
}  // namespace morva_client
