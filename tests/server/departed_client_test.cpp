// A client that leaves while other conversations are open has its terminate refused; once its
// window is gone, its slot and topic are given back at the next initiate, so that departed
// clients cannot use up the five conversations or keep a topic from everybody for good.
#include <gtest/gtest.h>

#include <memory>

#include "server/conversation.h"
#include "tests/support/dde/dde_client.h"

namespace {

using dde_test::Client;
using dde_test::Count;

class DepartedClients : public dde_test::DdeTest {};

TEST_F(DepartedClients, TheirSlotsAndTopicsComeBack) {
    Client stays("stays");
    ASSERT_EQ(stays.Initiate("MORVADBF.EXE", "KEEP"), 1);
    // Clients come, each takes a slot, and leave: each terminate is refused. Eight of them,
    // more than the five slots, on topics used again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const char* topic : {"A", "B", "C", "D"}) {
            auto gone = std::make_unique<Client>("gone");
            ASSERT_EQ(gone->Initiate("MORVADBF.EXE", topic), 1) << topic;
            const auto answer = gone->Terminate();
            EXPECT_EQ(Count(answer, WM_DDE_ACK), 1) << "the refusal";
            EXPECT_EQ(Count(answer, WM_DDE_TERMINATE), 0);
        }
        // Only the last departed one still holds its slot; the next initiate gives it back.
        EXPECT_EQ(server_state.conversation_count, 2);
    }
    // A new client gets one of the slots, on a topic a departed client held, answered to itself.
    Client next("next");
    EXPECT_EQ(next.Initiate("MORVADBF.EXE", "B"), 1);
    EXPECT_NE(next.server(), 0);
    EXPECT_EQ(server_state.conversation_count, 2);
    // The client that stayed keeps its conversation.
    const auto reply = stays.Request("GET_TABLE_CELL");
    EXPECT_EQ(Count(reply, WM_DDE_DATA), 1);
}

TEST_F(DepartedClients, LiveClientsKeepTheirTopic) {
    Client first("first"), second("second");
    ASSERT_EQ(first.Initiate("MORVADBF.EXE", "SALES"), 1);
    ASSERT_EQ(second.Initiate("MORVADBF.EXE", "STOCK"), 1);
    const auto refused = second.Terminate();
    EXPECT_EQ(Count(refused, WM_DDE_ACK), 1);
    // second is still there: an initiate for its topic is answered to it, not to the asker.
    Client third("third");
    EXPECT_EQ(third.Initiate("MORVADBF.EXE", "STOCK"), 0);
    EXPECT_EQ(server_state.conversation_count, 2);
}

}  // namespace
