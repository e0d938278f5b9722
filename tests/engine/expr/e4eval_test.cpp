// The evaluator: every operator and function with its type rules, the values of fields, the
// selection kept, and the work buffer's limit for values laid side by side.
#include <string>
#include <vector>

#include "tests/engine/expr/expr_fixture.h"

namespace {

using expr_test::ExprTest;
using expr_test::Outcome;
using expr_test::to_bytes;
using morva_test::DbfBuilder;

// An expected result: the type letter that e4type gives, and the raw bytes of the value. A number
// is held as the bytes of its double, a logical as two bytes, so one string member serves for the
// four types.
struct Expect {
    char type;
    std::string bytes;
};
Expect N(double d) {
    return {'N', to_bytes(d)};
}
// The length 2 is passed because both literals hold zero bytes. Built from the pointer alone, the
// string for true would stop after one byte and the one for false would be empty.
Expect L(bool b) {
    return {'L', std::string(b ? "\x01\x00" : "\x00\x00", 2)};
}
Expect C(const std::string& s) {
    return {'C', s};
}
// Differs from C in the type letter alone. DTOC and DTOS return the same eight characters as their
// date argument, so the letter is what tells the two results apart.
Expect D(const std::string& s) {
    return {'D', s};
}

struct Case {
    std::string text;
    Expect want;
};

class EvalTest : public ExprTest {
  protected:
    // Runs the texts in order and compares type and value. The ASSERT returns from this helper,
    // not from the test: after an expression that fails to evaluate, the rest of its list is
    // skipped and the calling test goes on.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            Outcome o = run(c.text.c_str());
            ASSERT_TRUE(o.ok) << c.text << " error " << o.error;
            EXPECT_EQ(o.type, c.want.type) << c.text;
            if (c.want.type == 'N') {
                // The expected bytes go through the same number() as the result. The doubles are
                // then compared with a tolerance of a few units in the last place, since a byte
                // comparison would also tell 0 from -0, as a division such as -7/(1-1) might
                // yield.
                const double want = Outcome{true, 'N', c.want.bytes, 0}.number();
                EXPECT_DOUBLE_EQ(o.number(), want) << c.text;
            } else {
                EXPECT_EQ(o.bytes, c.want.bytes) << c.text;
            }
        }
    }
    // A failure must leave its error number and also reset the type to 255. The cast is needed
    // because the type is a plain char: where char is signed it holds -1, which would not equal
    // the int 255.
    void check_errors(const std::vector<std::pair<std::string, int16_t>>& cases) {
        for (const auto& [text, error] : cases) {
            Outcome o = run(text.c_str());
            EXPECT_FALSE(o.ok) << text;
            EXPECT_EQ(o.error, error) << text;
            EXPECT_EQ(o.type, static_cast<char>(255)) << text;
        }
    }
};

// Operators of equal rank group from the left, powers included: 2**3**2 is 8**2 = 64, where
// grouping from the right would give 512. Division by zero yields 0 and no error. In --5 the first
// sign subtracts the number -5 from 0, which gives 5.
TEST_F(EvalTest, Arithmetic) {
    check({
        {"2+3*4", N(14)},
        {"(2+3)*4", N(20)},
        {"2**3**2", N(64)},
        {"2^3^2", N(64)},
        {"2**10", N(1024)},
        {"7 - 2 - 1", N(4)},
        {"8/2/2", N(2)},
        {"7/0", N(0)},
        {"-7/(1-1)", N(0)},
        {"1.5*4", N(6)},
        {"--5", N(5)},
        {"3 - -2", N(5)},
        {"2*-3", N(-6)},
        {"-2**2", N(4)},     // the sign belongs to the number: (-2)**2
        {"-(2)**2", N(-4)},  // 0 - (2**2)
        {"1e3+1", N(1001)},
        {"2**0.5*2**0.5", N(2.0000000000000004)},
    });
}

// A power that is not a number (a fractional power of -8), too large for a double (10**400) or
// infinite (0 to the power -1) becomes 0 without an error. The last case shows that a negative
// base alone is not the reason, as -8 to the power 1 stays -8.
TEST_F(EvalTest, PowerWithoutAFiniteResultIsZero) {
    check({
        {"(0-8)**(1/3)", N(0)},
        {"10**400", N(0)},
        {"0**(0-1)", N(0)},
        {"(0-8)**(1/1)", N(-8)},
    });
}

// Minus moves the trailing blanks of its left operand behind the right one, so the total length is
// the same as with plus. 'A ' - 'B ' first gives 'AB' and two blanks; taking away 'C' then moves
// both blanks again and gives 'ABC' and two blanks.
TEST_F(EvalTest, CharacterConcatenation) {
    check({
        {"'AB  ' - 'CD'", C("ABCD  ")},
        {"'AB  ' + 'CD'", C("AB  CD")},
        {"'   ' - 'X'", C("X   ")},
        {"'A' - ''", C("A")},
        {"'' + ''", C("")},
        {"'A ' - 'B ' - 'C'", C("ABC  ")},
        {"'ab' + 'cd' + 'ef'", C("abcdef")},
        {"'ab' + ('cd' + 'ef')", C("abcdef")},
        {"'x' + 'yy' = 'xyy'", L(true)},
    });
}

// Character values are compared over the length of the shorter one, so 'AB' equals 'ABC' from
// either side and an empty string equals anything. The operator $ asks whether the left value
// occurs inside the right one. An empty date is eight blanks, and a blank sorts below the digits,
// so it comes before any written date.
TEST_F(EvalTest, Comparisons) {
    check({
        {"'AB' = 'ABC'", L(true)},
        {"'ABC' = 'AB'", L(true)},
        {"'AB' <= 'ABC'", L(true)},
        {"'ABC' # 'AB'", L(false)},
        {"'ABC' <> 'ABD'", L(true)},
        {"'b' > 'a'", L(true)},
        {"'a' < 'B'", L(false)},    // bytes, not letters
        {"'\xC8' > 'a'", L(true)},  // unsigned bytes
        {"'' = 'XYZ'", L(true)},
        {"'' $ 'XYZ'", L(true)},
        {"'XY' $ 'XYZ'", L(true)},
        {"'YZ' $ 'XYZ'", L(true)},
        {"'XYZ' $ 'XYZ'", L(true)},
        {"'XYZ' $ 'XY'", L(false)},
        {"'ZY' $ 'XYZ'", L(false)},
        {"1 >= 1", L(true)},
        {"1 <= 0", L(false)},
        {"2 # 2", L(false)},
        {"0.1 + 0.2 = 0.3", L(false)},  // exact equality of doubles
        {"2 + 3 > 4", L(true)},
        {"1 < 2 .AND. 2 < 3", L(true)},
        {"CTOD('19991231') < CTOD('20000101')", L(true)},
        {"CTOD('') < CTOD('00010101')", L(true)},
    });
}

// .NOT. binds tighter than .AND., which binds tighter than .OR.: .NOT. .T. .OR. .T. is (.NOT. .T.)
// .OR. .T. and so true, while the parentheses in the next case turn it false.
TEST_F(EvalTest, Logical) {
    check({
        {".T. .AND. .F.", L(false)},
        {".T. .OR. .F.", L(true)},
        {".NOT. .F.", L(true)},
        {".T. .OR. .T. .AND. .F.", L(true)},
        {"(.T. .OR. .T.) .AND. .F.", L(false)},
        {".NOT. .T. .OR. .T.", L(true)},
        {".NOT. (.T. .OR. .T.)", L(false)},
        {".t. .and. .True.", L(true)},
        {"5 > 3.AND.2 > 1", L(true)},
        // a binary .NOT. has one operand to evaluate: its right one; the left is never read
        {"'junk' .NOT. .F.", L(true)},
    });
}

// STR defaults to width 10 with 2 decimals, drops the sign and fraction of a width, caps it at 128
// and fills with asterisks when the number does not fit. SUBSTR moves its start into 1 to the
// length, so 0 and -3 mean 1 and 9 means 5 for 'ABCDE'; a count past the end is cut and a negative
// one gives an empty string. CTOD cuts or pads its text to eight characters.
TEST_F(EvalTest, Functions) {
    check({
        {"STR(3.14159)", C("      3.14")},
        {"STR(-5, 2, 0)", C("-5")},
        {"STR(123, 2)", C("**")},
        {"STR(12.5, 6, 2)", C(" 12.50")},
        {"STR(7, -3, 0)", C("  7")},
        {"STR(7, 3.9, 0.9)", C("  7")},
        {"STR(1, 0)", C("")},
        {"STR(1, 200, 0)", C(std::string(127, ' ') + "1")},
        {"STR(1E300*1E300, 4)", C("****")},
        {"SUBSTR('ABCDE', 2, 3)", C("BCD")},
        {"SUBSTR('ABCDE', 0, 2)", C("AB")},
        {"SUBSTR('ABCDE', -3, 2)", C("AB")},
        {"SUBSTR('ABCDE', 9, 2)", C("E")},
        {"SUBSTR('ABCDE', 4, 9)", C("DE")},
        {"SUBSTR('ABCDE', 2.9, 2.9)", C("BC")},
        {"SUBSTR('ABCDE', 2, -1)", C("")},
        {"SUBSTR('', 1, 3)", C("")},
        {"VAL('  12.5ABC')", N(12.5)},
        {"VAL('ABC')", N(0)},
        {"VAL('-3e2')", N(-300)},
        {"VAL(IIF(.F., '999', '12'))", N(12)},  // read within the value, not what lies behind
        {"IIF(.T., 'A', 'BB')", C("A")},
        {"IIF(.F., 'A', 'BB')", C("BB")},
        {"IIF(1 > 2, 10, 20)", N(20)},
        {"IIF(.T., 'A', 'B', 'CCCC')", C("A")},  // arguments after the third are ignored
        {"IIF(.F., 'A', 'B', 1)", C("B")},
        {"UPPER('abc-xyz')", C("ABC-XYZ")},
        {"UPPER('\xE4z')", C("\xE4Z")},
        {"CTOD('19991231') = CTOD('19991231XYZ')", L(true)},
        {"CTOD('19991231XYZ')", D("19991231")},
        {"CTOD('1999')", D("1999    ")},
        {"CTOD('')", D("        ")},
        {"DTOC(CTOD('20240517'))", C("20240517")},
        {"DTOS(CTOD('20240517'))", C("20240517")},
        {"DATE(1, 'x') = DATE()", L(true)},  // unused arguments are evaluated and ignored
    });
}

TEST_F(EvalTest, DateAndTimeComeFromTheClock) {
    // Pads with zeros on the left. The value must not have more than w digits, because the
    // subtraction is unsigned and would wrap to a huge count.
    auto digits = [](int v, int w) {
        std::string s = std::to_string(v);
        return std::string(static_cast<size_t>(w) - s.size(), '0') + s;
    };
    // The clock is read on both sides of the evaluations and a result may match either reading, so
    // a second or a midnight that passes in between does not fail the test.
    dos::LocalTime before = dos::now();
    Outcome date = run("DATE()");
    Outcome time = run("TIME()");
    Outcome same = run("DTOC(DATE()) = DTOS(DATE())");
    Outcome dtoc = run("DTOC(DATE())");
    dos::LocalTime after = dos::now();
    ASSERT_TRUE(date.ok && time.ok && same.ok && dtoc.ok);
    EXPECT_EQ(date.type, 'D');
    std::string d0 = digits(before.year, 4) + digits(before.month, 2) + digits(before.day, 2);
    std::string d1 = digits(after.year, 4) + digits(after.month, 2) + digits(after.day, 2);
    EXPECT_TRUE(date.bytes == d0 || date.bytes == d1) << date.bytes;
    EXPECT_EQ(dtoc.type, 'C');
    EXPECT_TRUE(dtoc.bytes == d0 || dtoc.bytes == d1) << dtoc.bytes;
    EXPECT_EQ(same.logical(), 1);
    EXPECT_EQ(time.type, 'C');
    std::string t0 =
        digits(before.hour, 2) + ":" + digits(before.minute, 2) + ":" + digits(before.second, 2);
    std::string t1 =
        digits(after.hour, 2) + ":" + digits(after.minute, 2) + ":" + digits(after.second, 2);
    EXPECT_TRUE(time.bytes == t0 || time.bytes == t1) << time.bytes;
}

// Types are checked when the expression runs, not when it is compiled, and a missing argument, as
// in UPPER() or IIF(.T., 1), counts as a type error too. Dates can be compared with each other but
// not added or subtracted, and logical values cannot be compared even for equality.
TEST_F(EvalTest, TypeErrors) {
    check_errors({
        {"1 = '1'", 550},
        {".T. = .T.", 550},
        {".T. # .F.", 550},
        {"DATE() + 1", 550},
        {"DATE() - DATE()", 550},
        {"'a' * 'b'", 550},
        {"'a' / 'b'", 550},
        {"'a' ** 'b'", 550},
        {"1 + 'a'", 550},
        {"1 .AND. .T.", 550},
        {".T. .OR. 'x'", 550},
        {".NOT. 1", 550},
        {"'a' $ 1", 550},
        {"1 $ 2", 550},
        {"DATE() $ DATE()", 550},
        {"'20240101' = DATE()", 550},
        {"SUBSTR('ABC', 1)", 550},
        {"SUBSTR('ABC', '1', 1)", 550},
        {"SUBSTR(1, 1, 1)", 550},
        {"IIF(.T., 1)", 550},
        {"IIF(.T., 'A', 1)", 550},
        {"IIF(1, 2, 3)", 550},
        {"UPPER(1)", 550},
        {"UPPER()", 550},
        {"STR()", 550},
        {"STR('1')", 550},
        {"STR(1, '2')", 550},
        {"STR(1, 2, .T.)", 550},
        {"VAL(1)", 550},
        {"DTOC('20240101')", 550},
        {"DTOS(1)", 550},
        {"CTOD(1)", 550},
        {"UPPER(1 = '1')", 550},  // an inner failure fails the whole expression
    });
}

TEST_F(EvalTest, ResultIsZeroTerminatedAndFailureKeepsItsType) {
    char* r = e4exec("'AB' + 'C'");
    ASSERT_NE(r, nullptr);
    // EXPECT_STREQ reads up to the zero byte behind the value; e4length does not count that byte.
    EXPECT_STREQ(r, "ABC");
    EXPECT_EQ(e4length(), 3);

    // After error 510 the last type is left as it was.
    ASSERT_NE(e4exec("1"), nullptr);
    g4.u4last_error = 0;
    EXPECT_EQ(e4eval(nullptr), nullptr);
    EXPECT_EQ(g4.u4last_error, 510);
    EXPECT_EQ(e4type(), 'N');

    // A compilation that fails inside e4exec leaves no stale type either.
    EXPECT_EQ(e4exec("1 +"), nullptr);
    EXPECT_EQ(e4type(), static_cast<char>(255));
}

TEST_F(EvalTest, WithoutTheWorkBufferNothingRuns) {
    char* compiled = nullptr;
    // Compiled while the buffer is still there, so that e4eval below gets a valid form and error
    // 540 can come from the absent buffer alone.
    ASSERT_GT(e4compile("1", &compiled), 0);
    char* const buffer = g4.expression_buffer;
    g4.expression_buffer = nullptr;  // as before the engine's start-up
    g4.u4last_error = 0;
    char* out = nullptr;
    EXPECT_EQ(e4compile("1", &out), -1);
    EXPECT_EQ(g4.u4last_error, 540);
    EXPECT_EQ(out, nullptr);
    g4.u4last_error = 0;
    EXPECT_EQ(e4eval(compiled), nullptr);
    EXPECT_EQ(g4.u4last_error, 540);
    EXPECT_EQ(e4type(), static_cast<char>(255));
    // The checks since the buffer was taken away are EXPECTs, which do not leave the test, so this
    // line is reached even when one of them fails. An ASSERT among them could leave the engine
    // without its buffer.
    g4.expression_buffer = buffer;
    h4free_memory(compiled);
}

TEST_F(EvalTest, CompiledFormRunsAgainAndAgain) {
    char* compiled = nullptr;
    ASSERT_GT(e4compile("'ab' - 'c' + STR(2, 3, 0)", &compiled), 0);
    for (int i = 0; i < 3; ++i) {
        char* r = e4eval(compiled);
        ASSERT_NE(r, nullptr);
        // The value is copied out before the next e4exec, which writes its own result into the
        // same buffer. e4length must be read before it as well, since it describes the latest
        // result.
        EXPECT_EQ(std::string(r, static_cast<size_t>(e4length())), "abc  2");
        ASSERT_NE(e4exec("'other'"), nullptr);  // the buffer is reused in between
    }
    h4free_memory(compiled);
}

// ---- data files --------------------------------------------------------------------------------

class FieldTest : public EvalTest {
  protected:
    // Record 1 is filled, record 2 is marked deleted and has an empty date, and record 3 has an
    // empty quantity and price. SHORTD is a date field of four characters, for the padding to
    // eight. CUST must get entry 0, as later tests select it by that number.
    void SetUp() override {
        EvalTest::SetUp();
        DbfBuilder b;
        b.field("NAME", 'C', 10)
            .field("QTY", 'N', 5)
            .field("PRICE", 'F', 8, 2)
            .field("PAID", 'L', 1)
            .field("DUE", 'D', 8)
            .field("NOTES", 'M', 10)
            .field("SHORTD", 'D', 4)
            .row({"Smith", "3", "2.50", "T", "19991231", "", "1999"})
            .row({"jones", "12", "-1.25", "n", "", "", ""}, true)
            .row({"Brown", "", "", "", "20000229", "", ""});
        ASSERT_EQ(open("CUST", b), 0);
    }
};

// NAME keeps its full width of 10, so NAME - '!' moves five blanks behind the mark and is 11 long.
// At the end, a memo field is refused with 580 as an operand, even inside a function.
TEST_F(FieldTest, ValuesByType) {
    ASSERT_EQ(d4goto(1), 0);
    check({
        {"NAME", C("Smith     ")},
        {"QTY", N(3)},
        {"PRICE", N(2.5)},
        {"PRICE > 2", L(true)},
        {"PRICE + QTY", N(5.5)},
        {"PAID", L(true)},
        {"DUE", D("19991231")},
        {"DUE < CTOD('20000101')", L(true)},
        {"DTOC(DUE)", C("19991231")},
        {"SHORTD", D("1999    ")},
        {"UPPER(NAME)", C("SMITH     ")},
        {"NAME = 'Smi'", L(true)},
        {"'mit' $ NAME", L(true)},
        {"NAME - '!'", C("Smith!     ")},
        {"QTY * 2 > 10", L(false)},
        {"STR(QTY, 3, 0) + NAME", C("  3Smith     ")},
        {"IIF(PAID, NAME, 'unpaid')", C("Smith     ")},
        {"RECNO()", N(1)},
        {"RECCOUNT()", N(3)},
        {"DELETED()", L(false)},
        {"DEL()", C(" ")},
    });
    check_errors({{"NOTES", 580}, {"UPPER(NOTES)", 580}, {"PAID = .T.", 550}, {"DUE = 1", 550}});
}

TEST_F(FieldTest, ValuesFollowTheCurrentRecord) {
    ASSERT_EQ(d4goto(2), 0);
    check({
        {"NAME", C("jones     ")},
        {"QTY * 2 > 10", L(true)},
        {"PRICE", N(-1.25)},
        {"PAID", L(false)},
        {"DUE", D("        ")},
        {"DUE < CTOD('00010101')", L(true)},
        {"RECNO()", N(2)},
        {"DELETED()", L(true)},
        {"DEL()", C("*")},
        {"DELETED() .AND. .NOT. PAID", L(true)},
    });
    // Skipping 5 from record 2 passes the last of the three records. RECNO() then gives -1, unlike
    // the 0 it gives when no file is open.
    ASSERT_EQ(d4skip(5), 3);  // past the end: blank buffer
    check({{"RECNO()", N(-1)}, {"DELETED()", L(false)}, {"NAME", C(std::string(10, ' '))}});
}

// With no file selected these functions give fixed values instead of failing. RECCOUNT() is -1,
// which keeps this case apart from an open file with no records.
TEST_F(EvalTest, RecordFunctionsWithoutADataFile) {
    check({{"RECNO()", N(0)}, {"RECCOUNT()", N(-1)}, {"DELETED()", L(false)}, {"DEL()", C(" ")}});
}

TEST_F(FieldTest, RecordFunctionsAfterTheFileWasClosed) {
    // Compiled with the file, evaluated after it was closed: the stale number leads nowhere.
    ASSERT_EQ(d4goto(2), 0);
    char* compiled = nullptr;
    // Record 2 is deleted, so the text is '*' followed by ' 2'. Once the file is closed, DELETED()
    // is false and RECNO() is 0, which gives 'x' and ' 0'.
    ASSERT_GT(e4compile("IIF(DELETED(), DEL(), 'x') + STR(RECNO(), 2, 0)", &compiled), 0);
    char* r = e4eval(compiled);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, 3), "* 2");
    ASSERT_EQ(d4close_file(), 0);
    r = e4eval(compiled);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, 3), "x 0");
    // The entry taken by another file: the expression now runs against that one.
    ASSERT_EQ(open("OTHER", DbfBuilder().field("X", 'C', 1).row({"a"}, true)), 0);
    ASSERT_EQ(d4goto(1), 0);
    r = e4eval(compiled);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, 3), "* 1");
    h4free_memory(compiled);
}

// Unlike the record functions, a field has no value to fall back on once its file is closed, so
// the evaluation stops with 580. The form itself stays allocated and still has to be freed.
TEST_F(FieldTest, FieldOfAClosedFileIsRefused) {
    char* compiled = nullptr;
    ASSERT_GT(e4compile("NAME", &compiled), 0);
    ASSERT_EQ(d4close_file(), 0);
    g4.u4last_error = 0;
    EXPECT_EQ(e4eval(compiled), nullptr);
    EXPECT_EQ(g4.u4last_error, 580);
    h4free_memory(compiled);
}

TEST_F(FieldTest, AliasesReadTheirOwnFileAndKeepTheSelection) {
    // CUST is placed on record 3 before ORDERS is opened, because opening a file also selects it.
    // CUST keeps that position while ORDERS moves, and its empty QTY and PRICE read as 0 below.
    ASSERT_EQ(d4goto(3), 0);
    ASSERT_EQ(open("ORDERS", DbfBuilder()
                                 .field("ITEM", 'C', 6)
                                 .field("QTY", 'N', 4)
                                 .row({"bolt", "7"})
                                 .row({"nut", "40"})),
              1);
    ASSERT_EQ(d4goto(2), 0);
    check({
        {"ITEM", C("nut   ")},
        {"QTY", N(40)},
        {"CUST->QTY", N(0)},
        {"CUST->NAME + ITEM", C("Brown     nut   ")},
        {"cust->name = 'Brown'", L(true)},
        {"ORDERS->QTY + CUST->PRICE", N(40)},
        {"RECNO()", N(2)},
        {"RECCOUNT()", N(2)},
    });
    EXPECT_EQ(g4.selected_file, 1);

    // Compiled with CUST selected, evaluated with ORDERS selected: CUST's record, ORDERS kept.
    ASSERT_EQ(d4select_file(0), 1);
    char* compiled = nullptr;
    // RECNO() and RECCOUNT() name no file, so they show that the evaluation switches to the file
    // recorded at compilation: CUST is on record 3 of 3, whereas ORDERS would give 2 and 2.
    ASSERT_GT(e4compile("NAME + STR(RECNO(), 2, 0) + STR(RECCOUNT(), 2, 0)", &compiled), 0);
    ASSERT_EQ(d4select_file(1), 0);
    char* r = e4eval(compiled);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, static_cast<size_t>(e4length())), "Brown      3 3");
    EXPECT_EQ(g4.selected_file, 1);
    // And also when the evaluation fails.
    char* bad = nullptr;
    ASSERT_EQ(d4select_file(0), 1);
    // Compiles without complaint; the mismatch of character and number shows up in e4eval, after
    // it has had to switch to CUST.
    ASSERT_GT(e4compile("NAME + 1", &bad), 0);
    ASSERT_EQ(d4select_file(1), 0);
    EXPECT_EQ(e4eval(bad), nullptr);
    EXPECT_EQ(g4.selected_file, 1);
    h4free_memory(compiled);
    h4free_memory(bad);

    EXPECT_EQ(error_of("NOPE->NAME"), 500);
    EXPECT_EQ(g4.selected_file, 1);
}

// Values side by side up to the end of the 3000-byte buffer.
class LimitTest : public EvalTest {
  protected:
    void SetUp() override {
        EvalTest::SetUp();
        DbfBuilder b;
        // The widths are chosen against the 3000 bytes: with two BIG values, W990 leaves 10 bytes,
        // W991 leaves 9 and W970 leaves 30.
        b.field("BIG", 'C', 1000).field("W990", 'C', 990).field("W991", 'C', 991);
        b.field("W970", 'C', 970);
        b.row({std::string(1000, 'b'), std::string(990, 'm'), std::string(991, 'n'),
               std::string(970, 'o')});
        ASSERT_EQ(open("WIDE", b), 0);
        ASSERT_EQ(d4goto(1), 0);
    }
};

TEST_F(LimitTest, ValuesThatJustFit) {
    const std::string big(1000, 'b');
    Outcome o = run("BIG+BIG+BIG");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.bytes, big + big + big);

    // A function needs 10 bytes before its arguments: here it has exactly that.
    o = run("DTOC(CTOD('20240517')) + W990 + BIG + BIG");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.bytes.size(), 2998u);
    EXPECT_EQ(o.bytes.substr(0, 8), "20240517");

    o = run("STR(1) + W990 + BIG + BIG");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.bytes.size(), 3000u);
    EXPECT_EQ(o.bytes.substr(0, 10), "      1.00");

    // STR's width must fit where its arguments did.
    o = run("STR(1, 30) + W970 + BIG + BIG");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.bytes.size(), 3000u);
}

// Each case goes just past a limit. W991 leaves 9 bytes where a function needs 10, and a width of
// 31 makes 3001. STR(1, 3) fails although its result would fit, because its two arguments need 16
// bytes and 10 are left. A logical or numeric left operand reports 540 and not 550, as its value
// finds no room before the types are compared.
TEST_F(LimitTest, ValuesThatDoNotFit) {
    check_errors({
        {"BIG+BIG+BIG+'x'", 540},
        {"'x'-BIG-BIG-BIG", 540},
        {"BIG+BIG+BIG+BIG", 540},
        {"DTOC(CTOD('20240517')) + W991 + BIG + BIG", 540},
        {"STR(1, 31) + W970 + BIG + BIG", 540},
        {"STR(1, 3) + W990 + BIG + BIG", 540},
        {".T. + BIG + BIG + BIG", 540},
        {"1 + BIG + BIG + BIG", 540},
        {"UPPER(BIG + BIG + BIG + 'x')", 540},
    });
}

}  // namespace
