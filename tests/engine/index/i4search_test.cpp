// Key search, locating one record among equal keys, first and last key, and skipping, on
// trees the fixture builder makes (one leaf to three levels, small capacities), compared with
// the order the test computes itself.
#include <map>
#include <random>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class I4Search : public IndexTest {
  protected:
    // An index of key length 2 over SUBSTR(NAME,1,2) holding AB, AC and "B ".
    int16_t two_byte_index() {
        open(data(lettered("")));
        ndxb::Options o;
        o.key_length = 2;
        o.expression = "SUBSTR(NAME,1,2)";
        EXPECT_TRUE(ndxb::write_ndx(path("two.ndx"), o, {{"AB", 1}, {"AC", 2}, {"B ", 3}}));
        return i4open_file("two");
    }
};

TEST_F(I4Search, EmptyIndex) {
    int16_t n = open_with_index({});
    EXPECT_EQ(3, i4search_key(n, "A"));
    EXPECT_EQ(3, i4first_key(n));
    EXPECT_EQ(3, i4last_key(n));
    EXPECT_EQ(0, i4skip(n, 1));
    EXPECT_EQ(0, i4skip(n, -1));
    EXPECT_EQ(0, i4current_record(n));
    EXPECT_EQ(3, i4locate_entry(n, "A", 1));
}

TEST_F(I4Search, PartialAndWholeKeys) {
    int16_t n = two_byte_index();
    ASSERT_GE(n, 0) << g4.u4last_error;
    struct Case {
        const char* key;
        int16_t result;
        int32_t record;  // 0: after the end
    } cases[] = {
        {"A", 1, 1},  {"AB", 0, 1}, {"AA", 2, 1}, {"AC", 0, 2}, {"ABX", 0, 1},
        {"AD", 2, 3}, {"B", 1, 3},  {"ZZ", 3, 0}, {"", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.result, i4search_key(n, c.key));
        EXPECT_EQ(c.record, i4current_record(n));
    }
    // After the end, skipping back lands on the last key.
    ASSERT_EQ(3, i4search_key(n, "ZZ"));
    EXPECT_EQ(-1, i4skip(n, -1));
    EXPECT_EQ(2, i4current_record(n));
}

TEST_F(I4Search, FirstOfEqualKeysAcrossLeaves) {
    // Capacity 4, seven records per key: runs of equal keys span leaves and separators.
    std::vector<Row> rows;
    for (int i = 0; i < 35; ++i) rows.push_back({std::string(1, char('A' + i / 7)), 0, ""});
    int16_t n = open_with_index(rows, options("NAME", 4));
    for (int k = 0; k < 5; ++k) {
        std::string key(1, char('A' + k));
        SCOPED_TRACE(key);
        EXPECT_EQ(1, i4search_key(n, key.c_str()));
        EXPECT_EQ(k * 7 + 1, i4current_record(n));
        std::string whole = ndxb::char_key(key, 10);
        EXPECT_EQ(0, i4search_key(n, whole.c_str()));
        EXPECT_EQ(k * 7 + 1, i4current_record(n));
        // Locating walks the run to the record asked for.
        EXPECT_EQ(0, i4locate_entry(n, whole.c_str(), k * 7 + 6));
        EXPECT_EQ(k * 7 + 6, i4current_record(n));
    }
}

TEST_F(I4Search, LocateAmongEqualKeys) {
    // Records 5 and 9 hold M; Z follows them.
    std::vector<Row> rows = lettered("ABCDMFGHMZ");
    int16_t n = open_with_index(rows, options("NAME", 4));
    std::string m = ndxb::char_key("M", 10);
    EXPECT_EQ(0, i4locate_entry(n, m.c_str(), 9));
    EXPECT_EQ(9, i4current_record(n));
    EXPECT_EQ(0, i4locate_entry(n, m.c_str(), 5));
    EXPECT_EQ(1, i4locate_entry(n, m.c_str(), 7));
    EXPECT_EQ(10, i4current_record(n));  // on the first key after the run
    EXPECT_EQ(2, i4locate_entry(n, ndxb::char_key("E", 10).c_str(), 5));
    EXPECT_EQ(3, i4locate_entry(n, ndxb::char_key("ZZ", 10).c_str(), 5));
    // M is the greatest key: asking for another record runs off the end.
    rows[9].name = "A";
    open_with_index(rows, options("NAME", 4), "second");
    int16_t s = i4find_file("second");
    EXPECT_EQ(4, i4locate_entry(s, m.c_str(), 7));
}

// Whole keys that differ only in their last byte are different keys: to the search, to the
// comparison, and to the walks over a run of equal keys that locating and removing make.
TEST_F(I4Search, KeysDifferingInTheLastByteOnly) {
    std::vector<Row> same_but_last = {
        {"ABCDEFGHIJ"}, {"ABCDEFGHIJ"}, {"ABCDEFGHIK"}, {"ABCDEFGHIL"}};
    int16_t n = open_with_index(same_but_last, options("NAME", 4));
    const char* j = "ABCDEFGHIJ";
    const char* k = "ABCDEFGHIK";
    const char* l = "ABCDEFGHIL";
    EXPECT_EQ(0, i4search_key(n, k));
    EXPECT_EQ(3, i4current_record(n));
    EXPECT_EQ(0, i4search_key(n, l));
    EXPECT_EQ(4, i4current_record(n));
    EXPECT_EQ(-1, i4compare_keys(n, j, k));
    EXPECT_EQ(1, i4compare_keys(n, l, k));
    EXPECT_EQ(0, i4locate_entry(n, j, 2));
    EXPECT_EQ(1, i4locate_entry(n, j, 3));
    EXPECT_EQ(3, i4current_record(n));  // on the first key after the run
    EXPECT_EQ(1, i4locate_entry(n, k, 4));
    EXPECT_EQ(1, i3remove(n, j, 3));  // record 3 is under another key: nothing goes
    EXPECT_EQ(std::vector<int32_t>({1, 2, 3, 4}), walk(n));
}

TEST_F(I4Search, SkipEdges) {
    std::vector<Row> rows = lettered("ABCDEFGHIJKLMNOPQ");  // 17 keys, capacity 4: two levels
    int16_t n = open_with_index(rows, options("NAME", 4));
    ASSERT_EQ(0, i4last_key(n));
    EXPECT_EQ(17, i4current_record(n));
    EXPECT_EQ(0, i4skip(n, 1));  // from the last key: nothing, after the end
    IndexFile* f = i4ptr(n);
    EXPECT_EQ(-1, b4ptr(f->path)->prev);  // only the root on the path
    EXPECT_EQ(0, i4current_record(n));
    EXPECT_EQ(-1, i4skip(n, -1));  // after the end: the last key first, then one back
    EXPECT_EQ(16, i4current_record(n));

    ASSERT_EQ(0, i4first_key(n));
    EXPECT_EQ(0, i4skip(n, -1));
    EXPECT_EQ(-1, b4ptr(i4ptr(n)->path)->prev);
    EXPECT_EQ(1, i4skip(n, 1));  // starts again from the first key
    EXPECT_EQ(2, i4current_record(n));

    ASSERT_EQ(0, i4search_key(n, ndxb::char_key("J", 10).c_str()));
    EXPECT_EQ(7, i4skip(n, 10));  // seven keys follow J
    ASSERT_EQ(0, i4search_key(n, ndxb::char_key("B", 10).c_str()));
    EXPECT_EQ(12, i4skip(n, 12));
    EXPECT_EQ(14, i4current_record(n));
    EXPECT_EQ(-13, i4skip(n, -13));
    EXPECT_EQ(1, i4current_record(n));
    EXPECT_EQ(0, i4skip(n, 0));
    EXPECT_EQ(1, i4current_record(n));
}

TEST_F(I4Search, SingleLeafSkipEdges) {
    int16_t n = open_with_index(lettered("CAB"), options("NAME", 4));
    ASSERT_EQ(0, i4last_key(n));
    EXPECT_EQ(0, i4skip(n, 1));
    EXPECT_EQ(0, i4current_record(n));
    EXPECT_EQ(-2, i4skip(n, -2));       // onto the last key, then two back
    EXPECT_EQ(2, i4current_record(n));  // A, record 2, the first key
    EXPECT_EQ(0, i4skip(n, -5));
    EXPECT_EQ(2, i4current_record(n));
    EXPECT_EQ(2, i4skip(n, 5));  // runs off the end after two keys
    EXPECT_EQ(0, i4current_record(n));
}

// Random keys in trees of several shapes: every search, every skip distance and both walks agree
// with an order the test computes with the standard library.
TEST_F(I4Search, AgreesWithAnIndependentOrder) {
    std::mt19937 rng(7);
    struct Shape {
        int16_t capacity, leaf_fill, interior_fill;
        int count;
    } shapes[] = {{4, 0, 0, 1}, {4, 0, 0, 60}, {5, 2, 2, 90}, {25, 0, 0, 400}, {4, 3, 4, 250}};
    int round = 0;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.count);
        std::vector<Row> rows;
        for (int i = 0; i < s.count; ++i) {
            std::string name;
            for (int k = 0; k < 3; ++k) name += char('A' + rng() % 6);  // many duplicates
            rows.push_back({name, double(rng() % 50), ""});
        }
        ndxb::Options o = options("NAME", s.capacity);
        o.leaf_fill = s.leaf_fill;
        o.interior_fill = s.interior_fill;
        std::string name = "r" + std::to_string(round++);
        std::vector<ndxb::Entry> sorted = entries(rows, "NAME");
        ASSERT_TRUE(ndxb::write_ndx(path(name + ".ndx"), o, sorted));
        if (d4find_file("data") < 0) open(data(rows));
        d4select_file(d4find_file("data"));
        int16_t n = i4open_file(name.c_str());
        ASSERT_GE(n, 0);
        std::vector<int32_t> expected;
        for (const auto& e : sorted) expected.push_back(e.record);
        EXPECT_EQ(expected, walk(n));

        // Backwards from the last key.
        std::vector<int32_t> back;
        ASSERT_EQ(0, i4last_key(n));
        do {
            back.push_back(i4current_record(n));
        } while (i4skip(n, -1) == -1);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(expected, back);

        // Skips of every distance from the first key.
        for (int k = 0; k < s.count + 3; k += 1 + s.count / 40) {
            ASSERT_EQ(0, i4first_key(n));
            int32_t moved = i4skip(n, k);
            EXPECT_EQ(std::min(k, s.count - 1), moved) << k;
            if (k < s.count) {
                EXPECT_EQ(expected[k], i4current_record(n)) << k;
            }
        }

        // Whole and partial keys, present or not.
        for (int t = 0; t < 200; ++t) {
            std::string text;
            int length = 1 + rng() % 3;
            for (int k = 0; k < length; ++k) text += char('A' + rng() % 7);
            size_t at = 0;
            while (at < sorted.size() && sorted[at].key.compare(0, length, text) < 0) ++at;
            int16_t want;
            if (at == sorted.size()) {
                want = 3;
            } else if (sorted[at].key.compare(0, length, text) == 0) {
                want = 1;
            } else {
                want = 2;
            }
            SCOPED_TRACE(text);
            ASSERT_EQ(want, i4search_key(n, text.c_str()));
            EXPECT_EQ(want == 3 ? 0 : sorted[at].record, i4current_record(n));
            std::string whole = ndxb::char_key(text, 10);
            size_t w = 0;
            while (w < sorted.size() && sorted[w].key < whole) ++w;
            int16_t want_whole = w == sorted.size() ? 3 : (sorted[w].key == whole ? 0 : 2);
            EXPECT_EQ(want_whole, i4search_key(n, whole.c_str()));
            EXPECT_EQ(want_whole == 3 ? 0 : sorted[w].record, i4current_record(n));
        }
    }
}

TEST_F(I4Search, NumericKeys) {
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({"X", double((i * 37) % 41) - 20.5, ""});
    int16_t n = open_with_index(rows, options("NUM", 4));
    std::vector<ndxb::Entry> sorted = entries(rows, "NUM");
    double probe[] = {-100, -20.5, -3, 0.5, 19.5, 20.5, 1e9};
    for (double p : probe) {
        SCOPED_TRACE(p);
        size_t at = 0;
        while (at < sorted.size() && ndxb::key_number(sorted[at].key) < p) ++at;
        int16_t want = at == sorted.size() ? 3 : (ndxb::key_number(sorted[at].key) == p ? 0 : 2);
        EXPECT_EQ(want, i4search_key(n, &p));
        EXPECT_EQ(want == 3 ? 0 : sorted[at].record, i4current_record(n));
    }
}

// A cached block is taken back from the cached list, not read again.
TEST_F(I4Search, DescendingAgainReadsNothing) {
    std::vector<Row> rows = lettered("ABCDEFGHIJKLMNOPQ");
    int16_t n = open_with_index(rows, options("NAME", 4));
    ASSERT_EQ(0, i4search_key(n, ndxb::char_key("C", 10).c_str()));
    int32_t reads = i4g.block_reads;
    ASSERT_EQ(0, i4search_key(n, ndxb::char_key("P", 10).c_str()));
    EXPECT_EQ(reads + 1, i4g.block_reads);  // P's leaf
    ASSERT_EQ(0, i4search_key(n, ndxb::char_key("C", 10).c_str()));
    ASSERT_EQ(0, i4search_key(n, ndxb::char_key("P", 10).c_str()));
    EXPECT_EQ(reads + 1, i4g.block_reads);
    EXPECT_EQ(17u, walk(n).size());
    EXPECT_EQ(6, i4g.block_reads);  // the root and five leaves, each read once
}

TEST_F(I4Search, EmptyRootLeafAndCurrentEntry) {
    int16_t n = open_with_index({});
    ASSERT_GE(b4descend(n, -1), 0);
    IndexBlock* b = b4ptr(i4ptr(n)->path);
    EXPECT_EQ(0, b->position);
    EXPECT_EQ(reinterpret_cast<char*>(b->image + 4), b4current_entry(n));
    EXPECT_EQ(-1, b4descend(n, -1));
    b->position = 1;  // key_count + 1
    EXPECT_EQ(nullptr, b4current_entry(n));
    EXPECT_EQ(-1, b4ascend(n));
    EXPECT_EQ(1, b4is_leaf(n));
}

}  // namespace
}  // namespace index_test
