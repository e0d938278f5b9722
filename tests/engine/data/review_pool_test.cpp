// Pools and engine start-up checked from the outside: the free chain's order, growth that keeps
// entries, the 65,504-byte ceiling, list links through get, free, link and unlink, the errors
// 900, 920 and 950, and the one-time start-up.
#include <cstring>
#include <vector>

#include "engine_fixture.h"

namespace {

using engine_test::EngineTest;
using engine_test::fatal_calls;

struct Entry {
    PoolLinks links;
    char payload[12];
};

class ReviewPool : public EngineTest {
  protected:
    void TearDown() override {
        if (pool) h4free_memory(static_cast<char*>(pool) - sizeof(PoolHeader));
        EngineTest::TearDown();
    }
    void make(int16_t count, int16_t growth) {
        ASSERT_EQ(h4create(&pool, count, sizeof(Entry), growth), 0);
    }
    Entry* at(int16_t n) const { return static_cast<Entry*>(h4entry(pool, n)); }
    const PoolHeader* header() const { return h4header(pool); }
    // Entry numbers from head along next, checking each prev on the way.
    std::vector<int16_t> list(int16_t head) const {
        std::vector<int16_t> out;
        int16_t before = at(head)->links.prev;
        for (int16_t n = head; n >= 0 && out.size() < 50; n = at(n)->links.next) {
            EXPECT_EQ(at(n)->links.prev, before) << "prev of " << n;
            out.push_back(n);
            before = n;
        }
        return out;
    }
    std::vector<int16_t> free_chain() const {
        std::vector<int16_t> out;
        int16_t n = header()->first_free;
        for (; n < header()->entry_count && out.size() < 50; n = at(n)->links.next)
            out.push_back(n);
        EXPECT_EQ(n, header()->entry_count);  // the chain ends with the entry count
        return out;
    }
    // A list of k entries taken one behind the other; gives their numbers.
    std::vector<int16_t> chain(int k) {
        std::vector<int16_t> out;
        int16_t last = -1;
        for (int i = 0; i < k; ++i) {
            last = h4get(&pool, last);
            out.push_back(last);
        }
        return out;
    }
    void* pool = nullptr;
};

TEST_F(ReviewPool, CreatedPoolHandsOutEntriesInOrder) {
    make(4, 2);
    EXPECT_EQ(header()->first_free, 0);
    EXPECT_EQ(header()->entry_count, 4);
    EXPECT_EQ(header()->entry_size, static_cast<int16_t>(sizeof(Entry)));
    EXPECT_EQ(header()->growth, 2);
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{0, 1, 2, 3}));
    EXPECT_EQ(chain(4), (std::vector<int16_t>{0, 1, 2, 3}));
    EXPECT_EQ(list(0), (std::vector<int16_t>{0, 1, 2, 3}));
}

TEST_F(ReviewPool, NonPositiveCountAndGrowthCountAsOne) {
    for (int16_t value : {0, -4}) {
        void* p = nullptr;
        ASSERT_EQ(h4create(&p, value, sizeof(Entry), value), 0);
        EXPECT_EQ(h4header(p)->entry_count, 1);
        EXPECT_EQ(h4header(p)->growth, 1);
        EXPECT_EQ(h4get(&p, -1), 0);
        EXPECT_EQ(h4get(&p, 0), 1);
        EXPECT_EQ(h4header(p)->entry_count, 2);
        h4free_memory(static_cast<char*>(p) - sizeof(PoolHeader));
    }
}

TEST_F(ReviewPool, GrowingKeepsEntriesAndExtendsTheFreeChain) {
    make(3, 4);
    std::vector<int16_t> taken = chain(3);
    for (int16_t n : taken) std::memset(at(n)->payload, 'a' + n, sizeof at(n)->payload);
    h4free(&pool, 1);  // free chain: 1, then 3 (= count)
    EXPECT_EQ(h4get(&pool, 2), 1);
    const void* before = pool;
    // The pool is full: the next entry is the first of the four added.
    EXPECT_EQ(h4get(&pool, 1), 3);
    EXPECT_NE(pool, before);
    EXPECT_EQ(header()->entry_count, 7);
    EXPECT_EQ(header()->growth, 4);
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{4, 5, 6}));
    EXPECT_EQ(list(0), (std::vector<int16_t>{0, 2, 1, 3}));
    EXPECT_EQ(at(0)->payload[0], 'a');
    EXPECT_EQ(at(2)->payload[11], 'c');
    for (char c : at(3)->payload) EXPECT_EQ(c, 0);
    for (char c : at(1)->payload) EXPECT_EQ(c, 0);  // cleared when taken again
}

TEST_F(ReviewPool, FreedEntriesComeBackLastFreedFirst) {
    make(6, 5);
    chain(6);
    std::memset(at(3)->payload, 'x', sizeof at(3)->payload);
    h4free(&pool, 3);
    h4free(&pool, 5);
    EXPECT_EQ(at(3)->payload[0], 'x');  // freeing leaves the payload
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{5, 3}));
    EXPECT_EQ(h4get(&pool, -1), 5);
    EXPECT_EQ(h4get(&pool, -1), 3);
    EXPECT_EQ(at(3)->payload[0], 0);
    EXPECT_EQ(at(3)->links.next, -1);
    EXPECT_EQ(at(3)->links.prev, -1);
    EXPECT_EQ(header()->entry_count, 6);
}

TEST_F(ReviewPool, FreeGivesTheNeighbourThatStays) {
    make(8, 5);
    chain(4);                        // 0-1-2-3
    EXPECT_EQ(h4free(&pool, 2), 1);  // inside: its prev
    EXPECT_EQ(list(0), (std::vector<int16_t>{0, 1, 3}));
    EXPECT_EQ(h4free(&pool, 3), 1);  // the tail: its prev
    EXPECT_EQ(h4free(&pool, 0), 1);  // the head: its next
    EXPECT_EQ(list(1), (std::vector<int16_t>{1}));
    EXPECT_EQ(at(1)->links.prev, -1);
    EXPECT_EQ(h4free(&pool, 1), -1);  // the only one
}

TEST_F(ReviewPool, FreeOutsideThePoolIsFatal) {
    make(3, 5);
    for (int16_t bad : {3, -1, 200}) {
        fatal_calls = 0;
        EXPECT_EQ(h4free(&pool, bad), -2) << bad;
        EXPECT_EQ(fatal_calls, 1) << bad;
        EXPECT_EQ(g4.u4last_error, 950);
    }
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{0, 1, 2}));
}

TEST_F(ReviewPool, GetBehindAnEntry) {
    make(8, 5);
    chain(3);  // 0-1-2
    EXPECT_EQ(h4get(&pool, 0), 3);
    EXPECT_EQ(list(0), (std::vector<int16_t>{0, 3, 1, 2}));
    EXPECT_EQ(at(1)->links.prev, 3);
    EXPECT_EQ(h4get(&pool, 2), 4);  // behind the tail
    EXPECT_EQ(list(0), (std::vector<int16_t>{0, 3, 1, 2, 4}));
    EXPECT_EQ(h4get(&pool, -1), 5);  // a list of its own
    EXPECT_EQ(list(5), (std::vector<int16_t>{5}));
}

TEST_F(ReviewPool, LinkAndUnlink) {
    make(10, 5);
    struct Case {
        const char* what;
        int16_t anchor, before;
        std::vector<int16_t> want;  // the list from its head afterwards
    } cases[] = {
        {"before the second", 1, 1, {0, 9, 1}},  // A-B becomes A-E-B
        {"before the head", 0, 1, {9, 0, 1}},
        {"behind the head", 0, 0, {0, 9, 1}},
        {"behind the tail", 1, 0, {0, 1, 9}},
    };
    for (const Case& c : cases) {
        h4free_memory(static_cast<char*>(pool) - sizeof(PoolHeader));
        pool = nullptr;
        make(10, 5);
        chain(2);  // 0-1
        for (int i = 2; i < 10; ++i) h4get(&pool, -1);
        EXPECT_EQ(h4unlink(&pool, 9), -1);
        EXPECT_EQ(h4link(&pool, c.anchor, 9, c.before), 9) << c.what;
        const int16_t head = c.want.front();
        EXPECT_EQ(at(head)->links.prev, -1) << c.what;
        EXPECT_EQ(list(head), c.want) << c.what;
    }
    // Nothing happens for the anchor itself or a negative entry; no anchor makes a list of one.
    EXPECT_EQ(h4link(&pool, 9, 9, 1), 9);
    EXPECT_EQ(h4link(&pool, 0, -1, 0), -1);
    EXPECT_EQ(list(0), (std::vector<int16_t>{0, 1, 9}));
    EXPECT_EQ(h4unlink(&pool, 8), -1);
    EXPECT_EQ(h4link(&pool, -1, 8, 1), 8);
    EXPECT_EQ(at(8)->links.next, -1);
    EXPECT_EQ(at(8)->links.prev, -1);
}

TEST_F(ReviewPool, UnlinkGivesANeighbour) {
    make(8, 5);
    chain(4);  // 0-1-2-3
    EXPECT_EQ(h4unlink(&pool, 2), 1);
    EXPECT_EQ(at(2)->links.next, -1);
    EXPECT_EQ(at(2)->links.prev, -1);
    EXPECT_EQ(list(0), (std::vector<int16_t>{0, 1, 3}));
    EXPECT_EQ(h4unlink(&pool, 0), 1);  // the head: its next
    EXPECT_EQ(list(1), (std::vector<int16_t>{1, 3}));
    EXPECT_EQ(h4unlink(&pool, 3), 1);  // the tail: its prev
    EXPECT_EQ(h4unlink(&pool, 1), -1);
    EXPECT_EQ(h4unlink(&pool, -3), -1);
    // Unlinked entries are still used: the free chain does not hold them.
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{4, 5, 6, 7}));
}

TEST_F(ReviewPool, TheCeilingOf65504Bytes) {
    void* p = nullptr;
    // 8 + 8 x 8187 = 65,504
    ASSERT_EQ(h4create(&p, 8187, 8, 1), 0);
    h4free_memory(static_cast<char*>(p) - sizeof(PoolHeader));
    p = nullptr;
    g4.u4last_error = 0;
    EXPECT_EQ(h4create(&p, 8188, 8, 1), -1);
    EXPECT_EQ(g4.u4last_error, 920);
    EXPECT_EQ(p, nullptr);

    // Growing past the ceiling fails and leaves the pool as it was.
    ASSERT_EQ(h4create(&pool, 8186, 8, 2), 0);
    EXPECT_EQ(chain(8186).back(), 8185);
    const void* before = pool;
    g4.u4last_error = 0;
    EXPECT_EQ(h4get(&pool, 8185), -1);
    EXPECT_EQ(g4.u4last_error, 920);
    EXPECT_EQ(pool, before);
    EXPECT_EQ(header()->entry_count, 8186);
    EXPECT_EQ(header()->first_free, 8186);
    EXPECT_EQ(at(8185)->links.next, -1);

    // A growth that reaches the ceiling exactly is allowed.
    h4free_memory(static_cast<char*>(pool) - sizeof(PoolHeader));
    pool = nullptr;
    ASSERT_EQ(h4create(&pool, 8186, 8, 1), 0);
    chain(8186);
    EXPECT_EQ(h4get(&pool, -1), 8186);
    EXPECT_EQ(header()->entry_count, 8187);
}

TEST_F(ReviewPool, MemoryRunsOut) {
    make(1, 3);
    EXPECT_EQ(h4get(&pool, -1), 0);
    const void* before = pool;
    dos::faults().fail_alloc = 1;
    g4.u4last_error = 0;
    EXPECT_EQ(h4get(&pool, 0), -1);
    EXPECT_EQ(g4.u4last_error, 900);
    EXPECT_EQ(pool, before);
    EXPECT_EQ(header()->entry_count, 1);
    EXPECT_EQ(h4get(&pool, 0), 1);  // and it works once memory is back

    dos::faults().fail_alloc = 1;
    void* p = &p;
    EXPECT_EQ(h4create(&p, 2, 8, 1), -1);
    EXPECT_EQ(p, &p);
    EXPECT_EQ(g4.u4last_error, 900);
    dos::faults().fail_alloc = 1;
    EXPECT_EQ(h4alloc(16), nullptr);
}

TEST_F(ReviewPool, BlocksAreZeroFilledAndFreedOnlyOnce) {
    const int32_t live = h4live_blocks();
    char* b = static_cast<char*>(h4alloc(100));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], 0) << i;
    std::memset(b, 0x55, 100);
    EXPECT_EQ(h4live_blocks(), live + 1);
    h4free_memory(b);
    EXPECT_EQ(h4live_blocks(), live);
    EXPECT_EQ(fatal_calls, 0);
    h4free_memory(b);  // the heap refuses it
    EXPECT_EQ(fatal_calls, 1);
    EXPECT_EQ(g4.u4last_error, 950);
}

TEST_F(EngineTest, ReviewStartUpRunsOnce) {
    ASSERT_EQ(d4init(3, 4, 5, 100), 0);
    EXPECT_EQ(g4.selected_file, -1);
    EXPECT_EQ(g4.last_opened_file, -1);
    EXPECT_EQ(g4.u4last_error, 0);
    EXPECT_EQ(h4header(g4.data_file_pool)->entry_count, 3);
    EXPECT_EQ(h4header(g4.index_pool)->entry_count, 4);
    EXPECT_EQ(h4header(g4.block_pool)->entry_count, 5);
    for (void* p : {g4.data_file_pool, g4.index_pool, g4.block_pool}) {
        EXPECT_EQ(h4header(p)->growth, 5);
    }
    EXPECT_EQ(g4.expression_buffer_end - g4.expression_buffer, 100);

    const DataEngineState before = g4;
    const int32_t live = h4live_blocks();
    EXPECT_EQ(d4init(10, 10, 12, 3000), -1);
    EXPECT_EQ(g4.data_file_pool, before.data_file_pool);
    EXPECT_EQ(g4.expression_buffer, before.expression_buffer);
    EXPECT_EQ(g4.expression_buffer_end, before.expression_buffer_end);
    EXPECT_EQ(h4live_blocks(), live);
}

TEST_F(EngineTest, ReviewTheFirstOpenStartsTheEngineWithItsBuiltInSizes) {
    morva_test::DbfBuilder b;
    b.field("A", 'C', 1).row({"x"});
    open(b);
    ASSERT_NE(g4.data_file_pool, nullptr);
    EXPECT_EQ(h4header(g4.data_file_pool)->entry_count, 10);
    EXPECT_EQ(h4header(g4.index_pool)->entry_count, 10);
    EXPECT_EQ(h4header(g4.block_pool)->entry_count, 12);
    EXPECT_EQ(g4.expression_buffer_end - g4.expression_buffer, 3000);
    EXPECT_EQ(d4init(10, 10, 12, 3000), -1);
}

TEST_F(EngineTest, ReviewAFailedStartUpIsNotTriedAgain) {
    // The data-file pool cannot be had: the flag is cleared all the same.
    dos::faults().fail_alloc = 1;
    EXPECT_EQ(d4init(10, 10, 12, 3000), -1);
    EXPECT_EQ(g4.u4last_error, 900);
    EXPECT_EQ(d4init(10, 10, 12, 3000), -1);
    // A pool over the ceiling fails it the same way.
    engine_test::reset_engine();
    EXPECT_EQ(d4init(10, 30000, 12, 3000), -1);
    EXPECT_EQ(g4.u4last_error, 920);
    EXPECT_EQ(d4init(10, 10, 12, 3000), -1);
}

}  // namespace
