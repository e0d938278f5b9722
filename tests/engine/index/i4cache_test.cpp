// The block cache shared by all indexes: the steal rover with several indexes and the engine's
// 12-entry pool, write-back of a dirty block when it is stolen, and paths that are never stolen.
#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class I4Cache : public IndexTest {
  protected:
    // Data file of 200 rows and two indexes over it, NAME (A) and NUM (B), three levels each.
    void SetUp() override {
        IndexTest::SetUp();
        for (int i = 0; i < 200; ++i) {
            char name[16];
            snprintf(name, sizeof name, "N%03d", (i * 71) % 200);
            rows.push_back({name, double((i * 37) % 200), ""});
        }
        a = open_with_index(rows, options("NAME", 4), "a");
        b = open_with_index(rows, options("NUM", 4), "b");
        for (const auto& e : entries(rows, "NAME")) order_a.push_back(e.record);
        for (const auto& e : entries(rows, "NUM")) order_b.push_back(e.record);
    }
    int16_t blocks_in_use() {
        const PoolHeader* h = h4header(g4.block_pool);
        int free_count = 0;
        for (int16_t e = h->first_free; e >= 0 && e < h->entry_count; e = b4ptr(e)->next)
            ++free_count;
        return static_cast<int16_t>(h->entry_count - free_count);
    }

    std::vector<Row> rows;
    std::vector<int32_t> order_a, order_b;
    int16_t a = -1, b = -1;
};

TEST_F(I4Cache, PoolStaysAtTwelveWhileReleasedBlocksCanBeStolen) {
    EXPECT_EQ(order_a, walk(a));
    EXPECT_EQ(12, h4header(g4.block_pool)->entry_count);
    EXPECT_EQ(12, blocks_in_use());
    // The asking index holds released blocks: its own oldest is taken.
    EXPECT_EQ(order_b, walk(b));
    EXPECT_EQ(12, h4header(g4.block_pool)->entry_count);
    EXPECT_EQ(order_a, walk(a));
    EXPECT_EQ(12, h4header(g4.block_pool)->entry_count);
}

TEST_F(I4Cache, StealsTheOldestBlockOfTheNextIndexInTurn) {
    ASSERT_EQ(order_a, walk(a));
    ASSERT_EQ(12, blocks_in_use());
    auto cached_blocks = [](int16_t index) {
        std::vector<int32_t> v;
        for (int16_t e = i4ptr(index)->oldest_cached; e >= 0; e = b4ptr(e)->next) {
            v.push_back(b4ptr(e)->block_number);
        }
        return v;
    };
    std::vector<int32_t> before = cached_blocks(a);
    ASSERT_EQ(static_cast<size_t>(i4ptr(a)->cached_count), before.size());
    i4g.steal_rover = -1;
    // b holds nothing released: each block of its path down to the first leaf comes from a's
    // oldest released blocks, one after the other, each steal passing the rover on (a holds
    // fewer than 20).
    const int depth = ndxb::read_tree(path("b.ndx")).depth;
    ASSERT_EQ(4, depth);
    ASSERT_EQ(0, i4first_key(b));
    std::vector<int32_t> after = cached_blocks(a);
    EXPECT_EQ(std::vector<int32_t>(before.begin() + depth, before.end()), after);
    EXPECT_EQ(static_cast<size_t>(i4ptr(a)->cached_count), after.size());
    EXPECT_EQ(12, h4header(g4.block_pool)->entry_count);
}

TEST_F(I4Cache, StolenDirtyBlockIsWrittenFirst) {
    const std::string key = ndxb::char_key("N005", 10);
    auto hits_in_file = [&] {
        std::string file = morva_test::read_file(path("a.ndx"));
        size_t at = 0, hits = 0;
        while ((at = file.find(key, at)) != std::string::npos) ++hits, ++at;
        return hits;
    };
    const size_t hits = hits_in_file();
    // Make a leaf of a dirty and leave it released: add a key, then walk elsewhere.
    ASSERT_EQ(0, i4add_key(a, key.c_str(), 201));
    ASSERT_EQ(0, i4first_key(a));
    int32_t writes = i4g.block_writes;
    // b's walk needs every block a gives up; the dirty one is written when taken.
    EXPECT_EQ(order_b, walk(b));
    EXPECT_GT(i4g.block_writes, writes);
    // The change reached the file although a was never unlocked.
    EXPECT_EQ(hits + 1, hits_in_file());
    ASSERT_EQ(0, i4unlock_file(a));
    std::vector<ndxb::Entry> want = entries(rows, "NAME");
    want.push_back({key, 201});
    EXPECT_EQ("", ndxb::check(path("a.ndx"), want));
}

TEST_F(I4Cache, InterleavedWalksKeepTheirPaths) {
    // Each step of one index may steal from the other; a block on a path is never taken.
    ASSERT_EQ(0, i4first_key(a));
    ASSERT_EQ(0, i4first_key(b));
    std::vector<int32_t> got_a{i4current_record(a)}, got_b{i4current_record(b)};
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(1, i4skip(a, 1));
        got_a.push_back(i4current_record(a));
        ASSERT_EQ(1, i4skip(b, 1));
        got_b.push_back(i4current_record(b));
        ASSERT_EQ(12, h4header(g4.block_pool)->entry_count);
    }
    EXPECT_EQ(order_a, got_a);
    EXPECT_EQ(order_b, got_b);
}

TEST_F(I4Cache, ClosingTheRoversIndexResetsIt) {
    ASSERT_EQ(order_a, walk(a));
    ASSERT_EQ(order_b, walk(b));
    i4g.steal_rover = a;
    ASSERT_EQ(0, i4close_file(a));
    EXPECT_EQ(-1, i4g.steal_rover);
    // The next steal starts at the index asking.
    ASSERT_EQ(0, i4first_key(b));
    ASSERT_EQ(0, i4last_key(b));
    EXPECT_EQ(b, i4g.steal_rover);
}

TEST_F(I4Cache, TurnOrderCoversEveryIndexOfEveryFile) {
    open(data(rows), "other.dbf");
    int16_t c = open_with_index(rows, options("NAME", 4), "c");
    ASSERT_GE(c, 0);
    // From the newest index of a file to the older ones, then to the next file's indexes.
    EXPECT_EQ(a, i4next_in_turn(b));
    EXPECT_EQ(c, i4next_in_turn(a));
    EXPECT_EQ(b, i4next_in_turn(c));
}

}  // namespace
}  // namespace index_test
