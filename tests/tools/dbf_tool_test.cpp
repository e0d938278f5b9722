// Data files made and filled by morvautil: the header create writes, fields of every type through
// import and back out through dump, and rows import refuses without leaving a trace.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/dos/dos.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/morvautil.h"

namespace {

using morva_test::read_file;
using morva_test::TempDir;

// Calls the morvautil functions in process and compares the data files they make byte for byte or
// through their dump. Tests create a file in the fixture's directory, fill it through import and
// read it back through dump, so most expectations are the text of whole records. Where a layout
// matters or a file has to be altered, the test works on the raw bytes from read_file instead.
// Refusals are judged by the Outcome's code and message and by what is left on disk.
class DbfTool : public ::testing::Test {
  protected:
    std::string path(const std::string& name) { return dir_.file(name); }

    // Rows come from a string, and "rows.csv" is merely the name that messages quote; no such file
    // is made. `appended` may be left null when the count is of no interest.
    morvautil::Outcome import(const std::string& dbf, const std::string& csv,
                              int32_t* appended = nullptr) {
        std::istringstream in(csv);
        return morvautil::import_csv(dbf, in, "rows.csv", {}, appended);
    }
    // A failed dump is recorded with EXPECT, so the test goes on and whatever was written before
    // the failure is still compared.
    std::string dump(const std::string& dbf) {
        std::ostringstream out;
        const morvautil::Outcome o = morvautil::dump_records(dbf, out);
        EXPECT_TRUE(o.ok()) << o.message;
        return out.str();
    }

    TempDir dir_;
};

// The casts to unsigned bytes come first, because a plain char of 0x80 or more may be negative and
// would spoil the upper bits. The bytes E1 00 give 225.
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
    // A 32-byte head, 32 bytes for each of the six fields and one closing byte make 225. The empty
    // file is one byte longer because of the end mark.
    const int header_length = 32 + 32 * 6 + 1;
    ASSERT_EQ(b.size(), static_cast<size_t>(header_length + 1));
    EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x03);
    const dos::LocalTime today = dos::now();
    EXPECT_EQ(static_cast<uint8_t>(b[1]), today.year - 1900);
    EXPECT_EQ(static_cast<uint8_t>(b[2]), today.month);
    EXPECT_EQ(static_cast<uint8_t>(b[3]), today.day);
    // The record count, zero in a new file.
    EXPECT_EQ(b.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(le16(b, 8), header_length);
    // The leading 1 is the deletion flag in front of the fields, for a record of 333 bytes in all.
    EXPECT_EQ(le16(b, 10), 1 + 10 + 5 + 8 + 1 + 8 + 300);
    EXPECT_EQ(b.substr(12, 20), std::string(20, '\0'));
    const struct {
        const char* name;
        char type;
        uint8_t width, decimals;
    } fields[] = {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 2},  {"BORN", 'D', 8, 0},
                  {"PAID", 'L', 1, 0},  {"RATE", 'F', 8, 3}, {"NOTE", 'C', 300 & 0xFF, 300 >> 8}};
    // NOTE is wider than one byte can say: 300 is 1 * 256 + 44, so the width byte holds 44 and the
    // decimals byte 1. The name given as "name" must be stored in capitals, and BORN gets its
    // width of 8 without one being given.
    for (int k = 0; k < 6; ++k) {
        const std::string d = b.substr(32 + 32 * k, 32);
        std::string name(fields[k].name);
        // Names fill 11 bytes and are padded with zeros, not blanks.
        name.resize(11, '\0');
        EXPECT_EQ(d.substr(0, 11), name);
        EXPECT_EQ(d[11], fields[k].type);
        EXPECT_EQ(static_cast<uint8_t>(d[16]), fields[k].width) << name;
        EXPECT_EQ(static_cast<uint8_t>(d[17]), fields[k].decimals) << name;
        // The rest of the descriptor, 4 bytes before the width and 14 after the decimals, must be
        // zero.
        EXPECT_EQ(d.substr(12, 4) + d.substr(18), std::string(18, '\0'));
    }
    EXPECT_EQ(b[header_length - 1], '\x0D');
    EXPECT_EQ(b[header_length], '\x1A');
    EXPECT_EQ(dump(dbf), "");
}

TEST_F(DbfTool, CreateRefusesBadFieldListsAndExistingFiles) {
    // A second spec of nullptr stands for a list of one. Some cases sit right at a limit:
    // QTY:N:5:4 leaves no digit before the point, and 32766 + 1 bytes plus the deletion flag make
    // a record of 32768, one more than a signed 16-bit length can hold.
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
        // A refusal must not leave a half-made file. One left over would also make the next case
        // fail for existing already instead of for its field list.
        EXPECT_FALSE(morva_test::file_exists(path("bad.dbf"))) << specs[0];
    }
    EXPECT_EQ(morvautil::create_dbf(path("bad.dbf"), {}).code, 2);

    const std::string dbf = path("keep.dbf");
    // Not a data file at all, so the test shows that create leaves an existing file alone whatever
    // it contains. The code is 1 here, against 2 for a bad field list.
    morva_test::write_file(dbf, "precious");
    const morvautil::Outcome o = morvautil::create_dbf(dbf, {"NAME:C:5"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("already exists"), std::string::npos);
    EXPECT_EQ(read_file(dbf), "precious");
    // A name the engine would open as another file: no extension.
    EXPECT_EQ(morvautil::create_dbf(path("plain"), {"NAME:C:5"}).code, 1);
    EXPECT_FALSE(morva_test::file_exists(path("plain")));
}

TEST_F(DbfTool, ImportStoresEveryTypeAndDumpShowsIt) {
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
        {"Longer than eight,1E1,+7,20240517,0,1e2", "Longer t| 10.00|  7|20240517|N|  100.000"},
        // A blank value is a blank field, whatever the type.
        {",,,,,", "        |      |   |        | |         "},
        {"  ,  ,\t,        , ,   ", "        |      |   |        | |         "},
        {" lead,.5,-99,99991231,n,0.001", " lead   |  0.50|-99|99991231|N|    0.001"},
        // Values as dump shows them read back as the same values.
        {"x,  3.14, 42,19990101,N,    1.500", "x       |  3.14| 42|19990101|N|    1.500"},
        {"y,5.,1,00010101,.T.,-0", "y       |  5.00|  1|00010101|Y|    0.000"},
        {"z,1,1,20200101,y,1", "z       |  1.00|  1|20200101|Y|    1.000"},
        {"z,1,1,20200101,t,1", "z       |  1.00|  1|20200101|Y|    1.000"},
        {"z,1,1,20200101,1,1", "z       |  1.00|  1|20200101|Y|    1.000"},
        {"z,1,1,20200101,f,1", "z       |  1.00|  1|20200101|N|    1.000"},
        {"z,1,1,20200101,.F.,1", "z       |  1.00|  1|20200101|N|    1.000"},
        // Text cut at a character boundary when it is UTF-8: e-acute is two bytes, the euro sign
        // three; bytes that are not UTF-8 are cut at the width.
        {"abcdefg\xC3\xA9,1,1,,,", "abcdefg |  1.00|  1|        | |         "},
        {"abcdef\xE2\x82\xAC,1,1,,,", "abcdef  |  1.00|  1|        | |         "},
        {"abcde\xE2\x82\xACx,1,1,,,", "abcde\xE2\x82\xAC|  1.00|  1|        | |         "},
        {"abcdefg\xE9\xE9,1,1,,,", "abcdefg\xE9|  1.00|  1|        | |         "},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9,,,,,",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9|      |   |        | |         "},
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
    EXPECT_EQ(appended, n);
    EXPECT_EQ(dump(dbf), expected);

    // The file as the engine keeps it: count in the header, 0x1A after the last record.
    const std::string b = read_file(dbf);
    const size_t header_length = le16(b, 8), width = le16(b, 10);
    EXPECT_EQ(static_cast<uint8_t>(b[4]), n);
    EXPECT_EQ(b.size(), header_length + n * width + 1);
    EXPECT_EQ(b.back(), '\x1A');

    // A second import appends behind the first.
    ASSERT_TRUE(import(dbf, "Last,1,1,20200101,T,1\n").ok());
    EXPECT_EQ(dump(dbf).substr(expected.size()),
              std::to_string(n + 1) + "| |Last    |  1.00|  1|20200101|Y|    1.000\n");
}

TEST_F(DbfTool, DumpShowsDeletedRecordsAndFieldsAsStored) {
    const std::string dbf = path("raw.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"A:C:3", "B:N:4:1"}).ok());
    ASSERT_TRUE(import(dbf, "x,1\ny,2\n").ok());
    std::string b = read_file(dbf);
    // Header length plus one record width is the start of record 2, whose first byte is the
    // deletion flag. Here that is 97 + 8 = 105.
    b[le16(b, 8) + le16(b, 10)] = '*';  // record 2 deleted
    morva_test::write_file(dbf, b);
    EXPECT_EQ(dump(dbf), "1| |x  | 1.0\n2|*|y  | 2.0\n");
}

// Numbers are stored as written, digit for digit, however many digits: none goes through a
// binary fraction on its way.
TEST_F(DbfTool, NumbersAreStoredDigitForDigit) {
    const std::string dbf = path("n.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"BIG:N:20:4", "WHOLE:N:18", "F:F:20:2"}).ok());
    ASSERT_TRUE(import(dbf,
                       "99999999999999.9999,987654321098765432,12345678901234567.8\n"
                       "999999999999999.9999,-98765432109876543,-1234567890123456.7e0\n"
                       "-0.0001,1.2345678901234567e17,0\n")
                    .ok());
    EXPECT_EQ(dump(dbf),
              "1| | 99999999999999.9999|987654321098765432|12345678901234567.80\n"
              "2| |999999999999999.9999|-98765432109876543|-1234567890123456.70\n"
              "3| |             -0.0001|123456789012345670|                0.00\n");
}

TEST_F(DbfTool, ARefusedRowLeavesTheFileAsItWas) {
    const std::string dbf = path("t.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"NAME:C:6", "QTY:N:4", "BORN:D", "PAID:L"}).ok());
    ASSERT_TRUE(import(dbf, "first,1,20240101,T\n").ok());
    const std::string before = read_file(dbf);
    const std::string good = "ok,2,20240102,F\nok,3,20240103,N\n";
    const struct {
        const char* row;
        const char* says;
    } cases[] = {
        {"bad,4,20241301,T", "field BORN: \"20241301\""},    // no such month
        {"bad,4,2024011,T", "field BORN: \"2024011\""},      // seven characters
        {"bad,4,202401011,T", "field BORN: \"202401011\""},  // nine
        {"bad,4,2024-1-1,T", "field BORN"},
        {"bad,12345,20240101,T", "field QTY: \"12345\" does not fit N(4,0)"},
        {"bad,-999.6,20240101,T", "field QTY"},  // the sign leaves no room
        {"bad,1abc,20240101,T", "field QTY: \"1abc\" is not a number"},
        {"bad,1.5,20240101,T", "field QTY: \"1.5\" has more decimals than N(4,0) holds"},
        {"bad,2e-1,20240101,T", "field QTY: \"2e-1\" has more decimals"},
        {"bad,1 2,20240101,T", "field QTY"},
        {"bad,5e,20240101,T", "field QTY"},
        {"bad,.,20240101,T", "field QTY"},
        {"bad,inf,20240101,T", "field QTY"},
        {"bad,0x10,20240101,T", "field QTY"},
        {"bad,\"1,000\",20240101,T", "field QTY"},
        {"bad,4,20240101,x", "field PAID: \"x\" is not a logical value"},
        {"bad,4,20240101,2", "field PAID"},
        {"bad,4,20240101,No", "field PAID"},
        {"bad,4,20240101,true", "field PAID"},
        {"bad,4,20240101,.t.", "field PAID"},
        {"bad,4,20240101,TF", "field PAID"},
        {"bad,4", "2 values"},                 // values missing
        {"bad,4,20240101,T,x", "5 values"},    // one too many
        {"\"bad,4,20240101,T", "not closed"},  // an open quote to the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Refused as the first row: the file is as it was, byte for byte.
        morvautil::Outcome o = import(dbf, std::string(c.row) + "\nok,9,20240109,T\n");
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.message.find("rows.csv line 1: "), std::string::npos) << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        EXPECT_NE(o.message.find("nothing was written"), std::string::npos) << o.message;
        EXPECT_EQ(read_file(dbf), before);

        // Refused as the third row: the good rows before it are not written either.
        int32_t appended = -1;
        o = import(dbf, good + c.row + "\nok,9,20240109,T\n", &appended);
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.message.find("rows.csv line 3: "), std::string::npos) << o.message;
        EXPECT_EQ(appended, 0);
        EXPECT_EQ(read_file(dbf), before);
    }
}

TEST_F(DbfTool, AHeaderRowNamesTheFieldsInAnyOrderAndCase) {
    const std::string dbf = path("h.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"NAME:C:6", "QTY:N:4", "BORN:D", "PAID:L"}).ok());
    auto with_header = [&](const std::string& csv, int32_t* appended = nullptr) {
        std::istringstream in(csv);
        return morvautil::import_csv(dbf, in, "rows.csv", {}, appended, true);
    };
    // Any order and case, blanks around names, a byte-order mark before the first; fields not
    // named stay blank.
    int32_t appended = 0;
    morvautil::Outcome o =
        with_header("\xEF\xBB\xBFpaid, Qty ,name\r\nT,1,ann\nn,22,bob\n", &appended);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(appended, 2);
    EXPECT_EQ(dump(dbf), "1| |ann   |   1|        |Y\n2| |bob   |  22|        |N\n");
    // A header row alone appends nothing.
    ASSERT_TRUE(with_header("NAME,QTY,BORN,PAID\n", &appended).ok());
    EXPECT_EQ(appended, 0);

    const std::string before = read_file(dbf);
    const struct {
        const char* csv;
        const char* says;
    } refused[] = {
        {"NAME,COLOUR\nann,red\n", "rows.csv line 1: column 2 \"COLOUR\" names no field"},
        {"NAME,,QTY\nann,,1\n", "rows.csv line 1: column 2 \"\" names no field"},
        {"NAME,name\nann,bob\n",
         "rows.csv line 1: column 2 \"name\" names the field NAME a second time"},
        {"NA ME\nann\n", "column 1 \"NA ME\" names no field"},
        {"NAME,QTY\nann,x1\n", "rows.csv line 2: field QTY: \"x1\" is not a number"},
        {"NAME,QTY\nann,1\nbob\n", "rows.csv line 3: 1 values, but the header row names 2"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.csv);
        appended = -1;
        o = with_header(c.csv, &appended);
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        // Nothing is written, whatever row is refused.
        EXPECT_EQ(appended, 0);
        EXPECT_EQ(read_file(dbf), before);
    }
}

TEST_F(DbfTool, AHeaderNameTakesTheFieldOfThatNameAndOneThatTwoFieldsAnswerToIsRefused) {
    // Other writers may store names differing only in case; morvautil itself cannot create them.
    const std::string dbf = path("twice.dbf");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"CODE:C:1", "CODF:C:1", "MIX:C:1", "MIY:C:1"}).ok());
    std::string b = read_file(dbf);
    b.replace(32 + 32, 4, "code");
    b.replace(32 + 64, 3, "MiX");
    b.replace(32 + 96, 3, "mIx");
    morva_test::write_file(dbf, b);
    const std::string before = read_file(dbf);
    // The name as stored, or in capitals, takes that field.
    std::istringstream in("code,Code,MiX\na,b,c\n");
    morvautil::Outcome o = morvautil::import_csv(dbf, in, "rows.csv", {}, nullptr, true);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(dump(dbf), "1| |b|a|c| \n");
    // Two fields answer to mix without regard to case, and neither is it.
    morva_test::write_file(dbf, before);
    std::istringstream twice("mix\nx\n");
    o = morvautil::import_csv(dbf, twice, "rows.csv", {}, nullptr, true);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("column 1 \"mix\" names more than one field"), std::string::npos)
        << o.message;
    // Without a header the columns go in field order as ever.
    std::istringstream plain("w,x,y,z\n");
    EXPECT_TRUE(morvautil::import_csv(dbf, plain, "rows.csv").ok());
    EXPECT_EQ(dump(dbf), "1| |w|x|y|z\n");
}

TEST_F(DbfTool, AFieldOfAnotherTypeTakesOnlyABlankValue) {
    // A general field (an OLE object), as another program writes one: its blocks are not this
    // tool's to make.
    morva_test::DbfBuilder b;
    b.field("NAME", 'C', 3).field("NOTES", 'G', 10);
    b.write(path("memo.dbf"));
    ASSERT_TRUE(import(path("memo.dbf"), "abc,\nxyz,  \n").ok());
    EXPECT_EQ(dump(path("memo.dbf")), "1| |abc|          \n2| |xyz|          \n");
    const morvautil::Outcome o = import(path("memo.dbf"), "abc,1\n");
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("field NOTES: \"1\" cannot be stored in a field of type G"),
              std::string::npos)
        << o.message;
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
    // Four bytes are far short of the 32-byte head, so the file exists but cannot be opened as a
    // table. The message has to tell this apart from a missing file.
    morva_test::write_file(broken, "\x03\x7c\x01\x01");
    o = morvautil::dump_records(broken, out);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("broken.dbf: cannot be opened: error 200"), std::string::npos)
        << o.message;

    // Two names in one folder that differ only in case: the engine could not tell them apart.
    ASSERT_TRUE(morvautil::create_dbf(path("CASE.DBF"), {"A:C:1"}).ok());
    // The second file is a copy, so its content is sound and the refusal can come from its name
    // alone. This needs a file system that tells upper from lower case.
    morva_test::write_file(path("case.dbf"), read_file(path("CASE.DBF")));
    o = morvautil::dump_records(path("case.dbf"), out);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("case.dbf"), std::string::npos) << o.message;
    // The upper-case name still opens with its twin beside it, so the refusal concerns the
    // lower-case one and not the folder.
    EXPECT_TRUE(morvautil::dump_records(path("CASE.DBF"), out).ok());
}

}  // namespace

namespace {

// dump and check only read: a file with a stale count and a torn tail, and its index, keep every
// byte, whatever they show of them.
TEST_F(DbfTool, TheCommandsThatOnlyReadWriteNothing) {
    const std::string dbf = path("cust.dbf");
    const std::string ndx = path("name.ndx");
    ASSERT_TRUE(morvautil::create_dbf(dbf, {"NAME:C:10", "AGE:N:3"}).ok());
    ASSERT_TRUE(import(dbf, "Ann,42\nBob,37\nCy,29\n").ok());
    ASSERT_TRUE(morvautil::build_index(dbf, ndx, "NAME", {}).ok());
    std::string bytes = read_file(dbf);
    bytes[4] = 1;                           // the count says one record of three
    bytes.insert(bytes.size() - 1, "Dee");  // and a torn append stands behind them
    morva_test::write_file(dbf, bytes);
    const std::string index = read_file(ndx);

    std::ostringstream out;
    EXPECT_TRUE(morvautil::dump_records(dbf, out).ok());
    EXPECT_NE(out.str().find("3| |Cy"), std::string::npos) << out.str();
    EXPECT_TRUE(morvautil::dump_index(dbf, ndx, out).ok());
    std::ostringstream report;
    EXPECT_TRUE(morvautil::check_index(dbf, ndx, report).ok()) << report.str();
    EXPECT_TRUE(read_file(dbf) == bytes) << "the data file was written";
    EXPECT_TRUE(read_file(ndx) == index) << "the index was written";
}

}  // namespace
