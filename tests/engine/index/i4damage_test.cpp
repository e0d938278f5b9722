// Damaged index files: key counts beyond the capacity, children past the end of the file or
// back up the path, blocks read twice, fuzzed bytes anywhere. Every operation ends with a result
// or an error number of the engine's table, inside the block, without a crash or a hang.
#include <unistd.h>

#include <random>
#include <set>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class I4Damage : public IndexTest {
  protected:
    void SetUp() override {
        IndexTest::SetUp();
        for (int i = 0; i < 60; ++i)
            rows.push_back({"K" + std::to_string(100 + (i * 7) % 60), 0, ""});
        image = ndxb::build(options("NAME", 4), entries(rows, "NAME"));
        open(data(rows));
        alarm(60);  // a hang fails the test instead of stalling the run
    }
    void TearDown() override {
        alarm(0);
        IndexTest::TearDown();
    }

    // Opens the image as an index and runs every operation on it; returns the index or -1.
    int16_t exercise(const std::vector<uint8_t>& bytes) {
        ndxb::write_file(path("bad.ndx"), bytes);
        int16_t n = i4open_file("bad");
        if (n < 0) return -1;
        std::string key = ndxb::char_key("K130", 10);
        i4first_key(n);
        for (int i = 0; i < 80 && i4skip(n, 1) == 1; ++i) i4current_record(n);
        i4last_key(n);
        i4skip(n, -7);
        i4skip(n, 1000);
        i4skip(n, -1000);
        i4search_key(n, key.c_str());
        i4search_key(n, "K1");
        i4locate_entry(n, key.c_str(), 31);
        i4add_key(n, key.c_str(), 61);
        i4add_key(n, ndxb::char_key("K000", 10).c_str(), 62);
        i4add_key(n, ndxb::char_key("Z", 10).c_str(), 63);
        i3remove(n, key.c_str(), 31);
        i3remove(n, ndxb::char_key("K101", 10).c_str(), 2);
        i4unlock_file(n);
        return n;
    }

    std::vector<Row> rows;
    std::vector<uint8_t> image;
};

const std::set<int16_t> kIndexErrors = {0, 140, 160, 320, 900, 920};

struct Damage {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
};

TEST_F(I4Damage, NamedDamages) {
    ndxb::Tree t = ndxb::read_tree(image);
    ASSERT_EQ("", t.error);
    const size_t root = static_cast<size_t>(t.root) * 512;
    const Damage damages[] = {
        {"key count above the capacity", 512, {9, 0}},
        {"negative key count", 512, {0xFF, 0xFF}},
        {"root past the end", 0, {0x00, 0x10, 0, 0}},
        {"root is the header", 0, {0, 0, 0, 0}},
        {"negative root", 0, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"child past the end", root + 4, {0x00, 0x00, 0x01, 0}},
        {"child is its own parent", root + 4, {static_cast<uint8_t>(t.root), 0, 0, 0}},
        {"child block huge", root + 4, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"negative child in an interior block", root + 4 + 20, {0xF0, 0xFF, 0xFF, 0xFF}},
        {"free block number below the blocks", 4, {2, 0, 0, 0}},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> bad = image;
        std::copy(d.bytes.begin(), d.bytes.end(), bad.begin() + static_cast<long>(d.offset));
        g4.u4last_error = 0;
        int16_t n = exercise(bad);
        EXPECT_TRUE(kIndexErrors.count(g4.u4last_error)) << g4.u4last_error;
        EXPECT_NE(0, g4.u4last_error);
        if (n >= 0) {
            i4close_file(n);
            if (i4find_file("bad") >= 0) i4discard(i4find_file("bad"));
        }
        EXPECT_EQ(0, engine_test::fatal_calls);
    }
}

// A child that leads back up the path is refused at once, not followed until the pool is full.
TEST_F(I4Damage, CycleIsRefusedWithoutGrowingThePool) {
    ndxb::Tree t = ndxb::read_tree(image);
    std::vector<uint8_t> bad = image;
    // Every child of every interior block leads back to the root.
    for (int b = 1; b < t.free_block; ++b) {
        uint8_t* block = &bad[static_cast<size_t>(b) * 512];
        if (get32(block + 4) == 0) continue;
        for (int i = 0; i <= get16(block); ++i) put32(block + 4 + i * 20, t.root);
    }
    ndxb::write_file(path("bad.ndx"), bad);
    int16_t n = i4open_file("bad");
    ASSERT_GE(n, 0);
    g4.u4last_error = 0;
    EXPECT_EQ(-1, i4first_key(n));
    EXPECT_EQ(140, g4.u4last_error);
    EXPECT_EQ(12, h4header(g4.block_pool)->entry_count);
    EXPECT_EQ(-1, i4search_key(n, "K1"));
    EXPECT_EQ(-1, i4skip(n, 1));
}

TEST_F(I4Damage, FuzzedBytes) {
    std::mt19937 rng(12345);
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bad = image;
        int flips = 1 + rng() % 6;
        for (int f = 0; f < flips; ++f) {
            // Mostly node blocks, sometimes the header fields.
            size_t at = rng() % 4 == 0 ? rng() % 24 : 512 + rng() % (bad.size() - 512);
            bad[at] = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() % 2 ? 0xFF : 0) : rng());
        }
        g4.u4last_error = 0;
        int16_t n = exercise(bad);
        ASSERT_TRUE(kIndexErrors.count(g4.u4last_error) || (n < 0 && g4.u4last_error == 120))
            << "round " << round << " error " << g4.u4last_error;
        if (n >= 0) {
            ++opened;
            if (i4close_file(n) != 0) i4discard(n);
        }
        ASSERT_EQ(-1, i4find_file("bad")) << round;
        ASSERT_EQ(0, engine_test::fatal_calls) << round;
        ASSERT_EQ(-1, d4selected()->index_list);
        ASSERT_LE(h4header(g4.block_pool)->entry_count, 17);
    }
    EXPECT_GT(opened, 100);
}

}  // namespace
}  // namespace index_test
