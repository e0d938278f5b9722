// Fields: references by number and by name, descriptions, reading by type and replacing by
// type, on the record buffer of the file the reference names.
#include <cstring>

#include "engine_fixture.h"

namespace {

using engine_test::EngineTest;
using morva_test::DbfBuilder;

// Fixture that opens one single-record file before each test and stands on record 1. The tests
// read and write that record's buffer directly, so changes stay in memory and each test starts
// again from the row written in SetUp.
class FieldTest : public EngineTest {
  protected:
    // The field list is chosen for its edge cases, so changing it breaks expected numbers
    // elsewhere. NAM is a prefix of NAME, LONGFIELDN is exactly ten characters, lower is stored in
    // small letters, FLAGS is a logical field wider than one byte, and TEXT is longer than the
    // reading limits for text and numbers.
    void SetUp() override {
        EngineTest::SetUp();
        DbfBuilder b;
        b.field("NAME", 'C', 5).field("NAM", 'C', 3).field("PRICE", 'N', 5, 2);
        b.field("WHEN", 'D', 8).field("PAID", 'L', 1).field("RATE", 'F', 10, 4);
        b.field("NOTES", 'M', 10).field("LONGFIELDN", 'C', 4).field("lower", 'C', 2);
        b.field("FLAGS", 'L', 3).field("TEXT", 'C', 300);
        b.row({"Ann", "abc", "12.50", "20240229", "T", "-0.2500", "", "long", "lo", "YES",
               std::string(300, 'x')});
        file = open(b);
        ASSERT_GE(file, 0);
        ASSERT_EQ(d4goto(1), 0);
    }
    // Looks up a field that must exist. It uses EXPECT because a googletest ASSERT cannot be used
    // in a function that returns a value, so after a failed lookup the caller still goes on with
    // -1.
    FieldRef ref(const char* name) {
        FieldRef r = f4field_by_name(name);
        EXPECT_GE(r, 0) << name;
        return r;
    }
    // The record buffer outside the field must not change.
    void expect_rest_unchanged(const std::string& before, FieldRef r) {
        // Compares the bytes on both sides of the field, so `before` must be taken before the
        // replace. For PRICE, at offset 9 and width 5, these are bytes 0 to 8 and byte 14 onward.
        std::string after = record_text();
        // The low 16 bits of a reference index the field array. The array is taken from the
        // selected file, so the reference must belong to that file.
        int16_t off = d4selected()->fields[r & 0xFFFF].offset;
        size_t w = static_cast<uint16_t>(f4field_width(r));
        EXPECT_EQ(after.substr(0, off), before.substr(0, off));
        EXPECT_EQ(after.substr(off + w), before.substr(off + w));
    }
    int16_t file = -1;
};

// Numbers given to f4field_ref count from 1, while the reference stores the file number in the
// high 16 bits and a zero-based field index in the low 16. Field 11 of the file therefore ends in
// 10, and field 1 is just the shifted file number.
TEST_F(FieldTest, ReferencesByNumber) {
    EXPECT_EQ(f4field_count(), 11);
    EXPECT_EQ(f4field_ref(0), -1);
    EXPECT_EQ(f4field_ref(-1), -1);
    EXPECT_EQ(f4field_ref(12), -1);
    EXPECT_EQ(f4field_ref(1), static_cast<FieldRef>(file) << 16);
    EXPECT_EQ(f4field_ref(11), (static_cast<FieldRef>(file) << 16) | 10);
    EXPECT_STREQ(f4field_name(f4field_ref(3)), "PRICE");
}

// The name ends at its first space: "NAME X" finds NAME, while " NAME" is as good as empty and
// finds nothing. Only ten characters count, so LONGFIELDNAME matches LONGFIELDN, but the nine of
// LONGFIELD do not, since a prefix is no match.
TEST_F(FieldTest, ReferencesByName) {
    struct Case {
        const char* name;
        int16_t number;  // 1-based, 0 = not found
    } cases[] = {
        {"NAME", 1},      {"name", 1},  {"Name  ", 1},     {"NAM", 2},           {"NAMEX", 0},
        {"NA", 0},        {"price", 3}, {"longfieldn", 8}, {"LONGFIELDNAME", 8},  // first 10 count
        {"LONGFIELD", 0}, {"lower", 9}, {"LOWER", 9},  // stored in small letters
        {"", 0},          {"    ", 0},  {" NAME", 0},      {"NAME X", 1},
    };
    for (const Case& c : cases) {
        FieldRef want = c.number ? f4field_ref(c.number) : -1;
        EXPECT_EQ(f4field_by_name(c.name), want) << '"' << c.name << '"';
    }
    EXPECT_EQ(f4field_by_name(nullptr), -1);
}

// TEXT checks that a width too large for one byte comes back whole, with 0 decimals.
TEST_F(FieldTest, Descriptions) {
    struct Case {
        const char* name;
        char type;
        int16_t width, decimals;
    } cases[] = {{"NAME", 'C', 5, 0},  {"PRICE", 'N', 5, 2}, {"WHEN", 'D', 8, 0},
                 {"PAID", 'L', 1, 0},  {"RATE", 'F', 10, 4}, {"NOTES", 'M', 10, 0},
                 {"TEXT", 'C', 300, 0}};
    for (const Case& c : cases) {
        FieldRef r = ref(c.name);
        EXPECT_STREQ(f4field_name(r), c.name);
        EXPECT_EQ(f4field_type(r), c.type) << c.name;
        EXPECT_EQ(f4field_width(r), c.width) << c.name;
        EXPECT_EQ(f4field_decimals(r), c.decimals) << c.name;
    }
    // Byte 0 of the record comes before the first field, so NAME takes 1 to 5, NAM 6 to 8, and
    // PRICE starts at 9.
    EXPECT_EQ(f4field_ptr(ref("PRICE")), d4selected()->record + 9);
}

TEST_F(FieldTest, InvalidReferencesAnswerWithTheirFailureValues) {
    FieldRef invalid[] = {-1,
                          f4field_ref(11) + 1,               // past the last field
                          (static_cast<FieldRef>(7) << 16),  // a pool entry with no open file
                          (static_cast<FieldRef>(600) << 16), INT32_MIN};
    // Each operation has its own failure value: null where a pointer is returned, 0 for the type,
    // -1 for width, decimals and truth value, and -5 for replace.
    for (FieldRef r : invalid) {
        EXPECT_EQ(f4field_name(r), nullptr) << r;
        EXPECT_EQ(f4field_type(r), 0) << r;
        EXPECT_EQ(f4field_width(r), -1) << r;
        EXPECT_EQ(f4field_decimals(r), -1) << r;
        EXPECT_EQ(f4field_ptr(r), nullptr) << r;
        EXPECT_EQ(f4field_string(r), nullptr) << r;
        EXPECT_EQ(f4field_value(r), nullptr) << r;
        EXPECT_EQ(f4field_true(r), -1) << r;
        EXPECT_EQ(f4field_replace(r, "x"), -5) << r;
    }
    // A closed file's references die with it.
    FieldRef name = ref("NAME");
    // The reference has to be fetched before the close, because afterwards a lookup by name gives
    // -1 and would not test a stale reference.
    ASSERT_EQ(d4close_file(), 0);
    EXPECT_EQ(f4field_name(name), nullptr);
    EXPECT_EQ(f4field_count(), -1);
    EXPECT_EQ(f4field_ref(1), -1);
    EXPECT_EQ(f4field_by_name("NAME"), -1);
    EXPECT_EQ(g4.u4last_error, 0);  // the field operations report nothing
}

// Opening the second file selects it, yet the older reference still reads and writes the first
// file's buffer through the file number it carries. Lookups by name go to the selected file, which
// is why the same name gives Bob there.
TEST_F(FieldTest, AReferenceNamesItsFileWhateverIsSelected) {
    FieldRef name = ref("NAME");
    DbfBuilder other;
    other.field("NAME", 'C', 5).row({"Bob"});
    int16_t second = open(other, "other.dbf");
    ASSERT_EQ(d4goto(1), 0);
    EXPECT_EQ(g4.selected_file, second);
    EXPECT_STREQ(f4field_string(name), "Ann  ");
    EXPECT_STREQ(f4field_string(f4field_by_name("NAME")), "Bob  ");
    EXPECT_EQ(f4field_replace(name, "Cy"), 0);
    // Selecting the file again does not reread its record, so the replaced text is still in the
    // buffer.
    d4select_file(file);
    EXPECT_STREQ(f4field_string(name), "Cy   ");
}

TEST_F(FieldTest, ReadingAsText) {
    EXPECT_STREQ(f4field_string(ref("NAME")), "Ann  ");
    EXPECT_STREQ(f4field_string(ref("PRICE")), "12.50");
    EXPECT_STREQ(f4field_string(ref("WHEN")), "20240229");
    const char* text = f4field_string(ref("TEXT"));
    EXPECT_EQ(std::string(text), std::string(256, 'x'));  // at most 256 characters
    // EXPECT_EQ on two char pointers compares addresses, not text. As every call fills the same
    // area, a caller must copy or use the result before the next call; here the contents of `text`
    // are checked first for that reason.
    EXPECT_EQ(f4field_string(ref("NAME")), text);         // one shared area
}

TEST_F(FieldTest, ReadingAsNumber) {
    // Exact comparison works because 12.5 and -0.25 have exact binary forms. Text that is no
    // number, such as "Ann", reads as 0.
    EXPECT_EQ(*f4field_value(ref("PRICE")), 12.5);
    EXPECT_EQ(*f4field_value(ref("RATE")), -0.25);
    EXPECT_EQ(*f4field_value(ref("NAME")), 0);
    EXPECT_EQ(f4field_value(ref("NAME")), f4field_value(ref("PRICE")));  // one shared number
    // A wide field is read on its first 49 characters only.
    std::memset(f4field_ptr(ref("TEXT")), ' ', 300);
    // The digit 1 lands at index 48, the 49th character, and 234 falls beyond the limit. The value
    // is therefore 1; reading one character more would give 12.
    std::memcpy(f4field_ptr(ref("TEXT")) + 48, "1234", 4);
    EXPECT_EQ(*f4field_value(ref("TEXT")), 1);
}

// Logical fields are judged by their first byte alone, so "nYY" is false. Character and numeric
// fields are true when their number is not zero: "  -2 " is true and "abc" is false. Date and memo
// fields have no truth value and give -1, even when a memo holds "1".
TEST_F(FieldTest, ReadingAsTruthValue) {
    struct Case {
        const char* field;
        const char* bytes;
        int16_t want;
    } cases[] = {
        {"PAID", "Y", 1},         {"PAID", "y", 1},
        {"PAID", "T", 1},         {"PAID", "t", 1},
        {"PAID", "1", 1},         {"PAID", "N", 0},
        {"PAID", "F", 0},         {"PAID", " ", 0},
        {"PAID", "0", 0},         {"FLAGS", "Tno", 1},
        {"FLAGS", "nYY", 0},      {"NAME", "1    ", 1},
        {"NAME", "0    ", 0},     {"NAME", "abc  ", 0},
        {"NAME", "  -2 ", 1},     {"PRICE", " 0.00", 0},
        {"PRICE", "-1.00", 1},    {"RATE", "    0.0001", 1},
        {"WHEN", "20240229", -1}, {"NOTES", "1         ", -1},
    };
    for (const Case& c : cases) {
        FieldRef r = ref(c.field);
        // The bytes go straight into the buffer, past f4field_replace, so contents that it would
        // not store can be tested. Each text fills its field's whole width; a shorter one would
        // leave bytes of the previous case behind.
        std::memcpy(f4field_ptr(r), c.bytes, std::strlen(c.bytes));
        EXPECT_EQ(f4field_true(r), c.want) << c.field << " '" << c.bytes << "'";
    }
}

// Text is cut or padded with blanks to the field width, so "AB" after "ABCDE" leaves no old
// letters. A date must also exist in the calendar: 29 February passes for 2000 but not for 1900. A
// refused date returns -2 and blanks the field instead of keeping the old value.
TEST_F(FieldTest, ReplacingText) {
    struct Case {
        const char* field;
        const char* value;
        int16_t result;
        std::string stored;
    } cases[] = {
        {"NAME", "ABCDEFG", 0, "ABCDE"},
        {"NAME", "AB", 0, "AB   "},
        {"NAME", "", 0, "     "},
        {"NAM", "xyz", 0, "xyz"},
        {"WHEN", "20000229", 0, "20000229"},
        {"WHEN", "20000231", -2, "        "},
        {"WHEN", "19000229", -2, "        "},
        {"WHEN", "2000022", -2, "        "},
        {"WHEN", "        ", -2, "        "},  // a blank date is refused too
        {"WHEN", "200002290", 0, "20000229"},  // the text is cut at the field width first
        {"WHEN", "", -2, "        "},
    };
    for (const Case& c : cases) {
        FieldRef r = ref(c.field);
        std::string before = record_text();
        EXPECT_EQ(f4field_replace(r, c.value), c.result) << c.field << " " << c.value;
        // Fields lie next to each other in the buffer with no terminator, so the length has to be
        // given when copying one out.
        EXPECT_EQ(std::string(f4field_ptr(r), c.stored.size()), c.stored)
            << c.field << " " << c.value;
        expect_rest_unchanged(before, r);
    }
}

// A number field takes the address of a double, which is rounded to the field's decimals and
// right-aligned. If the text does not fit, the field is filled with asterisks and the result is
// -3: -12.5 in PRICE needs the six characters of "-12.50" but has five. In RATE, "-1234.5679"
// fills all ten exactly.
TEST_F(FieldTest, ReplacingNumbers) {
    struct Case {
        const char* field;
        double value;
        int16_t result;
        std::string stored;
    } cases[] = {
        {"PRICE", 3.14159, 0, " 3.14"},         {"PRICE", -1.5, 0, "-1.50"},
        {"PRICE", 99.99, 0, "99.99"},           {"PRICE", 123456, -3, "*****"},
        {"PRICE", -12.5, -3, "*****"},          {"RATE", 0.5, 0, "    0.5000"},
        {"RATE", -1234.56789, 0, "-1234.5679"},
    };
    for (const Case& c : cases) {
        FieldRef r = ref(c.field);
        std::string before = record_text();
        EXPECT_EQ(f4field_replace(r, &c.value), c.result) << c.field << " " << c.value;
        EXPECT_EQ(std::string(f4field_ptr(r), c.stored.size()), c.stored)
            << c.field << " " << c.value;
        expect_rest_unchanged(before, r);
    }
}

TEST_F(FieldTest, ReplacingTruthValues) {
    FieldRef paid = ref("PAID");
    FieldRef flags = ref("FLAGS");
    // A logical field takes the address of an int16_t, and any value other than zero stores Y, as
    // -3 shows.
    for (int16_t v : {int16_t{0}, int16_t{1}, int16_t{-3}}) {
        std::string before = record_text();
        EXPECT_EQ(f4field_replace(paid, &v), 0);
        EXPECT_EQ(*f4field_ptr(paid), v ? 'Y' : 'N');
        EXPECT_EQ(f4field_true(paid), v ? 1 : 0);
        expect_rest_unchanged(before, paid);
    }
    int16_t zero = 0;
    EXPECT_EQ(f4field_replace(flags, &zero), 0);
    EXPECT_EQ(std::string(f4field_ptr(flags), 3), "NES");  // only the first byte changes
}

// These refusals leave the buffer untouched, unlike a bad date or an oversized number, which
// overwrite the field. A null value is checked before the reference: -1 with null gives -4, where
// -1 with a value gives -5.
TEST_F(FieldTest, ReplacingRefusals) {
    std::string before = record_text();
    EXPECT_EQ(f4field_replace(ref("NOTES"), "text"), -5);
    EXPECT_EQ(f4field_replace(ref("NAME"), nullptr), -4);
    EXPECT_EQ(f4field_replace(-1, nullptr), -4);
    EXPECT_EQ(record_text(), before);
}

TEST_F(EngineTest, AFileWithoutFieldsHasNoReferences) {
    DbfBuilder b;
    // One-byte records: without the end marker, which would count as a record here.
    b.raw_row(" ").raw_row("*").no_eof_marker();
    ASSERT_GE(open(b), 0);
    // A count of 0 means an open file without fields, while -1 means that no file is selected.
    EXPECT_EQ(f4field_count(), 0);
    EXPECT_EQ(f4field_ref(1), -1);
    EXPECT_EQ(f4field_by_name("A"), -1);
    EXPECT_EQ(d4record_count(), 2);
    EXPECT_EQ(d4goto(2), 0);
    EXPECT_EQ(record_text(), "*");
}

// The cut applies to the stored name and to the name asked for, so both the eleven-character and
// the ten-character spelling find field 1.
TEST_F(EngineTest, AnElevenCharacterNameIsCutToTen) {
    DbfBuilder b;
    b.field("ELEVENCHARS", 'C', 2).field("B", 'C', 1);
    ASSERT_GE(open(b), 0);
    EXPECT_STREQ(f4field_name(f4field_ref(1)), "ELEVENCHAR");
    EXPECT_EQ(f4field_by_name("ELEVENCHARS"), f4field_ref(1));
    EXPECT_EQ(f4field_by_name("ELEVENCHAR"), f4field_ref(1));
}

// The lookup tries three matches in order: the exact stored name, then the name in capitals, then
// a match without regard to case if just one field answers. So "code" takes field 3 and "Code"
// takes CODE, field 4, while "mix" gets to MiX only by the last step.
TEST_F(EngineTest, ANameTakesTheFieldOfThatNameElseTheOneThatAnswersWithoutRegardToCase) {
    // As GDAL writes a CSV's columns: small letters; and names differing only in case.
    DbfBuilder b;
    b.field("field_1", 'C', 2).field("Field_2", 'N', 3).field("code", 'C', 1).field("CODE", 'C', 1);
    b.field("MiX", 'C', 1).field("Pair", 'C', 1).field("pAIR", 'C', 1);
    ASSERT_GE(open(b), 0);
    struct Case {
        const char* name;
        int16_t field;  // 0: none
    } cases[] = {
        {"field_1", 1}, {"FIELD_1", 1}, {"fIeLd_2", 2},
        // The stored name as given, or in capitals, takes its field.
        {"code", 3}, {"CODE", 4}, {"Code", 4}, {"cODe", 4},
        {"MiX", 5}, {"MIX", 5}, {"mix", 5},
        // Two fields answer to PAIR without regard to case, and neither is it: neither is taken.
        {"Pair", 6}, {"pAIR", 7}, {"PAIR", 0}, {"pair", 0},
        {"field_3", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f4field_by_name(c.name), c.field ? f4field_ref(c.field) : -1) << c.name;
    }
}

}  // namespace
