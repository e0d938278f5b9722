// Record positioning in record-number order: go, count, number, top, bottom and skip from
// every state (not positioned, on a record, past the end), with the record locks they take.
#include <climits>

#include "engine_fixture.h"

namespace {

using engine_test::EngineTest;
using engine_test::fatal_calls;
using engine_test::ten_records;
using morva_test::DbfBuilder;

class PositionTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        builder = ten_records();
        ASSERT_GE(open(builder), 0);
        blank = std::string(d4selected()->record_width, ' ');
    }
    // Brings the file into a state: 0 not positioned, -1 past the end, n on record n.
    void enter(int32_t state) {
        if (state == 0) {
            d4selected()->record_number = 0;
        } else if (state < 0) {
            ASSERT_EQ(d4bottom(), 0);
            ASSERT_EQ(d4skip(1), 3);
        } else {
            ASSERT_EQ(d4goto(state), 0);
        }
    }
    std::string want(int32_t record) const { return record > 0 ? builder.record(record) : blank; }
    // Another handle on the same file, as another process would hold it.
    bool locked_elsewhere(int32_t record) {
        int16_t h = dos::open_existing("DATA.DBF");
        bool held = dos::lock(h, LOCK_BASE + record, 1, false) == dos::Lock::refused;
        dos::close(h);
        return held;
    }
    DbfBuilder builder;
    std::string blank;
};

TEST_F(PositionTest, GotoReadsTheRecordAndHoldsItsLock) {
    EXPECT_EQ(d4goto(3), 0);
    EXPECT_EQ(record_text(), builder.record(3));
    EXPECT_EQ(d4record_number(), 3);
    EXPECT_EQ(d4selected()->locked_record, 3);
    EXPECT_TRUE(locked_elsewhere(3));
    EXPECT_EQ(d4goto(10), 0);
    EXPECT_EQ(record_text(), builder.record(10));
    EXPECT_FALSE(locked_elsewhere(3));  // moving on releases the record left
    EXPECT_TRUE(locked_elsewhere(10));
    EXPECT_EQ(d4goto(1), 0);
    EXPECT_EQ(record_text(), builder.record(1));
}

TEST_F(PositionTest, GotoOutOfRangeBlanksTheBufferAndKeepsThePosition) {
    for (int32_t r : {0, 11, -1, -5, 1000, INT32_MIN, INT32_MAX}) {
        ASSERT_EQ(d4goto(3), 0);
        EXPECT_EQ(d4goto(r), 1) << r;
        EXPECT_EQ(record_text(), blank) << r;
        EXPECT_EQ(d4record_number(), 3) << r;
        EXPECT_EQ(d4selected()->locked_record, 3) << r;
    }
}

TEST_F(PositionTest, GotoFailures) {
    dos::faults().short_read = 1;
    EXPECT_EQ(d4goto(4), -1);
    EXPECT_EQ(g4.u4last_error, 140);
    EXPECT_EQ(d4selected()->record_number, 4);  // already set to the record asked for
    EXPECT_TRUE(locked_elsewhere(4));

    dos::faults().fail_unlock = 1;  // the lock of record 4 cannot be given up
    EXPECT_EQ(d4goto(7), -1);
    EXPECT_EQ(g4.u4last_error, 450);
    EXPECT_EQ(d4selected()->locked_record, 4);  // still held, so still known
    EXPECT_TRUE(locked_elsewhere(4));
    EXPECT_EQ(d4goto(7), 0);
    EXPECT_FALSE(locked_elsewhere(4));

    dos::faults().fail_lock = 1;
    EXPECT_EQ(d4goto(6), -1);
    EXPECT_EQ(g4.u4last_error, 400);
    EXPECT_EQ(d4selected()->locked_record, 0);
    EXPECT_FALSE(locked_elsewhere(7));
}

TEST_F(PositionTest, CountFollowsTheFileLength) {
    EXPECT_EQ(d4record_count(), 10);
    // Records appended by someone else count at once.
    std::string more = builder.record(1) + builder.record(2);
    int16_t h = dos::open_existing("DATA.DBF");
    int32_t end = builder.real_header_length() + 10 * builder.record_width();
    ASSERT_EQ(dos::write_at(h, end, more.data(), static_cast<int32_t>(more.size())),
              static_cast<int32_t>(more.size()));
    EXPECT_EQ(d4record_count(), 12);
    EXPECT_EQ(d4goto(12), 0);
    EXPECT_EQ(record_text(), builder.record(2));
    // The end marker and a partial record do not count.
    ASSERT_EQ(dos::write_at(h, end + 2 * builder.record_width(),
                            "\x1A"
                            "abc",
                            4),
              4);
    EXPECT_EQ(d4record_count(), 12);
    dos::close(h);
}

TEST_F(PositionTest, CountWithoutALengthIsFatal) {
    dos::faults().fail_length = 1;
    EXPECT_EQ(d4record_count(), -1);
    EXPECT_EQ(fatal_calls, 1);
    EXPECT_EQ(g4.u4last_error, 950);
}

TEST_F(PositionTest, TopAndBottom) {
    EXPECT_EQ(d4bottom(), 0);
    EXPECT_EQ(d4record_number(), 10);
    EXPECT_EQ(record_text(), builder.record(10));
    EXPECT_EQ(d4top(), 0);
    EXPECT_EQ(d4record_number(), 1);
    EXPECT_EQ(record_text(), builder.record(1));
    EXPECT_EQ(d4selected()->locked_record, 1);
}

// From each state, a skip gives its result, its record number and the buffer that goes with it.
TEST_F(PositionTest, SkipFromEveryState) {
    struct Case {
        int32_t from, n;
        int16_t result;
        int32_t record;  // DataFile record number after the skip
    } cases[] = {
        {3, 5, 0, 8},          {3, 7, 0, 10},
        {3, 10, 3, -1},        {3, 8, 3, -1},
        {3, -2, 0, 1},         {3, -5, 1, 1},
        {3, 0, 0, 3},          {3, INT32_MAX, 3, -1},
        {3, INT32_MIN, 1, 1},  {10, 1, 3, -1},
        {1, -1, 1, 1},         {0, 1, 0, 2},  // the move counts from the first record
        {0, 0, 0, 1},          {0, -1, 1, 1},
        {0, 9, 0, 10},         {0, 10, 3, -1},
        {-1, -1, 0, 10},  // one step back from past the end is the last record
        {-1, -10, 0, 1},       {-1, -11, 1, 1},
        {-1, 1, 3, -1},        {-1, 0, 3, -1},  // bottom, then the step that past the end implies
        {-1, INT32_MIN, 1, 1},
    };
    for (const Case& c : cases) {
        enter(c.from);
        EXPECT_EQ(d4skip(c.n), c.result) << "from " << c.from << " skip " << c.n;
        EXPECT_EQ(d4selected()->record_number, c.record) << "from " << c.from << " skip " << c.n;
        EXPECT_EQ(record_text(), want(c.record)) << "from " << c.from << " skip " << c.n;
        EXPECT_EQ(d4record_number(), c.record > 0 ? c.record : 0);
        if (c.record > 0) {
            EXPECT_EQ(d4selected()->locked_record, c.record);
        }
    }
}

TEST_F(PositionTest, SkipPassesFailuresOn) {
    enter(0);
    dos::faults().fail_lock = 1;  // d4top's read of record 1
    EXPECT_EQ(d4skip(2), -1);
    enter(-1);
    dos::faults().short_read = 1;  // d4bottom's read of record 10
    EXPECT_EQ(d4skip(-1), -1);
    EXPECT_EQ(g4.u4last_error, 140);
    enter(5);
    dos::faults().short_read = 1;
    EXPECT_EQ(d4skip(1), -1);
    EXPECT_EQ(g4.u4last_error, 140);
}

TEST_F(EngineTest, AnEmptyFileIsAlwaysPastTheEnd) {
    DbfBuilder b;
    b.field("NAME", 'C', 5);
    ASSERT_GE(open(b), 0);
    std::string blank(6, ' ');
    EXPECT_EQ(d4record_count(), 0);
    for (int16_t (*op)() : {d4top, d4bottom}) {
        d4selected()->record_number = 0;
        d4selected()->record[1] = 'x';
        EXPECT_EQ(op(), 3);
        EXPECT_EQ(d4selected()->record_number, -1);
        EXPECT_EQ(record_text(), blank);
    }
    for (int32_t from : {0, -1}) {
        for (int32_t n : {-1, 0, 1}) {
            d4selected()->record_number = from;
            EXPECT_EQ(d4skip(n), 3) << from << " " << n;
            EXPECT_EQ(d4selected()->record_number, -1);
        }
    }
    EXPECT_EQ(d4goto(1), 1);
    EXPECT_EQ(d4record_number(), 0);
}

TEST_F(EngineTest, PositioningNeedsASelectedFile) {
    EXPECT_EQ(d4record_count(), -1);
    EXPECT_EQ(d4record_number(), 0);
    EXPECT_EQ(g4.u4last_error, 0);  // these two report nothing
    int16_t (*ops[])() = {[] { return d4goto(1); }, d4top, d4bottom, [] { return d4skip(1); }};
    for (auto op : ops) {
        g4.u4last_error = 0;
        EXPECT_EQ(op(), -1);
        EXPECT_EQ(g4.u4last_error, 240);
    }
    ASSERT_GE(open(ten_records()), 0);
    ASSERT_EQ(d4close_file(), 0);
    EXPECT_EQ(d4goto(1), -1);
    EXPECT_EQ(g4.u4last_error, 240);
}

}  // namespace
