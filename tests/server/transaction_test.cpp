// DDE transactions: requests and their replies with the acknowledgement wait, pokes, executes,
// and who releases which block and atom. Every test ends with the atoms and global blocks it
// started with (DdeTest checks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "server/conversation.h"
#include "server/dde.h"
#include "server/output_text.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/dde/dde_client.h"
#include "tests/support/temp_dir.h"

namespace {

using dde_test::BUSY;
using dde_test::Client;
using dde_test::Count;
using dde_test::Find;
using dde_test::Messages;
using dde_test::NEGATIVE;
using dde_test::POSITIVE;
using dde_test::Received;

class Transactions : public dde_test::DdeTest {
  protected:
    void SetUp() override {
        DdeTest::SetUp();
        ASSERT_EQ(client_.Initiate("MORVADBF.EXE", "SALES"), 1);
    }

    // CUST.DBF on drive C: with NAME (C 10), AGE (N 3) and MEMBER (L 1), and one record.
    void MakeDataFile() {
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).field("AGE", 'N', 3).field("MEMBER", 'L', 1);
        b.row({"JONES", "7", "F"});
        b.write(dir_.file("CUST.DBF"));
        UseDrive();
    }
    void UseDrive() {
        setenv("MORVA_DRIVES", ("C=" + dir_.path()).c_str(), 1);
        dos::load_drive_map();
    }

    // The reply to a request, which must have come as data.
    std::string Reply(const char* item) {
        Messages m = client_.Request(item);
        const Received* data = Find(m, WM_DDE_DATA);
        EXPECT_NE(data, nullptr) << item << ": " << output_text;
        return data != nullptr ? data->text : "";
    }

    // The one message that came, which must be of that kind.
    static Received Only(const Messages& m, UINT message) {
        EXPECT_EQ(m.size(), 1u);
        EXPECT_EQ(Count(m, message), 1);
        const Received* r = Find(m, message);
        return r != nullptr ? *r : Received{};
    }

    morva_test::TempDir dir_;
    Client client_;
};

TEST_F(Transactions, ReplyBlockCarriesFlagsFormatAndTextAndIsFreedWhenAccepted) {
    const uint64_t start = win16::Now();
    Messages m = client_.Request("GET_TABLE_CELL", 0x1234);
    ASSERT_EQ(m.size(), 1u);
    const Received& data = m[0];
    ASSERT_EQ(data.message, WM_DDE_DATA);
    ASSERT_TRUE(data.block_readable);
    EXPECT_EQ(data.sender, client_.server());
    EXPECT_EQ(data.block_size, DATA_BLOCK_SIZE);
    EXPECT_EQ(data.data_flags, 0x0009);
    EXPECT_EQ(data.data_format, 0x1234);  // echoed, whatever it is
    EXPECT_EQ(data.text, "0, 0");
    EXPECT_EQ(data.atom_name, "GET_TABLE_CELL");
    EXPECT_EQ(data.block_flags & GMEM_DDESHARE, GMEM_DDESHARE);
    EXPECT_EQ(data.block_flags & GMEM_LOCKCOUNT, 0u);  // posted unlocked
    EXPECT_EQ(win16::Now(), start);  // no waiting: the acknowledgement came at once
    // The positive acknowledgement freed the block and deleted the atom (TearDown checks),
    // and nothing waits any more.
    EXPECT_EQ(GlobalSize(data.low), 0u);
    EXPECT_EQ(server_state.slots.data_handle[0], 0);
    EXPECT_EQ(server_state.slots.item_atom[0], 0);
    EXPECT_EQ(server_state.slots.last_posted[0], WM_DDE_ACK);
}

TEST_F(Transactions, ItemNamesAreCaseSensitive) {
    const Received ack = Only(client_.Request("get_record"), WM_DDE_ACK);
    EXPECT_FALSE(ack.positive());
    EXPECT_EQ(ack.atom_name, "get_record");  // the client's atom came back with the refusal
    EXPECT_STREQ(output_text, "Invalid data request: get_record");
    EXPECT_EQ(server_state.slots.item_atom[0], 0);
}

TEST_F(Transactions, ItemAtomWithoutNameIsRefused) {
    for (UINT message : {WM_DDE_REQUEST, WM_DDE_POKE}) {
        output_text[0] = 0;
        const Received ack = Only(client_.Post(message, 0, 0), WM_DDE_ACK);
        EXPECT_FALSE(ack.positive()) << message;
        EXPECT_EQ(ack.high, 0) << message;
        EXPECT_STREQ(output_text, "Server: Could not get item atom name") << message;
    }
}

TEST_F(Transactions, BusyClientGetsTheSameBlockUntilItAccepts) {
    client_.AnswerData({BUSY, BUSY, BUSY});
    Messages m = client_.Request("GET_TABLE_CELL");
    ASSERT_EQ(Count(m, WM_DDE_DATA), 4);
    for (const Received& r : m) EXPECT_EQ(r.low, m[0].low);  // one block, posted four times
    EXPECT_EQ(m[3].text, "0, 0");
    EXPECT_STREQ(output_text, "Server: Client busy for data");
    EXPECT_EQ(server_state.slots.data_handle[0], 0);  // freed by the fourth, positive, answer
}

TEST_F(Transactions, FifthBusyAnswerEndsTheAttemptsAndReleasesTheReply) {
    client_.AnswerData({BUSY, BUSY, BUSY, BUSY, BUSY, POSITIVE});
    Messages m = client_.Request("GET_TABLE_CELL");
    EXPECT_EQ(Count(m, WM_DDE_DATA), 5);
    EXPECT_STREQ(output_text, "Server: Client busy for data");
    EXPECT_EQ(server_state.send_attempt, 6);
    EXPECT_EQ(server_state.slots.data_handle[0], 0);
    EXPECT_EQ(server_state.slots.item_atom[0], 0);
}

TEST_F(Transactions, SilentClientTimesOutAndItsLateAcknowledgementStillFrees) {
    client_.SetDefaultAnswer(std::nullopt);
    const uint64_t start = win16::Now();
    Messages m = client_.Request("GET_TABLE_CELL");
    EXPECT_EQ(Count(m, WM_DDE_DATA), 1);
    EXPECT_EQ(win16::Now() - start, 3000u);  // the wait clients are promised, in ms
    EXPECT_STREQ(output_text, "Server: No response from client");
    EXPECT_EQ(win16::LiveTimers(), 0);
    // The data stays posted: the block is still the server's.
    EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_ + 1);
    EXPECT_EQ(server_state.slots.last_posted[0], WM_DDE_DATA);

    EXPECT_TRUE(client_.AcknowledgeLastData(POSITIVE).empty());
    EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_);
    EXPECT_EQ(server_state.slots.last_posted[0], WM_DDE_ACK);
}

// A client that uses Windows' own bit positions: 0x8000 is no positive acknowledgement here,
// and the server's later acknowledgements carry the bit back.
TEST_F(Transactions, WindowsBitPositionsReadAsRefusalAndComeBack) {
    client_.UseWindowsBits();
    Messages m = client_.Request("GET_TABLE_CELL");
    EXPECT_EQ(Count(m, WM_DDE_DATA), 1);  // refused, not busy: no second post
    EXPECT_STREQ(output_text, "Server: Could not send data to client");
    EXPECT_EQ(server_state.ack_status, 0x8000);

    const Received good = Only(client_.Execute("   "), WM_DDE_ACK);
    EXPECT_EQ(good.low, 0x8001);
    const Received bad = Only(client_.Execute("[Nonsense]"), WM_DDE_ACK);
    EXPECT_EQ(bad.low, 0x8000);

    // The refused reply was still recorded; the next request releases it.
    client_.SetDefaultAnswer(POSITIVE);
    EXPECT_EQ(Reply("GET_TABLE_CELL"), "0, 0");
}

// The status word of the server's acknowledgements: bits 0 and 1 are its own verdict, the rest
// are carried over from the client's last answer to a reply, whatever that answer was.
TEST_F(Transactions, AcknowledgementStatusAfterEachKindOfAnswer) {
    struct Case {
        const char* name;
        std::vector<std::optional<WORD>> answers;  // to the one reply, in turn
        WORD accepted;                             // status of a positive execute acknowledgement
        WORD refused;                              // of a negative one
    } cases[] = {
        {"positive", {POSITIVE}, 0x0001, 0x0000},
        {"positive_and_busy", {POSITIVE | BUSY}, 0x0001, 0x0000},
        {"busy_then_positive", {BUSY, POSITIVE}, 0x0001, 0x0000},
        {"negative", {NEGATIVE}, 0x0001, 0x0000},
        {"busy_then_negative", {BUSY, NEGATIVE}, 0x0001, 0x0000},
        {"other_bits_and_busy", {0x00F2, 0x00F3}, 0x00F1, 0x00F0},
        {"windows_busy_and_own", {dde_test::WINDOWS_BUSY | BUSY, POSITIVE}, 0x0001, 0x0000},
        {"silent_after_busy", {0x0F02, std::nullopt}, 0x0F01, 0x0F00}};
    for (const Case& c : cases) {
        for (const auto& answer : c.answers) client_.AnswerData({answer});
        client_.SetDefaultAnswer(std::nullopt);
        client_.Request("GET_TABLE_CELL");
        EXPECT_EQ(Only(client_.Execute("   "), WM_DDE_ACK).low, c.accepted) << c.name;
        EXPECT_EQ(Only(client_.Execute("[Nonsense]"), WM_DDE_ACK).low, c.refused) << c.name;
        // A reply still held is released by the next request.
        client_.SetDefaultAnswer(POSITIVE);
        EXPECT_EQ(Reply("GET_TABLE_CELL"), "0, 0") << c.name;
    }
}

TEST_F(Transactions, RefusedReplyIsReleasedByTheNextRequest) {
    client_.AnswerData({NEGATIVE});
    client_.Request("GET_TABLE_CELL");
    EXPECT_STREQ(output_text, "Server: Could not send data to client");
    EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_ + 1);
    EXPECT_EQ(win16::LiveAtoms(), atoms_at_start_ + 1);
    EXPECT_EQ(Reply("GET_ERROR_TEXT"), "Server: Could not send data to client");
}

struct FlagsCase {
    WORD poked;
    WORD reply;
};

class ReplyFlags : public Transactions, public ::testing::WithParamInterface<FlagsCase> {};

// The reply's flags word is the last poke's, with acknowledgement requested and response set
// and the release bit cleared.
TEST_P(ReplyFlags, FollowTheLastPoke) {
    client_.Poke("X", "A", GetParam().poked);  // refused (no data file), but its flags count
    EXPECT_EQ(server_state.data_flags, GetParam().poked);
    Messages m = client_.Request("GET_TABLE_CELL");
    ASSERT_NE(Find(m, WM_DDE_DATA), nullptr);
    EXPECT_EQ(Find(m, WM_DDE_DATA)->data_flags, GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Pokes, ReplyFlags,
                         ::testing::Values(FlagsCase{0x0000, 0x0009}, FlagsCase{0x2000, 0x2009},
                                           FlagsCase{0x0006, 0x000B}, FlagsCase{0xFFFF, 0xFFFB}));

TEST_F(Transactions, ExecuteStopsAtTheFirstFailingCommand) {
    MakeDataFile();
    const Received ack =
        Only(client_.Execute("[OpenFile(CUST)][openfile(CUST)][SetRecordPos(2)]"), WM_DDE_ACK);
    EXPECT_FALSE(ack.positive());
    EXPECT_STREQ(output_text, "Invalid command: openfile");
    EXPECT_EQ(Reply("GET_TABLE_CELL"), "1, 1");  // the third did not run
}

TEST_F(Transactions, ExecuteIsAcknowledgedOnceWithItsBlock) {
    MakeDataFile();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 64);
    std::strcpy(static_cast<char*>(GlobalLock(block)), "[OpenFile(CUST)] [SetRecordPos(1)] ");
    GlobalUnlock(block);
    const Received ack = Only(client_.ExecuteBlock(block), WM_DDE_ACK);
    EXPECT_TRUE(ack.positive());
    EXPECT_EQ(ack.high, block);
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);  // unlocked again
    EXPECT_EQ(server_state.slots.commands_handle[0], block);
    GlobalFree(block);  // the block stays the client's
}

struct ExecuteCase {
    const char* name;
    const char* text;
    bool positive;
    const char* output;  // null: output_text unchanged
};

class ExecuteOutcome : public Transactions, public ::testing::WithParamInterface<ExecuteCase> {};

TEST_P(ExecuteOutcome, AcknowledgesWithTheResult) {
    const ExecuteCase& c = GetParam();
    std::strcpy(output_text, "before");
    const Received ack = Only(client_.Execute(c.text), WM_DDE_ACK);
    EXPECT_EQ(ack.positive(), c.positive);
    EXPECT_STREQ(output_text, c.output != nullptr ? c.output : "before");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ExecuteOutcome,
    ::testing::Values(ExecuteCase{"blanks", "     ", true, nullptr},
                      ExecuteCase{"empty", "", true, nullptr},
                      ExecuteCase{"malformed", "[X()]", false,
                                  "Server command: Found right parenthese, expected quote"},
                      ExecuteCase{"bad_after_good", "[SelectFile(A)]x", false,
                                  "Server command: Found data, expected left bracket"},
                      ExecuteCase{"unknown", "[openfile(CUST)]", false,
                                  "Invalid command: openfile"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transactions, PokeStoresIntoTheRecordBufferAndComesBackWithItsAtom) {
    MakeDataFile();
    client_.Execute("[OpenFile(CUST)]");
    const Received ack = Only(client_.Poke("SET_RECORD", "SMITH,42,T"), WM_DDE_ACK);
    EXPECT_TRUE(ack.positive());
    EXPECT_EQ(ack.atom_name, "SET_RECORD");
    EXPECT_EQ(server_state.slots.item_atom[0], 0);
    const std::string record = Reply("GET_RECORD");
    EXPECT_EQ(record.substr(0, 17), "SMITH     ,  42, ");
    EXPECT_NE(std::string("TtYy").find(record.substr(17)), std::string::npos) << record;

    const Received refused = Only(client_.Poke("SET_RECORD", "A,1,T,EXTRA"), WM_DDE_ACK);
    EXPECT_FALSE(refused.positive());
}

// The release bit asks the server to free a poke block it accepts; a refused block and one
// without the bit stay the client's.
TEST_F(Transactions, PokeBlockIsReleasedOnlyWhenAskedAndAccepted) {
    MakeDataFile();
    client_.Execute("[OpenFile(CUST)]");
    static const std::string too_long(300, 'L');
    struct Case {
        WORD flags;
        const char* value;
        bool positive;
        bool freed;
    } cases[] = {{DATA_RELEASE, "BROWN", true, true},
                 {0, "BROWN", true, false},
                 {DATA_RELEASE, too_long.c_str(), false, false}};
    for (const Case& c : cases) {
        const size_t length = std::strlen(c.value);
        const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 5 + length);
        char* bytes = static_cast<char*>(GlobalLock(block));
        WriteBlockWord(bytes, DATA_FLAGS_OFFSET, c.flags);
        WriteBlockWord(bytes, DATA_FORMAT_OFFSET, CF_TEXT);
        std::memcpy(bytes + DATA_TEXT_OFFSET, c.value, length + 1);
        GlobalUnlock(block);
        const Received ack = Only(client_.PokeBlock("SET_RECORD", block), WM_DDE_ACK);
        EXPECT_EQ(ack.positive(), c.positive) << c.flags << " " << output_text;
        EXPECT_EQ(GlobalSize(block) == 0, c.freed) << c.flags;
        if (!c.freed) {
            EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);
            GlobalFree(block);
        }
    }
}

// Client blocks the server cannot read safely are refused, never read past.
TEST_F(Transactions, UnreadableClientBlocksAreRefused) {
    struct Case {
        UINT message;
        DWORD size;  // 0: no block at all
        const char* bytes;
    } cases[] = {{WM_DDE_EXECUTE, 0, ""},
                 {WM_DDE_EXECUTE, 8, "[X][Y][Z"},  // no NUL
                 {WM_DDE_POKE, 0, ""},
                 {WM_DDE_POKE, 3, "\x00\x00\x00"},  // too short for its header
                 {WM_DDE_POKE, 6,
                  "\x00\x00\x01\x00"
                  "AB"}};  // no NUL
    for (const Case& c : cases) {
        HGLOBAL block = 0;
        if (c.size > 0) {
            block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, c.size);
            std::memcpy(GlobalLock(block), c.bytes, c.size);
            GlobalUnlock(block);
        }
        output_text[0] = 0;
        const Messages m = c.message == WM_DDE_EXECUTE
                               ? client_.ExecuteBlock(block != 0 ? block : 0x7777)
                               : client_.PokeBlock("SET_RECORD", block != 0 ? block : 0x7777);
        const Received ack = Only(m, WM_DDE_ACK);
        EXPECT_FALSE(ack.positive()) << c.message << " " << c.size;
        EXPECT_STREQ(output_text, "Server: Invalid data block from client");
        if (block != 0) {
            EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);
            GlobalFree(block);
        }
    }
}

TEST_F(Transactions, ReplyBlockThatCannotBeAllocatedRefusesTheRequest) {
    win16::FailGlobalAllocAfter(0);
    const Received ack = Only(client_.Request("GET_TABLE_CELL"), WM_DDE_ACK);
    win16::FailGlobalAllocAfter(-1);
    EXPECT_FALSE(ack.positive());
    EXPECT_EQ(ack.atom_name, "GET_TABLE_CELL");
    EXPECT_STREQ(output_text, "Server: Could not allocate data block");
    EXPECT_EQ(server_state.slots.data_handle[0], 0);
}

// Replies up to the block's 255 characters go as data; a longer one is refused, not cut.
TEST_F(Transactions, LongestReplyFitsAndALongerOneIsRefused) {
    morva_test::DbfBuilder wide;
    wide.field("A", 'C', 200).field("B", 'C', 53).row({"a", "b"});
    wide.write(dir_.file("FITS.DBF"));
    morva_test::DbfBuilder wider;
    wider.field("A", 'C', 200).field("B", 'C', 54).row({"a", "b"});
    wider.write(dir_.file("LONG.DBF"));
    UseDrive();

    client_.Execute("[OpenFile(FITS)]");
    const std::string fits = Reply("GET_RECORD");
    EXPECT_EQ(fits.size(), 255u);
    EXPECT_EQ(fits.substr(0, 1), "a");
    EXPECT_EQ(fits.substr(200, 3), ", b");

    client_.Execute("[OpenFile(LONG)]");
    const Received ack = Only(client_.Request("GET_RECORD"), WM_DDE_ACK);
    EXPECT_FALSE(ack.positive());
    EXPECT_EQ(ack.atom_name, "GET_RECORD");
    EXPECT_STREQ(output_text, "Cannot get GET_RECORD: reply longer than 255 characters");
}

// Five posts that fail, each counted as one attempt; the reply stays recorded until the next
// request of the slot releases it.
TEST_F(Transactions, PostThatKeepsFailingGivesUpAfterFiveAttempts) {
    int data_posts = 0, delivered = 0;
    win16::SetMessageSpy([&](const win16::SpyRecord& r) {
        if (r.sent || r.message != WM_DDE_DATA) return;
        ++data_posts;
        delivered += r.delivered ? 1 : 0;
    });
    win16::SetQueueLimit(client_.task(), 0);
    EXPECT_EQ(Count(client_.Request("GET_TABLE_CELL"), WM_DDE_DATA), 0);
    EXPECT_EQ(data_posts, 5);
    EXPECT_EQ(delivered, 0);
    EXPECT_STREQ(output_text, "Server: Could not post to client");

    win16::SetQueueLimit(client_.task(), win16::DEFAULT_QUEUE_SIZE);
    win16::SetMessageSpy(nullptr);
    EXPECT_EQ(Reply("GET_TABLE_CELL"), "0, 0");
}

TEST_F(Transactions, AcknowledgementWithNoDataWaitingIsIgnored) {
    std::strcpy(output_text, "before");
    const ATOM atom = GlobalAddAtom("GET_RECORD");
    EXPECT_TRUE(client_.Post(WM_DDE_ACK, POSITIVE, atom).empty());
    EXPECT_EQ(server_state.ack_result, static_cast<int16_t>(63524));
    EXPECT_STREQ(output_text, "before");
    EXPECT_EQ(win16::AtomReferences(atom), 1);  // not the server's to delete
    GlobalDeleteAtom(atom);
}

// The client sends its next request instead of acknowledging the reply. That ends the wait at
// once; the request is handled at once (and releases the unanswered reply), and the wait
// concludes that no acknowledgement came.
TEST_F(Transactions, WaitEndedByAnotherMessageConcludesNoResponse) {
    client_.AnswerData({std::nullopt, POSITIVE});
    bool asked = false;
    win16::SetTaskIdle(client_.task(), [&]() {
        if (asked || client_.data_received() != 1) return false;
        asked = true;
        client_.set_run_server(false);
        client_.Request("GET_ERROR_TEXT");
        return true;
    });
    const uint64_t start = win16::Now();
    Messages m = client_.Request("GET_TABLE_CELL");
    win16::SetTaskIdle(client_.task(), nullptr);
    ASSERT_EQ(Count(m, WM_DDE_DATA), 2);
    EXPECT_EQ(m[0].text, "0, 0");
    EXPECT_EQ(m[1].text, "Server: Topic not active");
    EXPECT_EQ(GlobalSize(m[0].low), 0u);              // released by the second request
    EXPECT_EQ(GlobalSize(m[1].low), 0u);              // accepted
    EXPECT_LT(win16::Now() - start, ACK_TIMEOUT_MS);  // ended early, not by the timer
    EXPECT_STREQ(output_text, "Server: No response from client");
    EXPECT_EQ(server_state.slots.data_handle[0], 0);
    EXPECT_EQ(win16::LiveTimers(), 0);
}

// Should the conversation window go while the server waits, the wait ends at once instead of
// waiting for a timer that went with the window.
TEST_F(Transactions, WaitEndsWhenTheConversationWindowGoes) {
    client_.SetDefaultAnswer(std::nullopt);
    const HWND window = client_.server();
    win16::SetTaskIdle(client_.task(),
                       [&]() { return client_.data_received() == 1 && DestroyWindow(window); });
    client_.Request("GET_TABLE_CELL");
    win16::SetTaskIdle(client_.task(), nullptr);
    EXPECT_STREQ(output_text, "Server: No response from client");
    EXPECT_EQ(win16::LiveTimers(), 0);
    // The slot still records the reply; let it go so that only leftovers of the server's own
    // making would show at the end.
    GlobalFree(server_state.slots.data_handle[0]);
    GlobalDeleteAtom(server_state.slots.item_atom[0]);
}

}  // namespace
