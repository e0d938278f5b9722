// The compiler checked from the outside: compiled bytes of texts whose shape the grammar fixes,
// the limits of the work buffer's stack and output, name runs and aliases, and the error each
// malformed text reports, with nothing allocated and the selection kept after a failure.
#include <cstring>
#include <string>
#include <vector>

#include "engine/data/d4internal.h"
#include "tests/engine/data/engine_fixture.h"
#include "tests/engine/expr/expr_fixture.h"

namespace {

using expr_test::ExprTest;
using morva_test::DbfBuilder;

using Bytes = std::vector<uint8_t>;

Bytes num(double d) {
    Bytes b(9, 3);
    std::memcpy(b.data() + 1, &d, 8);
    return b;
}
Bytes str(const std::string& s) {
    Bytes b = {2, static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
Bytes field(int16_t file, int16_t index) {
    return {81, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(file), static_cast<uint8_t>(file >> 8)};
}
Bytes seq(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Compiled {
    int16_t size = -1;
    Bytes bytes;        // the whole block
    int16_t error = 0;  // u4last_error after the call
};

Compiled compile(const std::string& text) {
    g4.u4last_error = 0;
    Compiled c;
    char* block = nullptr;
    c.size = e4compile(text.c_str(), &block);
    c.error = g4.u4last_error;
    if (c.size >= 0 && block != nullptr) {
        c.bytes.assign(block, block + c.size);
        h4free_memory(block);
    }
    return c;
}

// The items behind the header (number item, then the text as a character item).
Bytes items(const std::string& text) {
    Compiled c = compile(text);
    const size_t header = 9 + 2 + text.size() + 1;
    if (c.size < 0 || c.bytes.size() < header) return {};
    return Bytes(c.bytes.begin() + static_cast<long>(header), c.bytes.end());
}

// Data-file numbers depend on the pool's free chain: every test starts from a new engine.
class FreshEngine : public ExprTest {
  protected:
    void SetUp() override {
        engine_test::reset_engine();
        ExprTest::SetUp();
    }
};

// Two files: ORD (number 0) with QTY, PAID, NAME, A, B and a ten-character name; CUST
// (number 1) with CITY and NAME.
class ReviewCompile : public FreshEngine {
  protected:
    void SetUp() override {
        FreshEngine::SetUp();
        DbfBuilder ord;
        ord.field("QTY", 'N', 5)
            .field("PAID", 'L', 1)
            .field("NAME", 'C', 6)
            .field("A", 'L', 1)
            .field("B", 'L', 1)
            .field("ABCDEFGHIJ", 'C', 2);
        ASSERT_EQ(open("ORD", ord), 0);
        ASSERT_EQ(open("CUST", DbfBuilder().field("CITY", 'C', 8).field("NAME", 'C', 4)), 1);
        ASSERT_EQ(d4select_file(0), 1);
    }
};

TEST_F(ReviewCompile, HeaderHoldsTheSelectedFileAndTheTextAsGiven) {
    for (int16_t selected : {0, 1}) {
        d4select_file(selected);
        const std::string text = " 1 +\t2 ";
        Compiled c = compile(text);
        ASSERT_GT(c.size, 0) << c.error;
        EXPECT_EQ(static_cast<size_t>(c.size), c.bytes.size());
        Bytes want = seq({num(selected), {2, static_cast<uint8_t>(text.size() + 1)}});
        want.insert(want.end(), text.begin(), text.end());
        want.push_back(0);
        ASSERT_GE(c.bytes.size(), want.size());
        EXPECT_EQ(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<long>(want.size())), want);
        EXPECT_EQ(g4.selected_file, selected);
    }
}

TEST_F(FreshEngine, WorkedExampleQtyTimesTwoOverTen) {
    // File 1 with QTY as its field 0.
    ASSERT_EQ(open("FIRST", DbfBuilder().field("NAME", 'C', 3).field("X", 'C', 1)), 0);
    ASSERT_EQ(open("SECOND", DbfBuilder().field("QTY", 'N', 4)), 1);
    EXPECT_EQ(items("QTY * 2 > 10"), seq({{14},
                                          {3, 0, 0, 0, 0, 0, 0, 0x24, 0x40},
                                          {6},
                                          {3, 0, 0, 0, 0, 0, 0, 0, 0x40},
                                          {81, 0, 0, 1, 0}}));
}

TEST_F(FreshEngine, WorkedExampleUpperNameIsThirtyBytes) {
    // File 0 with NAME as its field 1.
    ASSERT_EQ(open("FIRST", DbfBuilder().field("ID", 'N', 3).field("NAME", 'C', 3)), 0);
    const std::string text = "UPPER(NAME)";
    Bytes want = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x0C};
    want.insert(want.end(), text.begin(), text.end());
    want.insert(want.end(), {0x00, 0x1F, 0x01, 0x51, 0x01, 0x00, 0x00, 0x00});
    Compiled c = compile(text);
    EXPECT_EQ(c.size, 30);
    EXPECT_EQ(c.bytes, want);
}

// Texts whose compiled items the grammar and the precedences decide.
TEST_F(ReviewCompile, ItemOrderFollowsPrecedenceAndAssociativity) {
    const Bytes qty = field(0, 0), paid = field(0, 1), name = field(0, 2);
    const Bytes a = field(0, 3), b = field(0, 4);
    struct Case {
        std::string text;
        Bytes want;
    } cases[] = {
        {"2+3*4", seq({{4, 6}, num(4), num(3), num(2)})},
        {"(2+3)*4", seq({{6}, num(4), {4}, num(3), num(2)})},
        {"2**3**2", seq({{8}, num(2), {8}, num(3), num(2)})},
        {"7-2-1", seq({{5}, num(1), {5}, num(2), num(7)})},
        {"8/4*2", seq({{6}, num(2), {7}, num(4), num(8)})},
        {"2^3*2", seq({{6}, num(2), {8}, num(3), num(2)})},
        // comparison (6) binds tighter than .AND. (4), .AND. tighter than .OR. (3)
        {"A .OR. B .AND. PAID", seq({{10, 9}, paid, b, a})},
        {"A .AND. B .OR. PAID", seq({{10}, paid, {9}, b, a})},
        {"QTY > 1 .AND. QTY < 9", seq({{9, 15}, num(9), qty, {14}, num(1), qty})},
        {"1 = 2 = 3", seq({{16}, num(3), {16}, num(2), num(1)})},
        {"NAME $ 'XY'", seq({{18}, str("XY"), name})},
        {"1 <> 2 # 3", seq({{17}, num(3), {17}, num(2), num(1)})},
        {"1<2", seq({{15}, num(2), num(1)})},
        {"1>2", seq({{14}, num(2), num(1)})},
        {"1<=2", seq({{13}, num(2), num(1)})},
        {"1>=2", seq({{12}, num(2), num(1)})},
        // a leading .NOT. takes one operand; as an operator it has precedence 5
        {".NOT. A = B", seq({{16}, b, {11}, a})},
        {".NOT. .NOT. A", seq({{11, 11}, a})},
        {".not.(A .AND. B)", seq({{11, 9}, b, a})},
        {"A .NOT. B", seq({{11}, b, a})},
        {"1 = 2 .NOT. 3 + 4", seq({{11, 4}, num(4), num(3), {16}, num(2), num(1)})},
        // signs
        {"-QTY", seq({{5}, qty, num(0)})},
        {"--5", seq({{5}, num(-5), num(0)})},
        {"+-5", seq({{4}, num(-5), num(0)})},
        {"-5", num(-5)},
        {"3--2", seq({{5}, num(-2), num(3)})},
        {"3 - -2", seq({{5}, num(-2), num(3)})},
        // a number's last point goes back to a dotted operator that follows it
        {"QTY > 5.AND.PAID", seq({{9}, paid, {14}, num(5), qty})},
        {"5.and.PAID", seq({{9}, paid, num(5)})},
        {"5.OR.PAID", seq({{10}, paid, num(5)})},
        {"5 .NOT. PAID", seq({{11}, paid, num(5)})},
        {"5.NOT.PAID", seq({{11}, paid, num(5)})},
        {"1.5E2", num(150)},
        {"2e-1", num(0.2)},
        {"12.", num(12)},
        {"007", num(7)},
        // constants
        {".T.", {0}},
        {".t.", {0}},
        {".TRUE.", {0}},
        {".True.", {0}},
        {".F.", {1}},
        {".false.", {1}},
        {"'it\"s'", str("it\"s")},
        {"\"it's\"", str("it's")},
        {"''", str("")},
        {"'a' + \"b\"", seq({{4}, str("b"), str("a")})},
        // functions: count byte, then arguments last first
        {"DATE()", {19, 0}},
        {"DTOC(DATE())", {20, 1, 19, 0}},
        {"ctod('x')", seq({{21, 1}, str("x")})},
        {"RECNO()", {22, 0}},
        {"RecCount()", {23, 0}},
        {"TIME()", {24, 0}},
        {"STR(QTY, 5, 1)", seq({{25, 3}, num(1), num(5), qty})},
        {"VAL(NAME)", seq({{26, 1}, name})},
        {"SUBSTR(NAME, 2, 3)", seq({{27, 3}, num(3), num(2), name})},
        {"IIF(PAID, 1, 2)", seq({{28, 3}, num(2), num(1), paid})},
        {"DELETED()", {29, 0}},
        {"DEL()", {30, 0}},
        {"upper(name)", seq({{31, 1}, name})},
        {"DTOS(DATE())", {32, 1, 19, 0}},
        {"UPPER (NAME)", seq({{31, 1}, name})},
        {"UPPER(NAME,)", seq({{31, 1}, name})},
        {"STR(1,2,)", seq({{25, 2}, num(2), num(1)})},
        {"STR( 1 , 2 )", seq({{25, 2}, num(2), num(1)})},
        {"STR(1+2*3)", seq({{25, 1, 4, 6}, num(3), num(2), num(1)})},
        {"UPPER(NAME)+'X'", seq({{4}, str("X"), {31, 1}, name})},
        // the expression ends at a top-level ")" or ","; the rest is ignored
        {"QTY)+'", qty},
        {"QTY,NAME", qty},
        {"(QTY))", qty},
        // blanks are the bytes 1 to 32
        {std::string("\x01QTY\x1F*\t2\n"), seq({{6}, num(2), qty})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(items(c.text), c.want) << c.text;
    }
}

// Name runs: fields by name (at most 10 characters), aliases, and the fall-back to the
// operand rules at the unchanged position.
TEST_F(ReviewCompile, NamesFieldsAndAliases) {
    struct Case {
        std::string text;
        Bytes want;
        int16_t error;
    } cases[] = {
        {"qty", field(0, 0), 0},
        {"Paid", field(0, 1), 0},
        {"ABCDEFGHIJ", field(0, 5), 0},
        {"abcdefghij", field(0, 5), 0},
        // eleven characters are never looked up, so this is no field
        {"ABCDEFGHIJK", {}, 580},
        {"CUST->CITY", field(1, 0), 0},
        {"cust->name", field(1, 1), 0},
        {"CUST.DBF->CITY", field(1, 0), 0},
        {"ORD->NAME", field(0, 2), 0},
        {"CUST->NAME + NAME", seq({{4}, field(0, 2), field(1, 1)}), 0},
        // after an alias, a run that is no field is read again as an operand
        {"CUST->7", num(7), 0},
        {"CUST->QTY", {}, 580},
        {"CUST->", {}, 580},
        {"NOPE->CITY", {}, 500},
        {"NOPE->", {}, 500},
        // the arrow must follow the run directly
        {"CUST ->CITY", {}, 580},
        // the point is a name character
        {"A.AND.B", {}, 580},
        {"A .AND. B", seq({{9}, field(0, 4), field(0, 3)}), 0},
        {"QTY.OR.PAID", {}, 580},
        // a run that reaches "(" is a function name, whatever it begins with
        {"QTY > 5.AND.DELETED()", {}, 570},
        {"5(1)", {}, 570},
        {"QTY (1)", {}, 570},
        {"DELETE()", {}, 570},
        {"DELETEDX()", {}, 570},
        {"RECCOUNTS()", {}, 570},
        {"_X", {}, 580},
    };
    for (const Case& c : cases) {
        Compiled k = compile(c.text);
        if (c.error == 0) {
            EXPECT_EQ(items(c.text), c.want) << c.text;
        } else {
            EXPECT_EQ(k.size, -1) << c.text;
            EXPECT_EQ(k.error, c.error) << c.text;
        }
        EXPECT_EQ(g4.selected_file, 0) << c.text;
    }
}

TEST_F(ReviewCompile, MalformedTextsReportTheirErrors) {
    struct Case {
        std::string text;
        int16_t error;
    } cases[] = {
        // only the end of the text can follow an argument other than "," or ")"
        {"UPPER(NAME", 520}, {"STR(1, 2", 520},     {"UPPER(NAME 1)", 575},
        {"STR(1;2)", 575},   {"(1", 560},           {"((1)", 560},
        {"(1 2)", 575},      {"UPPER(", 560},       {"UPPER(NAME,", 560},
        {"STR(1,2,", 560},   {"NOFUNC(1)", 570},    {"1 2", 575},
        {"QTY NAME", 575},   {"1 .XOR. 2", 575},    {"1 .AND 2", 575},
        {"1 ! 2", 575},      {"1 == 2", 580},       {"", 580},
        {" \t ", 580},       {".5", 580},           {"-.5", 580},
        {"DATE( )", 580},    {"UPPER(,NAME)", 580}, {"1 +", 580},
        {"1 + )", 580},      {"1 * ,", 580},        {")", 580},
        {".NOT.", 580},      {"\x80", 580},         {"1 +\xA0 2", 580},
        {"'abc", 590},       {"\"abc'", 590},       {"UPPER('a)", 590},
    };
    for (const Case& c : cases) {
        Compiled k = compile(c.text);
        EXPECT_EQ(k.size, -1) << c.text;
        EXPECT_EQ(k.error, c.error) << c.text;
    }
}

// The text with its zero byte fits 255 bytes; a constant holds 255 bytes at most.
TEST_F(ReviewCompile, TextLength) {
    const std::string t254 = "1" + std::string(253, ' ');
    const std::string t255 = t254 + " ";
    EXPECT_EQ(t254.size(), 254u);
    Compiled ok = compile(t254);
    ASSERT_GT(ok.size, 0) << ok.error;
    EXPECT_EQ(ok.bytes[10], 255);
    Compiled no = compile(t255);
    EXPECT_EQ(no.size, -1);
    EXPECT_EQ(no.error, 540);

    // A syntax error is found before the length is looked at.
    Compiled bad = compile(std::string(300, ' ') + "+");
    EXPECT_EQ(bad.error, 580);
}

// Operator stack: 64 entries of pending operators, open parentheses and open calls together.
TEST_F(ReviewCompile, OperatorStackHoldsSixtyFourEntries) {
    auto nested = [](int parens) {
        return std::string(static_cast<size_t>(parens), '(') + "1" +
               std::string(static_cast<size_t>(parens), ')');
    };
    EXPECT_GT(compile(nested(64)).size, 0);
    Compiled k = compile(nested(65));
    EXPECT_EQ(k.size, -1);
    EXPECT_EQ(k.error, 540);

    // 63 parentheses and one pending operator inside them: 64 entries.
    const std::string mixed64 = std::string(63, '(') + "1+2" + std::string(63, ')');
    EXPECT_GT(compile(mixed64).size, 0) << compile(mixed64).error;
    // Two pending operators inside 63 parentheses: 65.
    const std::string mixed65 = std::string(63, '(') + "1+2*3" + std::string(63, ')');
    k = compile(mixed65);
    EXPECT_EQ(k.error, 540);

    // Function calls hold a marker each.
    std::string calls;
    for (int i = 0; i < 32; ++i) calls += "VAL(";
    calls += std::string(32, '(') + "'a'" + std::string(64, ')');
    EXPECT_GT(compile(calls).size, 0);
    calls = "VAL(" + calls + ")";
    EXPECT_EQ(compile(calls).error, 540);
}

TEST_F(ReviewCompile, FailureAllocatesNothingAndKeepsTheSelection) {
    d4select_file(1);
    const int32_t blocks = h4live_blocks();
    for (const char* text :
         {"ORD->QTY +", "NOPE->CITY", "ORD->QTY * (1", "CUST->CITY $", "ORD->NAME = 'x"}) {
        char* out = reinterpret_cast<char*>(&out);
        EXPECT_EQ(e4compile(text, &out), -1) << text;
        EXPECT_EQ(out, reinterpret_cast<char*>(&out)) << text;
        EXPECT_EQ(g4.selected_file, 1) << text;
        EXPECT_EQ(h4live_blocks(), blocks) << text;
    }
    // A success allocates exactly one block, of the size given.
    char* out = nullptr;
    int16_t size = e4compile("ORD->QTY + 1", &out);
    ASSERT_GT(size, 0);
    EXPECT_EQ(h4live_blocks(), blocks + 1);
    EXPECT_EQ(g4.selected_file, 1);
    h4free_memory(out);
}

// The compiled output must stay above byte 64 of a smaller work buffer.
class SmallBufferCompile : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_test::reset_engine();
        ASSERT_EQ(d4init(2, 2, 2, 120), 0);
    }
    // The next test starts the engine again with its usual buffer.
    void TearDown() override { engine_test::reset_engine(); }
};

TEST_F(SmallBufferCompile, OutputStopsAtTheStack) {
    // 120 - 64 = 56 bytes of output. "1+1+1" needs 3 x 9 + 2 codes and a header of 9 + 2 + 6.
    EXPECT_EQ(compile("1+1+1").size, 46);
    // Every blank adds a byte to the header's text: ten more fill the room exactly.
    EXPECT_EQ(compile("1+1+1" + std::string(10, ' ')).size, 56);
    Compiled k = compile("1+1+1" + std::string(11, ' '));
    EXPECT_EQ(k.size, -1);
    EXPECT_EQ(k.error, 540);
    k = compile("1+1+1+1");
    EXPECT_EQ(k.error, 540);
}

}  // namespace
