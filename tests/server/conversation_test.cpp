// Opening conversations, the slot table, and the two ways a conversation ends.
#include "server/conversation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos/dos.h"
#include "server/output_text.h"
#include "server/server.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/dde/dde_client.h"
#include "tests/support/temp_dir.h"

namespace {

using dde_test::Client;
using dde_test::Count;
using dde_test::Find;
using dde_test::Messages;

// Drives the server through a simulated client: each test starts or ends conversations with DDE
// messages, then compares the replies with the server's own records. An initiate has to fill a
// slot in server_state.slots, create a child window of the frame and raise conversation_count, and
// a conversation's end has to take all three back. The tests read these globals directly, along
// with output_text and the counts of live windows, atoms and global blocks, so a leak shows up as
// a changed count. A conversation ends by a CloseFile command inside an execute or by a terminate,
// which is refused while another conversation is open.
class Conversations : public dde_test::DdeTest {
  protected:
    // A data file CUST.DBF on drive C:, for commands that need one.
    void MakeDataFile() {
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).field("AGE", 'N', 3).row({"SMITH", "42"});
        b.write(dir_.file("CUST.DBF"));
        // The last argument 1 overwrites a value already in the environment. The variable has to
        // be set before load_drive_map is called, or drive C: would not lead to this test's
        // directory.
        setenv("MORVA_DRIVES", ("C=" + dir_.path()).c_str(), 1);
        dos::load_drive_map();
    }

    // Searches from slot 0 upwards and gives -1 when no slot holds the window. A free slot holds
    // 0, so a window of 0 would match the first free slot; pass only the handle of a real window.
    static int16_t SlotOf(HWND window) {
        for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot)
            if (server_state.slots.server_window[slot] == window) return slot;
        return -1;
    }

    // gtest makes a new fixture object for each test, so the directory belongs to one test and
    // CUST.DBF has to be written again by each test that opens it.
    morva_test::TempDir dir_;
};

TEST_F(Conversations, InitiateIsAnsweredWithTheInitiatesOwnAtomsAndANewWindow) {
    Client client;
    // Counted after the client is made, because the client has a window of its own; the one window
    // more expected below is then the conversation's.
    const int live_windows = win16::LiveWindows();
    ASSERT_EQ(client.Initiate("MORVADBF.EXE", "SALES"), 1);
    const dde_test::Received* ack = Find(client.received(), WM_DDE_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->sender, client.server());
    EXPECT_EQ(GetParent(client.server()), frame_);
    char class_name[32];
    GetClassName(client.server(), class_name, sizeof class_name);
    EXPECT_STREQ(class_name, "DDE_SERVER");
    EXPECT_FALSE(IsWindowVisible(client.server()));
    EXPECT_EQ(win16::LiveWindows(), live_windows + 1);
    // The answer named the client's own atoms, not new ones of the server: once the client
    // deleted its atoms, none were left.
    EXPECT_NE(ack->low, 0);
    // In the answer to an initiate the low word is the application atom and the high word the
    // topic atom, so neither may be 0.
    EXPECT_NE(ack->high, 0);
    EXPECT_EQ(win16::LiveAtoms(), 0);

    // The first conversation goes into slot 0. The text checked below stays in output_text
    // although the initiate succeeded, so the text alone does not tell success from refusal.
    EXPECT_EQ(SlotOf(client.server()), 0);
    EXPECT_STREQ(server_state.slots.topic_name[0], "SALES");
    EXPECT_EQ(server_state.slots.client_window[0], client.window());
    EXPECT_EQ(server_state.conversation_count, 1);
    EXPECT_STREQ(output_text, "Server: Topic not active");
}

// One refused initiate and the text it must leave. The name becomes part of the test's name, so it
// must be unique and made of letters, digits and underscores.
struct RefusedInitiate {
    const char* name;
    // Null here or in topic is a case of its own: the server then reports that it could not get
    // the atom's name, not that the application is unknown.
    const char* application;
    const char* topic;
    const char* text;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one Conversations already has.
class InitiateRefused : public Conversations,
                        public ::testing::WithParamInterface<RefusedInitiate> {};

TEST_P(InitiateRefused, LeavesNoTraceButItsText) {
    const RefusedInitiate& c = GetParam();
    Client client;
    const int live_windows = win16::LiveWindows();
    EXPECT_EQ(client.Initiate(c.application, c.topic), 0);
    EXPECT_EQ(client.received().size(), 0u);
    EXPECT_STREQ(output_text, c.text);
    EXPECT_EQ(server_state.conversation_count, 0);
    EXPECT_EQ(win16::LiveWindows(), live_windows);
    // Looks at the whole table, window and topic both, since a refusal that left only one of them
    // behind would not show in conversation_count.
    for (int slot = 0; slot < CONVERSATION_SLOTS; ++slot) {
        EXPECT_EQ(server_state.slots.server_window[slot], 0);
        EXPECT_STREQ(server_state.slots.topic_name[slot], "");
    }
}

// Atom names are matched without regard to case, so small_letters works only while no atom
// MORVADBF.EXE is alive. Otherwise the server would read back the capitals and accept the
// initiate.
INSTANTIATE_TEST_SUITE_P(
    Initiates, InitiateRefused,
    ::testing::Values(
        // The atom keeps its first creator's spelling, and the comparison is case-sensitive.
        RefusedInitiate{"small_letters", "morvadbf.exe", "SALES",
                        "Server: Application not serviced by server"},
        RefusedInitiate{"other_program", "EXCEL.EXE", "SALES",
                        "Server: Application not serviced by server"},
        RefusedInitiate{"any_application", nullptr, "SALES",
                        "Server: Could not get application atom name"},
        RefusedInitiate{"any_topic", "MORVADBF.EXE", nullptr,
                        "Server: Could not get topic atom name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Conversations, SecondInitiateOfATopicIsAnsweredForTheExistingConversation) {
    Client first("first"), second("second");
    ASSERT_EQ(first.Initiate("MORVADBF.EXE", "SALES"), 1);
    // The answer goes to the client recorded for SALES, naming SALES's window.
    EXPECT_EQ(second.Initiate("MORVADBF.EXE", "SALES"), 0);
    // The second client hears nothing, while the first now has two acknowledgements: index 0 from
    // its own initiate and index 1 caused by the second's.
    EXPECT_EQ(second.received().size(), 0u);
    ASSERT_EQ(Count(first.received(), WM_DDE_ACK), 2);
    EXPECT_EQ(first.received()[1].sender, first.server());
    EXPECT_EQ(server_state.conversation_count, 1);
}

// Three topics fill slots 0, 1 and 2. Ending SALES empties slot 0 while 1 and 2 stay in use, so
// ORDERS must get 0 and not 3.
TEST_F(Conversations, TopicsTakeTheLowestFreeSlot) {
    MakeDataFile();
    Client sales("sales"), stock("stock"), staff("staff"), orders("orders");
    sales.Initiate("MORVADBF.EXE", "SALES");
    stock.Initiate("MORVADBF.EXE", "STOCK");
    staff.Initiate("MORVADBF.EXE", "STAFF");
    EXPECT_EQ(SlotOf(sales.server()), 0);
    EXPECT_EQ(SlotOf(stock.server()), 1);
    EXPECT_EQ(SlotOf(staff.server()), 2);

    // CloseFile also ends the conversation that the execute came in on. OpenFile needs the file
    // from MakeDataFile, or the positive acknowledgement could not be expected.
    Messages end = sales.Execute("[OpenFile(CUST)][CloseFile(CUST)]");
    ASSERT_EQ(Count(end, WM_DDE_ACK), 1);
    EXPECT_TRUE(end[0].positive());
    EXPECT_FALSE(IsWindow(sales.server()));
    EXPECT_EQ(server_state.conversation_count, 2);

    orders.Initiate("MORVADBF.EXE", "ORDERS");
    EXPECT_EQ(SlotOf(orders.server()), 0);
    EXPECT_STREQ(server_state.slots.topic_name[0], "ORDERS");
}

TEST_F(Conversations, EndedConversationsMessagesAreLost) {
    Client client;
    client.Initiate("MORVADBF.EXE", "SALES");
    const HWND gone = client.server();
    // NOSUCH was never opened, yet CloseFile still ends the conversation. Other tests use this as
    // a way to end one without a data file.
    client.Execute("[CloseFile(NOSUCH)]");
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_TRUE(client.Request("GET_ERROR_TEXT").empty());  // the post itself fails
}

TEST_F(Conversations, SixthTopicIsDeclinedAndTheFiveGoOn) {
    Client clients[5];
    const char* topics[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(clients[i].Initiate("MORVADBF.EXE", topics[i]), 1);
    Client sixth;
    const int live_windows = win16::LiveWindows();
    EXPECT_EQ(sixth.Initiate("MORVADBF.EXE", "F"), 0);
    EXPECT_STREQ(output_text, "Server: No free conversation for topic F");
    EXPECT_EQ(server_state.conversation_count, 5);
    EXPECT_EQ(win16::LiveWindows(), live_windows);
    // Each of the five must keep its slot and topic and still answer a request. With no table
    // open, GET_TABLE_CELL gives "0, 0", so no data file is needed.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(SlotOf(clients[i].server()), i);
        EXPECT_STREQ(server_state.slots.topic_name[i], topics[i]);
        Messages reply = clients[i].Request("GET_TABLE_CELL");
        ASSERT_NE(Find(reply, WM_DDE_DATA), nullptr);
        EXPECT_EQ(Find(reply, WM_DDE_DATA)->text, "0, 0");
    }
    // An open topic is still answered.
    EXPECT_EQ(sixth.Initiate("MORVADBF.EXE", "C"), 0);
    // An initiate for an open topic needs no free slot, so the full table does not matter. C is
    // index 2, and its client gets a second acknowledgement in place of the asker.
    EXPECT_EQ(Count(clients[2].received(), WM_DDE_ACK), 2);
}

TEST_F(Conversations, WindowThatCannotBeMadeLeavesTheSlotFree) {
    // With the class gone, CreateWindow fails after the initiate has passed its checks of
    // application and topic. The slot and the count must then look as if nobody had asked.
    ASSERT_TRUE(UnregisterClass("DDE_SERVER", win16::PROGRAM_INSTANCE));
    Client client;
    EXPECT_EQ(client.Initiate("MORVADBF.EXE", "SALES"), 0);
    EXPECT_STREQ(output_text, "Server: Could not create topic window");
    EXPECT_EQ(server_state.conversation_count, 0);
    EXPECT_EQ(server_state.slots.server_window[0], 0);
}

TEST_F(Conversations, TerminateIsRefusedWhileAnotherConversationIsOpen) {
    Client a("a"), b("b");
    a.Initiate("MORVADBF.EXE", "SALES");
    b.Initiate("MORVADBF.EXE", "STOCK");

    Messages refused = a.Terminate();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].message, WM_DDE_ACK);
    EXPECT_EQ(refused[0].sender, a.server());
    // Neither the positive nor the busy bit is set, which makes this a plain negative
    // acknowledgement.
    EXPECT_EQ(refused[0].low & (dde_test::POSITIVE | dde_test::BUSY), 0);
    EXPECT_EQ(refused[0].high, 0);
    EXPECT_STREQ(output_text, "Server: Attemp to kill active server");
    EXPECT_TRUE(IsWindow(a.server()));
    EXPECT_EQ(server_state.conversation_count, 2);
    EXPECT_STREQ(server_state.slots.topic_name[0], "SALES");

    // Once b has ended through CloseFile, a is the last, and its terminate ends the program.
    b.Execute("[CloseFile(NOSUCH)]");
    // The same message that was refused above is now accepted, because the count has gone from 2
    // to 1. The answer is a terminate, not an acknowledgement.
    Messages ended = a.Terminate();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].message, WM_DDE_TERMINATE);
    EXPECT_EQ(ended[0].sender, a.server());
    EXPECT_EQ(ended[0].low, 0);
    EXPECT_EQ(ended[0].high, 0);
    EXPECT_FALSE(IsWindow(frame_));
    EXPECT_FALSE(IsWindow(a.server()));  // went with its parent
    EXPECT_EQ(dde_test::QuitCode(), 0);
}

// Kept running (morvadbf --keep-running), the last terminate is answered as ever but ends only
// its conversation: the slot, its unacknowledged reply and its atom are given back, the frame
// stays, and the next client finds the topic free.
TEST_F(Conversations, KeptRunningTheLastTerminateEndsOnlyItsConversation) {
    server_state.keep_running = true;
    // Every round is measured against the counts from the start of the test, so even one block or
    // atom left by a session fails, and the next round proves that the topic can be opened again.
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(session);
        Client client;
        ASSERT_EQ(client.Initiate("MORVADBF.EXE", "SALES"), 1);
        client.SetDefaultAnswer(std::nullopt);  // the reply is never acknowledged
        client.Request("GET_TABLE_CELL");
        EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_ + 1);
        const HWND server = client.server();
        Messages ended = client.Terminate();
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].message, WM_DDE_TERMINATE);
        EXPECT_EQ(ended[0].sender, server);
        EXPECT_FALSE(IsWindow(server));
        EXPECT_TRUE(IsWindow(frame_));
        EXPECT_EQ(server_state.conversation_count, 0);
        EXPECT_STREQ(server_state.slots.topic_name[0], "");
        EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_);
        EXPECT_EQ(win16::LiveAtoms(), atoms_at_start_);
    }
    // server_state is one global for the whole test program, so the flag is put back for the tests
    // that follow.
    server_state.keep_running = false;
}

TEST_F(Conversations, SecondCloseFileOfAnExecuteFindsNoWindowAndSendsNothing) {
    MakeDataFile();
    Client client;
    client.Initiate("MORVADBF.EXE", "SALES");
    Messages end = client.Execute("[OpenFile(CUST)][CloseFile(CUST)][CloseFile(CUST)]");
    // The three commands share one acknowledgement. It is positive although the second CloseFile
    // found its conversation already gone; that failure shows only in output_text.
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].message, WM_DDE_ACK);
    EXPECT_TRUE(end[0].positive());
    EXPECT_STREQ(output_text, "Server: Could not terminate topic - no server window");
    EXPECT_EQ(server_state.conversation_count, 0);
    EXPECT_TRUE(IsWindow(frame_));  // ending a conversation is not ending the program
}

TEST_F(Conversations, EndConversationReleasesTheSlotsReplyAndAtom) {
    Client client;
    client.Initiate("MORVADBF.EXE", "SALES");
    client.SetDefaultAnswer(std::nullopt);  // the reply is never acknowledged
    client.Request("GET_TABLE_CELL");
    // One block and one atom above the starting counts show that the unacknowledged reply is
    // really held. Without this the test could pass with nothing to release.
    EXPECT_EQ(win16::LiveGlobalBlocks(), blocks_at_start_ + 1);
    EXPECT_EQ(win16::LiveAtoms(), atoms_at_start_ + 1);
    client.Execute("[CloseFile(NOSUCH)]");
    // TearDown finds nothing left.
}

// Messages at a DDE_SERVER window that holds no conversation: nothing is answered, and an
// acknowledgement's atom is deleted since nobody else will.
TEST_F(Conversations, WindowOfNoConversationAnswersNothing) {
    Client client;
    // Made directly and not by an initiate, so the window has the right class and parent but no
    // slot refers to it.
    const HWND stray = CreateWindow("DDE_SERVER", "", WS_CHILD, 0, 0, 0, 0, frame_, 0,
                                    win16::PROGRAM_INSTANCE, nullptr);
    ASSERT_NE(stray, 0);
    client.set_server(stray);
    const ATOM item = GlobalAddAtom("GET_ERROR_TEXT");
    for (UINT message : {WM_DDE_REQUEST, WM_DDE_POKE, WM_DDE_EXECUTE, WM_DDE_TERMINATE}) {
        // Cleared each round, so that the text found afterwards comes from this message and not
        // from the one before.
        output_text[0] = 0;
        // The same atom goes in the high word of all four messages, even for an execute, where DDE
        // puts the handle of the command block. The server has to refuse the window before it uses
        // that value.
        EXPECT_TRUE(client.Post(message, 0, item).empty()) << message;
        EXPECT_STREQ(output_text, "Server: Invalid topic window") << message;
    }
    // The refused messages leave the reference alone. Only the acknowledgement below uses it up,
    // taking the count from 1 to 0.
    EXPECT_EQ(win16::AtomReferences(item), 1);
    EXPECT_TRUE(client.Post(WM_DDE_ACK, dde_test::POSITIVE, item).empty());
    EXPECT_EQ(win16::AtomReferences(item), 0);
    EXPECT_TRUE(IsWindow(frame_));
}

TEST_F(Conversations, AdviseAndUnadviseGetNoAnswer) {
    Client client;
    client.Initiate("MORVADBF.EXE", "SALES");
    const ATOM item = GlobalAddAtom("GET_RECORD");
    EXPECT_TRUE(client.Post(WM_DDE_ADVISE, 0, item).empty());
    EXPECT_TRUE(client.Post(WM_DDE_UNADVISE, 0, item).empty());
    // The test added this atom and deletes it itself, as no acknowledgement came back to settle
    // who owns it.
    GlobalDeleteAtom(item);
}

}  // namespace
