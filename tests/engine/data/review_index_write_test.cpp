// Writing records of a data file with indexes, seen from outside: which locks are held after
// each kind of write, when the date of last update moves, what a refused or failed write
// leaves in the file, and that only the indexes whose key changed are touched.
#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class ReviewIndexWrite : public IndexTest {
  protected:
    void TearDown() override {
        for (int16_t h : probes) dos::close(h);
        IndexTest::TearDown();
    }
    // Whether this engine holds the byte of the file, asked through a handle of its own.
    bool held(const char* file, int32_t offset) {
        int16_t h = dos::open_existing(file);
        EXPECT_GE(h, 0);
        probes.push_back(h);
        if (dos::lock(h, offset, 1, false) == dos::Lock::refused) return true;
        dos::unlock(h, offset, 1);
        return false;
    }
    void set_name(const char* name) {
        std::string v = ndxb::char_key(name, 10);
        memcpy(d4selected()->record + 1, v.data(), 10);
    }
    // Ten rows B, D, F, ... so that new names fall between them.
    static std::vector<Row> ten() { return lettered("BDFHJLNPRT"); }
    morva_test::DbfBuilder old_dated(const std::vector<Row>& rows) {
        morva_test::DbfBuilder b = data(rows);
        b.date(2001, 2, 3);
        return b;
    }
    std::vector<int16_t> probes;
};

TEST_F(ReviewIndexWrite, LocksAfterEachKindOfWrite) {
    struct Case {
        const char* name;
        bool indexed;
        int32_t write;   // argument of d4write_record
        const char* to;  // NAME written, null: the buffer as read
        int32_t number;  // record number afterwards
        int32_t locked;  // record lock held afterwards
    } cases[] = {
        {"append, indexed", true, 0, "C", 11, 3},
        {"append above the count", true, 12, "C", 11, 3},
        {"append, no index", false, 0, "C", 11, 3},
        {"replace another record, indexed", true, 5, "C", 5, 5},
        {"replace another record, no index", false, 5, "C", 5, 5},
        {"replace unchanged, indexed", true, 3, nullptr, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close_index_handles();
        engine_test::reset_engine();
        if (c.indexed) {
            open_with_index(ten(), options("NAME", 4));
        } else {
            open(data(ten()));
        }
        ASSERT_EQ(0, d4goto(3));
        if (c.to) set_name(c.to);
        ASSERT_EQ(0, d4write_record(c.write));
        EXPECT_EQ(c.number, d4record_number());
        EXPECT_EQ(c.locked, d4selected()->locked_record);
        EXPECT_TRUE(held("DATA.DBF", LOCK_BASE + c.locked));
        if (c.locked != c.number) {
            EXPECT_FALSE(held("DATA.DBF", LOCK_BASE + c.number));
        }
        EXPECT_EQ(0, d4selected()->header_locked);
        EXPECT_FALSE(held("DATA.DBF", LOCK_BASE));
    }
}

TEST_F(ReviewIndexWrite, DateOfLastUpdate) {
    struct Case {
        const char* name;
        bool indexed;
        int32_t write;
        const char* to;
        int16_t result;
        bool dated;  // the file carries today's date after closing
    } cases[] = {
        {"unchanged replacement, indexed", true, 4, nullptr, 0, false},
        {"unchanged replacement, no index", false, 4, nullptr, 0, true},
        {"changed replacement", true, 4, "E", 0, true},
        {"append", true, 0, "A", 0, true},
        {"refused by a unique index", true, 0, "H", -2, false},
    };
    const dos::LocalTime today = dos::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close_index_handles();
        engine_test::reset_engine();
        ndxb::Options o = options("NAME", 4);
        o.unique = 1;
        ASSERT_TRUE(ndxb::write_ndx(path("idx.ndx"), o, entries(ten(), "NAME")));
        open(old_dated(ten()));
        if (c.indexed) {
            ASSERT_GE(i4open_file("idx"), 0);
        }
        ASSERT_EQ(0, d4goto(4));
        if (c.to) set_name(c.to);
        EXPECT_EQ(c.result, d4write_record(c.write));
        ASSERT_EQ(0, d4close_file());
        std::string file = morva_test::read_file(path("data.dbf"));
        const int year = static_cast<uint8_t>(file[1]) + 1900, month = file[2], day = file[3];
        if (c.dated) {
            EXPECT_EQ(today.year, year);
            EXPECT_EQ(today.month, month);
            EXPECT_EQ(today.day, day);
        } else {
            EXPECT_EQ(2001, year);
            EXPECT_EQ(2, month);
            EXPECT_EQ(3, day);
        }
    }
}

// Refusals and failures before the record is written leave the data file as it was and give
// the header lock back.
TEST_F(ReviewIndexWrite, RefusedAndFailedWritesLeaveTheFile) {
    struct Case {
        const char* name;
        bool unique;
        int32_t write;
        const char* to;
        int fail_lock;    // lock requests that fail from the write on
        bool drop_cache;  // the unique index locked, its blocks out of memory, reads failing
        int16_t result;
        int16_t error;
    } cases[] = {
        {"record lock fails, indexed", false, 5, "C", 1, false, -1, 400},
        {"append doubles a unique key", true, 0, "D", 0, false, -2, 340},
        {"replacement doubles a unique key", true, 5, "D", 0, false, -2, 340},
        {"unique search cannot read the index", true, 0, "C", 0, true, -1, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close_index_handles();
        engine_test::reset_engine();
        ndxb::Options o = options("NAME", 4);
        o.unique = c.unique;
        int16_t n = open_with_index(ten(), o);
        const std::string before = morva_test::read_file(path("data.dbf"));
        ASSERT_EQ(0, d4goto(3));
        set_name(c.to);
        if (c.drop_cache) {
            ASSERT_EQ(0, i4lock_file(n, 1));
            ASSERT_EQ(0, b4release_all(n));
            dos::faults().short_read = -1;
        }
        dos::faults().fail_lock = c.fail_lock;
        g4.u4last_error = 0;
        EXPECT_EQ(c.result, d4write_record(c.write));
        EXPECT_EQ(c.error, g4.u4last_error);
        dos::reset_faults();
        EXPECT_EQ(0, d4selected()->header_locked);
        EXPECT_FALSE(held("DATA.DBF", LOCK_BASE));
        EXPECT_EQ(10, d4record_count());
        EXPECT_EQ(before, morva_test::read_file(path("data.dbf")));
        ASSERT_EQ(0, d4unlock(-1));
        EXPECT_EQ("", ndxb::check(path("idx.ndx"), entries(ten(), "NAME")));
    }
}

// A replacement touches only the indexes whose key changed: the others keep their counter and
// their blocks.
TEST_F(ReviewIndexWrite, OnlyChangedKeysTouchTheirIndex) {
    std::vector<Row> rows = ten();
    for (size_t i = 0; i < rows.size(); ++i) rows[i].num = double(i);
    int16_t name = open_with_index(rows, options("NAME", 4), "name");
    int16_t num = open_with_index(rows, options("NUM", 4), "num");
    const std::string num_file = morva_test::read_file(path("num.ndx"));
    ASSERT_EQ(0, d4goto(6));
    set_name("A");
    ASSERT_EQ(0, d4write_record(6));
    EXPECT_EQ(1, i4change_counter(i4ptr(name)));
    EXPECT_EQ(0, i4change_counter(i4ptr(num)));
    ASSERT_EQ(0, d4unlock(-1));
    EXPECT_EQ(num_file, morva_test::read_file(path("num.ndx")));
    rows[5].name = "A";
    EXPECT_EQ("", ndxb::check(path("name.ndx"), entries(rows, "NAME")));
    ndxb::Tree t = ndxb::read_tree(path("name.ndx"));
    EXPECT_EQ(1, t.change_counter);
}

}  // namespace
}  // namespace index_test
