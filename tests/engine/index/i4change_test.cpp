// Adding and removing entries: splits up to a new root with small capacities, removals that
// unhook emptied blocks and lower the separators above a leaf that lost its greatest key,
// separators older files left above their leaf, splits that cannot get
// their block entries, the presence walk over long runs of equal keys, and random sequences
// checked after every step by the tree checker and at the end by Perl's index_dump.
#include <functional>
#include <random>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

// Where a separator is not the greatest key of the subtree it bounds, or "" when every one is.
std::string inexact_separators(const std::string& file) {
    const std::string image = morva_test::read_file(file);
    const int16_t key_length = get16(image.data() + ndx::KEY_LENGTH);
    const int16_t entry = get16(image.data() + ndx::ENTRY_LENGTH);
    const bool numeric = get16(image.data() + ndx::KEY_FORM) != 0;
    auto less = [&](const std::string& a, const std::string& b) {
        return numeric ? ndxb::key_number(a) < ndxb::key_number(b) : a < b;
    };
    std::string fault;
    // The greatest key of the subtree below block `number` ("" when it holds none).
    std::function<std::string(int32_t, int)> greatest = [&](int32_t number, int depth) -> std::string {
        if (depth > MAX_DEPTH || (number + 1) * 512 > static_cast<int32_t>(image.size())) {
            fault = "block " + std::to_string(number) + " cannot be read";
            return "";
        }
        const char* b = image.data() + number * 512;
        const int16_t count = get16(b);
        auto key_at = [&](int i) { return std::string(b + 4 + i * entry + 8, key_length); };
        if (get32(b + 4) == 0) return count > 0 ? key_at(count - 1) : "";
        std::string last;
        for (int i = 0; i <= count; ++i) {
            const std::string top = greatest(get32(b + 4 + i * entry), depth + 1);
            if (i < count && !top.empty() && less(top, key_at(i)) && fault.empty())
                fault = "block " + std::to_string(number) + " separator " + std::to_string(i) +
                        " stands above the greatest key of its subtree";
            if (!top.empty()) last = top;
        }
        return last;
    };
    greatest(get32(image.data() + ndx::ROOT_BLOCK), 0);
    return fault;
}

class I4Change : public IndexTest {
  protected:
    std::string k(const std::string& text) { return ndxb::char_key(text, 10); }

    // The index of the rows as an older writer may have left it: the first leaf (block 1) cut to
    // its first `keep` keys, its separator above them all. Entries of the rows cut off stay in
    // the data file only.
    int16_t open_with_stale_first_leaf(const std::vector<Row>& rows, int16_t keep) {
        EXPECT_TRUE(ndxb::write_ndx(path("idx.ndx"), options("NAME", 4), entries(rows, "NAME")));
        std::string image = morva_test::read_file(path("idx.ndx"));
        image[512] = static_cast<char>(keep);
        image[513] = 0;
        morva_test::write_file(path("idx.ndx"), image);
        if (d4find_file("data") < 0) open(data(rows));
        return i4open_file("idx");
    }

    // Unlocks (writing every dirty block and the header) and checks the file.
    std::string settle_and_check(int16_t n, const std::vector<ndxb::Entry>& expected,
                                 bool exact = false) {
        if (i4unlock_file(n) != 0) return "unlock failed";
        return ndxb::check(path("idx.ndx"), expected, exact);
    }
};

TEST_F(I4Change, AddCases) {
    int16_t n = open_with_index(lettered("BDF"), options("NAME", 4));
    // Already indexed under the same key: nothing changes, not even the counter.
    EXPECT_EQ(2, i4add_key(n, k("D").c_str(), 2));
    EXPECT_EQ(0, i4change_counter(i4ptr(n)));
    // A new key in the middle, an equal key after the existing one, a greatest key appended.
    EXPECT_EQ(0, i4add_key(n, k("C").c_str(), 4));
    EXPECT_EQ(0, i4add_key(n, k("D").c_str(), 5));
    EXPECT_EQ(1, i4change_counter(i4ptr(n)));
    std::vector<ndxb::Entry> want = {
        {k("B"), 1}, {k("C"), 4}, {k("D"), 2}, {k("D"), 5}, {k("F"), 3}};
    EXPECT_EQ("", settle_and_check(n, want, true));
    EXPECT_EQ(0, i4add_key(n, k("Z").c_str(), 6));
    want.push_back({k("Z"), 6});
    EXPECT_EQ("", settle_and_check(n, want, true));
    EXPECT_EQ(2, ndxb::read_tree(path("idx.ndx")).depth);  // the fifth key split the root leaf
}

TEST_F(I4Change, UniqueIndexRefusesAnotherRecordsKey) {
    ndxb::Options o = options("NAME", 4);
    o.unique = 1;
    int16_t n = open_with_index(lettered("ABC"), o);
    EXPECT_EQ(1, i4unique(n));
    EXPECT_EQ(1, i4add_key(n, k("C").c_str(), 8));
    EXPECT_EQ(2, i4add_key(n, k("C").c_str(), 3));
    EXPECT_EQ(0, i4add_key(n, k("D").c_str(), 8));
    EXPECT_EQ("", settle_and_check(n, {{k("A"), 1}, {k("B"), 2}, {k("C"), 3}, {k("D"), 8}}));
}

TEST_F(I4Change, LeafSplitAndNewRoot) {
    int16_t n = open_with_index(lettered("ABDE"), options("NAME", 4));
    ndxb::Tree before = ndxb::read_tree(path("idx.ndx"));
    ASSERT_EQ(1, before.root);
    ASSERT_EQ(2, before.free_block);
    ASSERT_EQ(0, i4add_key(n, k("C").c_str(), 5));
    ASSERT_EQ(0, i4unlock_file(n));
    std::vector<uint8_t> file;
    {
        std::string bytes = morva_test::read_file(path("idx.ndx"));
        file.assign(bytes.begin(), bytes.end());
    }
    ndxb::Tree t = ndxb::read_tree(file);
    ASSERT_EQ("", t.error);
    // The lower half moved to the new block 2, the old block 1 kept the upper half and the new
    // key went to its side; block 3 is the new root.
    EXPECT_EQ(3, t.root);
    EXPECT_EQ(4, t.free_block);
    auto count = [&](int b) { return get16(&file[b * 512]); };
    auto key = [&](int b, int i) {
        return std::string(reinterpret_cast<char*>(&file[b * 512 + 4 + i * 20 + 8]), 10);
    };
    auto child = [&](int b, int i) { return get32(&file[b * 512 + 4 + i * 20]); };
    EXPECT_EQ(2, count(2));
    EXPECT_EQ(k("A"), key(2, 0));
    EXPECT_EQ(k("B"), key(2, 1));
    EXPECT_EQ(3, count(1));
    EXPECT_EQ(k("C"), key(1, 0));
    EXPECT_EQ(k("E"), key(1, 2));
    EXPECT_EQ(1, count(3));
    EXPECT_EQ(2, child(3, 0));
    EXPECT_EQ(k("B"), key(3, 0));  // the greatest key of the lower half
    EXPECT_EQ(1, child(3, 1));
}

// Capacities 4 and 5 with every insertion order: splits reach the root again and again and the
// tree stays sound after each step.
TEST_F(I4Change, SplitsUpToTheRoot) {
    struct Order {
        const char* name;
        int16_t capacity;
        int count;
        int stride;  // keys added in the order i * stride mod count
    } orders[] = {
        {"ascending, capacity 4", 4, 120, 1},
        {"descending, capacity 4", 4, 120, 119},
        {"scattered, capacity 5", 5, 131, 37},
        {"scattered, capacity 4", 4, 97, 13},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.name);
        if (d4find_file("data") >= 0) {
            close_index_handles();
            engine_test::reset_engine();
            i4g = IndexEngineState{};
        }
        int16_t n = open_with_index({}, options("NAME", o.capacity));
        std::vector<ndxb::Entry> want;
        for (int i = 0; i < o.count; ++i) {
            int v = (i * o.stride) % o.count;
            char text[16];
            snprintf(text, sizeof text, "K%04d", v);
            ASSERT_EQ(0, i4add_key(n, k(text).c_str(), v + 1)) << i;
            want.push_back({k(text), v + 1});
            ASSERT_EQ("", settle_and_check(n, want)) << "after adding " << text;
        }
        EXPECT_GE(ndxb::read_tree(path("idx.ndx")).depth, 3);
    }
}

TEST_F(I4Change, RemoveCases) {
    int16_t n = open_with_index(lettered("M"), options("NAME", 4));
    EXPECT_EQ(1, i3remove(n, k("M").c_str(), 7));  // present for another record
    EXPECT_EQ(1, i3remove(n, k("Q").c_str(), 1));  // not present
    EXPECT_EQ(0, i3remove(n, k("M").c_str(), 1));
    EXPECT_EQ("", settle_and_check(n, {}));
    EXPECT_EQ(3, i4first_key(n));  // the root is an empty leaf
    EXPECT_EQ(0, i4add_key(n, k("N").c_str(), 2));
    EXPECT_EQ("", settle_and_check(n, {{k("N"), 2}}));
    EXPECT_EQ(1, ndxb::read_tree(path("idx.ndx")).root);
}

TEST_F(I4Change, EmptiedBlocksAreUnhooked) {
    // 24 keys, leaves of 2 under interior blocks of 2 children: five levels.
    std::vector<Row> rows;
    for (int i = 0; i < 24; ++i) rows.push_back({"K" + std::to_string(10 + i), 0, ""});
    ndxb::Options o = options("NAME", 4);
    o.leaf_fill = 2;
    o.interior_fill = 1;
    int16_t n = open_with_index(rows, o);
    std::vector<ndxb::Entry> want = entries(rows, "NAME");
    ASSERT_EQ(5, ndxb::read_tree(path("idx.ndx")).depth);
    // Removing both keys of a leaf removes its parent's entry; removing the sibling leaf too
    // empties the parent, whose own parent loses its entry in turn.
    for (const char* key : {"K12", "K13", "K10", "K11"}) {
        SCOPED_TRACE(key);
        int rec = std::stoi(key + 1) - 9;
        ASSERT_EQ(0, i3remove(n, k(key).c_str(), rec));
        want.erase(std::find_if(want.begin(), want.end(),
                                [&](const ndxb::Entry& e) { return e.record == rec; }));
        ASSERT_EQ("", settle_and_check(n, want, true));
    }
    EXPECT_EQ(5, ndxb::read_tree(path("idx.ndx")).depth);  // the tree never shrinks
    std::vector<int32_t> order;
    for (const auto& e : want) order.push_back(e.record);
    EXPECT_EQ(order, walk(n));
    // Everything removed: the root is an empty leaf.
    for (const auto& e : std::vector<ndxb::Entry>(want))
        ASSERT_EQ(0, i3remove(n, e.key.c_str(), e.record));
    EXPECT_EQ("", settle_and_check(n, {}));
    EXPECT_EQ(3, i4first_key(n));
}

// Older files hold separators above every key left in their leaf (removals that did not lower
// them). Searching, locating and removing go on into the following leaf; a new key still goes
// where the separators lead.
TEST_F(I4Change, SeparatorAboveItsLeaf) {
    // Leaves [A B C C] [C C D E] [F G], separators C and E, with C of records 3 and 4 gone from
    // the first leaf.
    std::vector<Row> rows = lettered("ABCCCCDEFG");
    int16_t n = open_with_stale_first_leaf(rows, 2);
    ASSERT_GE(n, 0);
    // The first leaf holds A B under the separator C; the C of records 5 and 6 lie beyond.
    EXPECT_EQ(0, i4search_key(n, k("C").c_str()));
    EXPECT_EQ(5, i4current_record(n));
    EXPECT_EQ(1, i4search_key(n, "C"));
    EXPECT_EQ(5, i4current_record(n));
    EXPECT_EQ(2, i4search_key(n, k("BB").c_str()));
    EXPECT_EQ(5, i4current_record(n));
    EXPECT_EQ(0, i4locate_entry(n, k("C").c_str(), 6));
    // Present already: not added twice.
    EXPECT_EQ(2, i4add_key(n, k("C").c_str(), 5));
    // Another record with key C goes after the run.
    EXPECT_EQ(0, i4add_key(n, k("C").c_str(), 11));
    // A new key below the separator is appended to the first leaf.
    EXPECT_EQ(0, i4add_key(n, k("BB").c_str(), 12));
    std::vector<ndxb::Entry> want = {{k("A"), 1}, {k("B"), 2},  {k("BB"), 12}, {k("C"), 5},
                                     {k("C"), 6}, {k("C"), 11}, {k("D"), 7},   {k("E"), 8},
                                     {k("F"), 9}, {k("G"), 10}};
    EXPECT_EQ("", settle_and_check(n, want, true));
    ndxb::Tree t = ndxb::read_tree(path("idx.ndx"));
    // BB stands in the first leaf, beside A and B.
    std::string first_leaf = morva_test::read_file(path("idx.ndx")).substr(512, 512);
    EXPECT_EQ(3, get16(first_leaf.data()));
    EXPECT_EQ(k("BB"), first_leaf.substr(4 + 2 * 20 + 8, 10));
    EXPECT_EQ(0, i3remove(n, k("C").c_str(), 6));
    EXPECT_EQ(0, i3remove(n, k("C").c_str(), 5));
    EXPECT_EQ(0, i3remove(n, k("BB").c_str(), 12));
    // All keys of the first leaf but one gone: C of record 11 is still found beyond it.
    EXPECT_EQ(0, i3remove(n, k("A").c_str(), 1));
    EXPECT_EQ(0, i4search_key(n, k("C").c_str()));
    EXPECT_EQ(11, i4current_record(n));
    // Unique index: a key beyond the separator's leaf is seen and refused for another record.
    i4ptr(n)->header[ndx::UNIQUE_KEYS] = 1;
    EXPECT_EQ(1, i4add_key(n, k("C").c_str(), 13));
    want = {{k("B"), 2}, {k("C"), 11}, {k("D"), 7}, {k("E"), 8}, {k("F"), 9}, {k("G"), 10}};
    EXPECT_EQ("", settle_and_check(n, want, true));
    EXPECT_EQ(3, i4search_key(n, k("H").c_str()));
    EXPECT_EQ(0, i4current_record(n));
}

// A run of equal keys that ends a leaf whose separator stands above it: another entry of that
// key goes behind the run in the same leaf, not in front of the next leaf's first key, where a
// later key appended to the first leaf would come to stand before it.
TEST_F(I4Change, EqualKeyBehindARunThatEndsALeaf) {
    // Leaves [A K K L] [M N P Q], L gone from the first leaf and its separator L above it.
    int16_t n = open_with_stale_first_leaf(lettered("AKKLMNPQ"), 3);
    ASSERT_GE(n, 0);
    ASSERT_EQ(0, i4add_key(n, k("K").c_str(), 9));
    ASSERT_EQ(0, i4add_key(n, k("KZ").c_str(), 10));
    std::vector<ndxb::Entry> want = {{k("A"), 1}, {k("K"), 2},   {k("K"), 3},
                                     {k("K"), 9}, {k("KZ"), 10}, {k("M"), 5},
                                     {k("N"), 6}, {k("P"), 7},   {k("Q"), 8}};
    EXPECT_EQ("", settle_and_check(n, want, true));
    std::vector<int32_t> order;
    for (const auto& e : want) order.push_back(e.record);
    EXPECT_EQ(order, walk(n));
}

// dBASE-style capacity 508 / 28 = 18 for a 20-byte key: a full interior block keeps its trailing
// child's number in the block's last 4 bytes. Splitting and removing there stays inside the
// block and keeps the tree whole.
TEST_F(I4Change, FullInteriorBlockOfADbaseStyleFile) {
    open(data({}));
    ndxb::Options o;
    o.key_length = 20;
    o.expression = "NAME+NAME";
    std::vector<ndxb::Entry> want;
    for (int i = 0; i < 18 * 19; ++i) {
        char text[32];
        snprintf(text, sizeof text, "K%05d", i * 2);
        want.push_back({ndxb::char_key(text, 20), i + 1});
    }
    ASSERT_TRUE(ndxb::write_ndx(path("idx.ndx"), o, want));
    ASSERT_EQ(18, ndxb::read_tree(path("idx.ndx")).capacity);
    int16_t n = i4open_file("idx");
    ASSERT_GE(n, 0) << g4.u4last_error;
    // The root is full; adding into a full leaf splits it and then the root.
    for (int i = 0; i < 40; ++i) {
        char text[32];
        snprintf(text, sizeof text, "K%05d", i * 17 + 1);
        std::string key = ndxb::char_key(text, 20);
        ASSERT_EQ(0, i4add_key(n, key.c_str(), 1000 + i));
        want.push_back({key, 1000 + i});
        ASSERT_EQ("", settle_and_check(n, want)) << i;
    }
    EXPECT_EQ(3, ndxb::read_tree(path("idx.ndx")).depth);
    for (int i = 0; i < 18 * 19; i += 3) {
        ASSERT_EQ(0, i3remove(n, want[i].key.c_str(), want[i].record));
        want[i].record = -1;
    }
    want.erase(std::remove_if(want.begin(), want.end(), [](auto& e) { return e.record < 0; }),
               want.end());
    EXPECT_EQ("", settle_and_check(n, want));
    expect_index_dump_agrees(path("idx.ndx"));
}

// Takes every free block entry, and with allocation failing the pool cannot grow.
void exhaust_block_pool(int keep_free) {
    std::vector<int16_t> taken;
    const PoolHeader* h = h4header(g4.block_pool);
    int free_now = 0;
    for (int16_t e = h->first_free; e >= 0 && e < h->entry_count; e = b4ptr(e)->next) ++free_now;
    for (int i = 0; i < free_now - keep_free; ++i) h4get(&g4.block_pool, -1);
    dos::faults().fail_alloc = -1;
}

TEST_F(I4Change, SplitWithoutBlockEntriesChangesNothing) {
    struct Case {
        const char* name;
        int keep_free;  // entries left: the split needs 2 (leaf and a new root)
    } cases[] = {{"none left", 0}, {"one of the two", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close_index_handles();
        engine_test::reset_engine();
        i4g = IndexEngineState{};
        dos::reset_faults();
        int16_t n = open_with_index(lettered("ABDE"), options("NAME", 4));
        // Stand where C belongs, with nothing released that could be stolen.
        ASSERT_EQ(2, i4search(n, k("C").c_str(), 0));
        ASSERT_EQ(0, i4ptr(n)->cached_count);
        IndexBlock before = *b4ptr(i4ptr(n)->path);
        uint8_t header[HEADER_SIZE];
        memcpy(header, i4ptr(n)->header, HEADER_SIZE);
        exhaust_block_pool(c.keep_free);
        uint8_t entry[64] = {};
        put32(entry + 4, 5);
        memcpy(entry + 8, k("C").data(), 10);
        g4.u4last_error = 0;
        EXPECT_EQ(-1, b4insert_entry(n, entry));
        EXPECT_TRUE(g4.u4last_error == 900 || g4.u4last_error == 920) << g4.u4last_error;
        IndexBlock* after = b4ptr(i4ptr(n)->path);
        EXPECT_EQ(0, memcmp(before.image, after->image, BLOCK_SIZE));
        EXPECT_EQ(before.dirty, after->dirty);
        EXPECT_EQ(-1, after->prev);
        EXPECT_EQ(0, memcmp(header, i4ptr(n)->header, HEADER_SIZE));
        dos::reset_faults();
        // With entries to be had again, the same insertion succeeds.
        EXPECT_EQ(0, i4add_key(n, k("C").c_str(), 5));
        EXPECT_EQ("", settle_and_check(n, entries(lettered("ABDEC"), "NAME")));
    }
}

// Adding to a long run of equal keys walks the run entry by entry, without searching again.
TEST_F(I4Change, PresenceWalkOverALongRunIsCheap) {
    std::vector<Row> rows;
    for (int i = 0; i < 600; ++i) rows.push_back({i < 5 ? "A" : (i < 595 ? "M" : "Z"), 0, ""});
    int16_t n = open_with_index(rows, options("NAME", 4));
    ASSERT_EQ(0, i4first_key(n));
    int32_t searches = i4g.leaf_searches;
    EXPECT_EQ(0, i4add_key(n, k("M").c_str(), 601));
    EXPECT_LE(i4g.leaf_searches - searches, 8);  // one search down the tree
    searches = i4g.leaf_searches;
    EXPECT_EQ(2, i4add_key(n, k("M").c_str(), 590));
    EXPECT_LE(i4g.leaf_searches - searches, 8);
    std::vector<ndxb::Entry> want = entries(rows, "NAME");
    want.insert(want.begin() + 595, {k("M"), 601});
    EXPECT_EQ("", settle_and_check(n, want, true));
}

// A removal that takes a leaf's greatest key brings the separators above it down to the new
// greatest key, as other readers of these files expect: they take a separator for the greatest
// key below it, and stop at the first one not below the key they look for.
TEST_F(I4Change, RemovalsKeepEverySeparatorTheGreatestKeyBelowIt) {
    struct Case {
        const char* what;
        std::string keys;  // one letter per record, in record order
        std::string gone;  // the entries removed, by key
        std::vector<int32_t> records;
    } cases[] = {
        {"the last key of a leaf", "ABCDEFGH", "D", {4}},
        {"the last keys of a leaf, one after another", "ABCDEFGH", "DC", {4, 3}},
        {"the last key of the last leaf of a subtree", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "P", {16}},
        {"a leaf emptied at the end of its parent", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "MNOP",
         {13, 14, 15, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        close_index_handles();
        engine_test::reset_engine();
        const std::vector<Row> rows = lettered(c.keys);
        const int16_t n = open_with_index(rows, options("NAME", 4));
        ASSERT_GE(n, 0);
        std::vector<ndxb::Entry> want = entries(rows, "NAME");
        for (size_t i = 0; i < c.gone.size(); ++i) {
            ASSERT_EQ(0, i3remove(n, k(c.gone.substr(i, 1)).c_str(), c.records[i]));
            want.erase(std::find_if(want.begin(), want.end(), [&](const ndxb::Entry& e) {
                return e.record == c.records[i];
            }));
        }
        EXPECT_EQ("", settle_and_check(n, want, true));
        EXPECT_EQ("", inexact_separators(path("idx.ndx")));
    }
}

// Numeric keys 1 2 3 5 5 5 6 7 at capacity 4, record 4 replaced from 5 to 9: a reader that stops
// at the first separator not below 5 finds records 5 and 6 under it.
TEST_F(I4Change, AReplacementLeavesNoSeparatorAboveItsLeaf) {
    std::vector<Row> rows;
    for (double v : {1, 2, 3, 5, 5, 5, 6, 7}) rows.push_back({"X", v, "        "});
    const int16_t n = open_with_index(rows, options("NUM", 4));
    ASSERT_GE(n, 0);
    ASSERT_EQ(0, d4goto(4));
    const double nine = 9;
    ASSERT_EQ(0, f4field_replace(f4field_by_name("NUM"), &nine));
    ASSERT_EQ(0, d4write_record(4));
    ASSERT_EQ(0, i4unlock_all());
    EXPECT_EQ("", inexact_separators(path("idx.ndx")));
    const std::string five = ndxb::num_key(5);
    ASSERT_EQ(0, i4search(n, five.data(), 0, 1)) << "the separators lead away from 5";
    EXPECT_EQ(5, i4current_record(n));
}

// Random adds and removals with small capacities, the tree checked after every step.
TEST_F(I4Change, RandomSequencesStaySound) {
    for (int16_t capacity : {4, 5}) {
        SCOPED_TRACE(capacity);
        close_index_handles();
        engine_test::reset_engine();
        i4g = IndexEngineState{};
        int16_t n = open_with_index({}, options("NAME", capacity));
        std::mt19937 rng(capacity * 101);
        std::vector<ndxb::Entry> have;
        int32_t next_record = 1;
        for (int step = 0; step < 700; ++step) {
            bool add = have.empty() || rng() % 100 < 60;
            if (add) {
                char text[8];
                snprintf(text, sizeof text, "%c%c", 'A' + int(rng() % 8), 'A' + int(rng() % 8));
                std::string key = k(text);
                ASSERT_EQ(0, i4add_key(n, key.c_str(), next_record)) << step;
                have.push_back({key, next_record++});
            } else {
                size_t at = rng() % have.size();
                ASSERT_EQ(0, i3remove(n, have[at].key.c_str(), have[at].record)) << step;
                have.erase(have.begin() + at);
            }
            ASSERT_EQ("", settle_and_check(n, have)) << "step " << step;
            ASSERT_EQ("", inexact_separators(path("idx.ndx"))) << "step " << step;
        }
        expect_index_dump_agrees(path("idx.ndx"));
    }
}

}  // namespace
}  // namespace index_test
