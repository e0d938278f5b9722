// morvautil with memo fields, code pages and Visual FoxPro's binary fields: create makes M
// fields, their .DBT and the code page byte; import and export move memo texts and convert
// between the file's code page and UTF-8 (--encoding where the header names none); files that
// python3-dbf wrote in cp437, cp850 and cp1252 export as their text, and what morvautil wrote
// python3-dbf and dbfread read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tools/morvautil.h"

namespace {

using morva_test::read_file;
using morva_test::write_file;

class MemosAndCodePages : public ::testing::Test {
  protected:
    void SetUp() override { setenv("MORVA_SYNC", "off", 1); }
    std::string path(const std::string& name) const { return dir_.file(name); }

    bool have_peers() {
        return std::system("/usr/bin/python3 -c 'import dbf, dbfread' >/dev/null 2>&1") == 0;
    }
    std::string python(const std::string& program) {
        write_file(path("peer.py"), program);
        const std::string command = "cd '" + dir_.path() + "' && /usr/bin/python3 peer.py >peer.out 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_file(path("peer.out"));
        return read_file(path("peer.out"));
    }
    // morvautil's exit code, with what it wrote on stdout in *out.
    int tool(std::initializer_list<const char*> args, std::string* out, const std::string& in = "") {
        std::vector<const char*> argv = {"morvautil"};
        argv.insert(argv.end(), args);
        std::istringstream input(in);
        std::ostringstream output, errors;
        const int code = morvautil::run(static_cast<int>(argv.size()), argv.data(), input, output, errors);
        *out = output.str() + errors.str();
        return code;
    }

    morva_test::TempDir dir_;
};

TEST_F(MemosAndCodePages, MemoTextsGoInAndOutAndPeersReadThem) {
    if (!have_peers()) GTEST_SKIP() << "python3-dbf or python3-dbfread missing";
    const std::string dbf = path("notes.dbf");
    std::string out;
    ASSERT_EQ(tool({"create", dbf.c_str(), "NAME:C:8", "NOTES:M", "--code-page", "cp1252"}, &out), 0) << out;
    EXPECT_EQ(read_file(dbf)[0], '\x83');
    EXPECT_EQ(read_file(dbf)[29], '\x03');
    const std::string csv = "Zoë,\"a memo, with \"\"quotes\"\"\r\nand two lines\"\r\nBob,\r\nLong," +
                            std::string(2000, 'm') + "\r\n";
    ASSERT_EQ(tool({"import", dbf.c_str()}, &out, csv), 0) << out;
    ASSERT_EQ(tool({"export", dbf.c_str()}, &out), 0) << out;
    EXPECT_EQ(out, "NAME,NOTES\r\n" + csv);
    ASSERT_EQ(tool({"export", dbf.c_str(), "--json"}, &out), 0);
    EXPECT_NE(out.find("{\"NAME\":\"Bob\",\"NOTES\":null}"), std::string::npos) << out;
    EXPECT_EQ(python("import dbf, dbfread\n"
                     "t = dbf.Table('notes.dbf'); t.open()\n"
                     "a = [(r[0].rstrip(), len(r[1]), r[1][:14]) for r in t]\n"
                     "b = [(r['NAME'], len(r['NOTES'] or ''), (r['NOTES'] or '')[:14]) for r in dbfread.DBF('notes.dbf')]\n"
                     "print(a == b, a)\n"),
              "True [('Zoë', 36, 'a memo, with \"'), ('Bob', 0, ''), ('Long', 2000, 'mmmmmmmmmmmmmm')]\n");
    // A character the code page has not is refused, the file as it was.
    const std::string before = read_file(dbf);
    EXPECT_EQ(tool({"import", dbf.c_str()}, &out, "Ω,x\r\n"), 1);
    EXPECT_NE(out.find("code page cp1252 does not have"), std::string::npos) << out;
    EXPECT_EQ(read_file(dbf), before);
}

// A text longer than its field is cut at a whole character of the code page, never inside
// one: Shift-JIS takes two bytes for each of these.
TEST_F(MemosAndCodePages, ATextCutToItsFieldEndsAtAWholeCharacter) {
    const std::string dbf = path("jp.dbf");
    std::string out;
    ASSERT_EQ(tool({"create", dbf.c_str(), "NAME:C:5", "--code-page", "cp932"}, &out), 0) << out;
    ASSERT_EQ(tool({"import", dbf.c_str()}, &out, "日本語\r\nab日本\r\n"), 0) << out;
    ASSERT_EQ(tool({"export", dbf.c_str()}, &out), 0) << out;
    EXPECT_EQ(out, "NAME\r\n日本\r\nab日\r\n");
    const std::string data = read_file(dbf);
    const auto first = data.size() - 1 - 2 * 6;
    EXPECT_EQ(data.substr(first + 1, 5), "\x93\xFA\x96\x7B ") << "two characters and a blank";
}

TEST_F(MemosAndCodePages, FilesPython3DbfWroteInEachCodePageExportAsTheirText) {
    if (!have_peers()) GTEST_SKIP() << "python3-dbf or python3-dbfread missing";
    for (const char* page : {"cp437", "cp850", "cp1252"}) {
        SCOPED_TRACE(page);
        python(std::string("import dbf\n"
                           "t = dbf.Table('pages.dbf', 'name C(12); notes M', dbf_type='db3', codepage='") +
               page + "')\n"
                      "t.open(dbf.READ_WRITE)\n"
                      "t.append(('Müller é', 'Grüße, ½'))\n"
                      "t.close()\n");
        std::string out;
        ASSERT_EQ(tool({"export", path("pages.dbf").c_str()}, &out), 0) << out;
        EXPECT_EQ(out, "NAME,NOTES\r\nMüller é,\"Grüße, ½\"\r\n");
        // Appended here, read back there in the same code page.
        ASSERT_EQ(tool({"import", path("pages.dbf").c_str()}, &out, "Ærå,ñ ü\r\n"), 0) << out;
        EXPECT_EQ(python("import dbf\n"
                         "t = dbf.Table('pages.dbf'); t.open()\n"
                         "print([(r[0].rstrip(), r[1]) for r in t])\n"),
                  "[('Müller é', 'Grüße, ½'), ('Ærå', 'ñ ü')]\n");
    }
    // A header that names no code page: --encoding says which.
    python("import dbf\n"
           "t = dbf.Table('bare.dbf', 'name C(12)', dbf_type='db3', codepage='cp850')\n"
           "t.open(dbf.READ_WRITE); t.append(('Müller',)); t.close()\n"
           "b = bytearray(open('bare.dbf', 'rb').read()); b[29] = 0; open('bare.dbf', 'wb').write(b)\n");
    std::string out;
    ASSERT_EQ(tool({"export", path("bare.dbf").c_str()}, &out), 0);
    EXPECT_EQ(out.substr(0, 16), "NAME\r\nM\xEF\xBF\xBDller\r\n") << "not UTF-8: U+FFFD, and a note";
    EXPECT_NE(out.find("bytes that are not UTF-8"), std::string::npos) << out;
    ASSERT_EQ(tool({"export", path("bare.dbf").c_str(), "--encoding", "cp850"}, &out), 0);
    EXPECT_EQ(out, "NAME\r\nMüller\r\n");
    EXPECT_EQ(tool({"export", path("bare.dbf").c_str(), "--encoding", "no-such-page"}, &out), 2);
}

TEST_F(MemosAndCodePages, VisualFoxProBinaryFieldsExportAsValuesAndImportExactly) {
    if (!have_peers()) GTEST_SKIP() << "python3-dbf or python3-dbfread missing";
    python("import dbf, datetime\n"
           "t = dbf.Table('vfp.dbf', 'name C(6) null; n I; c Y; t T null; b B; notes M', dbf_type='vfp')\n"
           "t.open(dbf.READ_WRITE)\n"
           "t.append(('Ann', 5, 12.5, datetime.datetime(2024, 2, 29, 13, 45, 7), 1.25, 'vfp memo'))\n"
           "t.close()\n");
    std::string out;
    ASSERT_EQ(tool({"import", path("vfp.dbf").c_str()}, &out, "Bob,-3,-0.0001,1999-12-31 23:59:59,-2.5,second\r\n,,,,,\r\n"), 0)
        << out;
    ASSERT_EQ(tool({"export", path("vfp.dbf").c_str(), "--json"}, &out), 0) << out;
    EXPECT_EQ(out,
              "[\n{\"NAME\":\"Ann\",\"N\":5,\"C\":12.5000,\"T\":\"2024-02-29 13:45:07\",\"B\":1.25,\"NOTES\":\"vfp memo\"},\n"
              "{\"NAME\":\"Bob\",\"N\":-3,\"C\":-0.0001,\"T\":\"1999-12-31 23:59:59\",\"B\":-2.5,\"NOTES\":\"second\"},\n"
              "{\"NAME\":null,\"N\":0,\"C\":0.0000,\"T\":null,\"B\":0,\"NOTES\":null}\n]\n");
    EXPECT_EQ(tool({"import", path("vfp.dbf").c_str()}, &out, "Cy,1,0.00001,,,\r\n"), 1);
    EXPECT_NE(out.find("has more decimals than Y holds"), std::string::npos) << out;
    EXPECT_EQ(python("import dbfread\n"
                     "print([(r['NAME'], r['N'], str(r['C']), r['NOTES']) for r in dbfread.DBF('vfp.dbf')])\n"),
              "[('Ann', 5, '12.5', 'vfp memo'), ('Bob', -3, '-0.0001', 'second'), ('', 0, '0', None)]\n");
}

}  // namespace
