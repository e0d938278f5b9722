// Shared fixture of the index tests: the data-engine fixture (temporary drive C:, fresh engine,
// fault seam, recorded fatal exit) plus a data file whose rows and NDX files are built together,
// so each test states its keys once and gets a DBF and a matching, known-good index.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "tests/engine/data/engine_fixture.h"
#include "tests/support/ndx_builder.h"

namespace index_test {

// Data file layout of most tests: NAME C 10, NUM N 8.2, DAT D 8.
struct Row {
    std::string name;
    double num = 0;
    std::string date = "        ";
};

// The data-engine fixture gives back data files only; index files are closed here, so that tests
// run one after another in one process (or in a forked child) start alike.
inline void close_index_handles() {
    if (!g4.data_file_pool || !g4.index_pool) return;
    for (int16_t df = g4.last_opened_file; df >= 0; df = d4ptr(df)->prev) {
        for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
            dos::close(i4ptr(i)->handle);
            if (i4ptr(i)->key_expr) h4free_memory(i4ptr(i)->key_expr);
            i4ptr(i)->key_expr = nullptr;
        }
    }
}

// A fresh engine in a forked child: its files are opened anew, so its locks are its own.
inline void restart_engine_in_child() {
    close_index_handles();
    engine_test::reset_engine();
    i4g = IndexEngineState{};
    alarm(20);  // a child that hangs is killed, and the test sees it
}

class IndexTest : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        i4g = IndexEngineState{};
    }
    void TearDown() override {
        close_index_handles();
        EngineTest::TearDown();
    }

    morva_test::DbfBuilder data(const std::vector<Row>& rows) const {
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).field("NUM", 'N', 8, 2).field("DAT", 'D', 8);
        for (const Row& r : rows) {
            char num[32];
            snprintf(num, sizeof num, "%.2f", r.num);
            b.row({r.name, num, r.date});
        }
        return b;
    }

    // Entries of the rows for the key "NAME", "NUM" or "DAT", sorted as the index keeps them.
    static std::vector<ndxb::Entry> entries(const std::vector<Row>& rows, const std::string& key) {
        std::vector<ndxb::Entry> v;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            std::string k;
            if (key == "NAME") {
                k = ndxb::char_key(r.name, 10);
            } else if (key == "NUM") {
                k = ndxb::num_key(r.num);
            } else {
                double day = 0;
                c4date_to_day(r.date.c_str(), &day);
                k = ndxb::num_key(day);
            }
            v.push_back({k, static_cast<int32_t>(i + 1)});
        }
        bool numeric = key != "NAME";
        std::stable_sort(v.begin(), v.end(), [numeric](const ndxb::Entry& a, const ndxb::Entry& b) {
            if (numeric) return ndxb::key_number(a.key) < ndxb::key_number(b.key);
            return a.key < b.key;
        });
        return v;
    }

    static ndxb::Options options(const std::string& key, int16_t capacity = 4) {
        ndxb::Options o;
        o.expression = key;
        o.numeric = key != "NAME";
        o.key_length = o.numeric ? 8 : 10;
        o.block_capacity = capacity;
        return o;
    }

    // Writes data.dbf (unless open) and <index>.ndx built from the rows with the key
    // o.expression ("NAME", "NUM" or "DAT"), opens the index; returns its number.
    int16_t open_with_index(const std::vector<Row>& rows, const ndxb::Options& o = options("NAME"),
                            const std::string& index = "idx") {
        EXPECT_TRUE(ndxb::write_ndx(path(index + ".ndx"), o, entries(rows, o.expression)));
        if (d4find_file("data") < 0) open(data(rows));
        int16_t n = i4open_file(index.c_str());
        EXPECT_GE(n, 0) << "i4open_file error " << g4.u4last_error;
        return n;
    }

    // Names of rows n (from 1) in a list of record numbers.
    static std::vector<std::string> names(const std::vector<Row>& rows,
                                          const std::vector<int32_t>& records) {
        std::vector<std::string> v;
        for (int32_t r : records) v.push_back(r >= 1 ? rows[r - 1].name : "?");
        return v;
    }

    // Record numbers in index order, walked with i4skip from the first key.
    static std::vector<int32_t> walk(int16_t index) {
        std::vector<int32_t> v;
        if (i4first_key(index) != 0) return v;
        do {
            v.push_back(i4current_record(index));
        } while (i4skip(index, 1) == 1 && v.size() < 100000);
        return v;
    }
};

// The peer's listing of the file agrees with the file's own entries. Without the peer the test
// goes on with its other checks and then reports itself skipped, giving the reason.
inline void expect_index_dump_agrees(const std::string& path) {
    if (!ndxb::index_dump_available()) GTEST_SKIP() << ndxb::INDEX_DUMP_MISSING;
    EXPECT_EQ("", ndxb::compare_with_index_dump(path)) << path;
}

// Rows named by letters, one per character of `keys`, e.g. "BAC".
inline std::vector<Row> lettered(const std::string& keys) {
    std::vector<Row> v;
    for (char c : keys) v.push_back({std::string(1, c), 0, "        "});
    return v;
}

}  // namespace index_test
