// Fields checked from the outside: references by number and by name in the selected file,
// references that stay with their own file, failure values of invalid references, reading as
// text, number and truth value, and storing by type into the record buffer only.
#include <cstring>
#include <string>

#include "engine_fixture.h"

namespace {

using engine_test::EngineTest;
using morva_test::DbfBuilder;

// Two files: ORD (number 0) and CUST (number 1, selected).
class FieldAccess : public EngineTest {
  protected:
    // ORD is opened first and so gets file number 0; CUST, opened second, gets 1 and is left
    // selected. The tests build their references from these two numbers, so the order of the opens
    // must stay.
    void SetUp() override {
        EngineTest::SetUp();
        DbfBuilder ord;
        ord.field("ID", 'N', 4).field("NOTE", 'C', 6).row({"17", "first"}).row({"18", "second"});
        ASSERT_EQ(open(ord, "ord.dbf"), 0);
        // Positions ORD while it is still the selected file, because d4goto takes no file number.
        // Its buffer then keeps record 2, "  18second", for the tests that read ORD while CUST is
        // selected.
        ASSERT_EQ(d4goto(2), 0);
        DbfBuilder cust;
        // The order of these calls fixes the indices 0 to 11 used in ref(1, n): NAME is 0, AMOUNT
        // 2, DUE 4, TEXTNUM 11. A field added in between shifts them, and the byte offsets checked
        // below as well.
        cust.field("NAME", 'C', 5)
            .field("NAMES", 'C', 4)
            .field("AMOUNT", 'N', 5, 2)
            .field("RATE", 'F', 8, 2)
            .field("DUE", 'D', 8)
            .field("PAID", 'L', 1)
            .field("FLAGS", 'L', 3)
            .field("MEMO", 'M', 10)
            .field("TENLETTERS", 'C', 2)
            .field("low", 'C', 2)
            .field("WIDE", 'C', 300)
            .field("TEXTNUM", 'C', 60);
        // WIDE holds 256 letters and then TAIL, so a read that goes past 256 bytes shows the T. In
        // TEXTNUM the digits stand at characters 48, 49 and 50, so a number read from the first 49
        // characters is 12 and not 123.
        cust.row({"Ann", "abcd", " 1.50", "   -2.25", "20240229", "T", "TXX", "", "tl", "lo",
                  std::string(256, 'w') + "TAIL", std::string(47, ' ') + "123"});
        ASSERT_EQ(open(cust, "cust.dbf"), 1);
        ASSERT_EQ(d4goto(1), 0);
    }
    // File number in the high 16 bits, zero-based field index in the low 16: ref(1, 4) is 65536 +
    // 4 = 65540. The index must not be negative, since its sign bits would overwrite the file
    // number in the OR.
    static FieldRef ref(int16_t file, int16_t index) {
        return (static_cast<FieldRef>(file) << 16) | index;
    }
    // The field's bytes in the record buffer.
    static std::string bytes(FieldRef r) {
        return std::string(f4field_ptr(r), static_cast<size_t>(f4field_width(r)));
    }
};

TEST_F(FieldAccess, ReferencesByNumber) {
    EXPECT_EQ(f4field_count(), 12);
    struct Case {
        int16_t n;
        FieldRef want;
    } cases[] = {{1, ref(1, 0)}, {12, ref(1, 11)}, {5, ref(1, 4)}, {0, -1}, {13, -1}, {-1, -1}};
    // Field numbers count from 1 while the index in a reference counts from 0, so number 5 gives
    // ref(1, 4). With 12 fields, 0, 13 and -1 lie outside the range and give -1.
    for (const Case& c : cases) EXPECT_EQ(f4field_ref(c.n), c.want) << c.n;
    d4select_file(0);
    EXPECT_EQ(f4field_count(), 2);
    EXPECT_EQ(f4field_ref(2), ref(0, 1));
    EXPECT_EQ(f4field_ref(3), -1);
}

TEST_F(FieldAccess, ReferencesByName) {
    struct Case {
        const char* name;
        FieldRef want;
    } cases[] = {
        {"NAME", ref(1, 0)},
        {"name", ref(1, 0)},
        {"NaMe", ref(1, 0)},
        {"NAME  ", ref(1, 0)},
        {"NAME X", ref(1, 0)},  // the name ends at its first blank
        {"NAMES", ref(1, 1)},
        {"NAMEX", -1},
        {"NAM", -1},
        {"N", -1},
        {"tenletters", ref(1, 8)},
        {"TENLETTERSXY", ref(1, 8)},  // compared on its first 10 characters
        {"TENLETTER", -1},
        {"low", ref(1, 9)},  // stored in small letters, still found
        {"LOW", ref(1, 9)},
        {"Low", ref(1, 9)},
        {"", -1},
        {"   ", -1},
        {" NAME", -1},
        {"ID", -1},  // a field of the other file
    };
    for (const Case& c : cases) EXPECT_EQ(f4field_by_name(c.name), c.want) << c.name;
    d4select_file(0);
    EXPECT_EQ(f4field_by_name("note"), ref(0, 1));
    EXPECT_EQ(f4field_by_name("NAME"), -1);
}

TEST_F(FieldAccess, NoSelectedFile) {
    g4.selected_file = -1;
    EXPECT_EQ(f4field_count(), -1);
    EXPECT_EQ(f4field_ref(1), -1);
    EXPECT_EQ(f4field_by_name("NAME"), -1);
    // References still reach their files.
    EXPECT_STREQ(f4field_string(ref(0, 1)), "second");
}

TEST_F(FieldAccess, DescriptionsAndInvalidReferences) {
    const FieldRef amount = ref(1, 2);
    EXPECT_STREQ(f4field_name(amount), "AMOUNT");
    EXPECT_EQ(f4field_type(amount), 'N');
    EXPECT_EQ(f4field_width(amount), 5);
    EXPECT_EQ(f4field_decimals(amount), 2);
    // Offset 10: one byte in front of the first field (the record's deletion mark), then 5 for
    // NAME and 4 for NAMES.
    EXPECT_EQ(f4field_ptr(amount), d4ptr(1)->record + 1 + 5 + 4);
    EXPECT_EQ(f4field_ptr(ref(1, 0)), d4ptr(1)->record + 1);
    EXPECT_EQ(f4field_ptr(ref(0, 1)), d4ptr(0)->record + 1 + 4);

    // Among these are -1, which a failed lookup returns, an index one past the last field of
    // either file (12 and 2), and file numbers with no open file. A caller that passes on a failed
    // lookup thus gets a failure value.
    for (FieldRef bad :
         {FieldRef(-1), ref(1, 12), ref(1, 0x7FFF), ref(0, 2), ref(2, 0), ref(9, 0), ref(-2, 0)}) {
        EXPECT_EQ(f4field_name(bad), nullptr) << bad;
        EXPECT_EQ(f4field_type(bad), 0) << bad;
        EXPECT_EQ(f4field_width(bad), -1) << bad;
        EXPECT_EQ(f4field_decimals(bad), -1) << bad;
        EXPECT_EQ(f4field_ptr(bad), nullptr) << bad;
        EXPECT_EQ(f4field_string(bad), nullptr) << bad;
        EXPECT_EQ(f4field_true(bad), -1) << bad;
        const int16_t value = 1;
        EXPECT_EQ(f4field_replace(bad, &value), -5) << bad;
        // A null value is tested before the reference, so -4 wins over -5 when both are wrong.
        EXPECT_EQ(f4field_replace(bad, nullptr), -4) << bad;
    }

    // A reference of a file that has been closed names nothing any more.
    const FieldRef note = ref(0, 1);
    d4select_file(0);
    ASSERT_EQ(d4close_file(), 0);
    EXPECT_EQ(f4field_ptr(note), nullptr);
    EXPECT_EQ(f4field_width(note), -1);
}

TEST_F(FieldAccess, AReferenceReadsAndWritesItsOwnFile) {
    const FieldRef note = ref(0, 1);
    EXPECT_STREQ(f4field_string(note), "second");  // CUST is selected
    EXPECT_EQ(f4field_replace(note, "x"), 0);
    // ORD's record is 1 + 4 + 6 = 11 bytes. The text "x" is padded with blanks to the width of 6,
    // and the ID in front of it keeps its bytes.
    EXPECT_EQ(std::string(d4ptr(0)->record, 11), std::string(" ") + "  18" + "x     ");
    EXPECT_EQ(*f4field_value(ref(0, 0)), 18.0);
    EXPECT_EQ(g4.selected_file, 1);
}

TEST_F(FieldAccess, ReadingAsTextAndNumber) {
    EXPECT_STREQ(f4field_string(ref(1, 0)), "Ann  ");
    EXPECT_STREQ(f4field_string(ref(1, 4)), "20240229");
    const char* wide = f4field_string(ref(1, 10));
    EXPECT_EQ(std::strlen(wide), 256u);  // at most the first 256 bytes
    EXPECT_EQ(std::string(wide), std::string(256, 'w'));

    struct Case {
        FieldRef field;
        double want;
    } cases[] = {
        {ref(1, 2), 1.5}, {ref(1, 3), -2.25}, {ref(1, 4), 20240229}, {ref(1, 0), 0},
        {ref(1, 9), 0},   {ref(0, 0), 18},    {ref(1, 11), 12},  // the first 49 characters of a
                                                                 // 60-character field
    };
    for (const Case& c : cases) {
        const double* v = f4field_value(c.field);
        ASSERT_NE(v, nullptr) << c.field;
        EXPECT_EQ(*v, c.want) << c.field;
    }
    // One static number: the next call overwrites it.
    const double* first = f4field_value(ref(1, 2));
    const double* second = f4field_value(ref(0, 0));
    // Both pointers are equal, so the 1.5 behind the first is gone after the second call. Code
    // that needs two values must copy the first one before asking for the next.
    EXPECT_EQ(first, second);
    EXPECT_EQ(*first, 18.0);
}

TEST_F(FieldAccess, ReadingAsTruthValue) {
    struct Case {
        const char* stored;  // into CUST's first C field, or the L field
        char type;
        int16_t want;
    } cases[] = {
        {"Y", 'L', 1}, {"y", 'L', 1},   {"T", 'L', 1},    {"t", 'L', 1},
        {"1", 'L', 1}, {"N", 'L', 0},   {"n", 'L', 0},    {"F", 'L', 0},
        {"0", 'L', 0}, {" ", 'L', 0},   {"?", 'L', 0},    {"2", 'C', 1},
        {"0", 'C', 0}, {"abc", 'C', 0}, {"-0.1", 'C', 1}, {"0.0", 'C', 0},
    };
    for (const Case& c : cases) {
        const FieldRef r = c.type == 'L' ? ref(1, 5) : ref(1, 0);
        // Blanks first, because the C cases share one field: after "-0.1", writing just "0.0"
        // would leave "0.01" there, which is true instead of false.
        std::memset(f4field_ptr(r), ' ', static_cast<size_t>(f4field_width(r)));
        std::memcpy(f4field_ptr(r), c.stored, std::strlen(c.stored));
        EXPECT_EQ(f4field_true(r), c.want) << c.type << " " << c.stored;
    }
    EXPECT_EQ(f4field_true(ref(1, 2)), 1);   // N 1.50
    EXPECT_EQ(f4field_true(ref(1, 3)), 1);   // F -2.25
    EXPECT_EQ(f4field_true(ref(1, 4)), -1);  // D
    EXPECT_EQ(f4field_true(ref(1, 7)), -1);  // M
    std::memcpy(f4field_ptr(ref(1, 2)), " 0.00", 5);
    EXPECT_EQ(f4field_true(ref(1, 2)), 0);
}

TEST_F(FieldAccess, ReplacingByType) {
    struct Case {
        int16_t index;     // field of CUST
        std::string text;  // C and D values
        double number;     // N and F values
        int16_t logical;   // L values
        // -2 means that the text is no valid date, and the field is left blank. -3 means that the
        // number does not fit, and the field is filled with asterisks: 99.999 rounds to 100.00,
        // six characters for a width of 5. Both failures therefore still change the buffer.
        int16_t result;
        std::string stored;
    } cases[] = {
        {0, "ABCDEFG", 0, 0, 0, "ABCDE"},
        {0, "AB", 0, 0, 0, "AB   "},
        {0, "", 0, 0, 0, "     "},
        {4, "20231231", 0, 0, 0, "20231231"},
        {4, "20240229XYZ", 0, 0, 0, "20240229"},  // the first 8 of a longer text
        {4, "20230231", 0, 0, -2, "        "},
        {4, "20230229", 0, 0, -2, "        "},
        {4, "2023123", 0, 0, -2, "        "},
        {4, "        ", 0, 0, -2, "        "},
        {4, "", 0, 0, -2, "        "},
        {4, "ABCDEFGH", 0, 0, -2, "        "},
        {2, "", 3.14159, 0, 0, " 3.14"},
        {2, "", -1.5, 0, 0, "-1.50"},
        {2, "", 0.05, 0, 0, " 0.05"},
        {2, "", 99.99, 0, 0, "99.99"},
        {2, "", 99.999, 0, -3, "*****"},
        {2, "", 123456, 0, -3, "*****"},
        {2, "", -12.5, 0, -3, "*****"},
        {3, "", 2.5, 0, 0, "    2.50"},
        {3, "", -1234.567, 0, 0, "-1234.57"},
        {3, "", -12345.67, 0, -3, "********"},
        {5, "", 0, 0, 0, "N"},
        {5, "", 0, 1, 0, "Y"},
        {5, "", 0, -7, 0, "Y"},
        {6, "", 0, 0, 0, "NXX"},  // only the first byte changes
    };
    for (const Case& c : cases) {
        const FieldRef r = ref(1, c.index);
        // Taken anew in each round, since the cases run on the same record and a field starts from
        // what an earlier case stored in it.
        const std::string before = record_text();
        int16_t got = 0;
        const char type = f4field_type(r);
        // The field's type decides what the value must point to: text for C and D, a double for N
        // and F, an int16_t for L.
        if (type == 'C' || type == 'D') {
            got = f4field_replace(r, c.text.c_str());
        } else if (type == 'N' || type == 'F') {
            got = f4field_replace(r, &c.number);
        } else {
            got = f4field_replace(r, &c.logical);
        }
        EXPECT_EQ(got, c.result) << c.index << " " << c.text << " " << c.number;
        EXPECT_EQ(bytes(r), c.stored) << c.index << " " << c.text << " " << c.number;
        // Nothing else of the record buffer changes.
        const std::string after = record_text();
        const size_t off = static_cast<size_t>(f4field_ptr(r) - d4ptr(1)->record);
        const size_t w = static_cast<size_t>(f4field_width(r));
        EXPECT_EQ(after.substr(0, off), before.substr(0, off)) << c.index;
        EXPECT_EQ(after.substr(off + w), before.substr(off + w)) << c.index;
    }
}

// These refusals come before anything is stored, unlike -2 and -3, which leave blanks or asterisks
// behind.
TEST_F(FieldAccess, RefusedReplacements) {
    const std::string before = record_text();
    const int16_t one = 1;
    EXPECT_EQ(f4field_replace(ref(1, 7), "text"), -5);  // M
    EXPECT_EQ(f4field_replace(ref(1, 0), nullptr), -4);
    EXPECT_EQ(f4field_replace(ref(1, 5), nullptr), -4);
    EXPECT_EQ(f4field_replace(ref(1, 2), nullptr), -4);
    EXPECT_EQ(f4field_replace(ref(1, 40), &one), -5);
    EXPECT_EQ(record_text(), before);
    EXPECT_EQ(g4.u4last_error, 0);  // nothing is reported
}

// Storing changes the record buffer, not the file.
TEST_F(FieldAccess, ReplacingLeavesTheFileAlone) {
    ASSERT_EQ(f4field_replace(ref(1, 0), "Zed"), 0);
    // Going to the record again reads it from the file, which drops the stored "Zed"; had it been
    // written through, "Zed  " would come back.
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_STREQ(f4field_string(ref(1, 0)), "Ann  ");
}

}  // namespace
