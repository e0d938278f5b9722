// Which locks the engine holds on a data file and its two indexes after each operation, asked
// through handles of the test's own (locks of two handles conflict, as between two programs):
// index locks are taken by searching, skipping and writing and kept across calls, and given up
// only by unselecting the index or releasing every lock of the file.
#include <functional>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class ReviewIndexLocks : public IndexTest {
  protected:
    void TearDown() override {
        for (int16_t h : probes) dos::close(h);
        IndexTest::TearDown();
    }
    bool held(const char* file, int32_t offset) {
        int16_t h = dos::open_existing(file);
        EXPECT_GE(h, 0);
        probes.push_back(h);
        if (dos::lock(h, offset, 1, false) == dos::Lock::refused) return true;
        dos::unlock(h, offset, 1);
        return false;
    }
    std::vector<int16_t> probes;
};

TEST_F(ReviewIndexLocks, LocksAfterEachOperation) {
    std::vector<Row> rows = lettered("BDFHJLNPRT");
    for (size_t i = 0; i < rows.size(); ++i) rows[i].num = double(10 - i);
    const int16_t a = open_with_index(rows, options("NUM", 4), "a");
    const int16_t b = open_with_index(rows, options("NAME", 4), "b");
    ASSERT_EQ(b, d4selected()->selected_index);
    const std::string h = ndxb::char_key("H", 10);
    struct Step {
        const char* name;
        std::function<int16_t()> op;
        int16_t result;
        bool a_locked, b_locked;
        int32_t record;  // record lock held, 0 none
    } steps[] = {
        {"opened", [] { return 0; }, 0, false, false, 0},
        {"seek on the selected index", [&] { return d4seek(h.c_str()); }, 0, false, true, 4},
        {"seek past the last key", [] { return d4seek("Z"); }, 3, false, true, 4},
        {"release the header lock", [] { return d4unlock(0); }, 0, false, true, 4},
        {"release the record lock", [] { return d4unlock(9); }, 0, false, true, 0},
        {"release everything", [] { return d4unlock(-1); }, 0, false, false, 0},
        {"top", [] { return d4top(); }, 0, false, true, 1},
        {"select the other index", [&] { return i4select_index(a); }, b, false, false, 1},
        // Record 1 has the greatest number: one back in that order is record 2.
        {"skip in its order", [] { return d4skip(-1); }, 0, true, false, 2},
        {"unselect", [] { return (i4unselect(), int16_t{0}); }, 0, false, false, 2},
        {"skip in record order", [] { return d4skip(1); }, 0, false, false, 3},
        {"append", [] { return d4write_record(0); }, 0, true, true, 3},
        {"replace", [] { return d4write_record(2); }, 0, true, true, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.result, s.op());
        EXPECT_EQ(s.a_locked, held("A.NDX", LOCK_BASE));
        EXPECT_EQ(s.b_locked, held("B.NDX", LOCK_BASE));
        EXPECT_EQ(s.a_locked, i4ptr(a)->locked != 0);
        EXPECT_EQ(s.b_locked, i4ptr(b)->locked != 0);
        EXPECT_EQ(s.record, d4selected()->locked_record);
        for (int32_t r = 1; r <= 11; ++r) {
            EXPECT_EQ(r == s.record, held("DATA.DBF", LOCK_BASE + r)) << r;
        }
        EXPECT_FALSE(held("DATA.DBF", LOCK_BASE));
    }
}

}  // namespace
}  // namespace index_test
