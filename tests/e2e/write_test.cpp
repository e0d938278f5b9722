// Records written over DDE to a file with indexes, judged afterwards from outside by morvautil:
// every index in step with what was written, a unique index refusing a doubled key, and a
// server stopped by SIGTERM leaving its files whole.
#include <gtest/gtest.h>
#include <signal.h>

#include "client/client.h"
#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

using morva_client::Client;
using morva_client::Conversation;

class Writes : public ServedFolder {
  protected:
    // The day the writes were made (a run across midnight may give either).
    void ExpectUpdatedToday(const std::string& dbf, const std::string& day_before) {
        const std::string date = DateOfLastUpdate(dbf);
        EXPECT_TRUE(date == day_before || date == Today()) << date << ", not " << day_before;
    }
};

TEST_F(Writes, AppendsAndReplacementsKeepEveryIndexInStepAndAUniqueIndexRefusesDoubles) {
    Make({"create", "PEOPLE.DBF", "ID:C:4", "NAME:C:10", "AGE:N:3"});
    Import("PEOPLE.DBF", "0001,SMITH,42\n0002,JONES,7\n0003,BROWN,63\n");
    Make({"index", "PEOPLE.DBF", "IDS.NDX", "ID", "--unique"});
    Make({"index", "PEOPLE.DBF", "NAMES.NDX", "NAME"});
    Make({"index", "PEOPLE.DBF", "AGES.NDX", "AGE"});
    Backdate("PEOPLE.DBF");
    const std::string day_before = Today();

    Process server;
    StartServer(&server);
    const Finished f = Script(R"(
exec [OpenFile(PEOPLE)][OpenIndex(IDS)][OpenIndex(NAMES)][OpenIndex(AGES)]
# An append becomes the conversation's current record.
exec [BlankAllFields]
poke SET_RECORD 0004,GREEN,30
exec [WriteNewRecord]
request GET_RECORD_POSITION
request GET_RECORD_COUNT
# A replacement that changes the name and the age.
exec [SetRecordPos(2)]
poke SET_RECORD 0002,ADAMS,8
exec [ReplaceRecord]
request GET_RECORD
# The unique index refuses an append of a key it holds, and nothing is appended.
exec [BlankAllFields]
poke SET_RECORD 0001,DOUBLE,1
exec [WriteNewRecord]
request GET_RECORD_COUNT
# ... and a replacement taking another record's key, and nothing is written.
exec [SetRecordPos(3)]
poke SET_RECORD 0004,BROWN,63
exec [ReplaceRecord]
# A record keeping its own unique key may change the rest.
exec [SetRecordPos(3)]
poke SET_RECORD 0003,BROWNE,64
exec [ReplaceRecord]
# With no current record (a seek past the end), ReplaceRecord appends; the conversation stays
# on record 0 (and on field 3, where the poke ended).
exec [SelectIndex(NAMES)][Seek(ZZ)]
poke SET_RECORD 0005,YOUNG,21
exec [ReplaceRecord]
request GET_TABLE_CELL
request GET_RECORD_COUNT
# A second time the unique key is there already.
exec [ReplaceRecord]
request GET_RECORD_COUNT
)");
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.out, "4\n4\n0002, ADAMS     ,   8\n4\n0, 3\n5\n5\n");
    EXPECT_EQ(f.err,
              Refused("exec [WriteNewRecord]", "Cannot write new record") +
                  Refused("exec [ReplaceRecord]", "Cannot replace record 3") +
                  Refused("exec [SelectIndex(NAMES)][Seek(ZZ)]", "Seek ZZ beyond end of file") +
                  Refused("exec [ReplaceRecord]", "Cannot replace record 0"));
    // morvadde's terminate was the last conversation's: the server closed its files.
    EXPECT_EQ(server.Wait(), 0) << server.err();

    const Finished records = Util({"dump", "PEOPLE.DBF"});
    EXPECT_EQ(records.out,
              "1| |0001|SMITH     | 42\n"
              "2| |0002|ADAMS     |  8\n"
              "3| |0003|BROWNE    | 64\n"
              "4| |0004|GREEN     | 30\n"
              "5| |0005|YOUNG     | 21\n")
        << records.err;
    ExpectIndex("PEOPLE.DBF", "IDS.NDX", 5, "0001|1\n0002|2\n0003|3\n0004|4\n0005|5\n");
    ExpectIndex("PEOPLE.DBF", "NAMES.NDX", 5,
                "ADAMS     |2\nBROWNE    |3\nGREEN     |4\nSMITH     |1\nYOUNG     |5\n");
    ExpectIndex("PEOPLE.DBF", "AGES.NDX", 5, "8|2\n21|5\n30|4\n42|1\n64|3\n");
    ExpectUpdatedToday("PEOPLE.DBF", day_before);
}

std::string NameOf(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "P%05d", n);
    return text;
}

TEST_F(Writes, AServerStoppedBySigtermAfterAStreamOfAppendsClosesItsFiles) {
    Make({"create", "PEOPLE.DBF", "ID:C:4", "NAME:C:10", "AGE:N:3"});
    Make({"index", "PEOPLE.DBF", "NAMES.NDX", "NAME"});
    Make({"index", "PEOPLE.DBF", "AGES.NDX", "AGE"});
    Backdate("PEOPLE.DBF");
    const std::string day_before = Today();

    Process server;
    StartServer(&server);
    // Enough keys for several levels of blocks, more than the block cache holds: what is left
    // dirty in the cache, and each index header, reach the files only when they are closed.
    constexpr int kAppends = 400;
    {
        Client client;
        ASSERT_TRUE(client.Connect(socket())) << client.error();
        client.set_answer_wait(10000);
        const Conversation talk = client.Initiate("MORVADBF.EXE", "STREAM");
        ASSERT_TRUE(talk.open());
        ASSERT_TRUE(client.Execute(talk, "[OpenFile(PEOPLE)][OpenIndex(NAMES)][OpenIndex(AGES)]")
                        .accepted());
        for (int n = 1; n <= kAppends; ++n) {
            // Ages descend while names ascend, so both trees grow at both ends.
            const std::string record =
                "[BlankAllFields][SetFieldPosByNumber(2)][ReplaceFieldData(" + NameOf(n) +
                ")][SetFieldPosByNumber(3)][ReplaceFieldData(" +
                std::to_string((kAppends - n) % 1000) + ")][WriteNewRecord]";
            ASSERT_TRUE(client.Execute(talk, record).accepted()) << n;
        }
        // Stopped with the conversation still open, right after the last acknowledgement.
        server.Kill(SIGTERM);
        EXPECT_EQ(server.Wait(), 0) << server.err();
    }

    std::string names, ages;
    for (int n = 1; n <= kAppends; ++n) names += NameOf(n) + "    |" + std::to_string(n) + "\n";
    for (int n = kAppends; n >= 1; --n)
        ages += std::to_string(kAppends - n) + "|" + std::to_string(n) + "\n";
    ExpectIndex("PEOPLE.DBF", "NAMES.NDX", kAppends, names);
    ExpectIndex("PEOPLE.DBF", "AGES.NDX", kAppends, ages);
    ExpectUpdatedToday("PEOPLE.DBF", day_before);
}

}  // namespace
}  // namespace e2e
