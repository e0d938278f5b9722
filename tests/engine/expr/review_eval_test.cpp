// The evaluator checked from the outside: values and lengths of every operator and function,
// the type rules and their error, fields by type, the selection and positions kept, the result
// type after failures, and values laid side by side in a small work buffer.
#include <cstring>
#include <string>
#include <vector>

#include "engine/data/d4internal.h"
#include "tests/engine/data/engine_fixture.h"
#include "tests/engine/expr/expr_fixture.h"

namespace {

using expr_test::ExprTest;
using expr_test::Outcome;
using morva_test::DbfBuilder;

// A result as the evaluator leaves it: the type letter and the raw bytes, whose count is the
// expected length.
struct Want {
    char type;
    std::string bytes;  // for N the double's bytes
};
// Comparing bytes is stricter than comparing doubles: a negative zero would not match N(0), so
// -7/0 must give a positive one.
Want N(double d) {
    return {'N', expr_test::to_bytes(d)};
}
// A logical value takes two bytes. The explicit length is needed because the zero bytes would
// otherwise end the string early.
Want L(bool b) {
    return {'L', std::string(b ? "\x01\x00" : "\x00\x00", 2)};
}
// Trailing blanks are part of the value, so a text that is right except for its padding fails.
Want C(const std::string& s) {
    return {'C', s};
}
Want D(const std::string& s) {
    return {'D', s};
}

struct Case {
    std::string text;
    Want want;
};

class ReviewEval : public ExprTest {
  protected:
    void SetUp() override {
        // The engine's state is global, so it is cleared before the base fixture sets up on top of
        // it.
        engine_test::reset_engine();
        ExprTest::SetUp();
    }
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            Outcome o = run(c.text.c_str());
            // A failed ASSERT leaves only this helper: the remaining cases of the list are
            // skipped, but the calling test goes on.
            ASSERT_TRUE(o.ok) << c.text << " error " << o.error;
            EXPECT_EQ(o.type, c.want.type) << c.text;
            EXPECT_EQ(o.bytes, c.want.bytes) << c.text;
        }
    }
    void check_errors(const std::vector<std::pair<std::string, int16_t>>& cases) {
        for (const auto& [text, error] : cases) {
            Outcome o = run(text.c_str());
            EXPECT_FALSE(o.ok) << text;
            EXPECT_EQ(o.error, error) << text;
            // The cast matters where char is signed: the stored type then reads as -1 and would
            // never equal a plain 255.
            EXPECT_EQ(o.type, static_cast<char>(255)) << text;
        }
    }
};

// Powers group from the left: 2**3**2 is 8**2 = 64. Division by zero gives 0 and no error. Minus
// between texts moves the left one's trailing blanks to the end and keeps the total length, so 'X
// ' - 'Y ' - 'Z' goes through "XY  " to "XYZ  ".
TEST_F(ReviewEval, ArithmeticAndConcatenation) {
    check({
        {"2+3*4", N(14)},
        {"(2+3)*4", N(20)},
        {"2**3**2", N(64)},
        {"2^10", N(1024)},
        {"2**10", N(1024)},
        {"7-2-1", N(4)},
        {"7/2", N(3.5)},
        {"7/0", N(0)},
        {"-7/0", N(0)},
        {"0/0", N(0)},
        {"--5", N(5)},
        {"1.5e2 + 1", N(151)},
        {"'AB  ' - 'CD'", C("ABCD  ")},
        {"'AB  ' + 'CD'", C("AB  CD")},
        {"'AB' - 'CD  '", C("ABCD  ")},
        {"'   ' - 'CD'", C("CD   ")},
        {"'' - 'CD'", C("CD")},
        {"'A B ' - ''", C("A B ")},
        {"'A' + 'B' + 'C'", C("ABC")},
        {"'X ' - 'Y ' - 'Z'", C("XYZ  ")},
        {"'' + ''", C("")},
    });
}

// Texts are compared over the shorter length, so 'AB' equals 'ABC' and an empty text equals any
// text here. Equality is therefore not transitive: '' = 'AB' and '' = 'X' both hold. The $
// operator asks whether the left text occurs in the right one, and an empty text occurs
// everywhere.
TEST_F(ReviewEval, ComparisonsAndContainment) {
    check({
        {"'AB' = 'ABC'", L(true)},
        {"'ABC' = 'AB'", L(true)},
        {"'AB' <= 'ABC'", L(true)},
        {"'AB' >= 'ABC'", L(true)},
        {"'ABC' # 'AB'", L(false)},
        {"'ABC' <> 'ABD'", L(true)},
        {"'' = 'X'", L(true)},
        {"'ABD' > 'ABC'", L(true)},
        {"'ABC' < 'ABD'", L(true)},
        {"'a' > 'Z'", L(true)},
        {"'\xE9' > 'z'", L(true)},  // bytes compare unsigned
        {"'' $ 'XYZ'", L(true)},
        {"'XY' $ 'XYZ'", L(true)},
        {"'YZ' $ 'XYZ'", L(true)},
        {"'Z' $ 'XYZ'", L(true)},
        {"'XZ' $ 'XYZ'", L(false)},
        {"'XYZ' $ 'XY'", L(false)},
        {"'XYZ' $ 'XYZ'", L(true)},
        {"'' $ ''", L(true)},
        {"1 < 2", L(true)},
        {"2 >= 2", L(true)},
        {"3 <= 2", L(false)},
        {"2 > 2", L(false)},
        {"1 = 1", L(true)},
        {"0.1 + 0.2 = 0.3", L(false)},  // exact equality of doubles
        {"1 # 2", L(true)},
        {"1 <> 1", L(false)},
        {"CTOD('20240101') < CTOD('20240102')", L(true)},
        {"CTOD('19991231') = CTOD('19991231XYZ')", L(true)},
        {"CTOD('        ') < CTOD('00010101')", L(true)},
    });
}

// The last case fixes the precedence: with .OR. binding first, .F. .AND. (.F. .OR. .T.) would be
// false. .NOT. binds tighter than a comparison, which is why 1 = 2 stands in parentheses.
TEST_F(ReviewEval, LogicalOperators) {
    check({
        {".T. .AND. .F.", L(false)},
        {".T. .AND. .T.", L(true)},
        {".F. .OR. .T.", L(true)},
        {".F. .OR. .F.", L(false)},
        {".NOT. .T.", L(false)},
        {".NOT. .F.", L(true)},
        {".NOT. (1 = 2)", L(true)},
        {"1 < 2 .AND. 2 < 3 .OR. .F.", L(true)},
        {".F. .AND. .F. .OR. .T.", L(true)},
    });
}

TEST_F(ReviewEval, Functions) {
    // Sixty digits go past the 49 characters that c4text_to_num reads, so VAL passes only if it
    // doesn't share that limit.
    const std::string ones(60, '1');
    // STR without width and decimals uses 10 and 2. SUBSTR pulls its start into the text: 0 and -5
    // become 1, while 6 and 9 become the last character of ABCDE. Its length is then cut at the
    // end of the text, so start 4 with length 9 gives DE.
    check({
        {"DTOC(CTOD('20240131'))", C("20240131")},
        {"DTOS(CTOD('20240131'))", C("20240131")},
        {"CTOD('20240131')", D("20240131")},
        {"CTOD('2024013199')", D("20240131")},
        {"CTOD('abcdefgh')", D("abcdefgh")},  // not checked
        {"STR(3.14159)", C("      3.14")},
        {"STR(-5, 2, 0)", C("-5")},
        {"STR(123, 2)", C("**")},
        {"STR(12.5, 6, 2)", C(" 12.50")},
        {"STR(-12.5, 5, 2)", C("*****")},
        {"STR(0.05, 5, 2)", C(" 0.05")},
        {"STR(0, 5, 0)", C("    0")},
        {"STR(7, -3, 0)", C("  7")},
        {"STR(2.74, 4.9, 1.9)", C(" 2.7")},  // width and decimals truncated
        {"STR(1, 3, 5)", C("***")},
        {"STR(5, 200, 0)", C(std::string(127, ' ') + "5")},
        {"STR(-0.5, 4, 1)", C("-0.5")},
        {"VAL('  12.5ABC')", N(12.5)},
        {"VAL('ABC')", N(0)},
        {"VAL('-3e2x')", N(-300)},
        {"VAL(' +7')", N(7)},
        {"VAL('')", N(0)},
        {"VAL('1' + '2')", N(12)},
        // the whole value is read, however long
        {"VAL('" + std::string(55, ' ') + "12')", N(12)},
        {"VAL('" + ones + "')", N(std::stod(ones))},
        {"SUBSTR('ABCDE', 2, 3)", C("BCD")},
        {"SUBSTR('ABCDE', 0, 2)", C("AB")},
        {"SUBSTR('ABCDE', -5, 2)", C("AB")},
        {"SUBSTR('ABCDE', 9, 2)", C("E")},
        {"SUBSTR('ABCDE', 6, 1)", C("E")},
        {"SUBSTR('ABCDE', 4, 9)", C("DE")},
        {"SUBSTR('ABCDE', 2.9, 2.9)", C("BC")},
        {"SUBSTR('ABCDE', 1, 0)", C("")},
        {"SUBSTR('', 1, 3)", C("")},
        {"IIF(.T., 'A', 'BC')", C("A")},
        {"IIF(.F., 'A', 'BC')", C("BC")},
        {"IIF(1 = 1, 10, 20)", N(10)},
        {"IIF(.F., CTOD('20240101'), CTOD('20231231'))", D("20231231")},
        {"IIF(.F., .F., .T.)", L(true)},
        {"UPPER('abc-xyz')", C("ABC-XYZ")},
        {"UPPER('\xE9z{')", C("\xE9Z{")},
        {"UPPER('')", C("")},
        // arguments after the third are evaluated and left out; so are unused ones
        {"SUBSTR('ABCDE', 2, 3, 'XYZ')", C("BCD")},
        {"SUBSTR('ABCDE', 2, 3, 'XYZ', 4)", C("BCD")},
        {"IIF(.T., 'A', 'B', 1)", C("A")},
        {"STR(3.14159, 6, 1, 'junk')", C("   3.1")},
        {"UPPER('ab', 'cd')", C("AB")},
        {"VAL('5', 'x')", N(5)},
        {"DTOC(CTOD('20240131'), 1)", C("20240131")},
    });
}

TEST_F(ReviewEval, DateAndTimeFromTheClock) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The clock is read on both sides of the evaluations, because the expected texts hold only
        // if no second passed in between.
        const dos::LocalTime before = dos::now();
        Outcome date = run("DATE()");
        Outcome time = run("TIME()");
        const dos::LocalTime after = dos::now();
        // A tick gives one more attempt. A second tick ends the loop and reaches the failure
        // below, so the test can't pass without having compared anything.
        if (before.day != after.day || before.second != after.second) continue;  // a tick
        char want_date[40], want_time[40];
        std::snprintf(want_date, sizeof want_date, "%04d%02d%02d", before.year, before.month,
                      before.day);
        std::snprintf(want_time, sizeof want_time, "%02d:%02d:%02d", before.hour, before.minute,
                      before.second);
        EXPECT_EQ(date.type, 'D');
        EXPECT_EQ(date.bytes, want_date);
        EXPECT_EQ(time.type, 'C');
        EXPECT_EQ(time.bytes, want_time);
        check({{"DTOC(DATE()) = DTOS(DATE())", L(true)}, {"DTOC(DATE())", C(want_date)}});
        return;
    }
    ADD_FAILURE() << "the clock kept ticking";
}

// Logical values can't be compared, even with each other, and dates have no arithmetic. Missing
// arguments are an error, though surplus ones are accepted. Both branches of IIF must have the
// same type, including the one not chosen, so IIF(.T., 'A', 1) fails.
TEST_F(ReviewEval, TypeErrors) {
    check_errors({
        {"1 = '1'", 550},
        {".T. = .T.", 550},
        {".T. # .F.", 550},
        {"DATE() + 1", 550},
        {"DATE() - DATE()", 550},
        {"'A' * 'B'", 550},
        {"'A' / 'B'", 550},
        {"'A' ** 'B'", 550},
        {"'A' ^ 'B'", 550},
        {".T. + .T.", 550},
        {"'A' + 1", 550},
        {"DATE() $ DATE()", 550},
        {"1 $ 2", 550},
        {"'1' $ 1", 550},
        {".T. .AND. 1", 550},
        {"1 .OR. .T.", 550},
        {"'A' .AND. .T.", 550},
        {".NOT. 1", 550},
        {".NOT. 1 = 2", 550},  // (.NOT. 1) = 2
        {".NOT. 'A'", 550},
        {"CTOD('20240101') = '20240101'", 550},
        {"(1 = '1') .AND. .T.", 550},
        {"UPPER(1)", 550},
        {"UPPER()", 550},
        {"VAL(1)", 550},
        {"VAL()", 550},
        {"CTOD(1)", 550},
        {"CTOD()", 550},
        {"DTOC('20240101')", 550},
        {"DTOS(1)", 550},
        {"DTOC()", 550},
        {"STR('1')", 550},
        {"STR()", 550},
        {"STR(1, '2')", 550},
        {"STR(1, 2, '3')", 550},
        {"SUBSTR('ABC', 1)", 550},
        {"SUBSTR('ABC')", 550},
        {"SUBSTR(1, 1, 1)", 550},
        {"SUBSTR('A', '1', 1)", 550},
        {"SUBSTR('A', 1, '1')", 550},
        {"IIF(.T., 1)", 550},
        {"IIF(.T.)", 550},
        {"IIF(1, 2, 3)", 550},
        {"IIF(.T., 'A', 1)", 550},
        {"IIF(.F., 1, CTOD('20240101'))", 550},
    });
}

TEST_F(ReviewEval, ResultIsZeroTerminatedAndFailuresSetTheType) {
    char* r = e4exec("'AB' + 'C'");
    // The result starts at the beginning of the shared expression buffer, so a later evaluation
    // can overwrite it.
    ASSERT_EQ(r, g4.expression_buffer);
    EXPECT_STREQ(r, "ABC");
    EXPECT_EQ(e4type(), 'C');

    // Gives the type a known value, N, so that the check after the null call can tell "unchanged"
    // from "set".
    ASSERT_NE(e4exec("1"), nullptr);
    g4.u4last_error = 0;
    EXPECT_EQ(e4eval(nullptr), nullptr);
    EXPECT_EQ(g4.u4last_error, 510);
    EXPECT_EQ(e4type(), 'N');  // left as it was

    EXPECT_EQ(e4exec("1 = '1'"), nullptr);
    EXPECT_EQ(e4type(), static_cast<char>(255));
}

TEST_F(ReviewEval, AnUnknownItemFailsWithoutAReport) {
    char* compiled = nullptr;
    const int16_t size = e4compile("1", &compiled);
    ASSERT_GT(size, 0);
    // Confirms that the code really sits nine bytes before the end. If the compiled layout
    // changes, the test stops here and doesn't overwrite some other byte.
    ASSERT_EQ(static_cast<uint8_t>(compiled[size - 9]), 3);  // the constant's code
    compiled[size - 9] = 99;
    // Leaves the type at C, so the 255 found below must come from the failed evaluation.
    ASSERT_NE(e4exec("'x'"), nullptr);
    g4.u4last_error = 0;
    EXPECT_EQ(e4eval(compiled), nullptr);
    // The null result is the only sign of this failure besides the type: the error number stays 0,
    // unlike after a type error.
    EXPECT_EQ(g4.u4last_error, 0);
    EXPECT_EQ(e4type(), static_cast<char>(255));
    // A compiled expression belongs to whoever called e4compile and must be freed by it.
    h4free_memory(compiled);
}

TEST_F(ReviewEval, ExecFreesWhatItCompiles) {
    const int32_t blocks = h4live_blocks();
    // The texts cover the different ways out: two successes, a failure while evaluating and one
    // while compiling.
    for (const char* text : {"1 + 1", "1 = '1'", "'A' $ 'ABC'", "1 +"}) {
        e4exec(text);
        EXPECT_EQ(h4live_blocks(), blocks) << text;
    }
}

// A data file of every field type.
class ReviewFieldEval : public ReviewEval {
  protected:
    // Rows may name fewer values than there are fields, and NOTES is never given one. The flag on
    // the second row marks that record as deleted.
    void SetUp() override {
        ReviewEval::SetUp();
        DbfBuilder b;
        b.field("NAME", 'C', 10)
            .field("QTY", 'N', 5)
            .field("PRICE", 'F', 8, 2)
            .field("PAID", 'L', 1)
            .field("DUE", 'D', 8)
            .field("NOTES", 'M', 10)
            .row({"Smith", "3", "2.50", "T", "19991231"})
            .row({"jones", "12", "-1.25", "n", ""}, true)
            .row({"Brown", "", "", "y", "20000229"})
            .row({"", "-7", "1e2", "1", ""})
            .row({"", "", "", "F", ""});
        ASSERT_EQ(open("CUST", b), 0);
    }
};

TEST_F(ReviewFieldEval, FieldValuesByType) {
    // This record has a value in every field but the memo, and fields mix freely with constants
    // and functions of the matching type.
    ASSERT_EQ(d4goto(1), 0);
    check({
        {"NAME", C("Smith     ")},
        {"QTY", N(3)},
        {"PRICE", N(2.5)},
        {"PAID", L(true)},
        {"DUE", D("19991231")},
        {"PRICE > 2", L(true)},
        {"PRICE + QTY", N(5.5)},
        {"DUE > CTOD('19991230')", L(true)},
        {"UPPER(NAME) = 'SMITH'", L(true)},
        {"SUBSTR(NAME, 2, 3) + DTOC(DUE)", C("mit19991231")},
        {"RECNO()", N(1)},
        {"RECCOUNT()", N(5)},
        {"DELETED()", L(false)},
        {"DEL()", C(" ")},
    });
    // The deleted record can still be reached and evaluated. Its blank date comes out as eight
    // blanks and sorts before the first day of year 1.
    ASSERT_EQ(d4goto(2), 0);
    check({
        {"PAID", L(false)},
        {"DUE", D("        ")},
        {"DUE < CTOD('00010101')", L(true)},
        {"PRICE", N(-1.25)},
        {"RECNO()", N(2)},
        {"DELETED()", L(true)},
        {"DEL()", C("*")},
        {"NAME = 'jon'", L(true)},
    });
    // Blank numeric fields count as 0, both for N and F. Records 3 to 5 also show which letters
    // make a logical field true: y and 1 do, F does not.
    ASSERT_EQ(d4goto(3), 0);
    check({{"PAID", L(true)}, {"QTY", N(0)}, {"PRICE", N(0)}});
    ASSERT_EQ(d4goto(4), 0);
    check({{"PAID", L(true)}, {"QTY", N(-7)}, {"PRICE", N(100)}});
    ASSERT_EQ(d4goto(5), 0);
    check({{"PAID", L(false)}});
    // A memo field is refused with its own error, 580, even inside a comparison where a type error
    // would otherwise be expected.
    check_errors({{"NOTES", 580}, {"NOTES = 'x'", 580}, {"PAID = .T.", 550}, {"QTY = '3'", 550}});
}

// A compiled key runs against its own data file, whatever is selected, and moves nothing.
TEST_F(ReviewFieldEval, EvaluationKeepsSelectionAndPositions) {
    ASSERT_EQ(d4goto(3), 0);
    char* key = nullptr;
    // Compiled while CUST is selected, which ties NAME and the record functions to CUST from then
    // on.
    ASSERT_GT(e4compile("UPPER(NAME) + STR(RECNO(), 2, 0) + STR(RECCOUNT(), 2, 0)", &key), 0);
    // The second file has a NAME field too, so a key that followed the selection would yield "DEF"
    // instead of "BROWN".
    ASSERT_EQ(open("OTHER", DbfBuilder().field("NAME", 'C', 3).row({"abc"}).row({"def"})), 1);
    ASSERT_EQ(d4goto(2), 0);

    char* r = e4eval(key);
    ASSERT_NE(r, nullptr);
    // NAME keeps its full ten characters, followed by " 3" for the record and " 5" for the count:
    // 14 characters in all.
    EXPECT_EQ(std::string(r, static_cast<size_t>(e4length())), "BROWN      3 5");
    EXPECT_EQ(g4.selected_file, 1);
    EXPECT_EQ(d4record_number(), 2);
    // The record number belongs to the selected file, so CUST must be selected to see that the
    // evaluation left it at record 3.
    d4select_file(0);
    EXPECT_EQ(d4record_number(), 3);
    d4select_file(1);

    // Also after a failure inside.
    char* bad = nullptr;
    d4select_file(0);
    // Compiling succeeds although a text and a number are added: types are checked only during
    // evaluation, after the switch to the key's own file.
    ASSERT_GT(e4compile("NAME + QTY", &bad), 0);
    d4select_file(1);
    EXPECT_EQ(e4eval(bad), nullptr);
    EXPECT_EQ(g4.u4last_error, 550);
    EXPECT_EQ(g4.selected_file, 1);

    // An alias reads the other file's current record.
    r = e4exec("CUST->NAME + NAME");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, static_cast<size_t>(e4length())), "Brown     def");
    EXPECT_EQ(g4.selected_file, 1);
    h4free_memory(key);
    h4free_memory(bad);
}

TEST_F(ReviewEval, RecordCountWithoutADataFile) {
    // With no file open the count is -1, an ordinary number and not an error.
    check({{"RECCOUNT()", N(-1)}});
}

// Values side by side in a work buffer of 100 bytes. The texts are compiled in the usual
// 3000 bytes first, since the compiler works in the same buffer.
TEST_F(ReviewEval, ValuesMustFitBetweenTheirPositionAndTheEnd) {
    const std::string x40 = "'" + std::string(40, 'x') + "'";
    // The pairs lie on both sides of the limit. A logical constant and 98 characters take 2 + 98 =
    // 100 bytes and fit, so the type rule reports 550; 99 characters make 101 and give 540 first.
    // For a number the same edge lies at 8 + 92.
    struct Case {
        std::string text;
        int16_t error;  // 0: evaluates
        size_t length;  // of the result
    } cases[] = {
        {x40 + "+" + x40, 0, 80},
        {x40 + "+" + x40 + "+" + x40, 540, 0},
        // STR's width must fit where it stands
        {"STR(1, 92) + 'x'", 0, 93},
        {"STR(1, 99) + 'x'", 0, 100},
        {"STR(1, 100) + 'x'", 540, 0},
        // a function needs 10 bytes before its arguments
        {"DTOC(DATE()) + '" + std::string(90, 'y') + "'", 0, 98},
        {"DTOC(DATE()) + '" + std::string(91, 'y') + "'", 540, 0},
        // a logical constant needs 2 and a number 8; with room, the type rule decides
        {".T. .AND. '" + std::string(98, 'z') + "'", 550, 0},
        {".T. .AND. '" + std::string(99, 'z') + "'", 540, 0},
        {"1 + '" + std::string(92, 'z') + "'", 550, 0},
        {"1 + '" + std::string(93, 'z') + "'", 540, 0},
    };
    std::vector<char*> compiled;
    for (const Case& c : cases) {
        char* k = nullptr;
        ASSERT_GT(e4compile(c.text.c_str(), &k), 0) << c.text;
        // Kept in the order of the cases, since the loop below uses one index for both lists.
        compiled.push_back(k);
    }
    char* const end = g4.expression_buffer_end;
    // Only the end pointer moves; the buffer itself keeps its size.
    g4.expression_buffer_end = g4.expression_buffer + 100;
    for (size_t n = 0; n < compiled.size(); ++n) {
        const Case& c = cases[n];
        g4.u4last_error = 0;
        char* r = e4eval(compiled[n]);
        if (c.error == 0) {
            EXPECT_NE(r, nullptr) << c.text << " error " << g4.u4last_error;
            EXPECT_EQ(static_cast<size_t>(e4length()), c.length) << c.text;
            // A result of 100 bytes fills the shortened buffer and leaves no byte in it for a
            // terminator, so that case is left out.
            if (r != nullptr && c.length < 100) {
                EXPECT_EQ(r[c.length], 0) << c.text;
            }
        } else {
            EXPECT_EQ(r, nullptr) << c.text;
            EXPECT_EQ(g4.u4last_error, c.error) << c.text;
        }
    }
    // The shortened end is global state and must not outlast the test. The checks in the loop are
    // all EXPECT, which don't leave the function, so a failed one still gets here.
    g4.expression_buffer_end = end;
    for (char* k : compiled) h4free_memory(k);
}

}  // namespace
