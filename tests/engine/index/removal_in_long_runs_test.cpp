// Removing an entry from a long run of equal keys: once the run is known (walked once, or its
// entries placed by this program), a removal reads about one path of blocks whatever the run's
// length, and the hints it goes by are checked, so that entries moved by splits, by another
// program's changes or by a change this program gave up are still found, and equal keys keep
// the order they arrived in.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

std::string k(const char* name) {
    return ndxb::char_key(name, 10);
}

class RemovalInLongRuns : public IndexTest {
  protected:
    // `run` records keyed M between a few A's and Z's, in blocks of 4.
    int16_t open_run(int run) {
        rows.clear();
        for (int i = 0; i < run + 10; ++i) rows.push_back({i < 5 ? "A" : (i < run + 5 ? "M" : "Z"), 0, ""});
        return open_with_index(rows, options("NAME", 4));
    }
    // Blocks taken from the file (by a system call or from its mapping) by one removal made
    // with an empty block cache.
    int32_t reads_of_a_removal(int16_t n, const char* key, int32_t record, int16_t* rc) {
        EXPECT_EQ(0, b4release_all(n));
        const int32_t before = i4g.block_reads;
        *rc = i3remove(n, k(key).c_str(), record);
        return i4g.block_reads - before;
    }
    std::vector<Row> rows;
};

TEST_F(RemovalInLongRuns, ARemovalReadsOnePathWhateverTheRunsLength) {
    int32_t depth_reads = 0;
    for (const int run : {200, 2000}) {
        SCOPED_TRACE(std::to_string(run) + " equal keys");
        close_index_handles();
        engine_test::reset_engine();
        const int16_t n = open_run(run);
        int16_t rc = -1;
        // The first removal from the run walks it once...
        const int32_t first = reads_of_a_removal(n, "M", run + 5, &rc);
        ASSERT_EQ(0, rc);
        EXPECT_GT(first, run / 4 / 2) << "the run was not walked";
        // ...and from then on a removal reads the path to its leaf only, at either end.
        for (const int32_t record : {run + 4, 6, run / 2}) {
            const int32_t reads = reads_of_a_removal(n, "M", record, &rc);
            ASSERT_EQ(0, rc) << "record " << record;
            EXPECT_LE(reads, 9) << "record " << record;
            depth_reads = std::max(depth_reads, reads);
        }
        // An entry that is not there: the run is walked (nothing leads to it), and nothing goes.
        EXPECT_EQ(1, i3remove(n, k("M").c_str(), run + 6));
        std::vector<int32_t> want;
        for (int32_t r = 1; r <= run + 10; ++r) {
            if (r != run + 5 && r != run + 4 && r != 6 && r != run / 2) want.push_back(r);
        }
        EXPECT_EQ(want, walk(n)) << "arrival order";
    }
    EXPECT_GT(depth_reads, 0);
}

// Entries placed in memory, then given up (a write that failed): the hints of where they went
// lead nowhere, and the removal of the entries still there finds them by the walk.
TEST_F(RemovalInLongRuns, HintsOfChangesGivenUpLeadToTheWalk) {
    const int16_t n = open_run(300);
    i4g.write_in_memory = 1;  // as in a record write: nothing reaches the file early
    for (int32_t r = 400; r < 460; ++r) ASSERT_EQ(0, i4insert_key(n, k("M").c_str(), r));
    i4g.write_in_memory = 0;
    i4forget_changes(n);
    EXPECT_EQ(1, i3remove(n, k("M").c_str(), 430)) << "an entry given up";
    EXPECT_EQ(0, i3remove(n, k("M").c_str(), 100));
    std::vector<int32_t> want;
    for (int32_t r = 1; r <= 310; ++r) {
        if (r != 100) want.push_back(r);
    }
    EXPECT_EQ(want, walk(n));
}

// Random insertions (splitting leaves and interior blocks, the new entries going behind their
// run) and removals in runs of a few keys, another program changing the index now and then
// (moving entries this program's hints know), the block cache dropped between steps: every
// removal of an entry that is there removes it, one that is not removes nothing, and the
// index ends with each key's records in the order they arrived.
TEST_F(RemovalInLongRuns, RandomChangesWithAnotherProgramKeepEveryRunInArrivalOrder) {
    setenv("MORVA_SYNC", "off", 1);
    const char* keys[] = {"B", "M", "T"};
    rows.clear();
    for (int i = 0; i < 600; ++i) rows.push_back({keys[i % 3], 0, ""});
    const int16_t n = open_with_index(rows, options("NAME", 4));
    std::map<std::string, std::vector<int32_t>> runs;  // arrival order per key
    for (int32_t r = 1; r <= 600; ++r) runs[keys[(r - 1) % 3]].push_back(r);
    std::mt19937 random(31);
    int32_t next = 601;
    for (int step = 0; step < 1500; ++step) {
        const std::string key = keys[random() % 3];
        std::vector<int32_t>& run = runs[key];
        const unsigned what = random() % 11;
        if (what < 4) {
            ASSERT_EQ(0, i4insert_key(n, k(key.c_str()).c_str(), next)) << "step " << step;
            run.push_back(next++);
        } else if (what < 7 && !run.empty()) {
            const size_t at = random() % run.size();
            ASSERT_EQ(0, i3remove(n, k(key.c_str()).c_str(), run[at])) << "step " << step;
            run.erase(run.begin() + static_cast<ptrdiff_t>(at));
        } else if (what == 7 && !run.empty()) {
            // A replacement: the record leaves this run for another key's, and its old entry is
            // gone (the hint now leads to the new one, under the other key).
            const size_t at = random() % run.size();
            const int32_t record = run[at];
            const std::string other = keys[(random() % 2 + 1 + (key[0] == 'B' ? 0 : key[0] == 'M' ? 1 : 2)) % 3];
            ASSERT_EQ(0, i3remove(n, k(key.c_str()).c_str(), record)) << "step " << step;
            ASSERT_EQ(0, i4insert_key(n, k(other.c_str()).c_str(), record)) << "step " << step;
            run.erase(run.begin() + static_cast<ptrdiff_t>(at));
            runs[other].push_back(record);
            ASSERT_EQ(1, i3remove(n, k(key.c_str()).c_str(), record)) << "step " << step << ": moved away";
        } else if (what == 8) {
            ASSERT_EQ(1, i3remove(n, k(key.c_str()).c_str(), next + 1000)) << "step " << step;
        } else if (what < 8) {
            continue;
        } else {
            // Another program inserts into the run (splitting its blocks) and removes its first
            // entry, under the index lock, moving the change counter.
            ASSERT_EQ(0, i4unlock_file(n));
            const int32_t record = next++;
            const int32_t first = run.empty() ? 0 : run.front();
            const pid_t pid = fork();
            if (pid == 0) {
                restart_engine_in_child();
                if (d4open_file("data") < 0) _exit(4);
                const int16_t other = i4open_file("idx");
                if (other < 0) _exit(4);
                for (int i = 0; i < 6; ++i) {
                    if (i4insert_key(other, k(key.c_str()).c_str(), record + 100000 * (i + 1)) != 0) _exit(5);
                }
                if (first > 0 && i3remove(other, k(key.c_str()).c_str(), first) != 0) _exit(6);
                _exit(i4unlock_file(other) == 0 && d4close_all() == 0 ? 0 : 7);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << step;
            for (int i = 0; i < 6; ++i) run.push_back(record + 100000 * (i + 1));
            if (first > 0) run.erase(run.begin());
        }
        if (step % 7 == 0) {
            ASSERT_EQ(0, b4release_all(n));
        }
    }
    std::vector<int32_t> want;
    for (const char* key : keys) want.insert(want.end(), runs[key].begin(), runs[key].end());
    EXPECT_EQ(want, walk(n));
}

}  // namespace
}  // namespace index_test
