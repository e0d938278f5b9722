// The server killed (SIGKILL) at random moments while a client appends records over DDE: the
// data file it leaves opens with a record count its records back, every acknowledged append is
// there, every counted record is whole, the index is either sound or reported unsound by
// `morvautil check`, and `morvautil reindex` makes it sound again. Every other round the index
// is left as the kill left it, so the next server starts on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "client/client.h"
#include "engine/data/d4data.h"
#include "platform/dos/dos.h"
#include "tests/reliability/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using morva_client::Client;
using morva_client::Conversation;
using reliability::run_tool;

constexpr int kRounds = 24;
constexpr int kWidth = 1 + 9 + 12 + 40;  // deletion flag, SEQ N 9, NAME C 12, FILL C 40

std::string name_of(int32_t seq) {
    char s[16];
    std::snprintf(s, sizeof s, "N%07d", seq);
    return s;
}

// Text that differs from record to record all along its width, so a torn record shows.
std::string fill_of(int32_t seq) {
    std::string f;
    for (uint32_t x = static_cast<uint32_t>(seq) * 2654435761u; f.size() < 40;
         x = x * 1103515245u + 12345u)
        f += std::to_string(x % 100000) + "-";
    return f.substr(0, 40);
}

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

uint32_t le(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

class CrashSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        dbf = dir.file("data.dbf");
        ndx = dir.file("data.ndx");
        socket = dir.file("dde.sock");
        auto made = run_tool(
            {reliability::bin("morvautil"), "create", dbf, "SEQ:N:9", "NAME:C:12", "FILL:C:40"},
            dir.path());
        ASSERT_EQ(0, made.exit_code) << made.output;
        made = run_tool({reliability::bin("morvautil"), "index", dbf, ndx, "NAME"}, dir.path());
        ASSERT_EQ(0, made.exit_code) << made.output;
        setenv("MORVA_DRIVES", ("C=" + dir.path()).c_str(), 1);
        dos::load_drive_map();
    }

    // The file as the killed server left it: the count never runs ahead of the records, every
    // acknowledged append is counted, at most the one in flight besides, and every counted
    // record is whole. Gives the count.
    int32_t check_file_as_left(int32_t acknowledged) {
        const std::string raw = morva_test::read_file(dbf);
        EXPECT_GE(raw.size(), 32u);
        if (raw.size() < 32) return -1;
        const int32_t header = static_cast<int32_t>(le(raw, 8, 2));
        const int32_t count = static_cast<int32_t>(le(raw, 4, 4));
        const int32_t held = (static_cast<int32_t>(raw.size()) - header) / kWidth;
        EXPECT_GE(held, count) << "the header counts records the file does not hold";
        EXPECT_GE(count, acknowledged) << "an acknowledged append is missing";
        EXPECT_LE(count, acknowledged + 1) << "more records than were sent";
        for (int32_t r = 1; r <= count && r <= held; ++r) {
            const std::string got =
                raw.substr(static_cast<size_t>(header + (r - 1) * kWidth), kWidth);
            if (got != record_of(r)) {
                ADD_FAILURE() << "record " << r << " is not whole: [" << got << "]";
                break;
            }
        }
        return count;
    }

    // Opened by the engine, as the next server will open it: the same count, and the file cut
    // to exactly those records and the end marker when it held more.
    void check_open(int32_t count) {
        int16_t n = d4open_file("DATA");
        ASSERT_GE(n, 0) << "error " << g4.u4last_error;
        EXPECT_EQ(count, d4record_count());
        if (count > 0) {
            EXPECT_EQ(0, d4bottom());
            EXPECT_EQ(record_of(count), std::string(d4selected()->record, kWidth));
        }
        EXPECT_EQ(0, d4close_file());
        const long size = morva_test::file_size(dbf);
        EXPECT_EQ(count, (size - (32 + 3 * 32 + 1)) / kWidth);
    }

    morva_test::TempDir dir;
    std::string dbf, ndx, socket;
};

TEST_F(CrashSafety, KilledDuringAppendsLeavesWholeRecordsAndReindexRestoresTheIndex) {
    std::mt19937 rng(20240517);
    int32_t records = 0;
    int acknowledged_total = 0, unsound = 0, killed_in_stream = 0;
    const std::string sound = ": sound: ";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reliability::Server server(socket, "C=" + dir.path(), dir.file("server.log"));
        ASSERT_TRUE(server.Start()) << server.log();
        Client client;
        ASSERT_TRUE(client.Connect(socket)) << client.error();
        client.set_answer_wait(5000);
        Conversation talk = client.Initiate("MORVADBF.EXE", "APPEND");
        ASSERT_TRUE(talk.open());
        ASSERT_TRUE(client.Execute(talk, "[OpenFile(DATA)][OpenIndex(DATA)]").accepted());

        // Somewhere in the stream once it flows, or (one round in four) as it begins.
        const bool at_once = rng() % 4 == 0;
        const int delay_us = static_cast<int>(rng() % 40000);
        const pid_t pid = server.pid();
        std::atomic<bool> flowing{false};
        std::thread killer([&]() {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!at_once && !flowing && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!at_once) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            kill(pid, SIGKILL);
        });
        int32_t acknowledged = records;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        morva_client::Reply last;
        while (std::chrono::steady_clock::now() < end) {
            last = client.Execute(talk, append_of(acknowledged + 1));
            if (!last.accepted()) break;
            ++acknowledged;
            flowing = true;
        }
        killer.join();
        const int status = server.Wait(5000);
        ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the server ended otherwise: " << server.log();
        // Only the kill ends the stream: a refusal would be a fault of its own.
        ASSERT_NE(morva_client::Reply::Status::kRefused, last.status) << last.text;
        if (!at_once) ++killed_in_stream;
        acknowledged_total += acknowledged - records;

        const int32_t count = check_file_as_left(acknowledged);
        ASSERT_FALSE(HasFailure());
        check_open(count);
        records = count;

        auto check = run_tool({reliability::bin("morvautil"), "check", dbf, ndx}, dir.path());
        ASSERT_TRUE(check.exit_code == 0 || check.exit_code == 1) << check.output;
        ASSERT_FALSE(check.output.empty());
        if (check.exit_code == 1) {
            ++unsound;
            // Every other round the next server starts on the index as the kill left it.
            if (round % 2 == 0 && round != kRounds - 1) continue;
            auto rebuilt =
                run_tool({reliability::bin("morvautil"), "reindex", dbf, ndx}, dir.path());
            ASSERT_EQ(0, rebuilt.exit_code) << rebuilt.output;
            check = run_tool({reliability::bin("morvautil"), "check", dbf, ndx}, dir.path());
            ASSERT_EQ(0, check.exit_code) << check.output;
        }
        const std::string expected =
            std::to_string(count) + " entries for " + std::to_string(count) + " records";
        EXPECT_NE(std::string::npos, check.output.find(sound + expected)) << check.output;
    }
    std::printf(
        "%d kills, %d in the middle of the stream; %d appends acknowledged; the index "
        "was left unsound %d times\n",
        kRounds, killed_in_stream, acknowledged_total, unsound);
    EXPECT_GT(killed_in_stream, kRounds / 2);
    EXPECT_GT(records, 100);
}

}  // namespace
