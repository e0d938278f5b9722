// Insertion by upper-bound descent (i4insert_key) against the walk over the run of equal keys
// (i4add_key): the same random appends, replacements and removals fed to two indexes of one
// data file leave the same index order and two sound trees after every step, through long runs
// of equal keys, removals that empty leaves and leave separators above their keys, and splits up
// to new roots. Also: the descent reads no more blocks however long the run it lands behind.
#include <random>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class UpperBoundInsertion : public IndexTest {
  protected:
    std::string k(const std::string& text) { return ndxb::char_key(text, 10); }

    // Where a new entry of `key` goes in index order: behind every entry not greater.
    static void model_insert(std::vector<ndxb::Entry>& order, const ndxb::Entry& e) {
        auto at = std::upper_bound(
            order.begin(), order.end(), e,
            [](const ndxb::Entry& a, const ndxb::Entry& b) { return a.key < b.key; });
        order.insert(at, e);
    }

    std::string settle_and_check(int16_t n, const std::string& file,
                                 const std::vector<ndxb::Entry>& order) {
        if (i4unlock_file(n) != 0) return file + ": unlock failed";
        std::string why = ndxb::check(path(file), order, true);
        return why.empty() ? "" : file + ": " + why;
    }
};

TEST_F(UpperBoundInsertion, SameIndexOrderAsTheWalkAfterEveryStep) {
    for (int16_t capacity : {4, 5}) {
        SCOPED_TRACE(capacity);
        close_index_handles();
        engine_test::reset_engine();
        i4g = IndexEngineState{};
        std::vector<Row> rows;
        for (int i = 0; i < 40; ++i) rows.push_back({i % 3 == 0 ? "K" : "M", 0, ""});
        const int16_t ref = open_with_index(rows, options("NAME", capacity), "ref");
        const int16_t ub = open_with_index(rows, options("NAME", capacity), "ub");
        ASSERT_GE(ref, 0);
        ASSERT_GE(ub, 0);
        std::vector<ndxb::Entry> order = entries(rows, "NAME");
        std::mt19937 rng(capacity * 7919);
        int32_t next_record = static_cast<int32_t>(rows.size()) + 1;
        int32_t deepest = 0, removals = 0, replacements = 0;
        // Mostly one of three keys, so that runs span many leaves; now and then another.
        auto random_key = [&]() {
            const unsigned r = rng() % 100;
            if (r < 45) return k("M");
            if (r < 65) return k("K");
            if (r < 75) return k("P");
            char text[4] = {char('A' + rng() % 20), char('A' + rng() % 3), 0, 0};
            return k(text);
        };
        for (int step = 0; step < 700; ++step) {
            SCOPED_TRACE(step);
            const unsigned op = order.empty() ? 0 : rng() % 100;
            if (op < 70) {
                const ndxb::Entry e{random_key(), next_record++};
                ASSERT_EQ(0, i4add_key(ref, e.key.c_str(), e.record));
                ASSERT_EQ(0, i4insert_key(ub, e.key.c_str(), e.record));
                model_insert(order, e);
            } else if (op < 88) {
                // A record's key replaced: removed under the old key, added under the new.
                const size_t at = rng() % order.size();
                const ndxb::Entry old = order[at];
                const ndxb::Entry e{random_key(), old.record};
                ASSERT_EQ(0, i3remove(ref, old.key.c_str(), old.record));
                ASSERT_EQ(0, i4add_key(ref, e.key.c_str(), e.record));
                ASSERT_EQ(0, i3remove(ub, old.key.c_str(), old.record));
                ASSERT_EQ(0, i4insert_key(ub, e.key.c_str(), e.record));
                order.erase(order.begin() + static_cast<long>(at));
                model_insert(order, e);
                ++replacements;
            } else {
                // A stretch of neighbours removed: leaves empty out and are unhooked, and the
                // separators above what is left stay where they were.
                const size_t at = rng() % order.size();
                const size_t count = std::min<size_t>(1 + rng() % 8, order.size() - at);
                for (size_t i = 0; i < count; ++i) {
                    const ndxb::Entry old = order[at];
                    ASSERT_EQ(0, i3remove(ref, old.key.c_str(), old.record));
                    ASSERT_EQ(0, i3remove(ub, old.key.c_str(), old.record));
                    order.erase(order.begin() + static_cast<long>(at));
                    ++removals;
                }
            }
            ASSERT_EQ("", settle_and_check(ref, "ref.ndx", order));
            ASSERT_EQ("", settle_and_check(ub, "ub.ndx", order));
            if (step % 20 == 0) deepest = std::max(deepest, ndxb::read_tree(path("ub.ndx")).depth);
        }
        // The sequence did reach what it is meant to cover.
        EXPECT_GE(deepest, capacity == 4 ? 4 : 3);
        EXPECT_GT(removals, 150);
        EXPECT_GT(replacements, 50);
        expect_index_dump_agrees(path("ub.ndx"));
    }
}

// An append to a unique index puts its key where the unique check's search left the path
// (i4add_searched_key) instead of searching again: the file must come out byte for byte as with
// i4add_key, through splits up to new roots and removals that leave separators above their keys.
TEST_F(UpperBoundInsertion, AKeyJustSearchedForGoesWhereASecondSearchWould) {
    std::vector<Row> rows;
    for (int i = 0; i < 30; ++i) rows.push_back({"N" + std::to_string(100 + 7 * i), 0, ""});
    ndxb::Options o = options("NAME", 4);
    o.unique = 1;
    const int16_t ref = open_with_index(rows, o, "ref");
    const int16_t fast = open_with_index(rows, o, "fast");
    ASSERT_GE(ref, 0);
    ASSERT_GE(fast, 0);
    std::vector<ndxb::Entry> order = entries(rows, "NAME");
    std::mt19937 rng(4242);
    int32_t next_record = static_cast<int32_t>(rows.size()) + 1;
    int32_t deepest = 0, removals = 0;
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE(step);
        if (order.empty() || rng() % 100 < 75) {
            const std::string key = k("N" + std::to_string(rng() % 400));
            ASSERT_GE(i4lock_file(fast, 1), 0);
            const int16_t rc = i4search(fast, key.c_str(), 1, 1);
            const int16_t followed = i4g.search_followed;
            ASSERT_GE(rc, 0);
            if (rc == 0) continue;  // taken: a unique index refuses it before any change
            const int32_t record = next_record++;
            ASSERT_EQ(0, i4add_key(ref, key.c_str(), record));
            ASSERT_EQ(0, i4add_searched_key(fast, key.c_str(), record, rc, followed));
            model_insert(order, {key, record});
        } else {
            const size_t at = rng() % order.size();
            const size_t count = std::min<size_t>(1 + rng() % 5, order.size() - at);
            for (size_t i = 0; i < count; ++i) {
                const ndxb::Entry old = order[at];
                ASSERT_EQ(0, i3remove(ref, old.key.c_str(), old.record));
                ASSERT_EQ(0, i3remove(fast, old.key.c_str(), old.record));
                order.erase(order.begin() + static_cast<long>(at));
                ++removals;
            }
        }
        ASSERT_EQ("", settle_and_check(ref, "ref.ndx", order));
        ASSERT_EQ("", settle_and_check(fast, "fast.ndx", order));
        ASSERT_TRUE(morva_test::read_file(path("ref.ndx")) == morva_test::read_file(path("fast.ndx")))
            << "the two files differ";
        if (step % 20 == 0) deepest = std::max(deepest, ndxb::read_tree(path("fast.ndx")).depth);
    }
    EXPECT_GE(deepest, 3);
    EXPECT_GT(removals, 60);
}

// A separator equal to the key sends the entry into the next leaf, in front of its first key,
// which is the same place in index order as behind the run in the previous leaf.
TEST_F(UpperBoundInsertion, BoundaryEntryGoesToTheNextLeaf) {
    // Leaves [A K K K] [M N P Q] under the separator K.
    int16_t n = open_with_index(lettered("AKKKMNPQ"), options("NAME", 4));
    ASSERT_EQ(0, i4insert_key(n, k("K").c_str(), 9));
    ASSERT_EQ(0, i4insert_key(n, k("KA").c_str(), 10));
    std::vector<ndxb::Entry> want = {{k("A"), 1}, {k("K"), 2},   {k("K"), 3}, {k("K"), 4},
                                     {k("K"), 9}, {k("KA"), 10}, {k("M"), 5}, {k("N"), 6},
                                     {k("P"), 7}, {k("Q"), 8}};
    ASSERT_EQ(0, i4unlock_file(n));
    EXPECT_EQ("", ndxb::check(path("idx.ndx"), want, true));
    ndxb::Tree t = ndxb::read_tree(path("idx.ndx"));
    ASSERT_EQ("", t.error);
    // The first leaf was full and is untouched; the new entries opened the second one.
    std::string first_leaf = morva_test::read_file(path("idx.ndx")).substr(512, 512);
    EXPECT_EQ(4, get16(first_leaf.data()));
}

// The descent costs one search per level whatever the run's length; the walk costs a step per
// entry of the run.
TEST_F(UpperBoundInsertion, CostDoesNotGrowWithTheRun) {
    std::vector<Row> rows;
    for (int i = 0; i < 3000; ++i) rows.push_back({i < 5 ? "A" : (i < 2995 ? "M" : "Z"), 0, ""});
    int16_t n = open_with_index(rows, options("NAME", 4));
    ASSERT_EQ(0, i4first_key(n));
    const int32_t reads = i4g.block_reads;
    ASSERT_EQ(0, i4insert_key(n, k("M").c_str(), 3001));
    const int32_t depth = ndxb::read_tree(path("idx.ndx")).depth;
    EXPECT_LE(i4g.block_reads - reads, depth + 1);
    std::vector<ndxb::Entry> want = entries(rows, "NAME");
    want.insert(want.begin() + 2995, {k("M"), 3001});
    ASSERT_EQ(0, i4unlock_file(n));
    EXPECT_EQ("", ndxb::check(path("idx.ndx"), want, true));
}

}  // namespace
}  // namespace index_test
