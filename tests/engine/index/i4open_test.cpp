// Opening, finding, selecting and closing indexes; header checks; the key tried on a blank
// record; the index lock and the change counter, also across two processes.
#include <sys/wait.h>
#include <unistd.h>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

// Each test builds a small data file and index in the fixture's directory, drives the i4 calls on
// them, and judges the outcome by the return value, by g4.u4last_error and by the state left
// behind: the data file's index list and selection, the lock flag and the number of open handles.
// The error number outlasts a call, so many checks zero it first. Refused opens are examined as
// closely as accepted ones, since they must leave neither a handle nor a list entry. The last
// tests fork, because a lock or a change by another user of the file needs a real second process.
class I4Open : public IndexTest {};

TEST_F(I4Open, OpenSelectsAndNamesAreNormalised) {
    int16_t a = open_with_index(lettered("CAB"));
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, d4selected()->selected_index);
    EXPECT_EQ(a, d4selected()->index_list);
    EXPECT_STREQ("IDX.NDX", i4ptr(a)->name);
    EXPECT_EQ('C', i4key_type(a));
    EXPECT_EQ(10, i4key_length(a));
    EXPECT_EQ(0, i4ptr(a)->locked);

    // Already open: same number, nothing selected.
    i4unselect();
    EXPECT_EQ(-1, d4selected()->selected_index);
    EXPECT_EQ(a, i4open_file("IDX.NDX"));
    EXPECT_EQ(-1, d4selected()->selected_index);
    EXPECT_EQ(a, i4find_file("idx"));
    // The name ends at the first blank, so trailing words do not matter, but it must match in
    // full: "id" does not find IDX.NDX.
    EXPECT_EQ(a, i4find_file("idx.ndx trailing words"));
    EXPECT_EQ(-1, i4find_file("id"));

    int16_t b = open_with_index(lettered("CAB"), options("NUM"), "second");
    ASSERT_GE(b, 0);
    EXPECT_EQ('N', i4key_type(b));
    EXPECT_EQ(b, d4selected()->index_list);
    // A newly opened index goes to the head of the data file's list and points back to the former
    // head through prev; closing b below makes a the head again.
    EXPECT_EQ(a, i4ptr(b)->prev);

    // Select gives the previous selection whether or not the new one is taken.
    EXPECT_EQ(b, i4select_index(a));
    EXPECT_EQ(a, i4select_index(-1));
    // The call before cleared the selection, so -1 here is the previous selection and not a
    // failure; the next check shows that b was taken.
    EXPECT_EQ(-1, i4select_index(b));
    EXPECT_EQ(b, d4selected()->selected_index);

    // Closing the selected index leaves none; the other stays the most recent.
    EXPECT_EQ(0, i4close_file(b));
    EXPECT_EQ(-1, d4selected()->selected_index);
    EXPECT_EQ(a, d4selected()->index_list);
    EXPECT_EQ(-1, i4find_file("second"));
    EXPECT_EQ(0, i4close_file(a));
    EXPECT_EQ(-1, d4selected()->index_list);
    // The handle still open belongs to the data file.
    EXPECT_EQ(1, dos::open_handle_count());
}

TEST_F(I4Open, IndexOfAnotherDataFileIsNotSelected) {
    int16_t a = open_with_index(lettered("AB"));
    open(data(lettered("XY")), "other.dbf");
    // Opening other.dbf made it the selected data file. The -1 alone would not show a refusal, as
    // nothing was selected before, so the selection is checked as well.
    EXPECT_EQ(-1, i4select_index(a));
    EXPECT_EQ(-1, d4selected()->selected_index);
    // Found by name among all open data files all the same.
    EXPECT_EQ(a, i4find_file("IDX"));
    EXPECT_EQ(a, i4open_file("idx"));
}

TEST_F(I4Open, CloseRefusesWhatIsNotAnOpenIndex) {
    int16_t a = open_with_index(lettered("AB"));
    // Only index a is open, so its neighbour's number is as invalid as a negative or a far too
    // large one. Zeroing the error in each pass keeps a 310 from the pass before from satisfying
    // the check.
    for (int16_t bad : {int16_t(-1), int16_t(a + 1), int16_t(9), int16_t(5000)}) {
        g4.u4last_error = 0;
        EXPECT_EQ(-1, i4close_file(bad)) << bad;
        EXPECT_EQ(310, g4.u4last_error);
    }
    EXPECT_EQ(0, i4close_file(a));
    EXPECT_EQ(-1, i4close_file(a));
    EXPECT_EQ(310, g4.u4last_error);
}

TEST_F(I4Open, NoSelectedDataFile) {
    // No data file is opened after this, so there is none to attach an index to or select one for,
    // and both calls fail with 240.
    d4init(10, 10, 12, 3000);
    EXPECT_EQ(-1, i4open_file("idx"));
    EXPECT_EQ(240, g4.u4last_error);
    g4.u4last_error = 0;
    EXPECT_EQ(-1, i4select_index(0));
    EXPECT_EQ(240, g4.u4last_error);
    i4unselect();  // nothing happens
}

// The four numbers are written into the header as they stand, even when they contradict each
// other; error is the u4last_error expected from the open.
struct HeaderCase {
    const char* name;
    int16_t key_length, capacity, entry_length, key_form;
    int16_t error;  // 0 accepted
};

// An entry needs at least key length + 8 bytes, and a full interior block needs 4 bytes of count,
// its entries and 4 bytes for the last child within 512. So 25 * 20 + 8 = 508 and 4 * 126 + 8 =
// 512 pass, while 26 * 20 + 8 = 528 and 4 * 127 + 8 = 516 are refused.
const HeaderCase kHeaders[] = {
    {"key length 0", 0, 4, 20, 0, 320},
    {"key length 101", 101, 4, 112, 0, 320},
    {"capacity 3", 10, 3, 20, 0, 320},
    {"capacity 51", 10, 51, 20, 0, 320},
    {"entry shorter than key + 8", 10, 4, 17, 0, 320},
    {"entry of key + 8", 10, 4, 18, 0, 0},
    {"dBASE-style 508 / 28 with key 20", 20, 18, 28, 0, 0},
    {"dBASE-style 508 / 20", 10, 25, 20, 0, 0},
    {"full interior's child past the block", 10, 26, 20, 0, 320},
    {"dBASE-style 508 / 127 leaves no room for the child", 100, 4, 127, 0, 320},
    {"126-byte entries fit", 100, 4, 126, 0, 0},
    {"numeric key of 4 bytes", 4, 4, 12, 1, 320},
};

TEST_F(I4Open, HeaderChecks) {
    open(data(lettered("AB")));
    for (const HeaderCase& c : kHeaders) {
        SCOPED_TRACE(c.name);
        ndxb::Options o;
        // The builder gets usable values and the case's numbers are patched into the finished
        // image, so the bad value stands in the header bytes alone.
        o.key_length = c.key_length > 0 ? c.key_length : 10;
        o.block_capacity = 4;
        o.entry_length = 0;
        o.expression = c.key_form ? "NUM" : "NAME";
        o.numeric = c.key_form != 0;
        std::vector<uint8_t> image = ndxb::build(o, {});
        put16(&image[12], c.key_length);
        put16(&image[14], c.capacity);
        put16(&image[18], c.entry_length);
        put16(&image[16], c.key_form);
        if (c.key_form == 0) {
            // Make the expression's length match the key length, so only the header decides.
            std::string expr = "SUBSTR(NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME+NAME,1," +
                               std::to_string(c.key_length) + ")";
            // Eleven 10-character NAMEs give 110 characters, enough for the longest key length
            // tried, 101. Clearing the field first leaves no rest of the shorter expression and
            // ends the new one with a zero byte.
            memset(&image[24], 0, 256);
            memcpy(&image[24], expr.c_str(), expr.size());
        }
        ASSERT_TRUE(ndxb::write_file(path("h.ndx"), image));
        g4.u4last_error = 0;
        int16_t before = d4selected()->index_list;
        int16_t n = i4open_file("h");
        if (c.error == 0) {
            EXPECT_GE(n, 0) << g4.u4last_error;
            if (n >= 0) {
                EXPECT_EQ(0, i4close_file(n));
            }
        } else {
            EXPECT_EQ(-1, n);
            EXPECT_EQ(c.error, g4.u4last_error);
            // A refused open must leave the list head as it was; the handle count below shows that
            // the file was closed too.
            EXPECT_EQ(before, d4selected()->index_list);
        }
        EXPECT_EQ(1, dos::open_handle_count());
    }
}

// type is compared only when the open is accepted, so refused cases carry 0.
struct KeyCase {
    const char* name;
    const char* expression;
    int16_t key_length;
    bool numeric;
    int16_t error;  // 0 accepted
    char type;
};

// The errors tell the stages apart: 580 when the expression does not compile, 550 when it compiles
// but cannot be evaluated, 350 for a logical result, 360 for a result whose length or type does
// not suit the header. A date key is stored in a numeric index of 8-byte keys yet keeps its own
// type D.
const KeyCase kKeys[] = {
    {"character key of the key length", "NAME", 10, false, 0, 'C'},
    {"9 characters for key length 10", "SUBSTR(NAME,1,9)", 10, false, 360, 0},
    {"character key on a numeric index", "NAME", 8, true, 360, 0},
    {"logical key", "NUM > 1", 10, false, 350, 0},
    {"numeric key", "NUM", 8, true, 0, 'N'},
    {"date key", "DAT", 8, true, 0, 'D'},
    {"expression that does not compile", "NOSUCH", 10, false, 580, 0},
    {"expression that does not evaluate", "NAME + NUM", 10, false, 550, 0},
};

TEST_F(I4Open, KeyExpressionTriedOnABlankRecord) {
    open(data({{"SMITH", 3, "20240229"}}));
    ASSERT_EQ(0, d4goto(1));
    // Trying the key on a blank record must not disturb the current one, so the text of record 1
    // is compared after every open, accepted or refused.
    const std::string before = record_text();
    for (const KeyCase& c : kKeys) {
        SCOPED_TRACE(c.name);
        ndxb::Options o;
        o.expression = c.expression;
        o.key_length = c.key_length;
        o.numeric = c.numeric;
        ASSERT_TRUE(ndxb::write_ndx(path("k.ndx"), o, {}));
        g4.u4last_error = 0;
        int16_t n = i4open_file("k");
        if (c.error == 0) {
            ASSERT_GE(n, 0) << g4.u4last_error;
            EXPECT_EQ(c.type, i4key_type(n));
            EXPECT_EQ(0, i4close_file(n));
        } else {
            EXPECT_EQ(-1, n);
            EXPECT_EQ(c.error, g4.u4last_error);
            EXPECT_EQ(-1, d4selected()->index_list);
            // No other index is open, so entry 0 heading the free list means the refused index
            // gave its pool entry back.
            EXPECT_EQ(0, h4header(g4.index_pool)->first_free);
        }
        EXPECT_EQ(before, record_text());
    }
}

TEST_F(I4Open, HeaderReadFailures) {
    open(data(lettered("AB")));
    ASSERT_TRUE(ndxb::write_ndx(path("idx.ndx"), options("NAME"), {}));
    // Reads that fail outright are tried again: two failures, then the header is read.
    i4g.failing_header_reads = 2;
    int16_t n = i4open_file("idx");
    EXPECT_GE(n, 0);
    // Each failed read takes one off the count, so 0 shows that both failures were used up before
    // the header was read.
    EXPECT_EQ(0, i4g.failing_header_reads);
    ASSERT_EQ(0, i4close_file(n));
    // A read that never succeeds ends the open all the same.
    i4g.failing_header_reads = 1000;
    g4.u4last_error = 0;
    EXPECT_EQ(-1, i4open_file("idx"));
    EXPECT_EQ(140, g4.u4last_error);
    // The drop in the count is the number of attempts made, which proves the retry loop stops at
    // HEADER_READ_TRIES.
    EXPECT_EQ(1000 - HEADER_READ_TRIES, i4g.failing_header_reads);
    i4g.failing_header_reads = 0;
    // A short header is final.
    morva_test::write_file(path("short.ndx"), std::string(100, '\0'));
    g4.u4last_error = 0;
    EXPECT_EQ(-1, i4open_file("short"));
    EXPECT_EQ(140, g4.u4last_error);
    EXPECT_EQ(1, dos::open_handle_count());
    // A file that is not there.
    EXPECT_EQ(-1, i4open_file("missing"));
    EXPECT_EQ(120, g4.u4last_error);
    EXPECT_EQ(-1, d4selected()->index_list);
}

TEST_F(I4Open, UnlockWritesTheHeaderOnlyAfterAChange) {
    int16_t n = open_with_index(lettered("BDF"), options("NAME"));
    ASSERT_EQ(0, i4first_key(n));
    // Reading a key takes the lock by itself; -1 in locked means held and 0 means free.
    EXPECT_EQ(-1, i4ptr(n)->locked);
    int32_t writes = i4g.block_writes;
    ASSERT_EQ(0, i4unlock_file(n));
    EXPECT_EQ(0, i4ptr(n)->locked);
    EXPECT_EQ(writes, i4g.block_writes);
    EXPECT_EQ(0, ndxb::read_tree(path("idx.ndx")).change_counter);

    ASSERT_EQ(0, i4add_key(n, ndxb::char_key("C", 10).c_str(), 9));
    ASSERT_EQ(0, i4add_key(n, ndxb::char_key("E", 10).c_str(), 10));
    EXPECT_EQ(1, i4change_counter(i4ptr(n)));  // counter_seen + 1 however many changes
    ASSERT_EQ(0, i4unlock_file(n));
    ndxb::Tree t = ndxb::read_tree(path("idx.ndx"));
    EXPECT_EQ(1, t.change_counter);
    EXPECT_EQ(5u, t.entries.size());
    // Unlocking brings counter_seen up to the counter just written, so the next lock does not
    // mistake this process's own change for another's and drop the cache.
    EXPECT_EQ(1, i4ptr(n)->counter_seen);
}

TEST_F(I4Open, FailedHeaderWriteKeepsTheLock) {
    int16_t n = open_with_index(lettered("BDF"), options("NAME"));
    ASSERT_EQ(0, i4add_key(n, ndxb::char_key("C", 10).c_str(), 9));
    dos::faults().short_write = 2;  // the dirty leaf, then the header
    g4.u4last_error = 0;
    EXPECT_EQ(-1, i4unlock_file(n));
    EXPECT_EQ(160, g4.u4last_error);
    // The lock stays held after the failure, so other processes are still kept out of an index
    // whose changes did not all reach the disk.
    EXPECT_EQ(-1, i4ptr(n)->locked);
}

// Runs `body` in a child process that opens the files anew (its own locks); returns its exit
// status. The child's engine starts from nothing.
template <class Body>
int in_child(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        restart_engine_in_child();
        // _exit skips the exit handlers and the stdio buffers inherited from the parent, which
        // would otherwise run or be flushed twice.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Adding 100 keeps death by a signal apart from the body's own small codes: signal 11 gives
    // 111.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(I4Open, AnotherProcessesChangeEmptiesTheCache) {
    std::vector<Row> rows = lettered("ACEGIKMOQSUW");
    int16_t n = open_with_index(rows, options("NAME"));
    ASSERT_EQ(12u, walk(n).size());
    ASSERT_EQ(0, i4unlock_file(n));

    // Unchanged counter: relocking keeps every cached block.
    int32_t reads = i4g.block_reads;
    ASSERT_EQ(12u, walk(n).size());
    EXPECT_EQ(reads, i4g.block_reads);
    ASSERT_EQ(0, i4unlock_file(n));

    // The parent has unlocked by now, as the child needs the lock to add its key. The codes 1 to 4
    // name the step that failed.
    int rc = in_child([] {
        if (d4open_file("data") < 0) return 1;
        int16_t i = i4open_file("idx");
        if (i < 0) return 2;
        if (i4add_key(i, ndxb::char_key("B", 10).c_str(), 13) != 0) return 3;
        return i4unlock_file(i) == 0 ? 0 : 4;
    });
    ASSERT_EQ(0, rc);

    // The counter moved: the cache is dropped and the new key is seen.
    reads = i4g.block_reads;
    std::vector<int32_t> order = walk(n);
    EXPECT_GT(i4g.block_reads, reads);
    ASSERT_EQ(13u, order.size());
    // B sorts between A (record 1) and C (record 2), so record 13 comes second in the walk.
    EXPECT_EQ(13, order[1]);
    EXPECT_EQ(1, i4ptr(n)->counter_seen);
}

TEST_F(I4Open, LockHeldByAnotherProcess) {
    int16_t n = open_with_index(lettered("AB"), options("NAME"));
    // The ready pipe tells the parent that the child has tried its lock, and the done pipe holds
    // the child until the parent has tried its own; without both, the result would depend on
    // timing.
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t pid = fork();
    if (pid == 0) {
        restart_engine_in_child();
        d4open_file("data");
        int16_t i = i4open_file("idx");
        char c = i4lock_file(i, 1) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        // Blocks until the parent writes, which keeps the process and with it the lock alive.
        read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ('y', c);
    // A lock held elsewhere gives -2 rather than the -1 of an error, and leaves the index marked
    // as unlocked.
    EXPECT_EQ(-2, i4lock_file(n, 0));
    EXPECT_EQ(0, i4ptr(n)->locked);
    write(done[1], &c, 1);
    int status;
    // The child never unlocks; its lock goes when the process ends, so the parent must wait for
    // that before the second attempt can succeed.
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, i4lock_file(n, 0));
    EXPECT_EQ(-1, i4ptr(n)->locked);
}

}  // namespace
}  // namespace index_test
