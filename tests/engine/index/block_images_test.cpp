// The store of clean block images below the block pool: bounded by MORVA_CACHE_MB with an
// image not used lately giving way, blocks the pool lets go found again without a read, the same
// results with or without it, nothing kept at size 0, and an index's images given up when
// another program changed the file, so that its new content is read. The store serves files the
// host does not map (MORVA_MAP=off in the fixture, unless a test says otherwise); a mapped file's blocks come
// from its mapping, and the store keeps no second copy of them.
#include <fcntl.h>

#include <map>
#include <random>

#include "engine/index/b4images.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class BlockImages : public IndexTest {
  protected:
    void SetUp() override {
        IndexTest::SetUp();
        dos::mutable_settings().cache_mb = 16;
        dos::mutable_settings().map = dos::MapMode::off;
        b4images::reset();
    }
    void TearDown() override {
        dos::mutable_settings() = dos::Settings{};
        b4images::reset();
        IndexTest::TearDown();
    }
    // 3,000 keys in blocks of 4: over a thousand blocks, far more than the pool holds.
    int16_t open_large() {
        for (int i = 0; i < 3000; ++i) {
            char name[16];
            snprintf(name, sizeof name, "N%04d", (i * 1543) % 3000);
            rows.push_back({name, 0, ""});
        }
        for (const auto& e : entries(rows, "NAME")) order.push_back(e.record);
        return open_with_index(rows, options("NAME", 4));
    }
    // Starts again from nothing (no file open, no image kept, counters at 0), files mapped or not.
    void start_afresh(bool mapped) {
        dos::mutable_settings().map = mapped ? dos::MapMode::on : dos::MapMode::off;
        b4images::reset();
        close_index_handles();
        engine_test::reset_engine();
        i4g = IndexEngineState{};
        rows.clear();
        order.clear();
    }
    std::vector<Row> rows;
    std::vector<int32_t> order;
};

TEST_F(BlockImages, StoreKeepsUpToItsSizeAndGivesWayToWhatIsUsed) {
    dos::mutable_settings().cache_mb = 1;
    b4images::reset();
    const int32_t capacity = b4images::counters().capacity;
    ASSERT_GT(capacity, 1000);  // a megabyte holds well over a thousand blocks...
    ASSERT_LT(capacity, 2048);  // ...counting what each costs besides its 512 bytes
    uint8_t image[BLOCK_SIZE], back[BLOCK_SIZE];
    const uint32_t id = b4images::new_identity();
    for (int32_t block = 1; block <= capacity; ++block) {
        std::memset(image, block & 0xFF, BLOCK_SIZE);
        b4images::keep(id, block, image);
    }
    ASSERT_TRUE(b4images::find(id, 7, back));
    EXPECT_EQ(7, back[0]);
    EXPECT_EQ(7, back[BLOCK_SIZE - 1]);
    // Full, every image used once: the oldest gives way.
    b4images::keep(id, capacity + 1, image);
    EXPECT_EQ(capacity, b4images::counters().images);
    EXPECT_FALSE(b4images::find(id, 1, back));
    // Now an image used since the clock passed it stays, and the next unused one goes.
    ASSERT_TRUE(b4images::find(id, 3, back));
    b4images::keep(id, capacity + 2, image);  // takes block 2's slot
    b4images::keep(id, capacity + 3, image);  // passes block 3, takes block 4's
    EXPECT_FALSE(b4images::find(id, 2, back));
    EXPECT_FALSE(b4images::find(id, 4, back));
    EXPECT_TRUE(b4images::find(id, 3, back));
    EXPECT_EQ(3, back[100]);
    EXPECT_TRUE(b4images::find(id, 5, back));
    EXPECT_EQ(capacity, b4images::counters().images);
    // A block kept again replaces its image; a forgotten one is not found; another identity
    // knows none of them.
    std::memset(image, 0xAB, BLOCK_SIZE);
    b4images::keep(id, 3, image);
    ASSERT_TRUE(b4images::find(id, 3, back));
    EXPECT_EQ(0xAB, back[7]);
    b4images::forget(id, 3);
    EXPECT_FALSE(b4images::find(id, 3, back));
    EXPECT_FALSE(b4images::find(b4images::new_identity(), 5, back));
    EXPECT_EQ(capacity - 1, b4images::counters().images);
}

// Random keeps, finds and forgets below the size, checked against a plain map: the hash table's
// probing and removals lose and confuse nothing.
TEST_F(BlockImages, RandomUseBelowTheSizeFindsExactlyWhatWasKept) {
    dos::mutable_settings().cache_mb = 1;
    b4images::reset();
    std::map<std::pair<uint32_t, int32_t>, uint8_t> model;
    const uint32_t ids[] = {b4images::new_identity(), b4images::new_identity()};
    std::mt19937 rng(5);
    uint8_t image[BLOCK_SIZE], back[BLOCK_SIZE];
    for (int step = 0; step < 40000; ++step) {
        const uint32_t id = ids[rng() % 2];
        const int32_t block = static_cast<int32_t>(rng() % 450);
        const unsigned op = rng() % 3;
        if (op == 0) {
            const uint8_t fill = static_cast<uint8_t>(rng());
            std::memset(image, fill, BLOCK_SIZE);
            b4images::keep(id, block, image);
            model[{id, block}] = fill;
        } else if (op == 1) {
            b4images::forget(id, block);
            model.erase({id, block});
        } else {
            auto it = model.find({id, block});
            ASSERT_EQ(it != model.end(), b4images::find(id, block, back)) << step;
            if (it != model.end()) {
                ASSERT_EQ(it->second, back[BLOCK_SIZE / 2]) << step;
            }
        }
    }
    EXPECT_EQ(static_cast<int32_t>(model.size()), b4images::counters().images);
}

TEST_F(BlockImages, BlocksThePoolLetGoAreFoundWithoutARead) {
    const struct {
        int cache_mb;
        bool mapped;
    } cases[] = {{16, false}, {0, false}, {16, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cache_mb << " MB, mapped " << c.mapped);
        dos::mutable_settings().cache_mb = c.cache_mb;
        start_afresh(c.mapped);
        const int16_t n = open_large();
        ASSERT_EQ(order, walk(n));
        const int32_t first_reads = i4g.block_reads;
        EXPECT_GT(first_reads, 900);
        // Every block again, long after the pool let them go; seeks as well.
        const int32_t reads = i4g.block_reads, copies = i4g.block_copies;
        ASSERT_EQ(order, walk(n));
        EXPECT_EQ(0, i4search_key(n, ndxb::char_key("N1234", 10).c_str()));
        const int32_t again = i4g.block_reads - reads;
        const int32_t again_by_call = again - (i4g.block_copies - copies);
        if (c.mapped) {
            EXPECT_GT(again, 900);
            EXPECT_EQ(0, again_by_call);
            EXPECT_EQ(0, b4images::counters().images) << "a second copy of the mapped blocks";
        } else if (c.cache_mb == 0) {
            EXPECT_GT(again_by_call, 900);
            EXPECT_EQ(0, b4images::counters().images);
        } else {
            EXPECT_EQ(0, again);
            EXPECT_GT(b4images::counters().hits, 900);
        }
        EXPECT_LE(h4header(g4.block_pool)->entry_count * int32_t{sizeof(IndexBlock)}, 65536);
    }
}

// The first removal from a run of equal keys walks it once; with the run's blocks known, a
// removal at the far end of a 3,000-entry run reads none of them again.
TEST_F(BlockImages, RemovalAtTheEndOfALongRunReadsNoBlockOnceItIsKnown) {
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "not mapped");
        start_afresh(mapped);
        rows.assign(3000, Row{"M", 0, ""});
        rows.push_back({"Z", 0, ""});
        const int16_t n = open_with_index(rows, options("NAME", 4));
        for (const auto& e : entries(rows, "NAME")) order.push_back(e.record);
        ASSERT_EQ(order, walk(n));
        const int32_t calls = i4g.block_reads - i4g.block_copies;
        const std::string m = ndxb::char_key("M", 10);
        ASSERT_EQ(0, i3remove(n, m.c_str(), 3000));
        ASSERT_EQ(0, i3remove(n, m.c_str(), 2999));
        EXPECT_EQ(0, i4g.block_reads - i4g.block_copies - calls);
        EXPECT_EQ(1, i3remove(n, m.c_str(), 3001));  // Z's record: not in the run
        order.erase(order.begin() + 2998, order.begin() + 3000);
        EXPECT_EQ(order, walk(n));
    }
}

// A block is known as the file holds it: as read, as last written, and not at all once a write
// of it failed (the file may hold anything there).
TEST_F(BlockImages, AFailedWriteForgetsTheBlock) {
    const int16_t n = open_large();
    ASSERT_EQ(0, i4first_key(n));
    IndexFile* f = i4ptr(n);
    const int16_t leaf = f->path;
    const int32_t number = b4ptr(leaf)->block_number;
    uint8_t image[BLOCK_SIZE];
    ASSERT_TRUE(b4images::find(f->image_identity, number, image));  // kept as read
    b4ptr(leaf)->image[100] ^= 0xFF;
    b4ptr(leaf)->dirty = 1;
    ASSERT_EQ(0, b4write_block(n, leaf));
    ASSERT_TRUE(b4images::find(f->image_identity, number, image));  // kept as written
    EXPECT_EQ(0, std::memcmp(image, b4ptr(leaf)->image, BLOCK_SIZE));
    b4ptr(leaf)->dirty = 1;
    dos::faults().short_write = 1;
    EXPECT_EQ(-1, b4write_block(n, leaf));
    dos::reset_faults();
    EXPECT_FALSE(b4images::find(f->image_identity, number, image));
}

// Another program rewrites a leaf and moves the change counter: the next lock drops the images
// with the pool's cache, and the new key is seen, from the store's file or the mapped one.
TEST_F(BlockImages, AnotherProgramsChangeDropsTheImages) {
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "not mapped");
        start_afresh(mapped);
        const int16_t n = open_large();
        ASSERT_EQ(order, walk(n));
        ASSERT_EQ(order, walk(n));  // the images are in use
        ASSERT_EQ(0, i4unlock_file(n));
        // The first leaf's first key (N0000) becomes N0000X, through a handle of our own.
        ndxb::Tree t = ndxb::read_tree(path("idx.ndx"));
        ASSERT_EQ("", t.error);
        std::string file = morva_test::read_file(path("idx.ndx"));
        const std::string old_key = ndxb::char_key("N0000", 10);
        const size_t at = file.find(old_key);
        ASSERT_NE(std::string::npos, at);
        file.replace(at, 10, ndxb::char_key("N0000X", 10));
        put16(&file[ndx::CHANGE_COUNTER], static_cast<int16_t>(get16(&file[ndx::CHANGE_COUNTER]) + 1));
        const int fd = ::open(path("idx.ndx").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(file.size()), ::pwrite(fd, file.data(), file.size(), 0));
        ::close(fd);
        // The leaf is far from the pool by now: only the images could still hold the old key.
        ASSERT_EQ(0, i4first_key(n));
        EXPECT_EQ(ndxb::char_key("N0000X", 10),
                  std::string(reinterpret_cast<const char*>(i4current_key(n)), 10));
        EXPECT_EQ(2, i4search_key(n, old_key.c_str()));
    }
}

// A reader holds the index lock shared; another program rolls back a dead writer's change
// (under the journal lock only) and so cuts the index inside a page this reader reached. The
// blocks cut off must read as missing (error 140), as a read by a system call gives them, not
// as the zeros the mapping shows past the end of the file's last page: an empty leaf would
// make keys in the file vanish without a word.
TEST_F(BlockImages, ABlockCutOffUnderASharedLockIsMissingNotEmpty) {
    dos::mutable_settings().map = dos::MapMode::on;
    b4images::reset();
    const int16_t n = open_large();
    ASSERT_EQ(order, walk(n));
    ASSERT_EQ(order, walk(n));  // every page reached: the next reads copy from the mapping
    ASSERT_NE(0, i4ptr(n)->locked_shared);
    const int32_t length = static_cast<int32_t>(morva_test::read_file(path("idx.ndx")).size());
    // Cut so that the end falls one block into a page: the rest of that page reads as zeros.
    const int32_t page = static_cast<int32_t>(::sysconf(_SC_PAGESIZE));
    const int32_t cut = (length - 1) / page * page + BLOCK_SIZE;
    ASSERT_LT(cut, length);
    const int fd = ::open(path("idx.ndx").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, cut));
    ::close(fd);
    // Every key: found (its blocks still in the file or the pool) or refused as unreadable.
    int refused = 0;
    std::vector<std::string> vanished;
    for (const Row& r : rows) {
        const std::string key = ndxb::char_key(r.name, 10);
        g4.u4last_error = 0;
        const int16_t rc = i4search_key(n, key.c_str());
        if (rc < 0) {
            EXPECT_EQ(140, g4.u4last_error) << r.name;
            ++refused;
        } else if (rc != 0) {
            vanished.push_back(r.name);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(std::vector<std::string>{}, vanished) << "keys in the file not found";
}

}  // namespace
}  // namespace index_test
