// The server gives up every index lock after each command. Taken again, a lock whose change
// counter has not moved keeps what the program knew: the cached blocks and the file's length
// (no length is asked for again, and blocks the pool lacks still come from the mapping); another
// program's change, which moves the counter, drops both.
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dos/dos_settings.h"
#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class RelockingAnUnchangedIndex : public IndexTest {
  protected:
    void SetUp() override {
        IndexTest::SetUp();
        dos::mutable_settings().map = dos::MapMode::on;
    }
    void TearDown() override {
        dos::reset_faults();
        dos::mutable_settings() = dos::Settings{};
        IndexTest::TearDown();
    }
    // 2,000 keys in blocks of 4: far more blocks than the pool holds.
    int16_t open_large() {
        for (int i = 0; i < 2000; ++i) {
            char name[16];
            snprintf(name, sizeof name, "N%04d", i);
            rows.push_back({name, 0, ""});
        }
        return open_with_index(rows, options("NAME", 4));
    }
    static std::string key(int i) {
        char name[16];
        snprintf(name, sizeof name, "N%04d", i);
        return ndxb::char_key(name, 10);
    }
    std::vector<Row> rows;
};

TEST_F(RelockingAnUnchangedIndex, KeepsItsBlocksAndLengthUntilAnotherProgramChangesIt) {
    setenv("MORVA_SYNC", "off", 1);
    const int16_t n = open_large();
    ASSERT_EQ(0, i4search_key(n, key(10).c_str()));
    ASSERT_EQ(0, i4unlock_all());
    // From here every length asked for fails: the ones the program goes by must be kept.
    dos::faults().fail_length = -1;
    for (const int k : {10, 1500, 700, 1999}) {
        SCOPED_TRACE(k);
        int32_t reads = i4g.block_reads;
        ASSERT_EQ(0, i4search_key(n, key(k).c_str()));
        EXPECT_EQ(rows[i4current_record(n) - 1].name.substr(0, 5), key(k).substr(0, 5));
        if (k == 10) {
            EXPECT_EQ(i4g.block_reads, reads) << "a cached block read again";
        }
        ASSERT_EQ(0, i4unlock_all());
        // Without the pool's copies, the blocks (their pages reached) come from the mapping,
        // within the length kept.
        ASSERT_EQ(0, b4release_all(n));
        reads = i4g.block_reads;
        const int32_t copies = i4g.block_copies;
        ASSERT_EQ(0, i4search_key(n, key(k).c_str()));
        EXPECT_GT(i4g.block_reads, reads);
        EXPECT_EQ(i4g.block_reads - reads, i4g.block_copies - copies) << "a block read by a call";
        ASSERT_EQ(0, i4unlock_all());
    }
    dos::reset_faults();

    // Another program changes the index: the counter moves, and what was known goes.
    const pid_t pid = fork();
    if (pid == 0) {
        restart_engine_in_child();
        const int16_t other = d4open_file("data") >= 0 ? i4open_file("idx") : -1;
        _exit(other >= 0 && i4add_key(other, key(5).c_str(), 3000) == 0 && i4unlock_file(other) == 0 &&
                      d4close_all() == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const int32_t reads = i4g.block_reads, copies = i4g.block_copies;
    dos::faults().fail_length = -1;  // the length must be asked for again, and cannot be
    ASSERT_EQ(0, i4search_key(n, key(10).c_str()));
    EXPECT_GT(i4g.block_reads, reads) << "the cache outlived another program's change";
    EXPECT_EQ(i4g.block_copies, copies) << "the length outlived another program's change";
    dos::reset_faults();
    // The other program's entry is seen.
    ASSERT_EQ(0, i4search_key(n, key(5).c_str()));
    EXPECT_EQ(1, i4skip(n, 1));
    EXPECT_EQ(3000, i4current_record(n));
}

}  // namespace
}  // namespace index_test
