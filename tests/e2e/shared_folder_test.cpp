// Two server processes serving one folder, each on its own socket: they share the data file and
// its indexes only through the lock bytes and the index change counter. (How the locks are held
// and waited for is in sharing_locks_test.cpp.)
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <memory>
#include <thread>

#include "client/client.h"
#include "tests/e2e/served_folder.h"
#include "tests/e2e/talk.h"

namespace e2e {
namespace {

using morva_client::Reply;

// Releases the lock of both indexes: each SelectIndex and UnselectIndex gives up the lock of
// the index selected before it.
constexpr const char* kReleaseIndexes = "[SelectIndex(NAMES)][SelectIndex(SEQS)][UnselectIndex]";

std::string NameOf(char by, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%05d", by, n);
    return text;
}

// GET_RECORD of a record with that name and sequence number.
std::string RecordOf(const std::string& name, int seq) {
    char text[32];
    std::snprintf(text, sizeof text, "%s, %6d", name.c_str(), seq);
    return text;
}

std::string AppendOf(const std::string& name, int seq) {
    return "[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(" + name +
           ")][SetFieldPosByNumber(2)][ReplaceFieldData(" + std::to_string(seq) +
           ")][WriteNewRecord]";
}

class SharedFolder : public ServedFolder {
  protected:
    void SetUp() override {
        Make({"create", "PEOPLE.DBF", "NAME:C:6", "SEQ:N:6"});
        Make({"index", "PEOPLE.DBF", "NAMES.NDX", "NAME"});
        Make({"index", "PEOPLE.DBF", "SEQS.NDX", "SEQ"});
        StartServer(&server_a_, "a.sock");
        StartServer(&server_b_, "b.sock");
    }

    // Both conversations open the file and its indexes in the same order, so both servers take
    // the index locks in the same order. The file is still empty: opening it locks no record.
    void OpenBoth() {
        for (auto [talk, name] : {std::pair{&a_, "a.sock"}, std::pair{&b_, "b.sock"}}) {
            ASSERT_TRUE(talk->Open(socket(name), "SHARED")) << name;
            ASSERT_TRUE(
                talk->Exec("[OpenFile(PEOPLE)][OpenIndex(NAMES)][OpenIndex(SEQS)]").accepted())
                << name;
        }
    }

    // Each conversation's terminate is its server's last: both servers close their files.
    void EndBoth() {
        EXPECT_TRUE(a_.End());
        EXPECT_TRUE(b_.End());
        EXPECT_EQ(server_a_.Wait(), 0) << server_a_.err();
        EXPECT_EQ(server_b_.Wait(), 0) << server_b_.err();
    }

    Process server_a_, server_b_;
    Talk a_, b_;
};

TEST_F(SharedFolder, AppendsThroughTwoServersAtOnceLandOnceEachInTheFileAndBothIndexes) {
    OpenBoth();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kEach = 150;
    // Server A appends A00001.. with even sequence numbers, server B B00001.. with odd ones;
    // each append gives its index locks back in the same execute.
    struct Stream {
        Talk* talk;
        char by;
        std::vector<std::string> positions;  // the record number each append reported
        std::string failure;
    };
    Stream streams[] = {{&a_, 'A', {}, ""}, {&b_, 'B', {}, ""}};
    // The streams meet every ten appends, so that both keep appending at once however the
    // machine schedules them. One that fails leaves the meetings, and the other goes on alone.
    std::barrier meet(2);
    auto run = [&meet](Stream* s) {
        for (int n = 1; n <= kEach; ++n) {
            const int seq = s->by == 'A' ? 2 * n : 2 * n - 1;
            const Reply r = s->talk->Exec(AppendOf(NameOf(s->by, n), seq) + kReleaseIndexes);
            if (!r.accepted()) {
                s->failure = "append " + NameOf(s->by, n) + " not accepted: " + r.text;
                meet.arrive_and_drop();
                return;
            }
            s->positions.push_back(s->talk->Ask("GET_RECORD_POSITION"));
            if (n % 10 == 0) meet.arrive_and_wait();
        }
    };
    std::thread first(run, &streams[0]), second(run, &streams[1]);
    first.join();
    second.join();
    for (const Stream& s : streams) ASSERT_EQ(s.failure, "") << s.by;

    // Every append got a record number of its own, and together they are 1 to 2 x kEach.
    std::map<int, std::string> name_at;
    std::map<int, int> seq_at;
    for (const Stream& s : streams) {
        for (int n = 1; n <= kEach; ++n) {
            const int r = std::atoi(s.positions[n - 1].c_str());
            EXPECT_TRUE(name_at.emplace(r, NameOf(s.by, n)).second)
                << "record " << s.positions[n - 1] << " reported twice";
            seq_at[r] = s.by == 'A' ? 2 * n : 2 * n - 1;
        }
    }
    ASSERT_EQ(name_at.size(), 2u * kEach);
    EXPECT_EQ(name_at.begin()->first, 1);
    EXPECT_EQ(name_at.rbegin()->first, 2 * kEach);
    int changes = 0;
    for (auto r = std::next(name_at.begin()); r != name_at.end(); ++r)
        if (r->second[0] != std::prev(r)->second[0]) ++changes;
    std::printf("the appending server changed %d times in %d records\n", changes, 2 * kEach);

    // Each server finds what the other appended: its cached blocks gave way to the other's
    // changes. Each stands on a record of the other's afterwards, no record the other needs.
    EXPECT_TRUE(a_.Exec("[SelectIndex(NAMES)][Seek(B00077)]").accepted());
    EXPECT_EQ(a_.Ask("GET_RECORD"), RecordOf("B00077", 153));
    EXPECT_TRUE(a_.Exec(std::string("[SelectIndex(SEQS)][Seek(99)]") + kReleaseIndexes).accepted());
    EXPECT_EQ(a_.Ask("GET_RECORD"), RecordOf("B00050", 99));
    EXPECT_TRUE(
        b_.Exec(std::string("[SelectIndex(NAMES)][Seek(A00150)]") + kReleaseIndexes).accepted());
    EXPECT_EQ(b_.Ask("GET_RECORD"), RecordOf("A00150", 300));
    EXPECT_EQ(a_.Ask("GET_RECORD_COUNT"), std::to_string(2 * kEach));
    EXPECT_EQ(b_.Ask("GET_RECORD_COUNT"), std::to_string(2 * kEach));
    EndBoth();

    std::string records, names, seqs;
    for (const auto& [r, name] : name_at) {
        char line[64];
        std::snprintf(line, sizeof line, "%d| |%s|%6d\n", r, name.c_str(), seq_at[r]);
        records += line;
    }
    std::map<std::string, int> by_name;
    std::map<int, int> by_seq;
    for (const auto& [r, name] : name_at) {
        by_name[name] = r;
        by_seq[seq_at[r]] = r;
    }
    for (const auto& [name, r] : by_name) names += name + "|" + std::to_string(r) + "\n";
    for (const auto& [seq, r] : by_seq)
        seqs += std::to_string(seq) + "|" + std::to_string(r) + "\n";
    EXPECT_EQ(Util({"dump", "PEOPLE.DBF"}).out, records);
    ExpectIndex("PEOPLE.DBF", "NAMES.NDX", 2 * kEach, names);
    ExpectIndex("PEOPLE.DBF", "SEQS.NDX", 2 * kEach, seqs);
}

}  // namespace
}  // namespace e2e
