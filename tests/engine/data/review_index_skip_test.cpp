// Skipping in index order after another program changed the index while this one did not hold
// its lock: the skip still counts from the current record, not from wherever the emptied cache
// leaves the index.
#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class ReviewIndexSkip : public IndexTest {};

TEST_F(ReviewIndexSkip, SkipAfterAnotherProgramsChangeCountsFromTheCurrentRecord) {
    std::vector<Row> rows = lettered("BCDEFGHIJKLM");
    int16_t n = open_with_index(rows, options("NAME", 4));
    struct Case {
        const char* name;
        int32_t skip;
        const char* landing;
    } cases[] = {
        {"forwards", 1, "G"},
        {"backwards", -2, "D"},
        {"forwards over leaves", 5, "K"},
    };
    uint16_t counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, d4seek(ndxb::char_key("F", 10).c_str()));
        ASSERT_EQ(5, d4record_number());
        // Selecting the index again gives up its lock; the path stays where the seek left it.
        i4select_index(n);
        ASSERT_EQ(0, i4ptr(n)->locked);
        // Another program adds key A for a record 13 and moves the counter on.
        std::vector<ndxb::Entry> e = entries(rows, "NAME");
        e.insert(e.begin(), {ndxb::char_key("A", 10), 13});
        ndxb::Options o = options("NAME", 4);
        o.change_counter = static_cast<int16_t>(++counter);
        ASSERT_TRUE(ndxb::write_ndx(path("idx.ndx"), o, e));
        ASSERT_EQ(0, d4skip(c.skip));
        std::string name(d4selected()->record + 1, 1);
        EXPECT_EQ(c.landing, name);
    }
}

}  // namespace
}  // namespace index_test
