// The morvautil program as users and scripts run it: exit codes and messages, a whole session
// from create to reindex, and the files it writes read by independent programs (Debian's
// python3-dbf and Perl's XBase::Index).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/ndx_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using morva_test::read_file;
using morva_test::write_file;

// Drives the built program through a shell and judges it by exit code, by the text on its two
// output streams and by the files it leaves. Each test starts in an empty directory of its own,
// makes its tables with create and import, and hands them on from command to command, so the order
// of calls within a test matters. The fixture's run packs what one call gave into a Result. Later
// tests pass the files to outside readers and skip themselves when the reader is not installed.
struct Result {
    int code;
    std::string out, err;
};

class ToolCli : public ::testing::Test {
  protected:
    std::string path(const std::string& name) { return dir_.file(name); }

    // Within single quotes the shell takes everything literally; a quote in the text closes the
    // string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. Without this
    // the argument QTY>1 would redirect output to a file named 1.
    static std::string quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    // Runs morvautil in the test folder with the arguments and `input` on stdin.
    Result run(const std::vector<std::string>& args, const std::string& input = "") {
        // Rewritten on each call, so a command given no input reads an empty file, not the rows of
        // the call before.
        write_file(path(".in"), input);
        std::string cmd =
            "cd " + quote(dir_.path()) + " && " + quote(std::string(MORVA_BIN_DIR) + "/morvautil");
        for (const std::string& a : args) cmd += " " + quote(a);
        // These names are relative to the folder that cd entered. Each call overwrites .out and
        // .err, which is why run reads them back before it returns.
        cmd += " <.in >.out 2>.err";
        const int status = std::system(cmd.c_str());
        // system gives a wait status, which has to be decoded; a shell ended by a signal becomes
        // -1, which equals none of the codes the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(path(".out")),
                read_file(path(".err"))};
    }

    // Google Test makes a new fixture object for each test, so the same file names recur from test
    // to test without clashing.
    morva_test::TempDir dir_;
};

TEST_F(ToolCli, ExitCodesAndMessages) {
    ASSERT_EQ(run({"create", "cust.dbf", "NAME:C:10", "QTY:N:5"}).code, 0);
    // B goes in before A, so the dump after the loop shows record order, not key order.
    ASSERT_EQ(run({"import", "cust.dbf"}, "B,2\nA,1\n").code, 0);
    // Code 2 goes with a command line refused for its form or option values, code 1 with a
    // well-formed command that fails on its files or data. The cases share one folder and run in
    // order, and the dump after the loop relies on none of them changing cust.dbf.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{}, 2, "usage:"},
        {{"frob"}, 2, "unknown command frob"},
        {{"create", "x.dbf"}, 2, "usage:"},
        {{"create", "x.dbf", "NAME:Q:3"}, 2, "x.dbf: field \"NAME:Q:3\""},
        {{"index", "cust.dbf", "n.ndx"}, 2, "usage:"},
        {{"index", "cust.dbf", "n.ndx", "NAME", "--capacity"}, 2, "--capacity needs a value"},
        {{"index", "cust.dbf", "n.ndx", "NAME", "--capacity", "60"}, 2, "4 to 50"},
        {{"index", "cust.dbf", "n.ndx", "NAME", "--frob"}, 2, "unknown option --frob"},
        {{"dump", "cust.dbf", "a.ndx", "b.ndx"}, 2, "usage:"},
        {{"check", "cust.dbf"}, 2, "usage:"},
        {{"dump", "none.dbf"}, 1, "morvautil: none.dbf: no such file"},
        {{"import", "cust.dbf", "none.csv"}, 1, "morvautil: none.csv: cannot be read"},
        {{"import", "cust.dbf"}, 1, "morvautil: stdin line 2: field QTY: \"123456\" does not fit"},
        {{"index", "cust.dbf", "n.ndx", "QTY>1"}, 1, "morvautil: cust.dbf: the key expression"},
        {{"check", "cust.dbf", "none.ndx"}, 1, "none.ndx"},
        {{"pack"}, 2, "usage:"},
        {{"pack", "cust.dbf", "--unique"}, 2, "usage:"},
        {{"info", "cust.dbf", "--deleted"}, 2, "usage:"},
        {{"info", "none.dbf"}, 1, "morvautil: none.dbf: no such file"},
        {{"export", "cust.dbf", "--csv", "--json"}, 2, "usage:"},
        {{"export", "cust.dbf", "--index", "a.ndx", "--index", "b.ndx"}, 2, "usage:"},
        {{"export", "cust.dbf", "--skip-bad"}, 2, "usage:"},
        {{"import", "cust.dbf", "--json"}, 2, "usage:"},
        {{"import", "cust.dbf", "--date-format", "YYMMDD"}, 2, "--date-format is CCYYMMDD"},
        {{"import", "cust.dbf", "--date-format"}, 2, "--date-format needs a value"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args, "C,3\nD,123456\n");
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << r.err;
        // Only a fragment is looked for, so the rest of a message may change without breaking the
        // case.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << line << r.err;
    }
    // The refused import above wrote nothing, not even its good line 1.
    EXPECT_EQ(run({"dump", "cust.dbf"}).out, "1| |B         |    2\n2| |A         |    1\n");
    EXPECT_EQ(run({"--help"}).code, 0);
}

TEST_F(ToolCli, ImportSaysWhatItLeftOutAndWhatADryRunWouldDo) {
    ASSERT_EQ(run({"create", "cust.dbf", "NAME:C:4", "QTY:N:3", "DAY:D"}).code, 0);
    // Rows 1 and 4 are good, the latter with a blank date; row 2 has no number and row 3 has a
    // valid date in the wrong form. Bad rows left out on request still give exit code 0.
    Result r = run({"import", "cust.dbf", "--skip-bad", "--date-format", "DD.MM.YYYY"},
                   "E,5,01.02.2024\nF,x,\nG,7,2024-02-01\nH,8,\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "cust.dbf: 2 records appended, 2 bad rows left out\n");
    EXPECT_EQ(r.err,
              "morvautil: stdin line 2: field QTY: \"x\" is not a number; left out\n"
              "morvautil: stdin line 3: field DAY: \"2024-02-01\" is not a date DD.MM.YYYY (nor "
              "blank); left out\n")
        << "no progress when stderr is no terminal";
    r = run({"import", "cust.dbf", "--dry-run"}, "I,9,\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "cust.dbf: 1 records would be appended; nothing was written (a dry run)\n");
    // Two records show that the dry run added none. The date 01.02.2024 was read day first, as 1
    // February, and is stored as 20240201.
    EXPECT_EQ(run({"dump", "cust.dbf"}).out, "1| |E   |  5|20240201\n2| |H   |  8|        \n");
}

TEST_F(ToolCli, ASessionFromCreateToReindex) {
    // ITEM is six wide, so the quoted "nut, m4" is cut to "nut, m" below; PRICE has two decimals,
    // so 0.1 is stored as 0.10.
    ASSERT_EQ(run({"create", "stock.dbf", "ITEM:C:6", "PRICE:N:7:2", "SOLD:D", "OK:L"}).code, 0);
    write_file(path("stock.csv"), "bolt,0.25,20240102,T\r\n\"nut, m4\",0.1,20231231,F\r\n");
    Result r = run({"import", "stock.dbf", "stock.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "stock.dbf: 2 records appended\n");
    // A dash in place of the file name reads the rows from stdin.
    r = run({"import", "stock.dbf", "-"}, "axle,12,20240301,Y\n");
    ASSERT_EQ(r.code, 0) << r.err;
    // The logical values given as T and F come back as Y and N.
    EXPECT_EQ(run({"dump", "stock.dbf"}).out,
              "1| |bolt  |   0.25|20240102|Y\n2| |nut, m|   0.10|20231231|N\n"
              "3| |axle  |  12.00|20240301|Y\n");

    // Three indexes over the same three records, each built with a different option; the dumps
    // below must list them in key order whichever way they were built.
    ASSERT_EQ(run({"index", "stock.dbf", "item.ndx", "ITEM", "--unique"}).code, 0);
    ASSERT_EQ(run({"index", "stock.dbf", "price.ndx", "PRICE", "--insert"}).code, 0);
    r = run({"index", "stock.dbf", "sold.ndx", "SOLD", "--capacity", "4"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "sold.ndx: 3 entries\n");
    EXPECT_EQ(run({"dump", "stock.dbf", "item.ndx"}).out, "axle  |3\nbolt  |1\nnut, m|2\n");
    EXPECT_EQ(run({"dump", "stock.dbf", "price.ndx"}).out, "0.1|2\n0.25|1\n12|3\n");
    EXPECT_EQ(run({"dump", "stock.dbf", "sold.ndx"}).out, "20231231|2\n20240102|1\n20240301|3\n");

    // Appending through the engine keeps a named index in step; one not named falls behind.
    r = run({"import", "stock.dbf", "--index", "item.ndx"}, "cog,1,20240401,T\n");
    ASSERT_EQ(r.code, 0) << r.err;
    r = run({"check", "stock.dbf", "item.ndx"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "item.ndx: sound: 4 entries for 4 records\n");
    // price.ndx was not named in the last import, so it still has three entries for four records.
    r = run({"check", "stock.dbf", "price.ndx"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("price.ndx: record 4 has no entry (its key is \"1\")"), std::string::npos)
        << r.out;
    // The fault itself is listed on stdout, while the tally goes to stderr beside exit code 1.
    EXPECT_NE(r.err.find("morvautil: price.ndx: 1 fault found"), std::string::npos) << r.err;
    r = run({"reindex", "stock.dbf", "price.ndx"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run({"check", "stock.dbf", "price.ndx"}).code, 0);
    // Record 4, with key 1, now stands between 0.25 and 12.
    EXPECT_EQ(run({"dump", "stock.dbf", "price.ndx"}).out, "0.1|2\n0.25|1\n1|4\n12|3\n");
}

// Independent readers of the same formats.
TEST_F(ToolCli, Python3DbfReadsTheDataFile) {
    // The probe uses the same interpreter path as the real run below, so the module it finds is
    // the one that will read the table.
    if (std::system("/usr/bin/python3 -c 'import dbf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-dbf is not installed";
    }
    // Every field type the test covers appears once, and N both with and without decimals; CNT
    // leaves them out and must read back as N(4,0).
    ASSERT_EQ(run({"create", "peer.dbf", "NAME:C:8", "QTY:N:6:2", "CNT:N:4", "BORN:D", "PAID:L",
                   "RATE:F:9:3"})
                  .code,
              0);
    // The rows cover a comma inside quotes, negative numbers, the leap day 29 February 2000, and 0
    // as a logical false.
    const Result r = run({"import", "peer.dbf"},
                         "Smith,3.14,42,19990101,T,1.5\n\"Doe, Jo\",-1,-7,20000229,F,-2.25\n"
                         "Ng,234.5,0,20240517,0,100\n");
    ASSERT_EQ(r.code, 0) << r.err;
    // repr shows the type as well as the value, so 42 must arrive as an integer and T as True, not
    // as text.
    write_file(path("read.py"),
               "import dbf\n"
               "t = dbf.Table('peer.dbf')\n"
               "t.open()\n"
               "print(';'.join(t.structure()))\n"
               "for r in t:\n"
               "    print('|'.join(repr(r[f]) for f in t.field_names))\n");
    // stderr goes into py.out too, so a Python traceback shows up in the assertion's message.
    const std::string cmd = "cd '" + dir_.path() + "' && /usr/bin/python3 read.py >py.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(path("py.out"));
    EXPECT_EQ(read_file(path("py.out")),
              "name C(8);qty N(6,2);cnt N(4,0);born D;paid L;rate F(9,3)\n"
              "'Smith   '|3.14|42|datetime.date(1999, 1, 1)|True|1.5\n"
              "'Doe, Jo '|-1.0|-7|datetime.date(2000, 2, 29)|False|-2.25\n"
              "'Ng      '|234.5|0|datetime.date(2024, 5, 17)|False|100.0\n");
}

TEST_F(ToolCli, Python3DbfReadsAPackedFile) {
    if (std::system("/usr/bin/python3 -c 'import dbf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-dbf is not installed";
    }
    ASSERT_EQ(run({"create", "peer.dbf", "NAME:C:8", "QTY:N:6:2"}).code, 0);
    ASSERT_EQ(run({"import", "peer.dbf"}, "a,1\nb,2\nc,3\nd,4\n").code, 0);
    ASSERT_EQ(run({"index", "peer.dbf", "qty.ndx", "QTY"}).code, 0);
    // Records 1 and 3 deleted, as the server's DeleteRecord leaves them.
    std::string bytes = read_file(path("peer.dbf"));
    // The header is 32 bytes, 32 for each of two fields and a terminator, 97 in all; a record is
    // its flag byte plus widths 8 and 6, 15 in all. Record 1's flag is thus at 97 and record 3's
    // at 97 + 2 * 15 = 127. A change to the fields above must be carried over here.
    const size_t header = 32 + 2 * 32 + 1, width = 1 + 8 + 6;
    bytes[header] = '*';
    bytes[header + 2 * width] = '*';
    write_file(path("peer.dbf"), bytes);
    const Result r = run({"pack", "peer.dbf", "qty.ndx"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The removed records are printed first, under their old numbers 1 and 3, then the counts for
    // the table and its index.
    EXPECT_EQ(r.out,
              "1|*|a       |  1.00\n3|*|c       |  3.00\npeer.dbf: 2 deleted records removed, 2 "
              "remain\nqty.ndx: 2 entries\n");
    write_file(path("read.py"),
               "import dbf\n"
               "t = dbf.Table('peer.dbf')\n"
               "t.open()\n"
               "print(len(t))\n"
               "for r in t:\n"
               "    print(repr(r.name), r.qty, dbf.is_deleted(r))\n");
    const std::string cmd = "cd '" + dir_.path() + "' && /usr/bin/python3 read.py >py.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(path("py.out"));
    EXPECT_EQ(read_file(path("py.out")), "2\n'b       ' 2.0 False\n'd       ' 4.0 False\n");
    // Removal renumbers the survivors from 2 and 4 to 1 and 2, so the index is sound only if pack
    // renewed its record numbers too.
    EXPECT_EQ(run({"check", "peer.dbf", "qty.ndx"}).code, 0);
}

TEST_F(ToolCli, Python3DbfReadsWhatAStrictImportStored) {
    if (std::system("/usr/bin/python3 -c 'import dbf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-dbf is not installed";
    }
    ASSERT_EQ(
        run({"create", "peer.dbf", "NAME:C:8", "QTY:N:6:2", "BORN:D", "PAID:L", "RATE:F:9:3"}).code,
        0);
    // A header row in another order and case; blanks of every type; false as N, n and .F.; a
    // text cut before a two-byte character that would not fit whole.
    write_file(path("rows.csv"),
               "rate,PAID,born,Name,qty\r\n"
               "1.5,N,19990101,Smith,3.14\r\n"
               ",,,,\r\n"
               "-2.25,n,,caf\xC3\xA9 cr\xC3\xA8me,1E1\r\n"
               " , .T. ,20000229,,\r\n"
               "0,.F.,,x, 7 \r\n");
    // Columns are matched by name, so rate may come first although it is the table's last field.
    // The header row is not counted among the five records.
    Result r = run({"import", "peer.dbf", "rows.csv", "--header"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "peer.dbf: 5 records appended\n");
    // A refused value names its line and field, and nothing of the import is written.
    r = run({"import", "peer.dbf", "--header"}, "NAME,QTY\nok,1\nbad,1abc\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "morvautil: stdin line 3: field QTY: \"1abc\" is not a number; nothing was "
              "written\n");
    // Without a header row the values follow the table's field order, which makes the fourth one
    // PAID.
    r = run({"import", "peer.dbf"}, "x,1,20240101,maybe,1\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("stdin line 1: field PAID: \"maybe\" is not a logical value"),
              std::string::npos)
        << r.err;

    write_file(path("read.py"),
               "import dbf\n"
               "t = dbf.Table('peer.dbf', codepage='utf8')\n"
               "t.open()\n"
               "for r in t:\n"
               "    print('|'.join(repr(r[f]) for f in t.field_names))\n");
    const std::string cmd = "cd '" + dir_.path() + "' && /usr/bin/python3 read.py >py.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(path("py.out"));
    // Exactly five rows also prove that neither refused import left a record, not even the good
    // row before the bad one. The accented text is cut after 3 + 2 + 3 = 8 bytes, which decode to
    // seven characters. Blank numbers, dates and logicals read as None, a blank text as spaces.
    EXPECT_EQ(read_file(path("py.out")),
              "'Smith   '|3.14|datetime.date(1999, 1, 1)|False|1.5\n"
              "'        '|None|None|None|None\n"
              "'caf\xC3\xA9 cr'|10.0|None|False|-2.25\n"
              "'        '|None|datetime.date(2000, 2, 29)|True|None\n"
              "'x       '|7.0|None|False|0.0\n");
}

TEST_F(ToolCli, XbaseIndexListsTheEntries) {
    if (!ndxb::index_dump_available()) GTEST_SKIP() << "index_dump is not installed";
    ASSERT_EQ(run({"create", "peer.dbf", "NAME:C:6", "QTY:N:6:1"}).code, 0);
    std::string csv;
    // Names would repeat only after 234 rows, so all 120 differ; the numbers repeat after 101, so
    // rows 0 to 18 share their QTY with rows 101 to 119 and give the tie check below its equal
    // keys.
    for (int i = 0; i < 120; ++i) {
        csv += std::string(1, static_cast<char>('A' + (i * 7) % 26)) + std::to_string(i % 9) + "," +
               std::to_string((i * 37) % 101 - 50) + ".5\n";
    }
    ASSERT_EQ(run({"import", "peer.dbf"}, csv).code, 0);
    for (const char* key : {"NAME", "QTY"}) {
        // Capacity 4 needs at least 30 leaves for 120 entries, 31 at least four, so both trees
        // have interior blocks. 31 is also 508 / 16, where 16 is the entry length for the six-byte
        // NAME key (14 rounded up) and for the eight-byte QTY key.
        for (const char* capacity : {"4", "31"}) {
            SCOPED_TRACE(std::string(key) + " capacity " + capacity);
            const std::string ndx = std::string(key) + capacity + ".ndx";
            ASSERT_EQ(run({"index", "peer.dbf", ndx, key, "--capacity", capacity}).code, 0);
            const ndxb::Tree t = ndxb::read_tree(path(ndx));
            // The tree must be well formed before its entries can serve as the expected list for
            // the outside reader.
            ASSERT_EQ(t.error, "");
            ASSERT_EQ(t.entries.size(), 120u);
            std::vector<std::string> want;
            for (const ndxb::Entry& e : t.entries) want.push_back(ndxb::dump_line(t, e));
            // The vectors are compared in order, so a right set of entries in the wrong sequence
            // fails as well.
            EXPECT_EQ(ndxb::index_dump(path(ndx)), want);
            // And the order is the key order, ties in record order.
            std::vector<ndxb::Entry> sorted = t.entries;
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](const ndxb::Entry& a, const ndxb::Entry& b) {
                                 const int c = ndxb::compare(t, a.key, b.key);
                                 // Equal keys fall back to the record number, which leaves just
                                 // one acceptable order.
                                 return c != 0 ? c < 0 : a.record < b.record;
                             });
            for (size_t i = 0; i < sorted.size(); ++i) {
                // Each record has one entry, so comparing record numbers position by position is
                // enough to compare the two orders.
                EXPECT_EQ(sorted[i].record, t.entries[i].record) << i;
            }
        }
    }
}

}  // namespace
