// morvautil info and export: what info tells of a data file and its indexes; CSV as RFC 4180
// has it (read back by Python's csv module and by import itself), JSON with typed values (read
// back by Python's json module), in record or index order, deleted records only when asked;
// values that are not what their type says are given as null or U+FFFD and said. Neither
// command writes a byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/dbf_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/morvautil.h"

namespace {

using morva_test::read_file;
using morva_test::write_file;

// Runs morvautil's functions in-process on data files built in a temporary folder and compares the
// text they produce with literal expectations, largely byte for byte. The exported helper reads
// people.dbf, so a test puts its records under that name first, through people() or by writing its
// own file there. What an export returns can be written back to the folder and handed to python(),
// or fed to import_csv as a stream. Snapshots of a file's bytes, taken before a command and
// compared after it, show whether the command wrote to it.
class Export : public ::testing::Test {
  protected:
    // The last argument replaces a value already in the environment, so the caller's setting does
    // not reach the tests. It is set again before each test body and is not restored afterwards.
    void SetUp() override { setenv("MORVA_SYNC", "off", 1); }
    std::string path(const std::string& name) const { return dir_.file(name); }

    // People with the values export must take care of; record 3 is deleted.
    void people() {
        // The values of each row follow the order of the field calls below, so a field added here
        // shifts every row and the expected texts of several tests.
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 12)
            .field("QTY", 'N', 7, 2)
            .field("BORN", 'D', 8)
            .field("PAID", 'L', 1);
        b.row({"Smith", "3.14", "19990101", "T"});
        // Leading blanks, a comma and quotes in one value: the blanks must survive, and the other
        // two force quoting in CSV and escaping in JSON. The empty date stands for a blank field.
        b.row({"  Doe, \"Jo\"", "-1.00", "", "F"});
        // The trailing true marks this record deleted. It sits in the middle, so the tests can
        // tell whether it is left out or kept in its place.
        b.row({"Gone", "5.00", "20000101", "Y"}, true);
        // The accented letter is two bytes in UTF-8, so this name takes 5 of the field's 12 bytes,
        // and a dump pads it with 7 blanks.
        b.row({"caf\xC3\xA9", "", "20240229", ""});
        b.row({"two\r\nlines", "0.50", "20240517", "?"});
        b.write(path("people.dbf"));
    }
    std::string exported(const morvautil::ExportOptions& options, std::string* notes = nullptr) {
        std::ostringstream out, said;
        const morvautil::Outcome o =
            morvautil::export_records(path("people.dbf"), options, out, said);
        // An EXPECT rather than an ASSERT, because googletest's fatal assertions can be used only
        // in functions returning void. After a failure the text written so far is still returned.
        EXPECT_TRUE(o.ok()) << o.message;
        // The caller's string is replaced, not appended to, so one variable can serve several
        // exports in a row.
        if (notes) *notes = said.str();
        return out.str();
    }
    // A Python program's output, run on a file of the folder.
    std::string python(const std::string& program) {
        // The program runs with the temporary folder as its working directory, so it opens files
        // there by bare name. Those files must be written before this call.
        write_file(path("peer.py"), program);
        const std::string command =
            "cd '" + dir_.path() + "' && /usr/bin/python3 peer.py >peer.out 2>&1";
        // Error output goes to peer.out as well, so a Python traceback appears in the failure
        // message. A failing cd also gives a nonzero status, as the && passes it on.
        EXPECT_EQ(std::system(command.c_str()), 0) << read_file(path("peer.out"));
        return read_file(path("peer.out"));
    }

    // googletest makes a new fixture object for each test, so each gets its own folder and the
    // name people.dbf can be reused without clashes.
    morva_test::TempDir dir_;
};

TEST_F(Export, CsvQuotesOnlyWhereNeededAndLeavesDeletedRecordsOut) {
    people();
    const std::string before = read_file(path("people.dbf"));
    morvautil::ExportOptions options;
    const std::string csv = exported(options);
    // Padding at the end of a text is dropped while its leading blanks stay. The comma, the quotes
    // and the line break bring quoting, with inner quotes doubled; the accented letter does not.
    // Record 3 leaves no gap.
    EXPECT_EQ(csv,
              "NAME,QTY,BORN,PAID\r\n"
              "Smith,3.14,19990101,T\r\n"
              "\"  Doe, \"\"Jo\"\"\",-1.00,,F\r\n"
              "caf\xC3\xA9,,20240229,\r\n"
              "\"two\r\nlines\",0.50,20240517,?\r\n");
    // With deleted set, record 3 returns in its place and a fifth column gives T for it and F for
    // the others.
    options.deleted = true;
    EXPECT_EQ(exported(options),
              "NAME,QTY,BORN,PAID,_DELETED\r\n"
              "Smith,3.14,19990101,T,F\r\n"
              "\"  Doe, \"\"Jo\"\"\",-1.00,,F,F\r\n"
              "Gone,5.00,20000101,Y,T\r\n"
              "caf\xC3\xA9,,20240229,,F\r\n"
              "\"two\r\nlines\",0.50,20240517,?,F\r\n");
    EXPECT_EQ(read_file(path("people.dbf")), before) << "export wrote to the file";
    EXPECT_FALSE(morva_test::file_exists(path("PEOPLE.DBF-journal")));

    // An independent reader of RFC 4180 reads the same values.
    write_file(path("out.csv"), csv);
    // The empty newline argument stops Python from translating the CR LF inside the quoted value,
    // and repr prints it as escapes, so every record stays on one line of output.
    EXPECT_EQ(python("import csv\n"
                     "with open('out.csv', newline='', encoding='utf-8') as f:\n"
                     "    for row in csv.reader(f):\n"
                     "        print(repr(row))\n"),
              "['NAME', 'QTY', 'BORN', 'PAID']\n"
              "['Smith', '3.14', '19990101', 'T']\n"
              "['  Doe, \"Jo\"', '-1.00', '', 'F']\n"
              "['caf\xC3\xA9', '', '20240229', '']\n"
              "['two\\r\\nlines', '0.50', '20240517', '?']\n");
}

TEST_F(Export, CsvImportsBackAsTheSameRecords) {
    ASSERT_TRUE(
        morvautil::create_dbf(path("a.dbf"), {"NAME:C:10", "QTY:N:7:2", "BORN:D", "OK:L"}).ok());
    // The rows hold what could be lost on the way: leading blanks with a comma, a doubled quote, a
    // record blank in all four fields, and a line break inside quotes.
    std::istringstream rows(
        "\"  lead,ing\",1.5,20240101,T\n\"q\"\"uote\",-0.25,,F\n,,,\n"
        "\"line\nend\",100,19991231,\n");
    ASSERT_TRUE(morvautil::import_csv(path("a.dbf"), rows, "rows.csv").ok());
    std::ostringstream csv, notes, original, copy;
    morvautil::ExportOptions options;
    ASSERT_TRUE(morvautil::export_records(path("a.dbf"), options, csv, notes).ok());
    EXPECT_EQ(notes.str(), "");
    ASSERT_TRUE(
        morvautil::create_dbf(path("b.dbf"), {"NAME:C:10", "QTY:N:7:2", "BORN:D", "OK:L"}).ok());
    std::istringstream back(csv.str());
    // The final true makes import take the first line as field names, which is what export writes
    // there.
    const morvautil::Outcome o =
        morvautil::import_csv(path("b.dbf"), back, "csv", {}, nullptr, true);
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_TRUE(morvautil::dump_records(path("a.dbf"), original).ok());
    ASSERT_TRUE(morvautil::dump_records(path("b.dbf"), copy).ok());
    // Dumps are compared because they show the record number, the deletion mark and each field at
    // its full stored width, so lost padding or a shifted value would show.
    EXPECT_EQ(copy.str(), original.str());

    // One field, blank: its row must not read as an empty line, which carries no row.
    ASSERT_TRUE(morvautil::create_dbf(path("one.dbf"), {"X:C:3"}).ok());
    // The quoted blank makes a real record whose field is blank. Export has to write it as a pair
    // of quotes, since a bare line end would be skipped on import and the copy would be one record
    // short.
    std::istringstream blank("\" \"\nabc\n");
    ASSERT_TRUE(morvautil::import_csv(path("one.dbf"), blank, "rows.csv").ok());
    std::ostringstream one;
    ASSERT_TRUE(morvautil::export_records(path("one.dbf"), options, one, notes).ok());
    EXPECT_EQ(one.str(), "X\r\n\"\"\r\nabc\r\n");
}

TEST_F(Export, DeletedRecordsComeBackDeletedThroughTheDeletedColumn) {
    people();
    morvautil::ExportOptions options;
    options.deleted = true;
    const std::string csv = exported(options);
    // The new file has no field called _DELETED. Import takes that column as the deletion flag of
    // the row instead of refusing it as an unknown name.
    ASSERT_TRUE(morvautil::create_dbf(path("copy.dbf"),
                                      {"NAME:C:12", "QTY:N:7:2", "BORN:D", "PAID:L"})
                    .ok());
    std::istringstream back(csv);
    const morvautil::Outcome o =
        morvautil::import_csv(path("copy.dbf"), back, "csv", {}, nullptr, true);
    ASSERT_TRUE(o.ok()) << o.message;
    std::ostringstream copy;
    ASSERT_TRUE(morvautil::dump_records(path("copy.dbf"), copy).ok());
    // The deletion flags as well as the values (import stores true and false as Y and N).
    EXPECT_EQ(copy.str(),
              "1| |Smith       |   3.14|19990101|Y\n"
              "2| |  Doe, \"Jo\" |  -1.00|        |N\n"
              "3|*|Gone        |   5.00|20000101|Y\n"
              "4| |caf\xC3\xA9       |       |20240229| \n"
              "5| |two\r\nlines  |   0.50|20240517|?\n");

    // Named twice, or not a logical value: refused, nothing written.
    const std::string before = read_file(path("copy.dbf"));
    // The first case repeats the column in another case, which still counts as the same name. The
    // second gives a word where T or F is expected. The five records already in the file must stay
    // as they are.
    for (const char* rows : {"NAME,_DELETED,_deleted\nx,T,T\n", "NAME,_DELETED\nx,maybe\n"}) {
        std::istringstream in(rows);
        EXPECT_EQ(morvautil::import_csv(path("copy.dbf"), in, "csv", {}, nullptr, true).code, 1)
            << rows;
        EXPECT_EQ(read_file(path("copy.dbf")), before) << rows;
    }
}

TEST_F(Export, AValueHoldingANulIsRefusedNotCutShort) {
    ASSERT_TRUE(morvautil::create_dbf(path("n.dbf"), {"NAME:C:10"}).ok());
    const std::string before = read_file(path("n.dbf"));
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold just "ab". The 6 bytes are a, b, NUL, c, d and the line feed.
    std::istringstream rows(std::string("ab\0cd\n", 6));
    const morvautil::Outcome o = morvautil::import_csv(path("n.dbf"), rows, "rows.csv");
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.message.find("holds a NUL byte"), std::string::npos) << o.message;
    EXPECT_EQ(read_file(path("n.dbf")), before);
}

TEST_F(Export, JsonGivesTypedValuesAndNullForBlanks) {
    people();
    morvautil::ExportOptions options;
    options.json = true;
    std::string notes;
    const std::string json = exported(options, &notes);
    // Numbers keep their stored decimals, as in -1.00 and 0.50, and dates gain dashes. Blank
    // number, date and logical fields become null, and so does the question mark.
    EXPECT_EQ(json,
              "[\n"
              "{\"NAME\":\"Smith\",\"QTY\":3.14,\"BORN\":\"1999-01-01\",\"PAID\":true},\n"
              "{\"NAME\":\"  Doe, \\\"Jo\\\"\",\"QTY\":-1.00,\"BORN\":null,\"PAID\":false},\n"
              "{\"NAME\":\"caf\xC3\xA9\",\"QTY\":null,\"BORN\":\"2024-02-29\",\"PAID\":null},\n"
              "{\"NAME\":\"two\\r\\nlines\",\"QTY\":0.50,\"BORN\":\"2024-05-17\",\"PAID\":null}\n"
              "]\n");
    EXPECT_EQ(notes, "") << "? is a logical never given, no fault";
    write_file(path("out.json"), json);
    // A second parser checks that the text is valid JSON and that the types hold: numbers load as
    // floats, true and false as booleans, null as None. Trailing zeros vanish here because Python
    // prints the parsed value.
    EXPECT_EQ(python("import json\n"
                     "for r in json.load(open('out.json', encoding='utf-8')):\n"
                     "    print(repr(r))\n"),
              "{'NAME': 'Smith', 'QTY': 3.14, 'BORN': '1999-01-01', 'PAID': True}\n"
              "{'NAME': '  Doe, \"Jo\"', 'QTY': -1.0, 'BORN': None, 'PAID': False}\n"
              "{'NAME': 'caf\xC3\xA9', 'QTY': None, 'BORN': '2024-02-29', 'PAID': None}\n"
              "{'NAME': 'two\\r\\nlines', 'QTY': 0.5, 'BORN': '2024-05-17', 'PAID': None}\n");
    options.deleted = true;
    const std::string all = exported(options);
    EXPECT_NE(all.find("{\"NAME\":\"Gone\",\"QTY\":5.00,\"BORN\":\"2000-01-01\",\"PAID\":true,"
                       "\"_DELETED\":true},\n"),
              std::string::npos)
        << all;
    // Smith is the one live record whose PAID is true, so this text can match no other line and
    // shows that live records carry the flag too.
    EXPECT_NE(all.find("\"PAID\":true,\"_DELETED\":false},\n"), std::string::npos) << all;

    // No records: an empty array.
    ASSERT_TRUE(morvautil::create_dbf(path("none.dbf"), {"X:C:3"}).ok());
    // The options still ask for JSON with deleted records. Without records the brackets remain,
    // each on its own line, so the output still parses.
    std::ostringstream out, said;
    ASSERT_TRUE(morvautil::export_records(path("none.dbf"), options, out, said).ok());
    EXPECT_EQ(out.str(), "[\n]\n");
}

TEST_F(Export, NumbersKeepTheirDigitsAndWhatIsNoValueOfItsTypeIsSaid) {
    // Stored as other programs may leave them.
    morva_test::DbfBuilder b;
    b.field("N", 'N', 8, 0).field("D", 'D', 8).field("L", 'L', 1).field("T", 'C', 4);
    // JSON allows no leading zeros, no plus sign before a number and no point without digits on
    // both sides. So 007 becomes 7, -.5 becomes -0.5 and 1. becomes 1, while 1.50 keeps its last
    // zero.
    const struct {
        const char* n;
        const char* json;  // the number as JSON gives it
    } numbers[] = {
        {"007", "7"},     {"-.5", "-0.5"},          {"+3", "3"},  {"1.", "1"}, {"1.50", "1.50"},
        {"2E+3", "2e+3"}, {"123456.7", "123456.7"}, {"-0", "-0"},
    };
    // Eight rows come from the table, so the faulty row added next is record 9, the number the
    // notes below expect. A new table entry moves it.
    for (const auto& n : numbers) b.row({n.n, "20240101", "y", "ok"});
    // One faulty value per field: asterisks for a number, month 13 with day 40, a letter that is
    // no logical value, and two bytes that are not UTF-8. The last literal is split because a hex
    // escape takes in every hex digit that follows, and a and b are hex digits.
    b.row({"****", "20241340", "x",
           "\xFF\xFE"
           "ab"});
    b.write(path("people.dbf"));
    morvautil::ExportOptions options;
    options.json = true;
    std::string notes;
    const std::string json = exported(options, &notes);
    for (const auto& n : numbers) {
        // The search runs from the opening brace to the next field, so the whole number has to
        // match: -0 cannot be satisfied by the row holding -0.5.
        EXPECT_NE(json.find(std::string("{\"N\":") + n.json + ",\"D\":\"2024-01-01\",\"L\":true,"),
                  std::string::npos)
            << n.n << "\n"
            << json;
    }
    // The two bad bytes give two replacement characters, three bytes each, and the valid letters
    // after them are kept.
    EXPECT_NE(json.find("{\"N\":null,\"D\":null,\"L\":null,\"T\":\"\xEF\xBF\xBD\xEF\xBF\xBD"
                        "ab\"}"),
              std::string::npos)
        << json;
    const std::string people = path("people.dbf");
    // Notes come in field order, one for each faulty field. The text field gets a single note
    // though two of its bytes were replaced.
    EXPECT_EQ(notes, "morvautil: " + people +
                         ": record 9, field N: \"****\" is not a number; given as null\n"
                         "morvautil: " +
                         people +
                         ": record 9, field D: \"20241340\" is not a date; given as null\n"
                         "morvautil: " +
                         people +
                         ": record 9, field L: \"x\" is not a logical value; given as null\n"
                         "morvautil: " +
                         people +
                         ": record 9, field T: bytes that are not UTF-8, each given as U+FFFD\n");
    // CSV gives stored numbers as they are, and the same bytes as U+FFFD.
    options.json = false;
    const std::string csv = exported(options, &notes);
    EXPECT_NE(csv.find("\r\n****,20241340,x,\xEF\xBF\xBD\xEF\xBF\xBD"
                       "ab\r\n"),
              std::string::npos)
        << csv;
    // In CSV the asterisks, the impossible date and the x go out as stored, so nothing is said of
    // them. The replaced bytes do change the value and are still noted.
    EXPECT_EQ(notes, "morvautil: " + people +
                         ": record 9, field T: bytes that are not UTF-8, each given as U+FFFD\n");

    // Past ten notes, a count.
    morva_test::DbfBuilder many;
    many.field("N", 'N', 3);
    // Each of the 14 records holds one bad number: ten are named, and the closing line counts the
    // remaining 14 - 10 = 4.
    for (int i = 0; i < 14; ++i) many.row({"x"});
    many.write(path("people.dbf"));
    options.json = true;
    exported(options, &notes);
    EXPECT_NE(notes.find("record 10, field N"), std::string::npos);
    EXPECT_EQ(notes.find("record 11, field N"), std::string::npos);
    EXPECT_NE(notes.find(": ... and 4 more values like these\n"), std::string::npos) << notes;
}

TEST_F(Export, InAnIndexOrderAndOnlyWithAnIndexOfTheFile) {
    people();
    morvautil::IndexOptions plain;
    ASSERT_TRUE(morvautil::build_index(path("people.dbf"), path("qty.ndx"), "QTY", plain).ok());
    morvautil::ExportOptions options;
    options.index = path("qty.ndx");
    // The blank quantity sorts as zero would, between -1.00 and 0.50. The deleted record, whose
    // 5.00 would come last, stays out in index order as well.
    EXPECT_EQ(exported(options),
              "NAME,QTY,BORN,PAID\r\n"
              "\"  Doe, \"\"Jo\"\"\",-1.00,,F\r\n"
              "caf\xC3\xA9,,20240229,\r\n"
              "\"two\r\nlines\",0.50,20240517,?\r\n"
              "Smith,3.14,19990101,T\r\n");
    // An index of another file: its expression names no field here.
    ASSERT_TRUE(morvautil::create_dbf(path("other.dbf"), {"CODE:C:4"}).ok());
    ASSERT_TRUE(morvautil::build_index(path("other.dbf"), path("code.ndx"), "CODE", plain).ok());
    // An index naming records the file lacks.
    morva_test::DbfBuilder small;
    // The fields match those of people.dbf, so the expression QTY compiles here and the refusal
    // has to come from the record numbers.
    small.field("NAME", 'C', 12)
        .field("QTY", 'N', 7, 2)
        .field("BORN", 'D', 8)
        .field("PAID", 'L', 1);
    // With a single record, the index's first entry in key order, -1.00 of record 2, already
    // points past the end. That is why the message names record 2.
    small.row({"x", "1"});
    small.write(path("small.dbf"));
    const struct {
        const char* dbf;
        const char* ndx;
        const char* says;
    } refused[] = {
        {"people.dbf", "code.ndx", "code.ndx: the key expression \"CODE\" does not compile"},
        {"small.dbf", "qty.ndx",
         "qty.ndx: an entry names record 2, which the data file (1 records) does not have"},
        {"people.dbf", "none.ndx", "none.ndx"},
    };
    for (const auto& c : refused) {
        options.index = path(c.ndx);
        std::ostringstream out, notes;
        const morvautil::Outcome o = morvautil::export_records(path(c.dbf), options, out, notes);
        EXPECT_EQ(o.code, 1) << c.ndx;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << o.message;
        // Export has to settle the index before it writes the heading line, or a refused command
        // would leave partial output behind.
        EXPECT_EQ(out.str(), "") << "nothing is written before the order is known";
    }
}

TEST_F(Export, InfoTellsTheHeaderTheFieldsAndEachIndex) {
    morva_test::DbfBuilder b;
    // The header is made to claim 9 records while two rows follow, so info must report the 2 that
    // are there and mention the header's figure beside them.
    b.version(0x83).date(2024, 5, 17).record_count(9);
    // The sizes expected below come from here: a record is 1 + 300 + 7 + 8 + 10 = 326 bytes with
    // its deletion mark, and the header is 32 + 4 * 32 + 1 = 161. The width 300 does not fit one
    // byte, so it also tests the two-byte width of text fields.
    b.field("NAME", 'C', 300).field("QTY", 'N', 7, 2).field("BORN", 'D', 8).field("MEMO", 'M', 10);
    b.row({"Smith", "3.14", "19990101"});
    b.row({"Jones", "1", "20000101"});
    std::string bytes = b.bytes();
    // Byte 29 of the header holds the code page mark. It is set in the raw bytes before the file
    // is written.
    bytes[29] = '\x57';
    write_file(path("people.dbf"), bytes);
    morvautil::IndexOptions unique;
    unique.unique = true;
    ASSERT_TRUE(morvautil::build_index(path("people.dbf"), path("born.ndx"), "BORN", unique).ok());
    // SUBSTR takes 20 of the 300 characters, which is where the key length of 20 in the report
    // comes from.
    ASSERT_TRUE(
        morvautil::build_index(path("people.dbf"), path("name.ndx"), "UPPER(SUBSTR(NAME,1,20))", {})
            .ok());
    // The snapshot is taken after both indexes are built, so the later comparison covers info
    // alone.
    const std::string data = read_file(path("people.dbf"));
    std::ostringstream out;
    const morvautil::Outcome o =
        morvautil::info_dbf(path("people.dbf"), {path("born.ndx"), path("name.ndx")}, out);
    ASSERT_TRUE(o.ok()) << o.message;
    // The indexes are reported in the order they were passed. The memo file is missing because
    // nothing here creates one, and info still succeeds.
    EXPECT_EQ(out.str(), path("people.dbf") +
                             "\n"
                             "  version: 0x83 (dBASE III with a memo file (.DBT))\n"
                             "  last update: 2024-05-17\n"
                             "  records: 2 (the header says 9)\n"
                             "  record width: 326\n"
                             "  header length: 161\n"
                             "  code page: 0x57 (code page 1252 (Windows ANSI))\n"
                             "  memo file: PEOPLE.DBT (missing)\n"
                             "  fields: 4\n"
                             "    NAME       C   300  0\n"
                             "    QTY        N     7  2\n"
                             "    BORN       D     8  0\n"
                             "    MEMO       M    10  0\n" +
                             path("born.ndx") +
                             "\n"
                             "  expression: BORN\n"
                             "  key type: D (date)\n"
                             "  key length: 8\n"
                             "  unique: yes\n"
                             "  entries: 2\n" +
                             path("name.ndx") +
                             "\n"
                             "  expression: UPPER(SUBSTR(NAME,1,20))\n"
                             "  key type: C (character)\n"
                             "  key length: 20\n"
                             "  unique: no\n"
                             "  entries: 2\n");
    EXPECT_EQ(read_file(path("people.dbf")), data) << "info wrote to the file";
    // A code page byte not known here, and none, are shown as bytes.
    for (const auto& [byte, shown] : {std::pair<char, std::string>{'\x00', "0x00 (none given)"},
                                      std::pair<char, std::string>{'\x42', "0x42\n"}}) {
        // The expected text for 0x42 ends with the line feed, so the check also fails if info adds
        // a description to a byte it does not know.
        bytes[29] = byte;
        write_file(path("people.dbf"), bytes);
        std::ostringstream again;
        ASSERT_TRUE(morvautil::info_dbf(path("people.dbf"), {}, again).ok());
        EXPECT_NE(again.str().find("  code page: " + shown), std::string::npos) << again.str();
    }
    // The year as years since 1900 (124), and as the last two digits FoxPro's writers keep (24).
    for (const auto& [byte, shown] : {std::pair<char, std::string>{'\x7C', "2024-05-17"},
                                      std::pair<char, std::string>{'\x18', "2024-05-17"},
                                      std::pair<char, std::string>{'\x5F', "1995-05-17"}}) {
        // Only the year byte changes; month and day stay as built. 0x7C is 124, giving 1900 + 124
        // = 2024. 0x18 is 24 and must read as 2024, not 1924, while 0x5F is 95 and stays 1995.
        bytes[1] = byte;
        write_file(path("people.dbf"), bytes);
        std::ostringstream again;
        ASSERT_TRUE(morvautil::info_dbf(path("people.dbf"), {}, again).ok());
        EXPECT_NE(again.str().find("  last update: " + shown + "\n"), std::string::npos) << again.str();
    }
}

}  // namespace
