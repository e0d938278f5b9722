// CloseFile and CloseIndex end the conversation that sends them: they run here with the server's
// conversations and a scripted client, which sees the acknowledgement that ends it.
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "server/conversation.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"
#include "tests/support/dde/dde_client.h"

namespace {

using command_test::code;
using command_test::CommandHelpers;
using dde_test::Client;
using dde_test::Count;
using dde_test::Messages;

// Joins the server's conversations with the command helpers, so a test can send a command through
// a scripted client or call it directly for a slot. Either way the client sees the
// acknowledgement, while a direct call also gives the handler's result.
class ConversationCommandTest : public dde_test::DdeTest, protected CommandHelpers {
  protected:
    // The drive map has to exist before any command opens a file by its bare name, and `prepare`
    // also clears the work state of every slot. TearDown goes the other way, closing the data
    // files before the server part is taken down.
    void SetUp() override {
        DdeTest::SetUp();
        prepare();
        write_people();
        write_name_index();
    }
    void TearDown() override {
        finish();
        DdeTest::TearDown();
    }
    // Opens a conversation on `topic` and gives its slot.
    int16_t open(Client& client, const char* topic) {
        EXPECT_EQ(client.Initiate("MORVADBF.EXE", topic), 1);
        return FindSlotByWindow(client.server());
    }
    bool slot_free(int16_t slot) const { return server_state.slots.server_window[slot] == 0; }
    // Runs `slot`'s command directly, then the server, and gives what the client received.
    Messages run_and_deliver(Client& client, int16_t slot, const char* op_code,
                             const std::string& parameter, int16_t* result) {
        // Remembers how many messages had come before, so that the acknowledgement of the initiate
        // is not returned along with the new ones.
        const size_t mark = client.received().size();
        *result = run(slot, op_code, {parameter});
        dde_test::RunServer();
        return Messages(client.received().begin() + static_cast<std::ptrdiff_t>(mark),
                        client.received().end());
    }

    // The one acknowledgement of an execute, or a failed check when there is not exactly one.
    static bool positive_ack(const Messages& messages) {
        EXPECT_EQ(Count(messages, WM_DDE_ACK), 1);
        // The acknowledgement must also be the only message, so anything else sent to the client
        // at the end fails here.
        EXPECT_EQ(messages.size(), 1u);
        const dde_test::Received* ack = dde_test::Find(messages, WM_DDE_ACK);
        // The checks above do not stop the function, so the pointer can still be null here.
        return ack != nullptr && ack->positive();
    }
};

// On success the result is the slot number, here 1. Slot 1 had a cell position set, and its
// reading of "0, 0" afterwards shows that its work state was cleared. The second call fails with
// 63506, which is -2030 as a signed 16-bit result.
TEST_F(ConversationCommandTest, CloseFileGivesTheSlotAndEndsTheConversation) {
    Client sales("sales"), stock("stock");
    ASSERT_EQ(open(sales, "SALES"), 0);
    ASSERT_EQ(open(stock, "STOCK"), 1);
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(1, "SetTableCellPos", {"3", "2"}), 0);

    int16_t result = 0;
    EXPECT_TRUE(positive_ack(run_and_deliver(stock, 1, "CloseFile", "people", &result)));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(d4find_file("PEOPLE"), -1);
    EXPECT_TRUE(slot_free(1));
    EXPECT_FALSE(slot_free(0));
    EXPECT_EQ(request(1, "GET_TABLE_CELL"), "0, 0");
    EXPECT_EQ(Count(sales.received(), WM_DDE_ACK), 1) << "only the initiate's";

    // The slot has no window now: the conversation cannot end twice.
    EXPECT_EQ(run(1, "CloseFile", {"PEOPLE"}), code(63506));
    EXPECT_EQ(text(), "Server: Could not terminate topic - no server window");
}

TEST_F(ConversationCommandTest, CloseFileThroughAnExecute) {
    Client client;
    ASSERT_EQ(open(client, "SALES"), 0);
    EXPECT_TRUE(positive_ack(client.Execute("[OpenFile(PEOPLE)][CloseFile(PEOPLE)]")));
    EXPECT_EQ(d4find_file("PEOPLE"), -1);
    EXPECT_TRUE(slot_free(0));
    // Its window is gone: a later request reaches nothing.
    EXPECT_TRUE(client.Request("GET_ERROR_TEXT").empty());
}

// The acknowledgement is negative, but the slot is released all the same. The other conversation
// can read the message because the output text is shared by all slots.
TEST_F(ConversationCommandTest, CloseFileOfAnUnknownNameStillEndsTheConversation) {
    Client client, other("other");
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(open(other, "STOCK"), 1);
    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    EXPECT_FALSE(positive_ack(client.Execute("[CloseFile(NOSUCH)]")));
    EXPECT_TRUE(slot_free(0));
    EXPECT_GE(d4find_file("PEOPLE"), 0) << "nothing was closed";
    EXPECT_EQ(text(), "Cannot close NOSUCH");
    const Messages reply = other.Request("GET_ERROR_TEXT");
    const dde_test::Received* data = dde_test::Find(reply, WM_DDE_DATA);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text, "Cannot close NOSUCH");
}

TEST_F(ConversationCommandTest, CloseFileThatFailsOnTheWayStillCloses) {
    Client client;
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    // The date bytes cannot be read back at close.
    dos::faults().short_read = -1;
    int16_t result = 0;
    const Messages messages = run_and_deliver(client, 0, "CloseFile", "PEOPLE", &result);
    dos::reset_faults();
    EXPECT_FALSE(positive_ack(messages));
    EXPECT_EQ(result, code(63506));
    EXPECT_EQ(text(), "Cannot close PEOPLE");
    EXPECT_EQ(d4find_file("PEOPLE"), -1);
    EXPECT_TRUE(slot_free(0));
}

// The first CloseFile ends the conversation, so the second finds no window and leaves its message.
// That failure neither adds an acknowledgement nor turns the one sent into a negative one.
TEST_F(ConversationCommandTest, TwoCloseFilesInOneExecuteAcknowledgeOnce) {
    write_people("staff.dbf", 2);
    Client client;
    ASSERT_EQ(open(client, "SALES"), 0);
    const Messages messages =
        client.Execute("[OpenFile(PEOPLE)][OpenFile(STAFF)][CloseFile(PEOPLE)][CloseFile(STAFF)]");
    EXPECT_TRUE(positive_ack(messages));
    // The second still closes its file; only the conversation was gone.
    EXPECT_EQ(d4find_file("PEOPLE"), -1);
    EXPECT_EQ(d4find_file("STAFF"), -1);
    EXPECT_EQ(text(), "Server: Could not terminate topic - no server window");
}

// The index was opened through slot 1 and is closed through slot 0: any conversation can close it,
// and it is the sender's slot that ends. The selected index falls back to -1.
TEST_F(ConversationCommandTest, CloseIndexEndsTheConversation) {
    Client client, other("other");
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(open(other, "STOCK"), 1);
    ASSERT_EQ(run(1, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(1, "OpenIndex", {"NAMEIDX"}), 0);
    ASSERT_GE(d4selected()->selected_index, 0);

    EXPECT_TRUE(positive_ack(client.Execute("[CloseIndex(nameidx)]")));
    EXPECT_TRUE(slot_free(0));
    EXPECT_FALSE(slot_free(1));
    EXPECT_EQ(i4find_file("NAMEIDX"), -1);
    EXPECT_EQ(d4selected()->selected_index, -1);
    EXPECT_GE(d4find_file("PEOPLE"), 0) << "the data file stays open";
    EXPECT_TRUE(client.Request("GET_FIELD").empty());
}

// A failed CloseIndex also ends the conversation that sent it, and its code is 63505 where
// CloseFile gives 63506. The index stays open for the second part, where the result 0 means
// success in slot 0.
TEST_F(ConversationCommandTest, CloseIndexOfAnUnknownName) {
    Client client, other("other");
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(open(other, "STOCK"), 1);
    ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    ASSERT_EQ(run(0, "OpenIndex", {"NAMEIDX"}), 0);

    int16_t result = 0;
    EXPECT_FALSE(positive_ack(run_and_deliver(other, 1, "CloseIndex", "NOSUCH", &result)));
    EXPECT_EQ(result, code(63505));
    EXPECT_EQ(text(), "Cannot close NOSUCH");
    EXPECT_TRUE(slot_free(1));
    EXPECT_GE(i4find_file("NAMEIDX"), 0);

    EXPECT_TRUE(positive_ack(run_and_deliver(client, 0, "CloseIndex", "NAMEIDX", &result)));
    EXPECT_EQ(result, 0) << "the slot number";
    EXPECT_TRUE(slot_free(0));
}

}  // namespace
