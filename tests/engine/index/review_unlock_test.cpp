// Giving up the index lock after changes: the header reaches the file after the blocks, and a
// header that could not be written is written by the next unlock, so the tree in the file stays
// whole (root and free block included).
#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class ReviewUnlock : public IndexTest {};

TEST_F(ReviewUnlock, FailedHeaderWriteIsWrittenByTheNextUnlock) {
    int16_t n = open_with_index(lettered("ABDE"), options("NAME", 4));
    const std::string before = morva_test::read_file(path("idx.ndx")).substr(0, HEADER_SIZE);
    // The fifth key splits the root leaf: new root 3, free block 4, counter 1.
    ASSERT_EQ(0, i4add_key(n, ndxb::char_key("C", 10).c_str(), 5));
    // Blocks out first, so that the one failing write is the header's.
    ASSERT_EQ(0, b4release_all(n));
    dos::faults().short_write = 1;
    g4.u4last_error = 0;
    EXPECT_EQ(-1, i4unlock_file(n));
    EXPECT_EQ(160, g4.u4last_error);
    EXPECT_EQ(-1, i4ptr(n)->locked);
    dos::reset_faults();
    // A write that failed outright leaves the header as it was (the seam writes half).
    std::string file = morva_test::read_file(path("idx.ndx"));
    file.replace(0, before.size(), before);
    morva_test::write_file(path("idx.ndx"), file);

    ASSERT_EQ(0, i4unlock_file(n));
    EXPECT_EQ(0, i4ptr(n)->locked);
    ndxb::Tree t = ndxb::read_tree(path("idx.ndx"));
    EXPECT_EQ(1, t.change_counter);
    EXPECT_EQ(3, t.root);
    EXPECT_EQ(4, t.free_block);
    EXPECT_EQ("", ndxb::check(path("idx.ndx"), entries(lettered("ABDEC"), "NAME"), true));
}

}  // namespace
}  // namespace index_test
