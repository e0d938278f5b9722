// Data files made and filled by morvautil: the header create writes, fields of every type through
// import and back out through dump, and rows import refuses without leaving a trace.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/dos/dos.h"
#include "tests/support/temp_dir.h"
#include "tools/morvautil.h"

namespace {

using morva_test::read_file;
using morva_test::TempDir;

class DbfTool : public ::testing::Test {
  protected:
    std::string path(const std::string& name) { return dir_.file(name); }

    morvautil::Outcome import(const std::string& dbf, const std::string& csv,
                              int32_t* appended = nullptr) {
        std::istringstream in(csv);
        return morvautil::import_csv(dbf, in, "rows.csv", {}, appended);
    }
    std::string dump(const std::string& dbf) {
        std::ostringstream out;
        const morvautil::Outcome o = morvautil::dump_records(dbf, out);
        EXPECT_TRUE(o.ok()) << o.message;
        return out.str();
    }

    TempDir dir_;
};

uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1])
                                                                   << 8);
}

TEST_F(DbfTool, CreateWritesADbaseThreeHeader) {
    const std::string dbf = path("cust.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"name:C:10", "QTY:N:5:2", "BORN:D", "PAID:L:1",
                                            "RATE:F:8:3", "NOTE:C:300"})
                    .ok());
    const std::string b = read_file(dbf);
    const int header_length = 32 + 32 * 6 + 1;
    ASSERT_EQ(b.size(), static_cast<size_t>(header_length + 1));
    EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x03);
    const dos::LocalTime today = dos::now();
    EXPECT_EQ(static_cast<uint8_t>(b[1]), today.year - 1900);
    EXPECT_EQ(static_cast<uint8_t>(b[2]), today.month);
    EXPECT_EQ(static_cast<uint8_t>(b[3]), today.day);
    EXPECT_EQ(b.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(le16(b, 8), header_length);
    EXPECT_EQ(le16(b, 10), 1 + 10 + 5 + 8 + 1 + 8 + 300);
    EXPECT_EQ(b.substr(12, 20), std::string(20, '\0'));
    const struct {
        const char* name;
        char type;
        uint8_t width, decimals;
    } fields[] = {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 2},  {"BORN", 'D', 8, 0},
                  {"PAID", 'L', 1, 0},  {"RATE", 'F', 8, 3}, {"NOTE", 'C', 300 & 0xFF, 300 >> 8}};
    for (int k = 0; k < 6; ++k) {
        const std::string d = b.substr(32 + 32 * k, 32);
        std::string name(fields[k].name);
        name.resize(11, '\0');
        EXPECT_EQ(d.substr(0, 11), name);
        EXPECT_EQ(d[11], fields[k].type);
        EXPECT_EQ(static_cast<uint8_t>(d[16]), fields[k].width) << name;
        EXPECT_EQ(static_cast<uint8_t>(d[17]), fields[k].decimals) << name;
        EXPECT_EQ(d.substr(12, 4) + d.substr(18), std::string(18, '\0'));
    }
    EXPECT_EQ(b[header_length - 1], '\x0D');
    EXPECT_EQ(b[header_length], '\x1A');
    EXPECT_EQ(dump(dbf), "");
}

TEST_F(DbfTool, CreateRefusesBadFieldListsAndExistingFiles) {
    const char* bad[][2] = {
        {"NAME", nullptr},        {"NAME:C", nullptr},       {"NAME:C:0", nullptr},
        {"NAME:X:5", nullptr},    {"1NAME:C:5", nullptr},    {"NAME_LONGER:C:5", nullptr},
        {"NA-ME:C:5", nullptr},   {"QTY:N:21", nullptr},     {"QTY:N:5:4", nullptr},
        {"BORN:D:6", nullptr},    {"PAID:L:2", nullptr},     {"NAME:C:5:1", nullptr},
        {"NAME:C:5", "name:C:6"}, {"NAME:CC:5", nullptr},    {"A:C:32766", "B:C:1"},
        {"NAME:C:x", nullptr},    {"NAME:C:5:1:2", nullptr},
    };
    for (const auto& specs : bad) {
        std::vector<std::string> list{specs[0]};
        if (specs[1]) list.push_back(specs[1]);
        const morvautil::Outcome o = morvautil::create_dbf(path("bad.dbf"), list);
        EXPECT_EQ(o.code, 2) << specs[0];
        EXPECT_NE(o.message.find("bad.dbf"), std::string::npos) << o.message;
        EXPECT_FALSE(morva_test::file_exists(path("bad.dbf"))) << specs[0];
    }
    EXPECT_EQ(morvautil::create_dbf(path("bad.dbf"), {}).code, 2);

    const std::string dbf = path("keep.dbf");
    morva_test::write_file(dbf, "precious");
    const morvautil::Outcome o = morvautil::create_dbf(dbf, {"NAME:C:5"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("already exists"), std::string::npos);
    EXPECT_EQ(read_file(dbf), "precious");
    // A name the engine would open as another file: no extension.
    EXPECT_EQ(morvautil::create_dbf(path("plain"), {"NAME:C:5"}).code, 1);
    EXPECT_FALSE(morva_test::file_exists(path("plain")));
}

TEST_F(DbfTool, ImportStoresEveryTypeAsTheServerWouldAndDumpShowsIt) {
    const std::string dbf = path("all.dbf");
    ASSERT_TRUE(morvautil::create_dbf(
                    dbf, {"NAME:C:8", "QTY:N:6:2", "CNT:N:3", "BORN:D", "PAID:L", "RATE:F:9:3"})
                    .ok());
    const struct {
        const char* csv;
        const char* stored;
    } rows[] = {
        {"Smith,3.14,42,19990101,T,1.5", "Smith   |  3.14| 42|19990101|Y|    1.500"},
        {"\"Doe, Jo\",-1,0,20000229,F,-2.25", "Doe, Jo | -1.00|  0|20000229|N|   -2.250"},
        {"Longer than eight,abc,,20240517,0,1e2", "Longer t|  0.00|  0|20240517|N|  100.000"},
        {",12abc,999,00010101,x,", "        | 12.00|999|00010101|Y|    0.000"},
        {" lead,.5,-99,99991231,false,0.0005", " lead   |  0.50|-99|99991231|N|    0.001"},
    };
    std::string csv, expected;
    int n = 0;
    for (const auto& r : rows) {
        csv += std::string(r.csv) + "\n";
        expected += std::to_string(++n) + "| |" + r.stored + "\n";
    }
    int32_t appended = 0;
    const morvautil::Outcome o = import(dbf, csv, &appended);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(appended, 5);
    EXPECT_EQ(dump(dbf), expected);

    // The file as the engine keeps it: count in the header, 0x1A after the last record.
    const std::string b = read_file(dbf);
    const size_t header_length = le16(b, 8), width = le16(b, 10);
    EXPECT_EQ(static_cast<uint8_t>(b[4]), 5);
    EXPECT_EQ(b.size(), header_length + 5 * width + 1);
    EXPECT_EQ(b.back(), '\x1A');

    // A second import appends behind the first.
    ASSERT_TRUE(import(dbf, "Last,1,1,20200101,T,1\n").ok());
    EXPECT_EQ(dump(dbf).substr(expected.size()), "6| |Last    |  1.00|  1|20200101|Y|    1.000\n");
}

TEST_F(DbfTool, DumpShowsDeletedRecordsAndFieldsAsStored) {
    const std::string dbf = path("raw.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"A:C:3", "B:N:4:1"}).ok());
    ASSERT_TRUE(import(dbf, "x,1\ny,2\n").ok());
    std::string b = read_file(dbf);
    b[le16(b, 8) + le16(b, 10)] = '*';  // record 2 deleted
    morva_test::write_file(dbf, b);
    EXPECT_EQ(dump(dbf), "1| |x  | 1.0\n2|*|y  | 2.0\n");
}

TEST_F(DbfTool, RefusedRowsLeaveNoTrace) {
    const std::string dbf = path("t.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"NAME:C:6", "QTY:N:4", "BORN:D"}).ok());
    ASSERT_TRUE(import(dbf, "first,1,20240101\n").ok());
    const std::string before = read_file(dbf);
    const std::string good = "ok,2,20240102\nok,3,20240103\n";
    const struct {
        const char* row;
        const char* says;
    } cases[] = {
        {"bad,4,20241301", "BORN"},          // no such month
        {"bad,4,2024011", "BORN"},           // seven characters
        {"bad,4,", "BORN"},                  // empty date
        {"bad,12345,20240101", "QTY"},       // too wide for N(4,0)
        {"bad,-999.6,20240101", "QTY"},      // the sign leaves no room
        {"bad,4", "2 values"},               // a value missing
        {"bad,4,20240101,x", "4 values"},    // one too many
        {"\"bad,4,20240101", "not closed"},  // an open quote to the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Refused as the first row: the file is as it was, byte for byte.
        morvautil::Outcome o = import(dbf, std::string(c.row) + "\nok,9,20240109\n");
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.message.find("rows.csv line 1"), std::string::npos) << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        EXPECT_EQ(read_file(dbf), before);

        // Refused as the third row: the two before it stay, whole, and nothing more.
        int32_t appended = -1;
        o = import(dbf, good + c.row + "\nok,9,20240109\n", &appended);
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.message.find("rows.csv line 3"), std::string::npos) << o.message;
        EXPECT_EQ(appended, 2);
        const std::string after = read_file(dbf);
        morva_test::write_file(dbf, before);
        ASSERT_TRUE(import(dbf, good).ok());
        EXPECT_EQ(after, read_file(dbf));
        morva_test::write_file(dbf, before);
    }
}

TEST_F(DbfTool, FilesThatCannotBeUsedAreNamedInTheMessage) {
    std::ostringstream out;
    morvautil::Outcome o = morvautil::dump_records(path("none.dbf"), out);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("none.dbf: no such file"), std::string::npos) << o.message;

    o = import(dir_.path() + "/no/such/folder/x.dbf", "a\n");
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("no such folder"), std::string::npos) << o.message;

    // A header the engine refuses.
    const std::string broken = path("broken.dbf");
    morva_test::write_file(broken, "\x03\x7c\x01\x01");
    o = morvautil::dump_records(broken, out);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("broken.dbf: cannot be opened: error 200"), std::string::npos)
        << o.message;

    // Two names in one folder that differ only in case: the engine could not tell them apart.
    ASSERT_TRUE(morvautil::create_dbf(path("CASE.DBF"), {"A:C:1"}).ok());
    morva_test::write_file(path("case.dbf"), read_file(path("CASE.DBF")));
    o = morvautil::dump_records(path("case.dbf"), out);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("case.dbf"), std::string::npos) << o.message;
    EXPECT_TRUE(morvautil::dump_records(path("CASE.DBF"), out).ok());
}

}  // namespace
