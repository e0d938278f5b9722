// Shared fixture of the data-engine tests: a temporary drive C:, a fresh engine for every test
// (also when the binary runs all tests in one process), the fault seam cleared, and the fatal
// exit turned into a recorded call so error 950 can be observed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/temp_dir.h"

namespace engine_test {

inline int fatal_calls = 0;
inline int16_t fatal_code = 0;
inline void record_fatal(int16_t code) {
    ++fatal_calls;
    fatal_code = code;
}

// Gives back everything the engine holds, so the next test starts as a new process would.
inline void reset_engine() {
    if (g4.data_file_pool) {
        for (int16_t n = g4.last_opened_file; n >= 0;) {
            DataFile* f = d4ptr(n);
            h4free_memory(f->old_record);
            h4free_memory(f->fields);
            dos::close(f->handle);
            if (f->journal > 0) dos::close(f->journal);
            n = f->prev;
        }
    }
    for (void* pool : {g4.data_file_pool, g4.index_pool, g4.block_pool}) {
        if (pool) h4free_memory(static_cast<char*>(pool) - sizeof(PoolHeader));
    }
    h4free_memory(g4.expression_buffer);
    g4 = DataEngineState{};
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("MORVA_DRIVES", ("C=" + dir.path()).c_str(), 1);
        dos::load_drive_map();
        // Where drives are the host's own (Windows), a name without one is in the current
        // directory.
        previous_directory = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        dos::reset_faults();
        g4x.alloc_countdown = -1;
        reset_engine();
        fatal_calls = 0;
        fatal_code = 0;
        u4set_fatal_hook(record_fatal);
    }
    void TearDown() override {
        dos::reset_faults();
        g4x.alloc_countdown = -1;
        reset_engine();
        u4set_fatal_hook(nullptr);
        unsetenv("MORVA_DRIVES");
        std::filesystem::current_path(previous_directory);
    }

    std::string path(const std::string& name) const { return dir.file(name); }

    // Writes the file and opens it; fails the test when the open fails.
    int16_t open(const morva_test::DbfBuilder& b, const std::string& name = "data.dbf") {
        b.write(path(name));
        int16_t n = d4open_file(name.c_str());
        EXPECT_GE(n, 0) << "open " << name << " error " << g4.u4last_error;
        return n;
    }

    // The engine started and nothing of a file is left: no entry, no block, no handle.
    void expect_nothing_open() {
        EXPECT_EQ(g4.last_opened_file, -1);
        EXPECT_EQ(g4.selected_file, -1);
        EXPECT_EQ(h4live_blocks(), 4);  // the three pools and the expression buffer
        EXPECT_EQ(dos::open_handle_count(), 0);
        ASSERT_NE(g4.data_file_pool, nullptr);
        // Every entry is back on the free chain.
        const PoolHeader* h = h4header(g4.data_file_pool);
        int free_entries = 0;
        for (int16_t n = h->first_free; n < h->entry_count && free_entries <= h->entry_count;
             n = static_cast<const PoolLinks*>(h4entry(g4.data_file_pool, n))->next)
            ++free_entries;
        EXPECT_EQ(free_entries, h->entry_count);
    }

    std::string record_text() const {
        const DataFile* f = d4selected();
        return std::string(f->record, static_cast<size_t>(f->record_width));
    }

    morva_test::TempDir dir;
    std::filesystem::path previous_directory;
};

// Ten records of two fields, record n holding "REC<n>" and the number n.
inline morva_test::DbfBuilder ten_records() {
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 8).field("NUM", 'N', 4);
    for (int n = 1; n <= 10; ++n) b.row({"REC" + std::to_string(n), std::to_string(n)});
    return b;
}

}  // namespace engine_test
