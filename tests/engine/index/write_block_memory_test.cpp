// A record write never fails for want of block memory: the blocks it only read are given back
// to the pool and read again when needed, whatever the write has changed in memory meanwhile.
#include <cstdio>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class WriteBlockMemory : public IndexTest {};

// Five categories in long runs of equal keys, one date each: a replacement's removal walks
// thousands of entries of the first index while the second's change is in memory.
TEST_F(WriteBlockMemory, ReplacementsInLongRunsOfEqualKeysAreAllWritten) {
    const char* cats[] = {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO"};
    std::vector<Row> rows;
    for (int i = 0; i < 15000; ++i) {
        char date[16];
        snprintf(date, sizeof date, "%04d%02d%02d", 1950 + i % 60, 1 + i % 12, 1 + i % 28);
        rows.push_back({cats[i % 5], 0, date});
    }
    ndxb::Options by_cat = options("NAME", 0);
    ndxb::Options by_date = options("DAT", 0);
    ASSERT_GE(open_with_index(rows, by_cat, "cat"), 0);
    ASSERT_GE(open_with_index(rows, by_date, "joined"), 0);

    int refused = 0;
    for (int32_t r = 15000; r > 14800; --r) {
        ASSERT_EQ(0, d4goto(r));
        DataFile* f = d4selected();
        std::string cat = ndxb::char_key(cats[(r + 2) % 5], 10);
        memcpy(f->record + 1, cat.data(), 10);
        char date[16];
        snprintf(date, sizeof date, "%04d%02d%02d", 2000 + r % 20, 1 + r % 12, 1 + r % 28);
        memcpy(f->record + 19, date, 8);
        if (d4write_record(r) != 0) ++refused;
        i4unlock_all();
    }
    EXPECT_EQ(0, refused) << "last error " << g4.u4last_error;
}

}  // namespace
}  // namespace index_test

namespace index_test {
namespace {

// Seven small-block indexes fill the pool with released blocks; each append then dirties blocks
// of all seven, and the oldest released block of whichever index is asked first is often one of
// them.
TEST_F(WriteBlockMemory, AppendsToSevenIndexesAreAllWritten) {
    std::vector<Row> rows;
    for (int i = 0; i < 3000; ++i) {
        char date[16];
        snprintf(date, sizeof date, "%04d%02d%02d", 1950 + i % 60, 1 + i % 12, 1 + i % 28);
        rows.push_back({"N" + std::to_string(i * 7919 % 1000), double(i % 37), date});
    }
    const char* keys[] = {"NAME", "NUM", "DAT", "NAME", "NUM", "DAT", "NAME"};
    for (int i = 0; i < 7; ++i)
        ASSERT_GE(open_with_index(rows, options(keys[i], 4), "idx" + std::to_string(i)), 0);

    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        DataFile* f = d4selected();
        memset(f->record, ' ', f->record_width);
        char text[32];
        snprintf(text, sizeof text, "%-10s%8.2f%04d%02d%02d", ("A" + std::to_string(i * 31 % 997)).c_str(),
                 double(i % 41), 1990 + i % 30, 1 + i % 12, 1 + i % 28);
        memcpy(f->record + 1, text, 26);
        if (d4write_record(0) != 0) ++refused;
        i4unlock_all();
    }
    EXPECT_EQ(0, refused) << "last error " << g4.u4last_error;
    EXPECT_EQ(3100, d4record_count());
}

}  // namespace
}  // namespace index_test

namespace index_test {
namespace {

// Forty open indexes over five data files: their paths alone fill the pool. A write, and a walk,
// take the path blocks of the indexes they do not use, which were only read.
TEST_F(WriteBlockMemory, PathsOfIndexesNotInUseGiveWayToTheOneInUse) {
    std::vector<Row> rows;
    for (int i = 0; i < 400; ++i) {
        char date[16];
        snprintf(date, sizeof date, "%04d%02d%02d", 1950 + i % 60, 1 + i % 12, 1 + i % 28);
        rows.push_back({"N" + std::to_string(i * 7919 % 1000), double(i % 37), date});
    }
    const char* keys[] = {"NAME", "NUM", "DAT", "NAME", "NUM", "DAT", "NAME", "NUM"};
    std::vector<int16_t> files;
    for (int f = 0; f < 5; ++f) {
        const std::string name = "f" + std::to_string(f);
        data(rows).write(path(name + ".dbf"));
        const int16_t df = d4open_file(name.c_str());
        ASSERT_GE(df, 0);
        files.push_back(df);
        for (int k = 0; k < 8; ++k) {
            const std::string ndx = name + "i" + std::to_string(k);
            ASSERT_TRUE(ndxb::write_ndx(path(ndx + ".ndx"), options(keys[k], 4), entries(rows, keys[k])));
            ASSERT_GE(i4open_file(ndx.c_str()), 0) << ndx << " error " << g4.u4last_error;
            ASSERT_EQ(d4select_file(df), df);
        }
    }
    int refused = 0;
    for (int round = 0; round < 4; ++round) {
        for (int16_t df : files) {
            d4select_file(df);
            DataFile* f = d4selected();
            memset(f->record, ' ', f->record_width);
            char text[32];
            snprintf(text, sizeof text, "%-10s%8.2f%04d%02d%02d", ("W" + std::to_string(round * 7 + df)).c_str(),
                     double(round), 1990 + round, 1 + df, 1 + round);
            memcpy(f->record + 1, text, 26);
            if (d4write_record(0) != 0) ++refused;
            i4unlock_all();
            // A walk in the order of one index among them.
            i4select_index(d4selected()->index_list);
            if (d4top() != 0 || d4skip(50) != 0) ++refused;
            i4unselect();
            i4unlock_all();
        }
    }
    EXPECT_EQ(0, refused) << "last error " << g4.u4last_error;
}

}  // namespace
}  // namespace index_test
