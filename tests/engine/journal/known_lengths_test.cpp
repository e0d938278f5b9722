// While a writer keeps its journal lock it knows the files' lengths, and writes (and reads back)
// what lies within them through a mapping. Once it lets the lock go, another program may change
// the files, shorter ones included: its next stretch learns the lengths again, so that nothing
// it writes lands past a new end where a store would be lost.
#include <gtest/gtest.h>

#include <string>

#include "engine/data/d4data.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "tests/engine/journal/journal_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace journal_test;

class KnownLengths : public JournalTest {
  protected:
    // Appends `n` records with new keys (splitting the full leaves), the index locks kept
    // between them, then lets the locks go.
    void append(int first, int n) {
        ASSERT_EQ(d4goto(1), 0);  // a whole record in the buffer; every field is set below
        for (int k = first; k < first + n; ++k) {
            char name[16];
            std::snprintf(name, sizeof name, "A%03d", k);
            const double num = k % 5;
            f4field_replace(f4field_by_name("NAME"), name);
            f4field_replace(f4field_by_name("NUM"), &num);
            f4field_replace(f4field_by_name("DAT"), "20251225");
            ASSERT_EQ(d4write_record(0), 0) << name;
        }
        ASSERT_EQ(i4unlock_file(-1), 0);
    }
};

// Between two stretches of appends, another program puts back the files as they were before
// the first (a backup restored): every file shorter than the writer last knew it, each index
// ending inside a page. The second stretch's blocks, a store away had the old lengths been kept,
// are all in the files.
TEST_F(KnownLengths, AStretchAfterAnotherProgramShortenedTheFilesWritesWhatItWrites) {
    setenv("MORVA_SYNC", "off", 1);
    dos::mutable_settings().sync = dos::SyncMode::off;
    build(kScenarios[2]);  // full leaves: every append splits
    const auto before = snapshot();
    for (const char* ndx : {"u.ndx", "n.ndx"}) {
        ASSERT_NE(before.at(ndx).size() % 4096, 0u) << ndx << " ends on a page boundary";
    }
    ASSERT_GE(d4open_file("DATA"), 0);
    ASSERT_GE(i4open_file("U"), 0);
    ASSERT_GE(i4open_file("N"), 0);
    append(0, 40);
    for (const char* ndx : {"u.ndx", "n.ndx"}) {
        ASSERT_GT(morva_test::read_file(path(ndx)).size(), before.at(ndx).size() + 4096) << ndx;
    }

    restore(before);
    append(100, 12);
    ASSERT_EQ(d4close_all(), 0);

    EXPECT_EQ(check_index("u.ndx"), "");
    EXPECT_EQ(check_index("n.ndx"), "");
    ASSERT_GE(d4open_file("DATA"), 0);
    EXPECT_EQ(d4record_count(), 16 + 12);
    ASSERT_GE(i4open_file("U"), 0);
    for (int k = 100; k < 112; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "A%03d", k);
        const int16_t rc = d4seek(name);  // 1: found, the key shorter than the index's
        EXPECT_TRUE(rc == 0 || rc == 1) << name << ": " << rc;
        EXPECT_EQ(std::string(f4field_ptr(f4field_by_name("NAME")), 4), name);
    }
    EXPECT_EQ(d4close_all(), 0);
}

}  // namespace
