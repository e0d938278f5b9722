// Files of other dialects with fields stored as binary values (Visual FoxPro's integers,
// currencies, date-times, doubles, 4-byte memo block numbers and null flags): read as text,
// given text exactly or refused, blanked and appended as those programs write them, so that
// python3-dbf and dbfread read the table afterwards. Fields of types this engine does not know
// how to write still keep every append and replacement out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine/data/d4data.h"
#include "engine/memo/m4memo.h"
#include "tests/engine/data/engine_fixture.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

class BinaryFields : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        setenv("MORVA_SYNC", "off", 1);
    }
};

std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

bool python_has(const char* module) {
    return std::system((std::string(kPython) + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

std::string text_of(const char* name) {
    const DataFile* f = d4selected();
    const FieldRef ref = f4field_by_name(name);
    return f4text(f, f->record, static_cast<int16_t>(ref & 0xFFFF));
}

// One table of every binary type, NAME and T nullable, as Visual FoxPro lays it out.
morva_test::DbfBuilder vfp_table() {
    morva_test::DbfBuilder b;
    b.version(0x30)
        .field("NAME", 'C', 6).flags(0x02)
        .field("COUNT", 'I', 4)
        .field("PRICE", 'Y', 8)
        .field("WHEN", 'T', 8).flags(0x02)
        .field("RATE", 'B', 8, 2)
        .field("_NullFlags", '0', 1).flags(0x05);
    return b;
}

TEST_F(BinaryFields, ValuesReadAsTextAndTextStoredExactlyOrRefused) {
    vfp_table().write(path("vfp.dbf"));
    ASSERT_GE(d4open_file("VFP"), 0);
    d4goto(0);
    // A blank record: zeros, and the nullable fields null.
    EXPECT_EQ(text_of("COUNT"), "0");
    EXPECT_EQ(text_of("PRICE"), "0.0000");
    EXPECT_EQ(text_of("WHEN"), "");
    EXPECT_EQ(text_of("RATE"), "0");
    EXPECT_EQ(text_of("_NullFlags"), "03");
    EXPECT_TRUE(f4is_null(d4selected(), d4selected()->record, 0));
    // Storing leaves the null flag to the caller (the command layer clears it for a value).
    f4set_null(f4field_by_name("WHEN"), false);
    struct Case {
        const char* field;
        const char* given;
        int16_t rc;          // of f4store_binary
        const char* shown;   // f4text afterwards (the field unchanged when refused)
    } cases[] = {
        {"COUNT", "42", 0, "42"},
        {"COUNT", "-2147483648", 0, "-2147483648"},
        {"COUNT", "2147483648", -1, "-2147483648"},
        {"COUNT", "1.5", -1, "-2147483648"},
        {"COUNT", "abc", -1, "-2147483648"},
        {"COUNT", " 7 ", 0, "7"},
        {"PRICE", "12.5", 0, "12.5000"},
        {"PRICE", "-0.0001", 0, "-0.0001"},
        {"PRICE", "1.23456", 1, "1.2346"},
        {"PRICE", "922337203685477.5807", 0, "922337203685477.5807"},
        {"PRICE", "922337203685477.5808", -1, "922337203685477.5807"},
        {"WHEN", "2024-02-29 13:45:07", 0, "2024-02-29 13:45:07"},
        {"WHEN", "1999-12-31T23:59:59.5", 0, "1999-12-31 23:59:59.500"},
        {"WHEN", "2000-01-01", 0, "2000-01-01 00:00:00"},
        {"WHEN", "2023-02-29 00:00:00", -1, "2000-01-01 00:00:00"},
        {"WHEN", "2024-01-01 24:00:00", -1, "2000-01-01 00:00:00"},
        {"RATE", "0.1", 0, "0.1"},
        {"RATE", "-2.5e-3", 0, "-0.0025"},
        {"RATE", "1e400", -1, "-0.0025"},
        {"RATE", "nan", -1, "-0.0025"},
        {"_NullFlags", "00", -1, "01"},
        {"COUNT", "", 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " given \"" + c.given + "\"");
        std::string why;
        EXPECT_EQ(f4store_binary(f4field_by_name(c.field), c.given, &why), c.rc);
        EXPECT_EQ(text_of(c.field), c.shown);
        EXPECT_EQ(why.empty(), c.rc >= 0) << why;
    }
    // A value for a nullable field clears its flag; a blank sets it again.
    f4set_null(f4field_by_name("WHEN"), false);
    EXPECT_EQ(text_of("_NullFlags"), "01");
    EXPECT_EQ(text_of("WHEN"), "2000-01-01 00:00:00");
    f4set_null(f4field_by_name("WHEN"), true);
    EXPECT_EQ(text_of("WHEN"), "");
    EXPECT_EQ(f4store_binary(f4field_by_name("NAME"), "x", nullptr), -5) << "no binary field";
}

TEST_F(BinaryFields, TablesWrittenHereReadInPython3DbfAndDbfread) {
    if (!python_has("dbf") || !python_has("dbfread")) GTEST_SKIP() << "python3-dbf or python3-dbfread missing";
    // A table python3-dbf made, with a memo file: appended to and replaced here.
    int status = 0;
    const std::string made = run(std::string(kPython) + " -c \"\n"
                                 "import dbf, datetime\n"
                                 "t = dbf.Table('" + path("vfp.dbf") + "', 'name C(6) null; count I; price Y; when T null; rate B; notes M', dbf_type='vfp')\n"
                                 "t.open(dbf.READ_WRITE)\n"
                                 "t.append(('Ann', 5, 12.5, datetime.datetime(2024, 2, 29, 13, 45, 7), 1.25, 'a memo'))\n"
                                 "t.close()\n\"", &status);
    ASSERT_EQ(status, 0) << made;
    ASSERT_GE(d4open_file("VFP"), 0) << g4.u4last_error;
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(text_of("COUNT"), "5");
    EXPECT_EQ(text_of("PRICE"), "12.5000");
    EXPECT_EQ(text_of("WHEN"), "2024-02-29 13:45:07");
    EXPECT_EQ(text_of("RATE"), "1.25");
    std::string memo;
    ASSERT_EQ(m4text(f4field_by_name("NOTES"), &memo), 0);
    EXPECT_EQ(memo, "a memo");
    // Record 1 replaced; a record appended with values, one blank.
    std::string why;
    ASSERT_EQ(f4store_binary(f4field_by_name("COUNT"), "-7", &why), 0);
    ASSERT_EQ(m4stage(f4field_by_name("NOTES"), "replaced memo"), 0);
    ASSERT_EQ(d4write_record(1), 0);
    d4goto(0);
    ASSERT_EQ(f4field_replace(f4field_by_name("NAME"), "Bob"), 0);
    f4set_null(f4field_by_name("NAME"), false);
    ASSERT_EQ(f4store_binary(f4field_by_name("PRICE"), "-0.0001", &why), 0);
    ASSERT_EQ(f4store_binary(f4field_by_name("WHEN"), "1999-12-31 23:59:59", &why), 0);
    f4set_null(f4field_by_name("WHEN"), false);
    ASSERT_EQ(f4store_binary(f4field_by_name("RATE"), "-2.5", &why), 0);
    ASSERT_EQ(m4stage(f4field_by_name("NOTES"), "second memo"), 0);
    ASSERT_EQ(d4write_record(0), 0);
    d4goto(0);
    ASSERT_EQ(d4write_record(0), 0);
    ASSERT_EQ(d4close_all(), 0);

    const std::string want =
        "[('Ann', -7, '12.5', datetime.datetime(2024, 2, 29, 13, 45, 7), 1.25, 'replaced memo'), "
        "('Bob', 0, '-0.0001', datetime.datetime(1999, 12, 31, 23, 59, 59), -2.5, 'second memo'), "
        "(None, 0, '0', None, 0.0, None)]";
    const std::string python_dbf = run(std::string(kPython) + " -c \"\n"
                                       "import dbf, decimal\n"
                                       "t = dbf.Table('" + path("vfp.dbf") + "'); t.open()\n"
                                       "norm = lambda v: None if v is None or type(v).__name__ == 'NullType' else (str(v.normalize()) if isinstance(v, decimal.Decimal) else (v.rstrip() if isinstance(v, str) else v))\n"
                                       "print([tuple(norm(r[i]) if not (i == 5 and r[i] == '') else None for i in range(6)) for r in t])\n\"",
                                       &status);
    EXPECT_EQ(status, 0) << python_dbf;
    EXPECT_EQ(python_dbf, want + "\n") << "python3-dbf";
    const std::string dbfread = run(std::string(kPython) + " -c \"\n"
                                    "import dbfread, decimal\n"
                                    "norm = lambda k, v: None if (k == 'NAME' and v == '') or (k == 'NOTES' and not v) else (str(v.normalize()) if isinstance(v, decimal.Decimal) else v)\n"
                                    "print([tuple(norm(k, v) for k, v in r.items() if k != '_NULLFLAGS') for r in dbfread.DBF('" + path("vfp.dbf") + "')])\n\"",
                                    &status);
    EXPECT_EQ(status, 0) << dbfread;
    EXPECT_EQ(dbfread, want + "\n") << "dbfread";
}

TEST_F(BinaryFields, FilesWithFieldsOfTypesNotKnownHereAreReadButNeverWritten) {
    struct Case {
        char type;
        int width;
        bool written;
    } cases[] = {
        {'C', 4, true},  {'N', 4, true},  {'F', 4, true},  {'D', 8, true},  {'L', 1, true},
        {'M', 10, true}, {'G', 10, true}, {'B', 10, true},  // block numbers as ten digits
        {'M', 4, true},  {'G', 4, true},  {'I', 4, true},   {'T', 8, true}, {'Y', 8, true},
        {'B', 8, true},  {'0', 1, true},
        {'I', 8, false}, {'V', 8, false}, {'@', 8, false}, {'+', 4, false}, {'O', 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.type) + std::to_string(c.width));
        engine_test::reset_engine();
        morva_test::DbfBuilder b;
        b.version(0x30).field("NAME", 'C', 6).field("OTHER", c.type, c.width);
        b.raw_row(" ANN   " + std::string(static_cast<size_t>(c.width), '\0'));
        b.write(path("vfp.dbf"));
        const std::string before = morva_test::read_file(path("vfp.dbf"));
        ASSERT_GE(d4open_file("VFP"), 0);
        ASSERT_EQ(d4goto(1), 0);
        EXPECT_EQ(std::string(f4field_string(f4field_ref(1))), "ANN   ");
        ASSERT_EQ(f4field_replace(f4field_ref(1), "BOB"), 0);
        for (int32_t r : {1, 0}) {
            testing::internal::CaptureStderr();
            const int16_t rc = d4write_record(r);
            const std::string said = testing::internal::GetCapturedStderr();
            if (c.written) {
                EXPECT_EQ(rc, 0) << said;
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_NE(said.find("VFP.DBF: field OTHER is of type " + std::string(1, c.type) +
                                ", " + std::to_string(c.width) + " bytes, which this engine does "
                                "not write"),
                      std::string::npos)
                << said;
        }
        if (c.written && f4binary(d4selected()->fields[1])) {
            // The appended record's binary field is zeros, as those programs blank it.
            ASSERT_EQ(d4goto(2), 0);
            EXPECT_EQ(std::string(f4field_ptr(f4field_ref(2)), static_cast<size_t>(c.width)),
                      std::string(static_cast<size_t>(c.width), '\0'));
        }
        d4close_all();
        if (!c.written) {
            EXPECT_TRUE(morva_test::read_file(path("vfp.dbf")) == before) << "the file was written";
        }
    }
}

}  // namespace
