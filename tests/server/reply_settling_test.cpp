// DDE transactions seen from a client: how each answer to a reply settles it, what happens when
// the client's next message cuts the acknowledgement wait short, and that the wait of one
// conversation holds back the posted messages of the others. DdeTest checks at the end that no
// atom or block is left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/conversation.h"
#include "server/dde.h"
#include "server/output_text.h"
#include "tests/support/dde/dde_client.h"

namespace {

using dde_test::BUSY;
using dde_test::Client;
using dde_test::Count;
using dde_test::Find;
using dde_test::Messages;
using dde_test::NEGATIVE;
using dde_test::POSITIVE;

// Whether the one acknowledgement among the messages was positive; nullopt when none came.
std::optional<bool> Acknowledged(const Messages& m) {
    const dde_test::Received* ack = Find(m, WM_DDE_ACK);
    if (ack == nullptr) return std::nullopt;
    return ack->positive();
}

class Replies : public dde_test::DdeTest {
  protected:
    void SetUp() override {
        DdeTest::SetUp();
        ASSERT_EQ(client_.Initiate("MORVADBF.EXE", "SALES"), 1);
    }

    Client client_;
};

struct AnswerCase {
    const char* name;
    std::vector<std::optional<WORD>> answers;  // nullopt: the data goes unanswered
    int posts;                                 // of the one block
    const char* text;                          // output_text afterwards
    bool released;                             // the block and atom are gone when it returns
    uint64_t waited_ms;                        // virtual time the request took
};

class ReplyAnswer : public Replies, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ReplyAnswer, SettlesTheReply) {
    const AnswerCase& c = GetParam();
    for (const auto& answer : c.answers) client_.AnswerData({answer});
    client_.SetDefaultAnswer(std::nullopt);
    std::strcpy(output_text, "before");
    const uint64_t start = win16::Now();

    const Messages m = client_.Request("GET_TABLE_CELL");

    EXPECT_EQ(win16::Now() - start, c.waited_ms);
    ASSERT_EQ(Count(m, WM_DDE_DATA), c.posts);
    for (const auto& r : m) EXPECT_EQ(r.low, m[0].low) << "one block, posted again";
    EXPECT_STREQ(output_text, c.text);
    EXPECT_EQ(GlobalSize(m[0].low) == 0, c.released);
    EXPECT_EQ(server_state.slots.data_handle[0] == 0, c.released);
    EXPECT_EQ(win16::LiveTimers(), 0);
    if (!c.released) {
        // Still the server's: a late positive acknowledgement settles it.
        EXPECT_EQ(server_state.slots.last_posted[0], WM_DDE_DATA);
        client_.AcknowledgeLastData(POSITIVE);
        EXPECT_EQ(GlobalSize(m[0].low), 0u);
        EXPECT_EQ(server_state.slots.item_atom[0], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReplyAnswer,
    ::testing::Values(
        AnswerCase{"positive", {POSITIVE}, 1, "before", true, 0},
        // Bit 0 decides; the busy bit beside it does not make it a busy answer.
        AnswerCase{"positive_and_busy", {POSITIVE | BUSY}, 1, "before", true, 0},
        AnswerCase{"busy_then_negative",
                   {BUSY, NEGATIVE},
                   2,
                   "Server: Could not send data to client",
                   false,
                   0},
        // A refusal at the fifth attempt lets the reply go, as a fifth busy answer does.
        AnswerCase{"negative_at_the_fifth",
                   {BUSY, BUSY, BUSY, BUSY, NEGATIVE},
                   5,
                   "Server: Could not send data to client",
                   true,
                   0},
        AnswerCase{"busy_then_silent",
                   {BUSY, std::nullopt},
                   2,
                   "Server: No response from client",
                   false,
                   3000},
        // Windows' busy bit is no busy bit here; with the server's beside it, it is.
        AnswerCase{"windows_busy",
                   {dde_test::WINDOWS_BUSY},
                   1,
                   "Server: Could not send data to client",
                   false,
                   0},
        AnswerCase{"windows_and_own_busy",
                   {dde_test::WINDOWS_BUSY | BUSY, POSITIVE},
                   2,
                   "Server: Client busy for data",
                   true,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Interruption { kPoke, kExecute, kRefusedTerminate };

struct InterruptCase {
    const char* name;
    Interruption by;
    bool in_the_wait;  // instead of the acknowledgement; else after the wait timed out
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedWait : public Replies,
                              public ::testing::WithParamInterface<InterruptCase> {
  protected:
    void Send(Interruption by) {
        switch (by) {
            case Interruption::kPoke:
                client_.Poke("SET_RECORD", "A");
                break;
            case Interruption::kExecute:
                client_.Execute("   ");
                break;
            case Interruption::kRefusedTerminate:
                client_.Terminate();
                break;
        }
    }
};

// The client sends another message before it acknowledges a reply: instead of the
// acknowledgement, which ends the wait at once, or after the wait has timed out. Either way the
// reply is still posted and still the server's, and the acknowledgement the client sends later
// must settle it, block and atom: the other message's own acknowledgement changes nothing.
TEST_P(InterruptedWait, LateAcknowledgementStillSettlesTheReply) {
    const InterruptCase& c = GetParam();
    Client other("other");  // a second conversation, so that a terminate is refused
    ASSERT_EQ(other.Initiate("MORVADBF.EXE", "STOCK"), 1);
    client_.SetDefaultAnswer(std::nullopt);
    bool done = false;
    win16::SetTaskIdle(client_.task(), [&]() {
        if (!c.in_the_wait || done || client_.data_received() != 1) return false;
        done = true;
        client_.set_run_server(false);
        Send(c.by);
        return true;
    });
    const uint64_t start = win16::Now();
    const Messages m = client_.Request("GET_TABLE_CELL");
    win16::SetTaskIdle(client_.task(), nullptr);
    client_.set_run_server(true);
    EXPECT_EQ(win16::Now() - start < ACK_TIMEOUT_MS, c.in_the_wait);
    if (!c.in_the_wait) Send(c.by);
    ASSERT_EQ(Count(m, WM_DDE_DATA), 1);
    const HGLOBAL reply = m[0].low;
    if (c.in_the_wait) {
        EXPECT_STREQ(output_text, "Server: No response from client");
    }
    ASSERT_NE(GlobalSize(reply), 0u) << "the reply went while the client may still read it";

    client_.AcknowledgeLastData(POSITIVE);
    EXPECT_EQ(GlobalSize(reply), 0u);
    EXPECT_EQ(server_state.slots.data_handle[0], 0);
    EXPECT_EQ(server_state.slots.item_atom[0], 0);
    EXPECT_EQ(server_state.slots.last_posted[0], WM_DDE_ACK);
    // The reply's atom went with it (TearDown counts the atoms).
}

INSTANTIATE_TEST_SUITE_P(
    Messages, InterruptedWait,
    ::testing::Values(
        InterruptCase{"poke_in_the_wait", Interruption::kPoke, true},
        InterruptCase{"execute_in_the_wait", Interruption::kExecute, true},
        InterruptCase{"refused_terminate_in_the_wait", Interruption::kRefusedTerminate, true},
        InterruptCase{"poke_after_time_out", Interruption::kPoke, false},
        InterruptCase{"execute_after_time_out", Interruption::kExecute, false},
        InterruptCase{"refused_terminate_after_time_out", Interruption::kRefusedTerminate, false}),
    [](const auto& info) { return std::string(info.param.name); });

// While the server waits for one conversation's acknowledgement it dispatches no posted message
// of another: the other client's execute is answered only once the wait is over.
TEST_F(Replies, WaitHoldsBackTheOtherConversations) {
    Client other("other");
    ASSERT_EQ(other.Initiate("MORVADBF.EXE", "STOCK"), 1);
    client_.SetDefaultAnswer(std::nullopt);
    other.set_run_server(false);
    bool posted = false;
    win16::SetTaskIdle(other.task(), [&]() {
        if (posted || client_.data_received() != 1) return false;
        posted = true;
        other.Execute("   ");
        return true;
    });
    uint64_t acked_at = 0;
    win16::SetMessageSpy([&](const win16::SpyRecord& r) {
        if (!r.sent && r.message == WM_DDE_ACK && r.window == other.window())
            acked_at = win16::Now();
    });
    const uint64_t start = win16::Now();
    client_.Request("GET_TABLE_CELL");
    dde_test::RunServer();
    win16::SetMessageSpy(nullptr);
    win16::SetTaskIdle(other.task(), nullptr);
    ASSERT_TRUE(posted);
    EXPECT_EQ(acked_at - start, 3000u);
    ASSERT_EQ(Count(other.received(), WM_DDE_ACK), 2);  // the initiate's and the execute's
    EXPECT_TRUE(other.received()[1].positive());
    client_.AcknowledgeLastData(POSITIVE);
}

// Only acknowledgements, data and terminates are posted to clients.
TEST_F(Replies, OtherMessagesAreNeverPosted) {
    int posts = 0;
    win16::SetMessageSpy([&](const win16::SpyRecord& r) { posts += r.sent ? 0 : 1; });
    for (UINT message : {WM_DDE_INITIATE, WM_DDE_ADVISE, WM_DDE_UNADVISE, WM_DDE_REQUEST,
                         WM_DDE_POKE, WM_DDE_EXECUTE, WM_TIMER}) {
        output_text[0] = 0;
        EXPECT_EQ(PostToClient(0, message, 1, 2), message_code(63523)) << message;
        EXPECT_STREQ(output_text, "Server: Invalid DDE message type") << message;
    }
    win16::SetMessageSpy(nullptr);
    EXPECT_EQ(posts, 0);
}

// One text for every conversation: the last failure stays until the next one, whoever causes it.
TEST_F(Replies, ConversationsShareTheLastFailureText) {
    Client other("other");
    ASSERT_EQ(other.Initiate("MORVADBF.EXE", "STOCK"), 1);
    EXPECT_EQ(Acknowledged(client_.Execute("[NoSuchCommand]")), false);
    EXPECT_EQ(Acknowledged(other.Request("NO_SUCH_ITEM")), false);
    EXPECT_EQ(Acknowledged(client_.Execute("  ")), true);
    for (Client* c : {&client_, &other}) {
        const Messages m = c->Request("GET_ERROR_TEXT");
        ASSERT_NE(Find(m, WM_DDE_DATA), nullptr);
        EXPECT_EQ(Find(m, WM_DDE_DATA)->text, "Invalid data request: NO_SUCH_ITEM");
    }
}

}  // namespace
