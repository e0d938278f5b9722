// Interoperability: DBF files written by independent tools (Debian's python3-dbf and Perl's
// XBase) open and read field for field, and files from the fixture builder and files the engine
// has repaired read back in python3-dbf. Each test skips when its tool is missing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/expr/e4expr.h"
#include "engine_fixture.h"

namespace {

using engine_test::EngineTest;
using morva_test::DbfBuilder;
using morva_test::write_file;

constexpr const char* kPython = "/usr/bin/python3";

bool tool_works(const std::string& command) {
    // The shell gives a non-zero status for a command it cannot find as well as for a failed
    // import, so both lead to a skip.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool have_python_dbf() {
    return tool_works(std::string(kPython) + " -c 'import dbf'");
}
bool have_perl_xbase() {
    return tool_works("perl -MXBase -e 1");
}

// Runs a command and gives its standard output; fails the test on a non-zero exit.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command to end, so the files it writes are complete before the engine
    // opens them. Output is read up to its end first, or a full pipe could block the command.
    int status = pclose(p);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// One record as both tools are given it and as the engine must read it back.
struct Row {
    const char* name;  // C(10)
    double qty;        // N(6,2)
    double rate;       // F(9,3)
    const char* born;  // D: CCYYMMDD or "" for no date
    bool paid;         // L
};

// The values go to the limits of the fields: -12.50 and 999.99 fill the six characters of QTY,
// 0.001 is the smallest step of RATE, and 2000 and 1600 are leap years because 400 divides them.
// One empty name and one empty date stand for blank fields. A name may have at most 10 characters
// and no quote or backslash, since the scripts put it between single quotes as it stands.
const Row kRows[] = {
    {"Ann", 3.14, -0.5, "20000229", true}, {"Bob", -12.5, 1234.5, "", false},
    {"", 0, 0, "19991231", true},          {"Zoe Quinn", 999.99, -99.125, "16000229", false},
    {"x", -0.01, 0.001, "99991231", true},
};

class InteropTest : public EngineTest {
  protected:
    // Opens the file and checks every record against kRows, field for field.
    void expect_rows(const std::string& file, bool with_rate) {
        ASSERT_GE(d4open_file(file.c_str()), 0) << "error " << g4.u4last_error;
        ASSERT_EQ(d4record_count(), static_cast<int32_t>(std::size(kRows)));
        FieldRef name = f4field_by_name("NAME");
        FieldRef qty = f4field_by_name("QTY");
        FieldRef born = f4field_by_name("BORN");
        FieldRef paid = f4field_by_name("PAID");
        FieldRef rate = f4field_by_name("RATE");
        // RATE is left out of these checks: the dBASE III file has no such field, so rate is -1
        // there and is used under with_rate alone.
        ASSERT_GE(name, 0);
        ASSERT_GE(qty, 0);
        ASSERT_GE(born, 0);
        ASSERT_GE(paid, 0);
        EXPECT_EQ(f4field_type(name), 'C');
        EXPECT_EQ(f4field_width(name), 10);
        EXPECT_EQ(f4field_type(qty), 'N');
        EXPECT_EQ(f4field_width(qty), 6);
        EXPECT_EQ(f4field_decimals(qty), 2);
        EXPECT_EQ(f4field_type(born), 'D');
        EXPECT_EQ(f4field_type(paid), 'L');
        if (with_rate) {
            ASSERT_GE(rate, 0);
            EXPECT_EQ(f4field_type(rate), 'F');
            EXPECT_EQ(f4field_width(rate), 9);
            EXPECT_EQ(f4field_decimals(rate), 3);
        }
        int n = 0;
        // d4top and d4skip give 0 while they stand on a record; the step past the last one ends
        // the loop. n is the index into kRows, and the record count checked above keeps it within
        // the table.
        for (int16_t r = d4top(); r == 0; r = d4skip(1), ++n) {
            const Row& want = kRows[n];
            std::string padded =
                std::string(want.name) + std::string(10 - std::strlen(want.name), ' ');
            EXPECT_EQ(f4field_string(name), padded) << file << " record " << n + 1;
            // Compared exactly: the stored text has to convert to the same double as the literal
            // in kRows. The next check compares the text too, so 3.14 must stand right-aligned as
            // "  3.14".
            EXPECT_EQ(*f4field_value(qty), want.qty) << file << " record " << n + 1;
            EXPECT_EQ(std::string(f4field_string(qty)), c4num_to_text(want.qty, 6, 2));
            if (with_rate) {
                EXPECT_EQ(*f4field_value(rate), want.rate) << file << " record " << n + 1;
            }
            std::string date = *want.born ? want.born : "        ";
            EXPECT_EQ(f4field_string(born), date) << file << " record " << n + 1;
            double day;
            // A row without a date holds eight blanks, which c4date_to_day answers with -2.
            EXPECT_EQ(c4date_to_day(f4field_ptr(born), &day), *want.born ? 0 : -2);
            EXPECT_EQ(f4field_true(paid), want.paid ? 1 : 0) << file << " record " << n + 1;
        }
        EXPECT_EQ(n, static_cast<int>(std::size(kRows)));
        EXPECT_EQ(d4close_file(), 0);
    }
};

std::string python_rows(bool with_rate) {
    std::string rows;
    for (const Row& r : kRows) {
        char line[256];
        // Splits the digits by division: 20000229 gives 2000, then 200002 % 100 = 2, then 29. As
        // numbers the parts lose leading zeros, which Python does not accept in an integer such as
        // 02.
        std::string born = *r.born ? std::string("dbf.Date(") +
                                         std::to_string(std::atoi(r.born) / 10000) + "," +
                                         std::to_string(std::atoi(r.born) / 100 % 100) + "," +
                                         std::to_string(std::atoi(r.born) % 100) + ")"
                                   : "None";
        if (with_rate) {
            // The values must stand in the order of the table's fields. Ann's row becomes ('Ann',
            // 3.14, -0.500, dbf.Date(2000,2,29), True).
            std::snprintf(line, sizeof line, "    (%s, %.2f, %.3f, %s, %s),\n",
                          ("'" + std::string(r.name) + "'").c_str(), r.qty, r.rate, born.c_str(),
                          r.paid ? "True" : "False");
        } else {
            std::snprintf(line, sizeof line, "    (%s, %.2f, %s, %s),\n",
                          ("'" + std::string(r.name) + "'").c_str(), r.qty, born.c_str(),
                          r.paid ? "True" : "False");
        }
        rows += line;
    }
    return rows;
}

TEST_F(InteropTest, FilesWrittenByPythonDbfReadFieldForField) {
    if (!have_python_dbf()) GTEST_SKIP() << "python3-dbf is not installed";
    // dBASE III (C, N, D, L) and Visual FoxPro (adds F, and a header with the backlink area).
    std::string script =
        "import dbf, sys\n"
        "d = sys.argv[1]\n"
        "t = dbf.Table(d + '/py3.dbf', 'name C(10); qty N(6,2); born D; paid L', dbf_type='db3')\n"
        "t.open(dbf.READ_WRITE)\n"
        "for r in [\n" +
        python_rows(false) +
        "]:\n"
        "    t.append(r)\n"
        "t.close()\n"
        "t = dbf.Table(d + '/pyfox.dbf', 'name C(10); qty N(6,2); rate F(9,3); born D; paid L',"
        " dbf_type='vfp')\n"
        "t.open(dbf.READ_WRITE)\n"
        "for r in [\n" +
        python_rows(true) +
        "]:\n"
        "    t.append(r)\n"
        "t.close()\n";
    // Run from a file, so that the quotes in the script need no escaping for the shell. The
    // directory goes in as an argument without quotes, so its path must hold no blanks.
    write_file(path("make.py"), script);
    run(std::string(kPython) + " " + path("make.py") + " " + dir.path());
    // The engine is given a name in capitals and without extension; the file on disk is py3.dbf.
    expect_rows("PY3", false);
    expect_rows("PYFOX", true);
}

TEST_F(InteropTest, FilesWrittenByPerlXBaseReadFieldForField) {
    if (!have_perl_xbase()) GTEST_SKIP() << "Perl's XBase is not installed";
    std::string rows;
    int k = 0;
    for (const Row& r : kRows) {
        char line[256];
        // Record numbers start at 0 here, hence k++ after use. A date goes in as quoted digits,
        // and an empty one as undef, which must read back as blanks.
        std::snprintf(line, sizeof line, "$t->set_record(%d, '%s', %.2f, %.3f, %s, %d) or die;\n",
                      k++, r.name, r.qty, r.rate,
                      *r.born ? ("'" + std::string(r.born) + "'").c_str() : "undef",
                      r.paid ? 1 : 0);
        rows += line;
    }
    std::string script =
        "use XBase;\n"
        "my $t = XBase->create(name => $ARGV[0] . '/xbase.dbf',\n"
        "  field_names => ['NAME', 'QTY', 'RATE', 'BORN', 'PAID'],\n"
        "  field_types => ['C', 'N', 'F', 'D', 'L'],\n"
        "  field_lengths => [10, 6, 9, 8, 1], field_decimals => [0, 2, 3, 0, 0])\n"
        "  or die XBase->errstr;\n" +
        rows + "$t->close;\n";
    write_file(path("make.pl"), script);
    run("perl " + path("make.pl") + " " + dir.path());
    expect_rows("XBASE", true);
}

// The fixture builder's files, and a file whose stale count the engine's next append set right,
// are ordinary DBF files to an independent reader.
TEST_F(InteropTest, BuilderAndRepairedFilesReadBackInPythonDbf) {
    if (!have_python_dbf()) GTEST_SKIP() << "python3-dbf is not installed";
    DbfBuilder b;
    b.field("NAME", 'C', 10).field("QTY", 'N', 6, 2).field("BORN", 'D', 8).field("PAID", 'L', 1);
    b.row({"Ann", "3.14", "20000229", "T"}).row({"Bob", "-12.50", "", "F"});
    b.write(path("built.dbf"));
    // One record more on disk than counted: the engine counts it, and its append writes the
    // count of all three.
    b.record_count(1).write(path("stale.dbf"));
    const std::string stale = morva_test::read_file(path("stale.dbf"));
    ASSERT_GE(d4open_file("STALE"), 0);
    EXPECT_EQ(d4record_count(), 2);
    EXPECT_TRUE(morva_test::read_file(path("stale.dbf")) == stale) << "the open wrote";
    const double qty = 1;
    const int16_t paid = 0;
    ASSERT_EQ(f4field_replace(f4field_by_name("NAME"), "Cy"), 0);
    ASSERT_EQ(f4field_replace(f4field_by_name("QTY"), &qty), 0);
    ASSERT_EQ(f4field_replace(f4field_by_name("PAID"), &paid), 0);
    ASSERT_EQ(d4write_record(0), 0);
    ASSERT_EQ(d4close_file(), 0);

    std::string script =
        "import dbf, sys\n"
        "for name in sys.argv[2:]:\n"
        "    t = dbf.Table(sys.argv[1] + '/' + name)\n"
        "    t.open()\n"
        "    print(name, len(t))\n"
        "    for r in t:\n"
        "        print(repr(r.name.strip()), '%.2f' % r.qty, r.born, r.paid)\n"
        "    t.close()\n";
    write_file(path("read.py"), script);
    std::string out =
        run(std::string(kPython) + " " + path("read.py") + " " + dir.path() + " built.dbf stale.dbf");
    EXPECT_EQ(out,
              "built.dbf 2\n"
              "'Ann' 3.14 2000-02-29 True\n"
              "'Bob' -12.50 None False\n"
              "stale.dbf 3\n"
              "'Ann' 3.14 2000-02-29 True\n"
              "'Bob' -12.50 None False\n"
              "'Cy' 1.00 None False\n");
}

}  // namespace
