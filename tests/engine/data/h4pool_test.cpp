// Engine memory and pools: zero fill, the 65,504-byte ceiling, growth that keeps entries, the
// free chain order, list links, and the errors 900, 920 and 950; engine start-up.
#include <cstring>
#include <vector>

#include "engine_fixture.h"

namespace {

using engine_test::EngineTest;
using engine_test::fatal_calls;
using engine_test::fatal_code;

// The links must be the first member: the pool keeps an entry's next and prev at its start, and L
// casts the entry's address to PoolLinks.
struct Payload {
    PoolLinks links;
    int32_t value;
    char text[12];
};

// Looks the entry up anew on each call, because a pool that grows moves to another block and older
// entry pointers no longer hold.
PoolLinks* L(void* pool, int16_t n) {
    return static_cast<PoolLinks*>(h4entry(pool, n));
}

// Entry numbers of the list through `next` from head, checking every prev link on the way.
std::vector<int16_t> list_from(void* pool, int16_t head) {
    std::vector<int16_t> out;
    // The walk starts from the head's own prev, so it does not prove that head is first in its
    // list; tests that depend on this check for -1 themselves. The limit of 100 ends a walk
    // through links that form a ring.
    int16_t prev = L(pool, head)->prev;
    for (int16_t n = head; n >= 0 && out.size() < 100; n = L(pool, n)->next) {
        EXPECT_EQ(L(pool, n)->prev, prev) << "prev of " << n;
        out.push_back(n);
        prev = n;
    }
    return out;
}

class PoolTest : public EngineTest {
  protected:
    void TearDown() override {
        // pool points at entry 0, and the header lies directly in front of it. Stepping back by
        // its size gives the address that the allocation returned, which is the one h4free_memory
        // accepts.
        if (pool) h4free_memory(static_cast<char*>(pool) - sizeof(PoolHeader));
        EngineTest::TearDown();
    }
    void create(int16_t count, int16_t growth = 5) {
        ASSERT_EQ(h4create(&pool, count, sizeof(Payload), growth), 0);
    }
    std::vector<int16_t> free_chain() const {
        std::vector<int16_t> out;
        const PoolHeader* h = h4header(pool);
        // Free entries are chained through next as well, but the chain ends with the entry count
        // and not with -1. In a full pool first_free equals the count and the result is empty.
        for (int16_t n = h->first_free; n < h->entry_count && out.size() < 100;
             n = L(pool, n)->next)
            out.push_back(n);
        return out;
    }
    void* pool = nullptr;
};

TEST_F(PoolTest, CreateSetsHeaderAndFreeChain) {
    create(4, 3);
    const PoolHeader* h = h4header(pool);
    EXPECT_EQ(h->first_free, 0);
    EXPECT_EQ(h->entry_count, 4);
    EXPECT_EQ(h->entry_size, static_cast<int16_t>(sizeof(Payload)));
    EXPECT_EQ(h->growth, 3);
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{0, 1, 2, 3}));
    EXPECT_EQ(L(pool, 3)->next, 4);  // the chain ends with the entry count
}

TEST_F(PoolTest, NonPositiveCountSizeAndGrowthTakeTheirMinimum) {
    struct Case {
        int16_t count, size, growth;
        int16_t want_count, want_size, want_growth;
    } cases[] = {
        {0, 8, 0, 1, 8, 1}, {-3, 8, -1, 1, 8, 1},
        {2, 0, 2, 2, 4, 2},  // an entry must hold its two links
        {2, 1, 2, 2, 4, 2}, {2, -5, 2, 2, 4, 2},
    };
    for (const Case& c : cases) {
        void* p = nullptr;
        ASSERT_EQ(h4create(&p, c.count, c.size, c.growth), 0);
        EXPECT_EQ(h4header(p)->entry_count, c.want_count);
        EXPECT_EQ(h4header(p)->entry_size, c.want_size);
        EXPECT_EQ(h4header(p)->growth, c.want_growth);
        // Taking entries beyond the first grows it without writing outside the block.
        EXPECT_EQ(h4get(&p, -1), 0);
        EXPECT_GE(h4get(&p, 0), 1);
        h4free_memory(static_cast<char*>(p) - sizeof(PoolHeader));
    }
}

TEST_F(PoolTest, CreateRefusesABlockOverTheCeiling) {
    void* p = nullptr;
    // The block is 8 bytes of header plus count times size: 8 + 16374 * 4 = 65504 just passes, and
    // one more entry of 4 bytes does not. For 32767 by 32767 a 16-bit sum would wrap to 9 and pass
    // the check.
    EXPECT_EQ(h4create(&p, 1, 32767, 1), 0);  // 32,775 bytes
    h4free_memory(static_cast<char*>(p) - sizeof(PoolHeader));
    p = nullptr;
    EXPECT_EQ(h4create(&p, 16374, 4, 1), 0);  // 65,504 exactly
    h4free_memory(static_cast<char*>(p) - sizeof(PoolHeader));
    p = nullptr;
    EXPECT_EQ(h4create(&p, 16375, 4, 1), -1);  // 65,508
    EXPECT_EQ(g4.u4last_error, 920);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(h4create(&p, 32767, 32767, 1), -1);  // computed in 32 bits, no wrap
    EXPECT_EQ(g4.u4last_error, 920);
}

TEST_F(PoolTest, GrowingKeepsEntriesAndHandsOutTheFirstNewOne) {
    create(2, 3);
    int16_t a = h4get(&pool, -1);
    int16_t b = h4get(&pool, a);
    static_cast<Payload*>(h4entry(pool, a))->value = 11;
    std::strcpy(static_cast<Payload*>(h4entry(pool, b))->text, "second");
    // Both entries are taken, so this call grows the pool by 3 to 5 entries, hands out entry 2 and
    // leaves 3 and 4 free. The entries are read through h4entry again afterwards, as the block has
    // moved.
    int16_t c = h4get(&pool, b);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(h4header(pool)->entry_count, 5);
    EXPECT_EQ(h4header(pool)->growth, 3);
    EXPECT_EQ(static_cast<Payload*>(h4entry(pool, a))->value, 11);
    EXPECT_STREQ(static_cast<Payload*>(h4entry(pool, b))->text, "second");
    EXPECT_EQ(list_from(pool, a), (std::vector<int16_t>{0, 1, 2}));
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{3, 4}));
    EXPECT_EQ(h4live_blocks(), 1);  // the old block was given back
}

TEST_F(PoolTest, GrowthOverTheCeilingFailsAndLeavesThePool) {
    ASSERT_EQ(h4create(&pool, 2, 30000, 1), 0);
    void* before = pool;
    EXPECT_GE(h4get(&pool, -1), 0);
    EXPECT_GE(h4get(&pool, -1), 0);
    // Two entries need 60,008 bytes; a third would make 90,008. The pointer must stay the same on
    // failure, since the caller still reaches its entries through it.
    EXPECT_EQ(h4get(&pool, -1), -1);
    EXPECT_EQ(g4.u4last_error, 920);
    EXPECT_EQ(pool, before);
    EXPECT_EQ(h4header(pool)->entry_count, 2);
}

TEST_F(PoolTest, GrowthFailsCleanlyWhenMemoryRunsOut) {
    create(1);
    EXPECT_EQ(h4get(&pool, -1), 0);
    void* before = pool;
    // Makes the next allocation fail, once. The last call of the test then grows the pool
    // normally, which shows that the failed attempt left the pool usable.
    dos::faults().fail_alloc = 1;
    EXPECT_EQ(h4get(&pool, 0), -1);
    EXPECT_EQ(g4.u4last_error, 900);
    EXPECT_EQ(pool, before);
    EXPECT_EQ(h4get(&pool, 0), 1);
}

TEST_F(PoolTest, FreedEntriesComeBackLastFreedFirstWithZeroPayload) {
    create(8);
    for (int k = 0; k < 8; ++k) {
        int16_t n = h4get(&pool, -1);
        static_cast<Payload*>(h4entry(pool, n))->value = 100 + n;
    }
    h4free(&pool, 3);
    // Each freed entry goes to the front of the chain, which now runs 5, 3, 8; the 8 is the entry
    // count and ends it.
    h4free(&pool, 5);
    EXPECT_EQ(h4get(&pool, -1), 5);
    EXPECT_EQ(static_cast<Payload*>(h4entry(pool, 5))->value, 0);
    EXPECT_EQ(h4get(&pool, -1), 3);
    // Full again: the chain still ends with the entry count, so growth just continues it.
    EXPECT_EQ(h4get(&pool, -1), 8);
}

TEST_F(PoolTest, FreeReturnsTheNeighbourThatStays) {
    create(8);
    // Builds the list a, b, c, d by giving each get the entry before it; -1 starts a list of its
    // own. The result of h4free tells the caller an entry from which the rest of the list can
    // still be reached.
    int16_t a = h4get(&pool, -1);
    int16_t b = h4get(&pool, a);
    int16_t c = h4get(&pool, b);
    int16_t d = h4get(&pool, c);
    int16_t lone = h4get(&pool, -1);
    EXPECT_EQ(h4free(&pool, lone), -1);  // the only entry of its list
    EXPECT_EQ(h4free(&pool, a), b);      // the head: its next
    EXPECT_EQ(h4free(&pool, c), b);      // others: their prev
    EXPECT_EQ(list_from(pool, b), (std::vector<int16_t>{b, d}));
    EXPECT_EQ(L(pool, b)->prev, -1);
}

TEST_F(PoolTest, FreeOfAnEntryOutsideThePoolIsFatal) {
    create(3);
    for (int16_t bad : {int16_t{-1}, int16_t{3}, int16_t{400}}) {
        // The fixture's fatal handler counts the call and returns, so h4free goes on to give -2.
        // The count is reset here because one call is expected for each number.
        fatal_calls = 0;
        EXPECT_EQ(h4free(&pool, bad), -2);
        EXPECT_EQ(fatal_calls, 1);
        EXPECT_EQ(fatal_code, 950);
        EXPECT_EQ(g4.u4last_error, 950);
    }
}

TEST_F(PoolTest, GetBehindAnEntryWithASuccessorRelinksTheSuccessor) {
    create(8);
    int16_t a = h4get(&pool, -1);
    int16_t b = h4get(&pool, a);
    int16_t e = h4get(&pool, a);
    EXPECT_EQ(list_from(pool, a), (std::vector<int16_t>{a, e, b}));
    EXPECT_EQ(L(pool, b)->prev, e);
}

TEST_F(PoolTest, LinkBehindAndInFrontOfAnAnchor) {
    create(8);
    int16_t a = h4get(&pool, -1);
    int16_t b = h4get(&pool, a);
    // Taken with -1, so it is in no other entry's list yet. h4link gets the anchor first, then the
    // entry to place, then 1 for in front or 0 for behind, and returns the entry placed.
    int16_t e = h4get(&pool, -1);
    EXPECT_EQ(h4link(&pool, b, e, 1), e);  // in front of B: A-E-B
    EXPECT_EQ(list_from(pool, a), (std::vector<int16_t>{a, e, b}));

    int16_t f = h4get(&pool, -1);
    EXPECT_EQ(h4link(&pool, a, f, 0), f);  // behind A: A-F-E-B
    EXPECT_EQ(list_from(pool, a), (std::vector<int16_t>{a, f, e, b}));

    int16_t g = h4get(&pool, -1);
    // The pool does not store list heads, so a caller that kept a as its head has to take g from
    // here on.
    EXPECT_EQ(h4link(&pool, a, g, 1), g);  // in front of the head: G becomes the head
    EXPECT_EQ(list_from(pool, g), (std::vector<int16_t>{g, a, f, e, b}));
    EXPECT_EQ(L(pool, g)->prev, -1);

    int16_t h = h4get(&pool, -1);
    EXPECT_EQ(h4link(&pool, -1, h, 1), h);  // no anchor: a list of its own
    EXPECT_EQ(L(pool, h)->next, -1);
    EXPECT_EQ(L(pool, h)->prev, -1);

    // Nothing happens for the anchor itself or a negative entry.
    EXPECT_EQ(h4link(&pool, a, a, 0), a);
    EXPECT_EQ(h4link(&pool, a, -1, 0), -1);
    EXPECT_EQ(list_from(pool, g), (std::vector<int16_t>{g, a, f, e, b}));
}

TEST_F(PoolTest, UnlinkTakesAnEntryOutAndReportsANeighbour) {
    create(8);
    int16_t a = h4get(&pool, -1);
    int16_t b = h4get(&pool, a);
    int16_t c = h4get(&pool, b);
    EXPECT_EQ(h4unlink(&pool, b), a);  // prev when there is one
    EXPECT_EQ(L(pool, b)->next, -1);
    EXPECT_EQ(L(pool, b)->prev, -1);
    EXPECT_EQ(list_from(pool, a), (std::vector<int16_t>{a, c}));
    EXPECT_EQ(h4unlink(&pool, a), c);   // else next
    EXPECT_EQ(h4unlink(&pool, c), -1);  // alone
    EXPECT_EQ(h4unlink(&pool, -1), -1);
    EXPECT_EQ(free_chain(), (std::vector<int16_t>{3, 4, 5, 6, 7}));  // still used entries
}

TEST_F(EngineTest, AllocGivesZeroFilledBlocksAndReportsFailure) {
    char* p = static_cast<char*>(h4alloc(1000));
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(p[k], 0);
    void* z = h4alloc(0);
    EXPECT_NE(z, nullptr);
    EXPECT_EQ(h4live_blocks(), 2);
    dos::faults().fail_alloc = 1;
    EXPECT_EQ(h4alloc(10), nullptr);
    EXPECT_EQ(g4.u4last_error, 900);
    h4free_memory(p);
    h4free_memory(z);
    h4free_memory(nullptr);
    EXPECT_EQ(h4live_blocks(), 0);
    EXPECT_EQ(fatal_calls, 0);
}

TEST_F(EngineTest, FreeingABlockTheEngineDidNotGiveIsFatal) {
    char* p = static_cast<char*>(h4alloc(16));
    h4free_memory(p + 2);  // not the address h4alloc gave
    EXPECT_EQ(fatal_calls, 1);
    // The refused call left the block live, so the right address still works and raises no fatal
    // error; the repeat below raises the second one.
    h4free_memory(p);
    h4free_memory(p);  // twice
    EXPECT_EQ(fatal_calls, 2);
    EXPECT_EQ(g4.u4last_error, 950);
}

TEST_F(EngineTest, InitCreatesTablesOnceOnly) {
    EXPECT_EQ(g4.selected_file, -1);
    EXPECT_EQ(g4.last_opened_file, -1);
    g4.u4last_error = 123;
    ASSERT_EQ(d4init(10, 10, 12, 3000), 0);
    EXPECT_EQ(g4.uninitialised, 0);
    EXPECT_EQ(g4.u4last_error, 0);
    EXPECT_EQ(h4header(g4.data_file_pool)->entry_count, 10);
    EXPECT_EQ(h4header(g4.data_file_pool)->entry_size, static_cast<int16_t>(sizeof(DataFile)));
    EXPECT_EQ(h4header(g4.data_file_pool)->growth, 5);
    EXPECT_EQ(h4header(g4.index_pool)->entry_count, 10);
    EXPECT_EQ(h4header(g4.block_pool)->entry_count, 12);
    EXPECT_EQ(h4header(g4.block_pool)->growth, 5);
    EXPECT_EQ(g4.expression_buffer_end - g4.expression_buffer, 3000);

    void* pools[] = {g4.data_file_pool, g4.index_pool, g4.block_pool, g4.expression_buffer};
    // A second start is refused and must not replace the tables, since entries in use would be
    // lost. There are four blocks in all: three pools and the expression buffer.
    EXPECT_EQ(d4init(3, 3, 3, 10), -1);
    void* after[] = {g4.data_file_pool, g4.index_pool, g4.block_pool, g4.expression_buffer};
    EXPECT_TRUE(std::equal(std::begin(pools), std::end(pools), std::begin(after)));
    EXPECT_EQ(h4live_blocks(), 4);
}

TEST_F(EngineTest, OpenStartsTheEngineWithItsBuiltInSizes) {
    morva_test::DbfBuilder b;
    b.field("A", 'C', 1);
    ASSERT_GE(open(b), 0);
    EXPECT_EQ(h4header(g4.data_file_pool)->entry_count, 10);
    EXPECT_EQ(h4header(g4.index_pool)->entry_count, 10);
    EXPECT_EQ(h4header(g4.block_pool)->entry_count, 12);
    EXPECT_EQ(g4.expression_buffer_end - g4.expression_buffer, 3000);
}

TEST_F(EngineTest, AFailedStartUpFailsTheOpenAndEveryLaterOne) {
    morva_test::DbfBuilder b;
    b.field("A", 'C', 1);
    b.write(path("data.dbf"));
    dos::faults().fail_alloc = 1;  // the very first block: the data-file pool
    EXPECT_EQ(d4open_file("DATA"), -1);
    EXPECT_EQ(g4.u4last_error, 900);
    EXPECT_EQ(g4.uninitialised, 0);  // start-up is not tried again
    // Memory is available again by now, but the start-up counts as done, so the pool stays absent
    // and the open is refused.
    EXPECT_EQ(d4open_file("DATA"), -1);
    EXPECT_EQ(dos::open_handle_count(), 0);
}

TEST_F(EngineTest, AStartUpThatStopsHalfWayLeavesOpensRefused) {
    morva_test::DbfBuilder b;
    b.field("A", 'C', 1);
    b.write(path("data.dbf"));
    // The data-file pool is made, the index pool is refused (920): the tables are incomplete.
    EXPECT_EQ(d4init(10, 32000, 12, 3000), -1);
    EXPECT_EQ(g4.u4last_error, 920);
    ASSERT_NE(g4.data_file_pool, nullptr);
    EXPECT_EQ(g4.index_pool, nullptr);
    EXPECT_EQ(d4open_file("DATA"), -1);
    EXPECT_EQ(g4.last_opened_file, -1);
    EXPECT_EQ(dos::open_handle_count(), 0);
}

}  // namespace
