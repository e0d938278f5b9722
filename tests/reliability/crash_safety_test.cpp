// The server killed (SIGKILL) at random moments while a client appends records and replaces
// records with new keys over DDE, with two indexes open, MORVA_SYNC alternating full and off:
// after each kill, with no reindex, `morvautil check` finds both indexes sound (it rolls back
// what the kill left unfinished first), every acknowledged write is in the file, every record is
// whole and either as acknowledged or as the one write in flight left it. At the end Python's
// dbf package and Perl's index_dump read the files. `make reliability` runs the long loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "client/client.h"
#include "engine/data/d4data.h"
#include "platform/dos/dos.h"
#include "tests/reliability/processes.h"
#include "tests/support/ndx_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using morva_client::Client;
using morva_client::Conversation;
using reliability::run_tool;

// Even and odd rounds take different MORVA_SYNC modes, so an even number gives each mode the same
// share, here 60 rounds.
constexpr int kRounds = 120;
constexpr int kLongRounds = 600;
// 62 bytes in all. Within a record the flag is byte 0, SEQ bytes 1 to 9, NAME 10 to 21 and FILL 22
// to 61. The create command in SetUp must declare the same widths, since check_records cuts the
// file by this number.
constexpr int kWidth = 1 + 9 + 12 + 40;  // deletion flag, SEQ N 9, NAME C 12, FILL C 40

// Zero padding gives every appended record its own key of eight characters up to seq 9999999, so
// 42 becomes N0000042.
std::string name_of(int32_t seq) {
    char s[16];
    std::snprintf(s, sizeof s, "N%07d", seq);
    return s;
}

// Text that differs from record to record all along its width, so a torn record shows.
std::string fill_of(int32_t seq) {
    // The pieces are digits and hyphens only, so the text can stand inside a quoted command
    // argument. Unsigned arithmetic wraps, which makes the sequence repeatable from seq alone: seq
    // 1 starts from 2654435761 and so with "35761-". The last piece is cut where the field ends.
    std::string f;
    for (uint32_t x = static_cast<uint32_t>(seq) * 2654435761u; f.size() < 40;
         x = x * 1103515245u + 12345u)
        f += std::to_string(x % 100000) + "-";
    return f.substr(0, 40);
}

// The exact bytes expected on disk for append_of(seq): a blank flag, SEQ right-aligned in nine
// places, NAME padded with blanks, then the fill. The two functions must change together, or whole
// records would be reported as wrong.
std::string record_of(int32_t seq) {
    char s[16];
    std::snprintf(s, sizeof s, "%9d", seq);
    std::string r = " " + std::string(s) + name_of(seq);
    r.resize(1 + 9 + 12, ' ');
    return r + fill_of(seq);
}

std::string append_of(int32_t seq) {
    return "[BlankAllFields][SetFieldPosByNumber(1)][ReplaceFieldData(" + std::to_string(seq) +
           ")][SetFieldPosByNumber(2)][ReplaceFieldData(" + name_of(seq) +
           ")][SetFieldPosByNumber(3)][ReplaceFieldData(\"" + fill_of(seq) + "\")][WriteNewRecord]";
}

// Reads a little-endian number by going from the highest byte down: bytes 2A 01 give 0x012A, which
// is 298. The caller must have made sure that the bytes are there, and at most four fit the
// result.
uint32_t le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Record 7 at version 123 gets R00007v23. The names index is unique, so the record number in the
// key keeps two records from ever colliding, and the R keeps replacements apart from the N names
// of appended records.
std::string replaced_name(int32_t r, int version) {
    char s[16];
    std::snprintf(s, sizeof s, "R%05dv%d", r, version % 100);
    return s;
}

// The record must be selected before its fields are filled. All three fields are sent, so the
// result depends on nothing the record held before and can be compared with record_with for the
// same arguments.
std::string replace_of(int32_t r, int32_t seq, const std::string& name, int32_t fill_seq) {
    return "[SetRecordPos(" + std::to_string(r) + ")][SetFieldPosByNumber(1)][ReplaceFieldData(" +
           std::to_string(seq) + ")][SetFieldPosByNumber(2)][ReplaceFieldData(" + name +
           ")][SetFieldPosByNumber(3)][ReplaceFieldData(\"" + fill_of(fill_seq) +
           "\")][ReplaceRecord]";
}

std::string record_with(int32_t seq, const std::string& name, int32_t fill_seq) {
    char s[16];
    std::snprintf(s, sizeof s, "%9d", seq);
    std::string r = " " + std::string(s) + name;
    r.resize(1 + 9 + 12, ' ');
    return r + fill_of(fill_seq);
}

// The files and the model live through all rounds of one test: each server opens what the last
// kill and recovery left, so damage missed in one round can still show in a later one.
class CrashSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        dbf = dir.file("data.dbf");
        names = dir.file("names.ndx");
        fills = dir.file("fills.ndx");
        socket = dir.file("dde.sock");
        auto made = run_tool(
            {reliability::bin("morvautil"), "create", dbf, "SEQ:N:9", "NAME:C:12", "FILL:C:40"},
            dir.path());
        ASSERT_EQ(0, made.exit_code) << made.output;
        // With a unique index here and one that allows repeated keys on FILL, each write has to
        // change the table and two trees.
        made = run_tool({reliability::bin("morvautil"), "index", "--unique", dbf, names, "NAME"},
                        dir.path());
        ASSERT_EQ(0, made.exit_code) << made.output;
        made = run_tool({reliability::bin("morvautil"), "index", dbf, fills, "FILL"}, dir.path());
        ASSERT_EQ(0, made.exit_code) << made.output;
    }

    // Record r as the file must hold it: as acknowledged, or as the write in flight made it.
    void check_records(int32_t acknowledged_count, const std::string& in_flight, int32_t flight_r) {
        const std::string raw = morva_test::read_file(dbf);
        ASSERT_GE(raw.size(), 32u);
        const int32_t header = static_cast<int32_t>(le(raw, 8, 2));
        const int32_t count = static_cast<int32_t>(le(raw, 4, 4));
        // The division drops a tail shorter than a record, such as an end-of-file mark: with a
        // header of 129 bytes, a file of 750 gives 621 / 62, so 10 records.
        const int32_t held = (static_cast<int32_t>(raw.size()) - header) / kWidth;
        EXPECT_EQ(held, count) << "the count and the records differ";
        EXPECT_GE(count, acknowledged_count) << "an acknowledged append is missing";
        // The client waits for each answer before it sends again, so at most one append can be
        // unacknowledged.
        EXPECT_LE(count, acknowledged_count + 1) << "more records than were sent";
        // Bounding by both numbers keeps the reads inside the file even when the header's count is
        // wrong.
        for (int32_t r = 1; r <= count && r <= held; ++r) {
            const std::string got =
                raw.substr(static_cast<size_t>(header + (r - 1) * kWidth), kWidth);
            const bool expected = r <= static_cast<int32_t>(model.size()) && got == model[r - 1];
            if (!expected && !(r == flight_r && got == in_flight)) {
                ADD_FAILURE() << "record " << r << " is not as written: [" << got << "]";
                break;
            }
        }
        // The model takes over what the kill decided, because the next round compares with it. An
        // append that did not land has flight_r above count and changes nothing; a replacement is
        // taken from the file, in its old or new form.
        if (count > static_cast<int32_t>(model.size()))
            model.push_back(in_flight);  // the unacknowledged append landed whole
        else if (flight_r >= 1 && flight_r <= count)
            model[flight_r - 1] = raw.substr(static_cast<size_t>(header + (flight_r - 1) * kWidth),
                                             kWidth);
    }

    void kill_loop(int rounds) {
        // The fixed seed repeats the random draws from run to run, though where a kill falls still
        // depends on timing.
        std::mt19937 rng(20241225);
        int killed_in_stream = 0, writes = 0, replacements = 0, rolled_back = 0;
        for (int round = 0; round < rounds; ++round) {
            const char* sync = round % 2 == 0 ? "full" : "off";
            SCOPED_TRACE("round " + std::to_string(round) + ", MORVA_SYNC=" + sync);
            reliability::Server server(socket, "C=" + dir.path(), dir.file("server.log"),
                                       {{"MORVA_SYNC", sync}});
            ASSERT_TRUE(server.Start()) << server.log();
            Client client;
            ASSERT_TRUE(client.Connect(socket)) << client.error();
            client.set_answer_wait(5000);
            Conversation talk = client.Initiate("MORVADBF.EXE", "APPEND");
            ASSERT_TRUE(talk.open());
            ASSERT_TRUE(
                client.Execute(talk, "[OpenFile(DATA)][OpenIndex(NAMES)][OpenIndex(FILLS)]")
                    .accepted());

            // One round in four kills without waiting for a write, which can hit the server while
            // it is still opening files or taking its first command. The others wait up to 40 ms
            // after the first acknowledgement. Both numbers are drawn before the thread starts, so
            // only this thread uses rng.
            const bool at_once = rng() % 4 == 0;
            const int delay_us = static_cast<int>(rng() % 40000);
            const pid_t pid = server.pid();
            std::atomic<bool> flowing{false};
            // The thread refers to locals of this round and must be joined before they go. No
            // ASSERT may stand between here and the join: its early return would destroy a running
            // thread and end the whole test program.
            std::thread killer([&]() {
                const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                // The bound makes the kill come even if no write is ever acknowledged.
                while (!at_once && !flowing && std::chrono::steady_clock::now() < bound)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (!at_once) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                kill(pid, SIGKILL);
            });
            std::string in_flight;
            int32_t flight_r = 0;
            // Longer than the killer's three seconds and its delay together, so the writing does
            // not normally stop before the kill.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            morva_client::Reply last;
            while (std::chrono::steady_clock::now() < end) {
                const int32_t count = static_cast<int32_t>(model.size());
                std::string commands;
                if (count > 0 && rng() % 3 == 0) {
                    flight_r = static_cast<int32_t>(rng() % count) + 1;
                    // Records are appended with SEQ equal to their number, so a replacement leaves
                    // SEQ alone and changes both indexed fields.
                    const int32_t seq = flight_r;
                    const std::string name = replaced_name(flight_r, ++version);
                    // The added million keeps the fill seeds of replacements away from those of
                    // appended records.
                    in_flight = record_with(seq, name, version + 1000000);
                    commands = replace_of(flight_r, seq, name, version + 1000000);
                } else {
                    flight_r = count + 1;
                    in_flight = record_of(flight_r);
                    commands = append_of(flight_r);
                }
                last = client.Execute(talk, commands);
                // Leaving here keeps flight_r and in_flight set, which tells check_records which
                // record may be in either state.
                if (!last.accepted()) break;
                // An append aims one past the records known before the write, a replacement at one
                // of them.
                if (flight_r > count) {
                    model.push_back(in_flight);
                } else {
                    model[flight_r - 1] = in_flight;
                    ++replacements;
                }
                ++writes;
                flowing = true;
                // Once acknowledged, the write is owed in full, so no record may be excused any
                // more.
                flight_r = 0;
            }
            killer.join();
            const int status = server.Wait(5000);
            // A clean exit or a crash of the server's own fails the round, since only the kill is
            // meant to end it.
            ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the server ended otherwise: " << server.log();
            // A refusal also ends the loop above, but it is an answer from a living server and not
            // an effect of the kill.
            ASSERT_NE(morva_client::Reply::Status::kRefused, last.status) << last.text;
            if (!at_once) ++killed_in_stream;

            // No reindex: what the kill left unfinished is rolled back, then both are checked.
            auto recover = run_tool({reliability::bin("morvautil"), "recover", dbf}, dir.path());
            ASSERT_EQ(0, recover.exit_code) << recover.output;
            // This depends on the tool's wording. The count is only printed, so a changed message
            // would show as zero and fail nothing.
            if (recover.output.find("rolled back,") != std::string::npos) ++rolled_back;
            for (const std::string& ndx : {names, fills}) {
                auto check = run_tool({reliability::bin("morvautil"), "check", dbf, ndx}, dir.path());
                ASSERT_EQ(0, check.exit_code) << ndx << ":\n" << check.output;
            }
            // The file is read after recovery, because a rollback may still change records.
            check_records(static_cast<int32_t>(model.size()), in_flight, flight_r);
            // Failures inside check_records only return from that function, so the loop has to
            // stop here before further rounds build on a wrong model.
            ASSERT_FALSE(HasFailure());
        }
        std::printf("%d kills (%d in the middle of a stream), %d writes acknowledged, %d of them "
                    "replacements; %d unfinished writes rolled back; both indexes sound after "
                    "every kill without a reindex\n",
                    rounds, killed_in_stream, writes, replacements, rolled_back);
        // About three rounds in four wait for the stream, some 90 of 120, so more than half leaves
        // room for chance.
        EXPECT_GT(killed_in_stream, rounds / 2);
        EXPECT_GT(model.size(), 50u);

        // Independent readers of the files as the last kill (and the check after it) left them.
        const std::string script = dir.file("read.py");
        morva_test::write_file(script,
                               "import dbf, sys\n"
                               "t = dbf.Table(sys.argv[1])\n"
                               "t.open()\n"
                               "print(len(t))\n"
                               "for r in t:\n"
                               "    print(r.name.strip())\n"
                               "t.close()\n");
        // A reader that is not installed is said at the end, as a skip, once the rest is done.
        std::string missing;
        if (std::system("/usr/bin/python3 -c 'import dbf' >/dev/null 2>&1") == 0) {
            auto read = run_tool({"/usr/bin/python3", script, dbf}, dir.path());
            std::string want = std::to_string(model.size()) + "\n";
            for (const std::string& r : model) {
                // NAME starts after the flag and the nine places of SEQ. Its padding is cut as the
                // script's strip does, so the two lists compare as plain text.
                std::string name = r.substr(10, 12);
                name.erase(name.find_last_not_of(' ') + 1);
                want += name + "\n";
            }
            EXPECT_EQ(read.exit_code, 0) << read.output;
            EXPECT_EQ(want, read.output);
        } else {
            missing = "python3-dbf is not installed";
        }
        if (ndxb::index_dump_available()) {
            for (const std::string& ndx : {names, fills})
                EXPECT_EQ("", ndxb::compare_with_index_dump(ndx)) << ndx;
        } else {
            missing += std::string(missing.empty() ? "" : "; ") + ndxb::INDEX_DUMP_MISSING;
        }
        // The skip returns from the function at once, so it has to stay the last step.
        if (!missing.empty()) GTEST_SKIP() << missing;
    }

    morva_test::TempDir dir;
    std::string dbf, names, fills, socket;
    // Record r is element r - 1, held as its full 62 bytes.
    std::vector<std::string> model;  // every record as acknowledged
    // Never reset between rounds, so each replacement gets a fill seed not used before.
    int version = 0;
};

TEST_F(CrashSafety, KilledDuringWritesLeavesWholeRecordsAndSoundIndexesWithoutAReindex) {
    kill_loop(kRounds);
}

// The long loop, for `make reliability`.
TEST_F(CrashSafety, DISABLED_LongKillLoop) {
    // GoogleTest passes over names that begin with DISABLED_ unless it is told to run them too.
    kill_loop(kLongRounds);
}

}  // namespace
