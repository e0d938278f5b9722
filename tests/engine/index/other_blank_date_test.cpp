// Date indexes written by another dBASE library, which keys a blank date as 21474835648.0 where
// this engine writes 1.0E100: a blank-dated record's own entry is still found, skipped from and
// removed, while new blank dates are keyed as ever.
#include <cstring>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

constexpr double kOtherBlank = 21474835648.0;

class OtherBlankDate : public IndexTest {
  protected:
    // Records 2, 4 and 6 are blank-dated; the index, of 4 keys a block, holds them under the
    // other library's key, behind every real date.
    void SetUp() override {
        IndexTest::SetUp();
        rows_ = {{"A", 0, "20240105"}, {"B", 0, "        "}, {"C", 0, "19991231"},
                 {"D", 0, "        "}, {"E", 0, "20000229"}, {"F", 0, "        "},
                 {"G", 0, "20240105"}, {"H", 0, "18991231"}};
        std::vector<ndxb::Entry> keyed = entries(rows_, "DAT");
        for (ndxb::Entry& e : keyed) {
            if (ndxb::key_number(e.key) == BLANK_DATE_DAY) e.key = ndxb::num_key(kOtherBlank);
        }
        ASSERT_TRUE(ndxb::write_ndx(path("idx.ndx"), options("DAT"), keyed));
        open(data(rows_));
        index_ = i4open_file("idx");
        ASSERT_GE(index_, 0) << g4.u4last_error;
    }
    // Sets the date of the record buffer.
    static void set_date(const char* date) { std::memcpy(d4selected()->record + 19, date, 8); }
    // (key, record) of every entry, walked in index order.
    std::vector<std::pair<double, int32_t>> walked() {
        std::vector<std::pair<double, int32_t>> v;
        if (i4first_key(index_) != 0) return v;
        do {
            v.emplace_back(ndxb::key_number(std::string(
                               reinterpret_cast<const char*>(i4current_key(index_)), 8)),
                           i4current_record(index_));
        } while (i4skip(index_, 1) == 1 && v.size() < 100);
        return v;
    }

    std::vector<Row> rows_;
    int16_t index_ = -1;
};

TEST_F(OtherBlankDate, ABlankDatedRecordsOwnEntryIsLocatedUnderEitherKey) {
    const double blank = BLANK_DATE_DAY;
    for (int32_t r : {2, 4, 6}) {
        EXPECT_EQ(i4locate_entry(index_, &blank, r), 0) << r;
        EXPECT_EQ(i4current_record(index_), r);
        EXPECT_EQ(i4locate_entry(index_, &kOtherBlank, r), 0) << r;
    }
    // A record that is not there is still not found: 1.0E100 is above every key held.
    EXPECT_EQ(i4locate_entry(index_, &blank, 9), 3);
    double dated;
    ASSERT_EQ(c4date_to_day("20240105", &dated), 0);
    EXPECT_EQ(i4locate_entry(index_, &dated, 2), 1);
    // Only a date index treats the two keys alike.
    EXPECT_EQ(i4blank_date_alias(index_, &dated), nullptr);
}

TEST_F(OtherBlankDate, SkippingFromABlankDatedRecordFollowsTheIndex) {
    ASSERT_EQ(i4select_index(index_), 0);
    ASSERT_EQ(d4goto(4), 0);
    // Records 2, 4, 6 stand last, in that order.
    ASSERT_EQ(d4skip(1), 0);
    EXPECT_EQ(d4record_number(), 6);
    ASSERT_EQ(d4goto(4), 0);
    ASSERT_EQ(d4skip(-1), 0);
    EXPECT_EQ(d4record_number(), 2);
}

TEST_F(OtherBlankDate, ReplacingABlankDateLeavesOneEntryAndNewBlanksTakeThisEnginesKey) {
    // Blank to dated: the old entry, under the other key, goes.
    ASSERT_EQ(d4goto(4), 0);
    set_date("20240301");
    ASSERT_EQ(d4write_record(4), 0);
    rows_[3].date = "20240301";
    // Dated to blank: the new entry is keyed 1.0E100.
    ASSERT_EQ(d4goto(1), 0);
    set_date("        ");
    ASSERT_EQ(d4write_record(1), 0);
    rows_[0].date = "        ";
    // An appended blank date too.
    d4goto(0);
    std::memcpy(d4selected()->record + 1, "I         ", 10);
    ASSERT_EQ(d4write_record(0), 0);
    rows_.push_back({"I", 0, "        "});
    ASSERT_EQ(i4unlock_file(-1), 0);

    std::vector<std::pair<double, int32_t>> want;
    for (const ndxb::Entry& e : entries(rows_, "DAT")) {
        want.emplace_back(ndxb::key_number(e.key), e.record);
    }
    // Records 2 and 6 keep the other key, which sorts before 1.0E100.
    for (auto& w : want) {
        if (w.second == 2 || w.second == 6) w.first = kOtherBlank;
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(walked(), want);

    // And a replacement of a record kept under the other key, dated in turn.
    ASSERT_EQ(d4goto(6), 0);
    set_date("20010101");
    ASSERT_EQ(d4write_record(6), 0);
    int entries_of_6 = 0;
    for (const auto& e : walked()) entries_of_6 += e.second == 6;
    EXPECT_EQ(entries_of_6, 1);
}

}  // namespace
}  // namespace index_test
