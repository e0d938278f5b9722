// Conversations seen from clients: how initiates are answered, how topics are told apart, and
// that a slot freed while five are open is taken again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/conversation.h"
#include "server/output_text.h"
#include "tests/support/dde/dde_client.h"

namespace {

using dde_test::Client;
using dde_test::Count;
using dde_test::Find;
using dde_test::Messages;

class ReviewConversations : public dde_test::DdeTest {
  protected:
    static int16_t SlotOf(HWND window) {
        for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot)
            if (window != 0 && server_state.slots.server_window[slot] == window) return slot;
        return -1;
    }
};

// The answer to an initiate is sent while the client's broadcast runs, never posted, and it
// names the initiate's own atoms: for a new topic and for one in use alike.
TEST_F(ReviewConversations, InitiatesAreAnsweredBySendMessageWithTheirOwnAtoms) {
    struct Seen {
        bool sent;
        HWND to;
        WPARAM from;
        LPARAM lParam;
    };
    std::vector<Seen> answers;
    int posts = 0;
    win16::SetMessageSpy([&](const win16::SpyRecord& r) {
        if (r.message == WM_DDE_ACK) answers.push_back({r.sent, r.window, r.wParam, r.lParam});
        if (!r.sent) ++posts;
    });
    Client first("first"), second("second");
    // Atoms the clients keep alive, so that their numbers can be compared with the answers.
    const ATOM application = GlobalAddAtom("MORVADBF.EXE");
    const ATOM topic = GlobalAddAtom("SALES");
    ASSERT_EQ(first.Initiate("MORVADBF.EXE", "SALES"), 1);
    second.Initiate("MORVADBF.EXE", "SALES");
    win16::SetMessageSpy(nullptr);

    ASSERT_EQ(answers.size(), 2u);
    for (const Seen& a : answers) {
        EXPECT_TRUE(a.sent);
        EXPECT_EQ(a.to, first.window()) << "the topic's conversation is the first client's";
        EXPECT_EQ(a.from, first.server());
        EXPECT_EQ(LOWORD(a.lParam), application);
        EXPECT_EQ(HIWORD(a.lParam), topic);
    }
    EXPECT_EQ(posts, 0);
    GlobalDeleteAtom(application);
    GlobalDeleteAtom(topic);
}

// Topics are told apart by their names, case included. (While one client holds the atom SALES,
// another's "sales" names the same atom, spelled SALES: clients keep to one spelling.)
TEST_F(ReviewConversations, TopicsDifferingInCaseAreTwoConversations) {
    Client upper("upper"), lower("lower");
    ASSERT_EQ(upper.Initiate("MORVADBF.EXE", "SALES"), 1);
    ASSERT_EQ(lower.Initiate("MORVADBF.EXE", "sales"), 1);
    EXPECT_EQ(SlotOf(upper.server()), 0);
    EXPECT_EQ(SlotOf(lower.server()), 1);
    EXPECT_STREQ(server_state.slots.topic_name[1], "sales");
    EXPECT_EQ(server_state.conversation_count, 2);
}

// With five conversations open a new topic is declined; once one of them ends through CloseFile
// the same initiate is answered, in the slot that became free.
TEST_F(ReviewConversations, DeclinedTopicGetsTheSlotThatCloseFileFrees) {
    Client clients[5];
    const char* topics[] = {"A", "B", "C", "D", "E"};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(clients[i].Initiate("MORVADBF.EXE", topics[i]), 1);
    Client late("late");
    EXPECT_EQ(late.Initiate("MORVADBF.EXE", "F"), 0);

    const Messages end = clients[2].Execute("[CloseFile(NOSUCH)]");
    ASSERT_EQ(Count(end, WM_DDE_ACK), 1);
    EXPECT_EQ(server_state.conversation_count, 4);

    ASSERT_EQ(late.Initiate("MORVADBF.EXE", "F"), 1);
    EXPECT_EQ(SlotOf(late.server()), 2);
    EXPECT_STREQ(server_state.slots.topic_name[2], "F");
    EXPECT_EQ(server_state.conversation_count, 5);
    const Messages cell = late.Request("GET_TABLE_CELL");
    ASSERT_NE(Find(cell, WM_DDE_DATA), nullptr);
    EXPECT_EQ(Find(cell, WM_DDE_DATA)->text, "0, 0");
}

// The longest names an atom holds pass through every buffer of the conversation whole, and
// texts built from them stop at 255 characters.
TEST_F(ReviewConversations, LongestNamesFitAndTheirTextsAreCut) {
    const std::string topic(255, 'T');
    Client clients[5];
    ASSERT_EQ(clients[0].Initiate("MORVADBF.EXE", topic.c_str()), 1);
    EXPECT_EQ(std::string(server_state.slots.topic_name[0]), topic);
    const char* others[] = {"B", "C", "D", "E"};
    for (int i = 1; i < 5; ++i) ASSERT_EQ(clients[i].Initiate("MORVADBF.EXE", others[i - 1]), 1);
    // The same long topic again is the open conversation.
    Client again("again");
    EXPECT_EQ(again.Initiate("MORVADBF.EXE", topic.c_str()), 0);
    EXPECT_EQ(Count(clients[0].received(), WM_DDE_ACK), 2);

    const std::string sixth(255, 'S');
    EXPECT_EQ(again.Initiate("MORVADBF.EXE", sixth.c_str()), 0);
    EXPECT_EQ(std::strlen(output_text), 255u);
    EXPECT_EQ(std::string(output_text).substr(0, 8), "Server: ");

    const std::string item(255, 'I');
    const Messages m = clients[1].Request(item.c_str());
    ASSERT_EQ(Count(m, WM_DDE_ACK), 1);
    EXPECT_FALSE(m[0].positive());
    EXPECT_EQ(m[0].atom_name, item);
    EXPECT_EQ(std::string(output_text), ("Invalid data request: " + item).substr(0, 255));
}

}  // namespace
