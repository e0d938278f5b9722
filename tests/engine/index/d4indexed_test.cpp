// The data file in index order: top, bottom, skip and seek on the selected index, compared with
// an order the test computes itself, and record writing that keeps every index in step.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "tests/engine/index/index_fixture.h"

namespace index_test {
namespace {

class D4Indexed : public IndexTest {
  protected:
    std::string name_of_current() {
        std::string s(d4selected()->record + 1, 10);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    // Sets the NAME field of the record buffer.
    void set_name(const std::string& name) {
        std::string v = ndxb::char_key(name, 10);
        memcpy(d4selected()->record + 1, v.data(), 10);
    }
    void set_num(double v) {
        char text[16];
        snprintf(text, sizeof text, "%8.2f", v);
        memcpy(d4selected()->record + 11, text, 8);
    }
    // Rows of the data file as written on disk.
    std::vector<Row> stored_rows() {
        std::vector<Row> v;
        int32_t count = d4record_count();
        for (int32_t r = 1; r <= count; ++r) {
            d4goto(r);
            const char* rec = d4selected()->record;
            std::string name(rec + 1, 10);
            name = name.substr(0, name.find_last_not_of(' ') + 1);
            v.push_back({name, atof(std::string(rec + 11, 8).c_str()), std::string(rec + 19, 8)});
        }
        return v;
    }
};

std::vector<Row> sample() {
    return {{"SMITH", 30, "20240105"},   {"JONES", 12.5, "19991231"}, {"BROWN", 7, "20000229"},
            {"ADAMS", 99, "        "},   {"JONES", 40, "20240105"},   {"WHITE", -3, "18991231"},
            {"SMYTHE", 12.5, "20100101"}};
}

TEST_F(D4Indexed, TopBottomAndSkipFollowTheIndex) {
    std::vector<Row> rows = sample();
    for (const char* key : {"NAME", "NUM", "DAT"}) {
        SCOPED_TRACE(key);
        close_index_handles();
        engine_test::reset_engine();
        int16_t n = open_with_index(rows, options(key, 4));
        ASSERT_GE(n, 0);
        std::vector<int32_t> order;
        for (const auto& e : entries(rows, key)) order.push_back(e.record);
        ASSERT_EQ(0, d4top());
        std::vector<int32_t> got{d4record_number()};
        int16_t rc;
        while ((rc = d4skip(1)) == 0) got.push_back(d4record_number());
        EXPECT_EQ(3, rc);
        EXPECT_EQ(-1, d4selected()->record_number);
        EXPECT_EQ(order, got);
        // Backwards from past the end.
        std::vector<int32_t> back;
        ASSERT_EQ(0, d4skip(-1));
        back.push_back(d4record_number());
        while ((rc = d4skip(-1)) == 0) back.push_back(d4record_number());
        EXPECT_EQ(1, rc);  // the beginning: on the first record
        EXPECT_EQ(order.front(), d4record_number());
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(order, back);
        ASSERT_EQ(0, d4bottom());
        EXPECT_EQ(order.back(), d4record_number());
        // Skips of several records; from the unpositioned state the move counts from the top.
        d4selected()->record_number = 0;
        ASSERT_EQ(0, d4skip(3));
        EXPECT_EQ(order[3], d4record_number());
        ASSERT_EQ(0, d4skip(-2));
        EXPECT_EQ(order[1], d4record_number());
        EXPECT_EQ(3, d4skip(10));
        // A record reached by number is found in the index before skipping.
        ASSERT_EQ(0, d4goto(order[4]));
        ASSERT_EQ(0, d4skip(1));
        EXPECT_EQ(order[5], d4record_number());
        EXPECT_EQ(1, d4skip(-10));
        EXPECT_EQ(order[0], d4record_number());
    }
}

TEST_F(D4Indexed, EmptyIndexAndRecordsTheIndexDoesNotKnow) {
    // An index that holds nothing of a file of records: top and bottom find nothing.
    open(data(sample()));
    ASSERT_TRUE(ndxb::write_ndx(path("e.ndx"), options("NAME", 4), {}));
    ASSERT_GE(i4open_file("e"), 0);
    EXPECT_EQ(3, d4top());
    EXPECT_EQ(-1, d4selected()->record_number);
    EXPECT_EQ(3, d4bottom());
    EXPECT_EQ(3, d4skip(1));
    // The current record's key is not in the index: skipping cannot go on from it.
    ASSERT_EQ(0, d4goto(2));
    g4.u4last_error = 0;
    EXPECT_EQ(-1, d4skip(1));
    EXPECT_EQ(330, g4.u4last_error);
}

TEST_F(D4Indexed, IndexNamingARecordBeyondTheFile) {
    std::vector<Row> rows = sample();
    open(data(rows));
    std::vector<ndxb::Entry> e = entries(rows, "NAME");
    e.front().record = 40;
    e.back().record = 41;
    ASSERT_TRUE(ndxb::write_ndx(path("x.ndx"), options("NAME", 4), e));
    ASSERT_GE(i4open_file("x"), 0);
    g4.u4last_error = 0;
    EXPECT_EQ(-1, d4top());
    EXPECT_EQ(335, g4.u4last_error);
    g4.u4last_error = 0;
    EXPECT_EQ(-1, d4bottom());
    EXPECT_EQ(335, g4.u4last_error);
}

TEST_F(D4Indexed, SeekResults) {
    std::vector<Row> rows = sample();
    int16_t name_index = open_with_index(rows, options("NAME", 4), "name");
    struct Case {
        const char* key;
        int16_t result;
        const char* name;  // record's NAME afterwards; "" for record number 0
    } cases[] = {
        {"JONES     ", 0, "JONES"},
        {"JONES", 1, "JONES"},
        {"SM", 1, "SMITH"},
        {"SMZ", 2, "WHITE"},
        {"A", 1, "ADAMS"},
        {"AAA", 2, "ADAMS"},
        {"ZZZ", 3, ""},
        {"SMYTHE    ", 0, "SMYTHE"},
        {"SMYTHE    XYZ", 0, "SMYTHE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.result, d4seek(c.key));
        EXPECT_EQ(c.name, name_of_current());
        if (c.result == 3) {
            EXPECT_EQ(0, d4selected()->record_number);
        }
    }
    // Seek uses the selected index, else the most recently opened one.
    int16_t num_index = open_with_index(rows, options("NUM", 4), "num");
    int16_t date_index = open_with_index(rows, options("DAT", 4), "date");
    ASSERT_EQ(date_index, d4selected()->selected_index);
    EXPECT_EQ(0, d4seek("20000229"));
    EXPECT_EQ("BROWN", name_of_current());
    EXPECT_EQ(2, d4seek("20000301"));
    EXPECT_EQ("SMYTHE", name_of_current());
    for (const char* bad : {"20240230", "        ", "2024", "X"}) {
        SCOPED_TRACE(bad);
        g4.u4last_error = 0;
        EXPECT_EQ(-1, d4seek(bad));
        EXPECT_EQ(515, g4.u4last_error);
    }
    i4select_index(num_index);
    EXPECT_EQ(0, d4seek("12.5"));
    EXPECT_EQ("JONES", name_of_current());  // record 2, the first of the two 12.5
    EXPECT_EQ(2, d4seek("  13"));
    EXPECT_EQ("SMITH", name_of_current());
    EXPECT_EQ(3, d4seek("1000"));
    EXPECT_EQ(0, d4selected()->record_number);
    i4unselect();
    EXPECT_EQ(0, d4seek("18991231"));  // the head of the list: the date index
    EXPECT_EQ("WHITE", name_of_current());
    i4select_index(name_index);
    EXPECT_EQ(1, d4seek("J"));
    EXPECT_EQ("JONES", name_of_current());
}

TEST_F(D4Indexed, SeekWithoutAnIndex) {
    open(data(sample()));
    EXPECT_EQ(-1, d4seek("A"));
    EXPECT_EQ(380, g4.u4last_error);
}

// Seeking a key that lies beyond the leaf its separator leads to (removals left the separator
// above the leaf) finds it all the same.
TEST_F(D4Indexed, SeekPastASeparatorLeftByRemovals) {
    std::vector<Row> rows = lettered("ABCCCCDEFG");
    int16_t n = open_with_index(rows, options("NAME", 4));
    ASSERT_EQ(0, i3remove(n, ndxb::char_key("C", 10).c_str(), 3));
    ASSERT_EQ(0, i3remove(n, ndxb::char_key("C", 10).c_str(), 4));
    EXPECT_EQ(1, d4seek("C"));
    EXPECT_EQ(5, d4record_number());
    EXPECT_EQ(2, d4seek("BA"));
    EXPECT_EQ(5, d4record_number());
}

TEST_F(D4Indexed, AppendAndReplaceKeepTheIndexes) {
    std::vector<Row> rows = sample();
    open_with_index(rows, options("NAME", 4), "name");
    open_with_index(rows, options("NUM", 4), "num");
    // Append: record 8 at the end, 0x1A after it, the count in the header.
    ASSERT_EQ(0, d4goto(1));
    set_name("BAKER");
    set_num(5);
    ASSERT_EQ(0, d4write_record(0));
    EXPECT_EQ(8, d4record_number());
    EXPECT_EQ(8, d4record_count());
    std::string file = morva_test::read_file(path("data.dbf"));
    EXPECT_EQ('\x1A', file.back());
    EXPECT_EQ(8, get32(&file[4]));
    // A number above the count appends too.
    set_name("CLARK");
    ASSERT_EQ(0, d4write_record(20));
    EXPECT_EQ(9, d4record_count());
    // Replace record 3 changing its NAME key only.
    ASSERT_EQ(0, d4goto(3));
    set_name("ZED");
    ASSERT_EQ(0, d4write_record(3));
    ASSERT_EQ(0, d4unlock(-1));
    rows = stored_rows();
    ASSERT_EQ(9u, rows.size());
    EXPECT_EQ("ZED", rows[2].name);
    EXPECT_EQ("", ndxb::check(path("name.ndx"), entries(rows, "NAME")));
    EXPECT_EQ("", ndxb::check(path("num.ndx"), entries(rows, "NUM")));
    // An unchanged record on an indexed file is not written again, nor its date changed.
    file = morva_test::read_file(path("data.dbf"));
    ASSERT_EQ(0, d4goto(3));
    int32_t writes = i4g.block_writes;
    dos::faults().short_write = -1;  // any write would fail
    EXPECT_EQ(0, d4write_record(3));
    dos::reset_faults();
    EXPECT_EQ(writes, i4g.block_writes);
    EXPECT_EQ(file, morva_test::read_file(path("data.dbf")));
    // The writes dated the header copy; closing brings the date to the file.
    dos::LocalTime today = dos::now();
    ASSERT_EQ(0, d4close_file());
    file = morva_test::read_file(path("data.dbf"));
    EXPECT_EQ(today.year - 1900, static_cast<uint8_t>(file[1]));
    EXPECT_EQ(today.month, file[2]);
    EXPECT_EQ(today.day, file[3]);
}

TEST_F(D4Indexed, UniqueIndexRefusesADoubledKey) {
    std::vector<Row> rows = sample();
    ndxb::Options o = options("NUM", 4);
    o.unique = 1;
    // Unique on NUM: make the numbers distinct first.
    for (size_t i = 0; i < rows.size(); ++i) rows[i].num = double(i * 10);
    open_with_index(rows, o, "u");
    std::string before = morva_test::read_file(path("data.dbf"));
    // Append with record 5's number: refused, nothing written.
    ASSERT_EQ(0, d4goto(5));
    g4.u4last_error = 0;
    EXPECT_EQ(-2, d4write_record(0));
    EXPECT_EQ(340, g4.u4last_error);
    EXPECT_EQ(7, d4record_count());
    EXPECT_FALSE(d4selected()->header_locked);
    // Replace record 2 with record 5's number: refused.
    ASSERT_EQ(0, d4goto(2));
    set_num(40);
    EXPECT_EQ(-2, d4write_record(2));
    EXPECT_EQ(before, morva_test::read_file(path("data.dbf")));
    // Record 5 keeping its own key with another name: allowed.
    ASSERT_EQ(0, d4goto(5));
    set_name("NEWNAME");
    EXPECT_EQ(0, d4write_record(5));
    ASSERT_EQ(0, d4unlock(-1));
    rows = stored_rows();
    EXPECT_EQ("NEWNAME", rows[4].name);
    EXPECT_EQ("", ndxb::check(path("u.ndx"), entries(rows, "NUM")));
}

TEST_F(D4Indexed, WriteFailures) {
    std::vector<Row> rows = sample();
    open_with_index(rows, options("NAME", 4));
    ASSERT_EQ(0, d4goto(1));
    dos::faults().short_write = 1;
    g4.u4last_error = 0;
    EXPECT_EQ(-1, d4write_record(0));
    EXPECT_EQ(160, g4.u4last_error);
    EXPECT_FALSE(d4selected()->header_locked);
    dos::reset_faults();
    d4select_file(-1);
    g4.selected_file = -1;
    EXPECT_EQ(-1, d4write_record(0));
    EXPECT_EQ(240, g4.u4last_error);
}

// Random appends and key-changing replacements: after every write the file's index holds every
// record exactly once, under its key, in order; at the end Perl's index_dump reads the same.
TEST_F(D4Indexed, RandomWritesKeepTheIndexSound) {
    std::mt19937 rng(99);
    std::vector<Row> rows = {{"M", 1, ""}};
    open_with_index(rows, options("NAME", 4), "name");
    open_with_index(rows, options("NUM", 5), "num");
    for (int step = 0; step < 300; ++step) {
        int32_t count = d4record_count();
        bool append = rng() % 100 < 55;
        int32_t r = append ? 0 : 1 + static_cast<int32_t>(rng() % count);
        ASSERT_EQ(0, d4goto(append ? 1 : r));
        char name[8];
        snprintf(name, sizeof name, "%c%c", 'A' + int(rng() % 6), 'A' + int(rng() % 6));
        set_name(name);
        if (rng() % 2) set_num(double(rng() % 30) / 2);
        ASSERT_EQ(0, d4write_record(r)) << step;
        ASSERT_EQ(0, d4unlock(-1));
        if (append) rows.push_back({});
        int32_t written = append ? static_cast<int32_t>(rows.size()) : r;
        ASSERT_EQ(written, d4record_number());
        rows = stored_rows();
        ASSERT_EQ("", ndxb::check(path("name.ndx"), entries(rows, "NAME"))) << step;
        ASSERT_EQ("", ndxb::check(path("num.ndx"), entries(rows, "NUM"))) << step;
    }
    // The peer lists the same pairs (the entries it can reach: see ndx_builder.h).
    for (const char* file : {"name.ndx", "num.ndx"}) expect_index_dump_agrees(path(file));
}

// Several processes append to one data file with two indexes at once.
TEST_F(D4Indexed, ProcessesAppendingAtOnce) {
    std::vector<Row> rows = {{"START", 0, ""}};
    open_with_index(rows, options("NAME", 4), "name");
    open_with_index(rows, options("NUM", 4), "num");
    ASSERT_EQ(0, d4close_file());
    const int kProcesses = 4, kEach = 40;
    int report[2];
    ASSERT_EQ(0, pipe(report));
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            restart_engine_in_child();
            if (d4open_file("data") < 0 || i4open_file("name") < 0 || i4open_file("num") < 0) {
                _exit(1);
            }
            for (int i = 0; i < kEach; ++i) {
                char name[16];
                snprintf(name, sizeof name, "P%dN%02d", p, (i * 7) % kEach);
                d4goto(1);
                std::string v = ndxb::char_key(name, 10);
                memcpy(d4selected()->record + 1, v.data(), 10);
                char num[16];
                snprintf(num, sizeof num, "%8.2f", double(p * 100 + i));
                memcpy(d4selected()->record + 11, num, 8);
                if (d4write_record(0) != 0) _exit(2);
                int32_t r = d4record_number();
                if (write(report[1], &r, sizeof r) != sizeof r) _exit(3);
                // Let the others in: the index locks are otherwise kept across writes.
                if (d4unlock(-1) != 0) _exit(4);
            }
            _exit(d4close_file() == 0 ? 0 : 5);
        }
        children.push_back(pid);
    }
    close(report[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<int32_t> numbers;
    int32_t r;
    while (read(report[0], &r, sizeof r) == sizeof r) EXPECT_TRUE(numbers.insert(r).second) << r;
    close(report[0]);
    EXPECT_EQ(static_cast<size_t>(kProcesses * kEach), numbers.size());
    ASSERT_GE(d4open_file("data"), 0);
    EXPECT_EQ(1 + kProcesses * kEach, d4record_count());
    rows = stored_rows();
    std::set<std::string> names;
    for (const Row& row : rows) EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ("", ndxb::check(path("name.ndx"), entries(rows, "NAME")));
    EXPECT_EQ("", ndxb::check(path("num.ndx"), entries(rows, "NUM")));
}

// A process that keeps a unique index's lock and then appends, while another process's append
// is under way: the second waits for the index lock before it takes the header lock, so neither
// waits for the other for ever.
TEST_F(D4Indexed, AppendsWithAUniqueIndexDoNotDeadlock) {
    std::vector<Row> rows = {{"START", 0, ""}};
    ndxb::Options o = options("NAME", 4);
    o.unique = 1;
    open_with_index(rows, o, "u");
    ASSERT_EQ(0, d4close_file());
    int holder_ready[2], other_started[2];
    ASSERT_EQ(0, pipe(holder_ready));
    ASSERT_EQ(0, pipe(other_started));
    auto append = [](const char* name) {
        // The buffer is filled in place: reading a record would wait for that record's lock.
        memset(d4selected()->record, ' ', d4selected()->record_width);
        std::string v = ndxb::char_key(name, 10);
        memcpy(d4selected()->record + 1, v.data(), 10);
        return d4write_record(0);
    };
    pid_t holder = fork();
    if (holder == 0) {
        restart_engine_in_child();
        if (d4open_file("data") < 0 || i4open_file("u") < 0) _exit(1);
        if (d4seek("START     ") != 0) _exit(2);  // takes the index lock and keeps it
        char c = 'r';
        write(holder_ready[1], &c, 1);
        read(other_started[0], &c, 1);
        usleep(300 * 1000);  // the other process is now waiting on a lock
        if (append("HOLDER") != 0) _exit(3);
        d4unlock(-1);
        _exit(d4close_file() == 0 ? 0 : 4);
    }
    pid_t other = fork();
    if (other == 0) {
        restart_engine_in_child();
        char c;
        read(holder_ready[0], &c, 1);
        if (d4open_file("data") < 0 || i4open_file("u") < 0) _exit(1);
        write(other_started[1], &c, 1);
        if (append("OTHER") != 0) _exit(3);
        _exit(d4close_file() == 0 ? 0 : 4);
    }
    int done = 0;
    for (int waited = 0; waited < 150 && done < 2; ++waited) {
        int status;
        for (pid_t pid : {holder, other}) {
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                ++done;
                if (pid == holder)
                    holder = -1;
                else
                    other = -1;
            }
        }
        usleep(100 * 1000);
    }
    if (holder > 0) kill(holder, SIGKILL);
    if (other > 0) kill(other, SIGKILL);
    ASSERT_EQ(2, done) << "the appending processes wait for each other";
    ASSERT_GE(d4open_file("data"), 0);
    rows = stored_rows();
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ("", ndxb::check(path("u.ndx"), entries(rows, "NAME")));
}

// Closing a data file closes all its indexes, even one whose close fails.
TEST_F(D4Indexed, CloseEndsEvenWhenAnIndexCannotBeClosed) {
    std::vector<Row> rows = sample();
    int16_t a = open_with_index(rows, options("NAME", 4), "a");
    open_with_index(rows, options("NUM", 4), "b");
    ASSERT_EQ(0, i4add_key(a, ndxb::char_key("Q", 10).c_str(), 99));
    dos::faults().short_write = -1;  // every write of a's blocks and header fails
    EXPECT_EQ(-1, d4close_file());
    dos::reset_faults();
    EXPECT_EQ(-1, g4.last_opened_file);
    EXPECT_EQ(0, dos::open_handle_count());
    EXPECT_EQ(-1, i4find_file("a"));
    EXPECT_EQ(-1, i4find_file("b"));
    EXPECT_EQ(0, h4header(g4.index_pool)->first_free == 0 ? 0 : 1);
}

}  // namespace
}  // namespace index_test
