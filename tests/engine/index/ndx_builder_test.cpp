// The NDX fixtures themselves are checked against an independent reader (Perl's XBase::Index)
// and against the tree checker, so that the engine's tests stand on known-good files.
#include "tests/support/ndx_builder.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using ndxb::Entry;

// Keys are zero-padded, so their byte order is their numeric order, and record numbers count up
// from 1. With `repeat` 7, records 1 to 7 share K00000 and record 8 starts K00001.
std::vector<Entry> char_entries(int count, int key_length, int repeat = 1) {
    std::vector<Entry> v;
    for (int i = 0; i < count; ++i) {
        char text[16];
        snprintf(text, sizeof text, "K%05d", i / repeat);
        v.push_back({ndxb::char_key(text, key_length), i + 1});
    }
    return v;
}

struct Shape {
    const char* name;
    bool numeric;
    int16_t key_length;
    int16_t capacity;  // 0: dBASE-style 508 / entry_length
    int16_t leaf_fill;
    int16_t interior_fill;
    int count;
    int repeat;  // records per key
};

// The counts of the key 20 shapes follow from the block size: an entry takes 8 + 20 = 28 bytes,
// and 508 / 28 gives 18. An interior block of 18 keys has 19 children, so 18 * 19 entries fill
// every leaf under one root, and twice as many need a level more.
const Shape kShapes[] = {
    {"empty", false, 10, 4, 0, 0, 0, 1},
    {"one leaf", false, 10, 0, 0, 0, 7, 1},
    {"two levels, capacity 4", false, 6, 4, 0, 0, 17, 1},
    {"three levels, half full", false, 6, 4, 2, 2, 40, 1},
    {"full interior root, key 20, capacity 18", false, 20, 0, 0, 0, 18 * 19, 1},
    {"two full interiors under a root", false, 20, 0, 0, 0, 18 * 19 * 2, 1},
    {"duplicates across leaves", false, 6, 5, 0, 0, 60, 7},
    {"numeric", true, 8, 4, 0, 0, 33, 1},
    {"numeric dBASE-style", true, 8, 0, 0, 0, 500, 1},
};

TEST(NdxBuilder, TreesReadBackByCheckerAndIndexDump) {
    morva_test::TempDir dir;
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        ndxb::Options o;
        o.numeric = s.numeric;
        o.key_length = s.key_length;
        o.block_capacity = s.capacity;
        o.leaf_fill = s.leaf_fill;
        o.interior_fill = s.interior_fill;
        std::vector<Entry> entries;
        if (s.numeric) {
            // Keys run -7, -5.5 ... -1, 0.5, so negative and fractional numbers are covered and
            // the order crosses zero.
            for (int i = 0; i < s.count; ++i)
                entries.push_back({ndxb::num_key(i * 1.5 - 7), i + 1});
        } else {
            entries = char_entries(s.count, s.key_length, s.repeat);
        }
        std::string path = dir.file("t.ndx");
        ASSERT_TRUE(ndxb::write_ndx(path, o, entries));
        EXPECT_EQ("", ndxb::check(path, entries, true));
        ndxb::Tree t = ndxb::read_tree(path);
        EXPECT_EQ(ndxb::effective_capacity(o), t.capacity);
        // The checker's results count even without the Perl reader, so the skip is reported only
        // after the loop.
        if (!ndxb::index_dump_available()) continue;
        std::vector<std::string> want;
        // Built in entry order, so the comparison covers the order of the dump as well as its
        // content.
        for (const Entry& e : entries) want.push_back(ndxb::dump_line(t, e));
        EXPECT_EQ(want, ndxb::index_dump(path));
    }
    if (!ndxb::index_dump_available()) GTEST_SKIP() << ndxb::INDEX_DUMP_MISSING;
}

TEST(NdxBuilder, CheckerFindsDamage) {
    ndxb::Options o;
    o.key_length = 6;
    o.block_capacity = 4;
    std::vector<Entry> entries = char_entries(17, 6);
    std::vector<uint8_t> good = ndxb::build(o, entries);
    // The undamaged image has to read without error, or the errors expected below would prove
    // nothing.
    ASSERT_EQ("", ndxb::read_tree(good).error);
    // Each case changes one byte. Offset 512 is block 1, whose key count comes first; 4 + 8 bytes
    // on, past the count and the entry's two block and record numbers, its first key begins, and
    // 'Z' there sorts it behind the next K key.
    struct Damage {
        const char* name;
        size_t offset;
        uint8_t value;
    } damages[] = {
        {"leaf keys out of order", 512 + 4 + 8, 'Z'},
        {"key_count above capacity", 512, 9},
        {"root out of range", 0, 99},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> bad = good;
        bad[d.offset] = d.value;
        EXPECT_NE("", ndxb::read_tree(bad).error);
    }
    // A child that points at a sibling reaches a block twice.
    std::vector<uint8_t> bad = good;
    int32_t root = 0;
    memcpy(&root, &bad[0], 4);
    // 17 keys at 4 a block need several leaves, so the root is interior and its entries start with
    // child block numbers.
    size_t first = static_cast<size_t>(root) * 512 + 4;
    // Only the second child's number is overwritten; the keys stay in order, leaving the shared
    // block as the damage.
    memcpy(&bad[first + ndxb::effective_entry_length(o)], &bad[first], 4);
    EXPECT_NE("", ndxb::read_tree(bad).error);
}

}  // namespace
