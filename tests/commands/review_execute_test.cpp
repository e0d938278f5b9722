// Commands inside whole execute strings from a scripted client: what runs after CloseFile or
// CloseIndex has ended the conversation, which file CloseFile closes and which stays selected,
// and Seek's note as a success.
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "server/conversation.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"
#include "tests/support/dde/dde_client.h"

namespace {

using command_test::CommandHelpers;
using command_test::padded;
using dde_test::Client;
using dde_test::Count;
using dde_test::Messages;

class ExecuteTest : public dde_test::DdeTest, protected CommandHelpers {
  protected:
    void SetUp() override {
        DdeTest::SetUp();
        prepare();
        write_people();
        write_name_index();
        morva_test::DbfBuilder other;
        other.field("CODE", 'C', 4).row({"X1"}).row({"X2"});
        write_dbf(other, "other.dbf");
        morva_test::DbfBuilder third;
        third.field("KEY", 'C', 2).row({"K1"}).row({"K2"}).row({"K3"});
        write_dbf(third, "third.dbf");
    }
    void TearDown() override {
        finish();
        DdeTest::TearDown();
    }
    int16_t open(Client& client, const char* topic) {
        EXPECT_EQ(client.Initiate("MORVADBF.EXE", topic), 1);
        return FindSlotByWindow(client.server());
    }
    // Whether an execute was answered by exactly one acknowledgement, and a positive one.
    static bool acknowledged_once(const Messages& messages, bool positive) {
        if (Count(messages, WM_DDE_ACK) != 1 || messages.size() != 1) return false;
        return dde_test::Find(messages, WM_DDE_ACK)->positive() == positive;
    }
    std::string reply(Client& client, const char* item) {
        const Messages messages = client.Request(item);
        const dde_test::Received* data = dde_test::Find(messages, WM_DDE_DATA);
        return data != nullptr ? data->text : "<refused>";
    }
};

TEST_F(ExecuteTest, CommandsAfterCloseFileRunOnTheFreedSlot) {
    Client client, keeper("keeper");
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(open(keeper, "KEEP"), 1);
    EXPECT_TRUE(
        acknowledged_once(client.Execute("[OpenFile(PEOPLE)][SetRecordPos(5)][CloseFile(PEOPLE)]["
                                         "OpenFile(PEOPLE)][SetTableCellPos(3,2)]"),
                          true));
    // The file closed and was opened again after the end, and the engine moved on to record 3.
    // What the freed slot's positions hold afterwards is left open here.
    EXPECT_GE(d4find_file("PEOPLE"), 0);
    EXPECT_EQ(server_state.slots.server_window[0], 0);
    EXPECT_EQ(d4record_number(), 3);
    EXPECT_EQ(reply(keeper, "GET_RECORD"), "BROWN     ,  51, T");
    // The next conversation in the freed slot has sent no command: it stands nowhere.
    Client next("next");
    ASSERT_EQ(open(next, "ORDERS"), 0);
    EXPECT_EQ(reply(next, "GET_TABLE_CELL"), "0, 0");
}

TEST_F(ExecuteTest, AFailureAfterCloseFileStopsTheRestUnacknowledged) {
    Client client, keeper("keeper");
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(open(keeper, "KEEP"), 1);
    EXPECT_TRUE(acknowledged_once(
        client.Execute("[OpenFile(PEOPLE)][CloseFile(PEOPLE)][SetRecordPos(0)][OpenFile(PEOPLE)]"),
        true));
    EXPECT_EQ(d4find_file("PEOPLE"), -1);
    EXPECT_EQ(reply(keeper, "GET_ERROR_TEXT"), "Cannot set record position to 0");
}

TEST_F(ExecuteTest, CloseFileClosesTheNamedFileNotTheSelectedOne) {
    Client client, keeper("keeper");
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(open(keeper, "KEEP"), 1);
    ASSERT_TRUE(acknowledged_once(
        keeper.Execute("[OpenFile(PEOPLE)][OpenFile(OTHER)][OpenFile(THIRD)][SelectFile(OTHER)]"),
        true));
    EXPECT_TRUE(acknowledged_once(client.Execute("[CloseFile(PEOPLE)]"), true));
    EXPECT_EQ(d4find_file("PEOPLE"), -1);
    EXPECT_GE(d4find_file("OTHER"), 0);
    EXPECT_GE(d4find_file("THIRD"), 0);
    // Closing leaves the most recently opened remaining file selected.
    EXPECT_EQ(reply(keeper, "GET_RECORD_COUNT"), "3");
}

TEST_F(ExecuteTest, CloseIndexReachesAnotherFilesIndex) {
    Client client, keeper("keeper");
    ASSERT_EQ(open(client, "SALES"), 0);
    ASSERT_EQ(open(keeper, "KEEP"), 1);
    ASSERT_TRUE(acknowledged_once(
        keeper.Execute("[OpenFile(PEOPLE)][OpenIndex(NAMEIDX)][OpenFile(OTHER)]"), true));
    EXPECT_TRUE(acknowledged_once(client.Execute("[CloseIndex(NAMEIDX)]"), true));
    EXPECT_EQ(i4find_file("NAMEIDX"), -1);
    // PEOPLE is back in record order: ADAMS (4) is followed by TAYLOR (5), not BROWN (3).
    ASSERT_TRUE(acknowledged_once(
        keeper.Execute("[SelectFile(PEOPLE)][SetRecordPos(4)][SkipRecord(1)]"), true));
    EXPECT_EQ(reply(keeper, "GET_TABLE_CELL"), "5, 1");
}

TEST_F(ExecuteTest, SeekNoteIsASuccessThatStaysInTheText) {
    Client client;
    ASSERT_EQ(open(client, "SALES"), 0);
    EXPECT_TRUE(acknowledged_once(
        client.Execute("[OpenFile(PEOPLE)][OpenIndex(NAMEIDX)][Seek(SM)][SkipRecord(1)]"), true));
    EXPECT_EQ(reply(client, "GET_ERROR_TEXT"), "Inexact find for seek SM");
    // SMITH (1) is followed by TAYLOR (5) in name order.
    EXPECT_EQ(reply(client, "GET_RECORD_POSITION"), "5");
    EXPECT_EQ(reply(client, "GET_FIELD"), padded("TAYLOR"));
}

}  // namespace
