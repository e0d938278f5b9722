// Find and Seek through morvadde against a real server, on files and indexes morvautil made:
// where each outcome leaves the conversation, the text it leaves, and the index commands around
// them.
#include <gtest/gtest.h>

#include "client/client.h"
#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

struct Outcome {
    const char* commands;  // one execute string
    const char* position;  // GET_RECORD_POSITION afterwards
    const char* name;      // GET_FIELD (the current field is NAME) afterwards
    const char* text;      // GET_ERROR_TEXT afterwards; nullptr: as the initiate left it
    bool refused;          // the execute refused, with that text
};

// A new conversation leaves this in the one shared message text; a search that succeeds without
// a note leaves it there.
constexpr const char* kInitiateNote = "Server: Topic not active";

// Five people; the name index holds JONES twice, so a seek lands on the first of equal keys.
//   record  NAME   AGE  BORN      MEMBER
//   1       SMITH  42   19610305  T
//   2       JONES   7   20170101  F
//   3       BROWN  63   19600101  T
//   4       JONES  35   19890713  F
//   5       WHITE  19   20050228  T
// In name order: 3 2 4 1 5; in age order: 2 5 4 1 3; in birth order: 3 1 4 5 2.
class Search : public ServedFolder {
  protected:
    void SetUp() override {
        Make({"create", "PEOPLE.DBF", "NAME:C:10", "AGE:N:3", "BORN:D", "MEMBER:L"});
        Import("PEOPLE.DBF",
               "SMITH,42,19610305,T\nJONES,7,20170101,F\nBROWN,63,19600101,T\n"
               "JONES,35,19890713,F\nWHITE,19,20050228,T\n");
        Make({"index", "PEOPLE.DBF", "NAMES.NDX", "NAME"});
        Make({"index", "PEOPLE.DBF", "AGES.NDX", "AGE"});
        Make({"index", "PEOPLE.DBF", "BORN.NDX", "BORN"});
    }

    // One fresh server per case, so that GET_ERROR_TEXT holds only what the case left there.
    void Expect(const Outcome& c) {
        SCOPED_TRACE(c.commands);
        const std::string step = std::string("exec ") + c.commands;
        const Finished f = Session({"exec", c.commands, "request", "GET_RECORD_POSITION", "request",
                                    "GET_FIELD", "request", "GET_ERROR_TEXT"});
        EXPECT_EQ(f.code, c.refused ? 1 : 0);
        const std::string text = c.text ? c.text : kInitiateNote;
        EXPECT_EQ(f.out, std::string(c.position) + "\n" + c.name + "\n" + text + "\n");
        EXPECT_EQ(f.err, c.refused ? Refused(step, text) : "");
    }
};

TEST_F(Search, FindFromTheCurrentRecordOnInTheCurrentOrder) {
    const Outcome cases[] = {
        // The current record itself, though record 1 matches too.
        {"[OpenFile(PEOPLE)][SetRecordPos(3)][Find(AGE>40)]", "3", "BROWN     ", nullptr, false},
        {"[OpenFile(PEOPLE)][SetRecordPos(2)][Find(AGE>40)]", "3", "BROWN     ", nullptr, false},
        // The last record; an expression with blanks arrives whole when quoted.
        {"[OpenFile(PEOPLE)][Find(\"MEMBER .AND. AGE < 30\")]", "5", "WHITE     ", nullptr, false},
        // Nothing from record 4 on: back on record 4, its buffer read again.
        {"[OpenFile(PEOPLE)][SetRecordPos(4)][Find(AGE>99)]", "4", "JONES     ",
         "Cannot find AGE>99", true},
        // Only the blank buffer after the end matches (a blank number is 0): found, on record 0.
        {"[OpenFile(PEOPLE)][SetRecordPos(2)][Find(AGE<1)]", "0", "          ", nullptr, false},
        // In name order from JONES (2): JONES (4), then SMITH (1); record order would give 3.
        {"[OpenFile(PEOPLE)][OpenIndex(NAMES)][SetRecordPos(2)][Find(AGE>40)]", "1", "SMITH     ",
         nullptr, false},
        // In name order nothing after JONES (2) is above 50: BROWN (3) stands before it.
        {"[OpenFile(PEOPLE)][OpenIndex(NAMES)][SetRecordPos(2)][Find(AGE>50)]", "2", "JONES     ",
         "Cannot find AGE>50", true},
        // An expression that does not compile matches nothing.
        {"[OpenFile(PEOPLE)][SetRecordPos(2)][Find(AGE>>)]", "2", "JONES     ", "Cannot find AGE>>",
         true},
    };
    for (const Outcome& c : cases) Expect(c);
}

TEST_F(Search, SeekOnCharacterNumericAndDateIndexes) {
    // Each case starts on record 5, so a failed seek shows that it kept the position.
    const Outcome cases[] = {
        // Character index: the whole key, a prefix, a missing key, a key past the last.
        {"[OpenFile(PEOPLE)][OpenIndex(NAMES)][SetRecordPos(5)][Seek(\"JONES     \")]", "2",
         "JONES     ", nullptr, false},
        {"[OpenFile(PEOPLE)][OpenIndex(NAMES)][SetRecordPos(5)][Seek(JO)]", "2", "JONES     ",
         "Inexact find for seek JO", false},
        {"[OpenFile(PEOPLE)][OpenIndex(NAMES)][SetRecordPos(5)][Seek(K)]", "1", "SMITH     ",
         "Seek K not found - set to record after", true},
        {"[OpenFile(PEOPLE)][OpenIndex(NAMES)][SetRecordPos(5)][Seek(ZZ)]", "0", "          ",
         "Seek ZZ beyond end of file", true},
        // Numeric index: the text read as a number; a key is whole or missing.
        {"[OpenFile(PEOPLE)][OpenIndex(AGES)][SetRecordPos(5)][Seek(35)]", "4", "JONES     ",
         nullptr, false},
        {"[OpenFile(PEOPLE)][OpenIndex(AGES)][SetRecordPos(5)][Seek(40)]", "1", "SMITH     ",
         "Seek 40 not found - set to record after", true},
        {"[OpenFile(PEOPLE)][OpenIndex(AGES)][SetRecordPos(5)][Seek(64)]", "0", "          ",
         "Seek 64 beyond end of file", true},
        // Date index: CCYYMMDD turned into the day number the index holds.
        {"[OpenFile(PEOPLE)][OpenIndex(BORN)][SetRecordPos(5)][Seek(19890713)]", "4", "JONES     ",
         nullptr, false},
        {"[OpenFile(PEOPLE)][OpenIndex(BORN)][SetRecordPos(5)][Seek(19700101)]", "4", "JONES     ",
         "Seek 19700101 not found - set to record after", true},
        {"[OpenFile(PEOPLE)][OpenIndex(BORN)][SetRecordPos(5)][Seek(20200101)]", "0", "          ",
         "Seek 20200101 beyond end of file", true},
        {"[OpenFile(PEOPLE)][OpenIndex(BORN)][SetRecordPos(5)][Seek(19610230)]", "5", "WHITE     ",
         "Cannot seek 19610230", true},
        // No index open at all.
        {"[OpenFile(PEOPLE)][SetRecordPos(5)][Seek(SMITH)]", "5", "WHITE     ", "Cannot seek SMITH",
         true},
    };
    for (const Outcome& c : cases) Expect(c);
}

// A client that sends a Seek and its GET_RECORD together, without waiting in between, gets the
// two answers in order: the record sought, or after a refused Seek the record it left.
TEST_F(Search, ASeekAndTheRequestForItsRecordSentTogether) {
    Process server;
    StartServer(&server);
    morva_client::Client c;
    ASSERT_TRUE(c.Connect(socket(), 5000, gateway::HELLO_AUTO_ACK)) << c.error();
    const morva_client::Conversation talk = c.Initiate("MORVADBF.EXE", "PIPELINE");
    ASSERT_TRUE(talk.open());
    ASSERT_TRUE(c.Execute(talk, "[OpenFile(PEOPLE)][OpenIndex(NAMES)]").accepted());
    const struct {
        const char* seek;
        bool found;
        const char* record;
    } cases[] = {
        {"WHITE", true, "WHITE     ,  19,"},
        {"JONES", true, "JONES     ,   7,"},  // the first of the equal keys: record 2
        {"ADAMS", false, "BROWN     ,  63,"},  // not there: refused, on the next key
        {"SMITH", true, "SMITH     ,  42,"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.seek);
        morva_client::Reply seek;
        const morva_client::Reply record =
            c.ExecuteThenRequest(talk, std::string("[Seek(") + k.seek + ")]", "GET_RECORD", &seek);
        EXPECT_EQ(seek.accepted(), k.found);
        ASSERT_TRUE(record.accepted()) << record.text;
        EXPECT_EQ(record.text.rfind(k.record, 0), 0u) << record.text;
    }
    EXPECT_EQ(c.Terminate(talk).status, morva_client::Reply::Status::kTerminated);
    EXPECT_EQ(server.Wait(5000), 0);
}

TEST_F(Search, SelectingAndUnselectingIndexesAndCloseIndexEndingTheConversation) {
    Process server;
    StartServer(&server);
    const Finished first = Script(R"(
# Opening an index selects it: age order, from 7 (record 2) to 19 (record 5).
exec [OpenFile(PEOPLE)][OpenIndex(NAMES)][OpenIndex(AGES)][SetRecordPos(2)][SkipRecord(1)]
request GET_RECORD_POSITION
# Name order, from JONES (2) to JONES (4).
exec [SelectIndex(NAMES)][SetRecordPos(2)][SkipRecord(1)]
request GET_RECORD_POSITION
# Record order.
exec [UnselectIndex][SetRecordPos(2)][SkipRecord(1)]
request GET_RECORD_POSITION
# With none selected a seek searches the most recently opened index, AGES.
exec [Seek(63)]
request GET_RECORD_POSITION
# A name no open index has leaves none selected.
exec [SelectIndex(NAMES)][SelectIndex(NOSUCH)]
exec [SetRecordPos(2)][SkipRecord(1)]
request GET_RECORD_POSITION
# Closing an index ends the conversation with a positive acknowledgement.
exec [CloseIndex(NAMES)]
request GET_RECORD_POSITION
)");
    EXPECT_EQ(first.code, 1);
    EXPECT_EQ(first.out, "5\n4\n3\n3\n3\n");
    EXPECT_EQ(first.err,
              Refused("exec [SelectIndex(NAMES)][SelectIndex(NOSUCH)]", "Cannot select NOSUCH") +
                  "morvadde: request GET_RECORD_POSITION failed: the conversation has ended\n");
    EXPECT_TRUE(server.Running()) << "a conversation ended by CloseIndex ends no server";

    // The file stays open with AGES alone; NAMES is closed, not merely unselected.
    const Finished second = Script(R"(
exec [OpenFile(PEOPLE)][SelectIndex(NAMES)]
exec [SelectIndex(AGES)][Seek(42)]
request GET_RECORD_POSITION
exec [CloseIndex(NAMES)]
)");
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.out, "1\n");
    EXPECT_EQ(second.err,
              Refused("exec [OpenFile(PEOPLE)][SelectIndex(NAMES)]", "Cannot select NAMES") +
                  Refused("exec [CloseIndex(NAMES)]", "the conversation has ended"));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(Morvadde({"terminate"}).code, 0);
    EXPECT_EQ(server.Wait(), 0) << server.err();
}

}  // namespace
}  // namespace e2e
