// The compiler: the compiled layout byte for byte, the grammar's corners, every error it
// reports, and that a failed compilation allocates nothing and leaves the selection alone.
#include <string>
#include <vector>

#include "engine/expr/e4codes.h"
#include "tests/engine/expr/expr_fixture.h"

namespace {

using expr_test::ExprTest;
using morva_test::DbfBuilder;

using Bytes = std::vector<uint8_t>;

Bytes number_item(double d) {
    Bytes b(9, 3);
    std::memcpy(b.data() + 1, &d, 8);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class CompileTest : public ExprTest {
  protected:
    // The whole compiled form, or empty after a failure.
    static Bytes compile(const char* text) {
        char* compiled = nullptr;
        int16_t size = e4compile(text, &compiled);
        if (size < 0) return {};
        Bytes b(compiled, compiled + size);
        h4free_memory(compiled);
        return b;
    }
    // The items behind the header.
    static Bytes items(const char* text) {
        Bytes b = compile(text);
        size_t header = 11 + std::strlen(text) + 1;
        if (b.size() < header) return {};
        return Bytes(b.begin() + static_cast<long>(header), b.end());
    }
    static int16_t compile_error(const char* text) {
        g4.u4last_error = 0;
        char* compiled = nullptr;
        int16_t size = e4compile(text, &compiled);
        if (size >= 0) {
            h4free_memory(compiled);
            return 0;
        }
        return g4.u4last_error;
    }
};

TEST_F(CompileTest, WorkedExampleQtyTimesTwoOverTen) {
    ASSERT_EQ(open("FIRST", DbfBuilder().field("A", 'C', 1)), 0);
    ASSERT_EQ(open("ORDERS", DbfBuilder().field("QTY", 'N', 5).field("NOTE", 'C', 4)), 1);
    Bytes want = cat({{14}, number_item(10.0), {6}, number_item(2.0), {81, 0, 0, 1, 0}});
    EXPECT_EQ(items("QTY * 2 > 10"), want);
    EXPECT_EQ(Bytes(want.begin() + 2, want.begin() + 10), Bytes({0, 0, 0, 0, 0, 0, 0x24, 0x40}));
}

TEST_F(CompileTest, WorkedExampleUpperNameWholeForm) {
    ASSERT_EQ(open("CUST", DbfBuilder().field("ID", 'N', 4).field("NAME", 'C', 10)), 0);
    const char* text = "UPPER(NAME)";
    Bytes want = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x0C};
    want.insert(want.end(), text, text + 11);
    want.insert(want.end(), {0x00, 0x1F, 0x01, 0x51, 0x01, 0x00, 0x00, 0x00});
    ASSERT_EQ(want.size(), 30u);
    EXPECT_EQ(compile(text), want);
}

TEST_F(CompileTest, HeaderKeepsTextAsGivenAndNoFileAsMinusOne) {
    const char* text = "  1 +2 ";
    Bytes b = compile(text);
    Bytes want = cat({number_item(-1.0), {2, 8}});
    want.insert(want.end(), text, text + 8);  // with its zero byte
    want.insert(want.end(), {4});
    ASSERT_GE(b.size(), want.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(want.size())), want);
}

// Items behind the header, for texts whose shape the grammar decides.
TEST_F(CompileTest, ItemShapes) {
    const Bytes two = number_item(2.0), three = number_item(3.0), five = number_item(5.0);
    struct Case {
        const char* text;
        Bytes want;
    };
    const Case cases[] = {
        // left-associative: (2**3)**2
        {"2**3**2", cat({{8}, two, {8}, three, two})},
        {"2^3", cat({{8}, three, two})},
        // a leading sign without a digit is the constant 0 and the binary operator
        {"--5", cat({{5}, number_item(-5.0), number_item(0.0)})},
        {"-(5)", cat({{5}, five, number_item(0.0)})},
        {"+5", number_item(5.0)},
        // .NOT. takes exactly the operand after it
        {".NOT. .T. = .F.", {16, 1, 11, 0}},
        {".NOT..NOT. .T.", {11, 11, 0}},
        // where an operator is expected, .NOT. is a binary operator of its own precedence
        {".T. .NOT. .F.", {11, 1, 0}},
        {"1 + 2 .NOT. .F.", cat({{11, 1, 4}, two, number_item(1.0)})},
        // the point after a number goes back to a following dotted operator
        {"5.AND..T.", cat({{9, 0}, five})},
        {"5.or..f.", cat({{10, 1}, five})},
        {"5.5", number_item(5.5)},
        {"5.", five},
        {"1e3", number_item(1000.0)},
        {"2.5E-1", number_item(0.25)},
        // constants in any case, quotes of the other kind inside
        {".t.", {0}},
        {".True.", {0}},
        {".FALSE.", {1}},
        {".f.", {1}},
        {"'a\"b'", {2, 3, 'a', '"', 'b'}},
        {"\"it's\"", {2, 4, 'i', 't', '\'', 's'}},
        {"''", {2, 0}},
        // operators of two characters
        {"1<>2", cat({{17}, two, number_item(1.0)})},
        {"1#2", cat({{17}, two, number_item(1.0)})},
        {"1<=2", cat({{13}, two, number_item(1.0)})},
        {"1>=2", cat({{12}, two, number_item(1.0)})},
        // functions: count byte, arguments last first; blanks before "(" allowed
        {"DATE()", {19, 0}},
        {"recno ()", {22, 0}},
        {"STR(2,3)", cat({{25, 2}, three, two})},
        {"UPPER('a',)", {31, 1, 2, 1, 'a'}},
        {"iif(.t.,'a','b')", {28, 3, 2, 1, 'b', 2, 1, 'a', 0}},
        // whatever follows a top-level ")" or "," is ignored
        {"5)+'x", five},
        {"5,junk(", five},
        // precedence: * over +, comparison over .AND., .AND. over .OR.
        {"2+3*5", cat({{4, 6}, five, three, two})},
        {".T. .OR. .T. .AND. .F.", {10, 9, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(items(c.text), c.want) << c.text;
    }
}

TEST_F(CompileTest, FieldsAndAliases) {
    ASSERT_EQ(open("CUST", DbfBuilder().field("NAME", 'C', 10).field("CITY", 'C', 8)), 0);
    ASSERT_EQ(open("ORDERS", DbfBuilder().field("QTY", 'N', 5).field("PAID", 'L', 1)), 1);
    struct Case {
        const char* text;
        Bytes want;
    };
    const Case cases[] = {
        {"QTY", {81, 0, 0, 1, 0}},
        {"qty", {81, 0, 0, 1, 0}},
        {"CUST->CITY", {81, 1, 0, 0, 0}},
        {"cust->name", {81, 0, 0, 0, 0}},
        {"ORDERS->PAID", {81, 1, 0, 1, 0}},
        // (QTY > 5) .AND. PAID
        {"QTY > 5.AND.PAID", cat({{9, 81, 1, 0, 1, 0, 14}, number_item(5.0), {81, 0, 0, 1, 0}})},
        {"-QTY", cat({{5, 81, 0, 0, 1, 0}, number_item(0.0)})},
        // after an alias, a name that is no field is read again as an operand
        {"CUST->7", number_item(7.0)},
        {"QTY .AND. PAID", {9, 81, 1, 0, 1, 0, 81, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(items(c.text), c.want) << c.text;
        EXPECT_EQ(g4.selected_file, 1) << c.text;
    }
    // The header names the file selected while compiling, not the alias's.
    Bytes b = compile("CUST->NAME");
    ASSERT_GE(b.size(), 9u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 9), number_item(1.0));
}

TEST_F(CompileTest, Errors) {
    ASSERT_EQ(open("ORDERS", DbfBuilder().field("A", 'L', 1).field("B", 'L', 1)), 0);
    const std::string nest65 = std::string(65, '(') + "1" + std::string(65, ')');
    const std::string calls65 = [] {
        std::string s;
        for (int i = 0; i < 65; ++i) s += "UPPER(";
        return s + "'a'" + std::string(65, ')');
    }();
    const std::string text255 = "'" + std::string(253, 'x') + "'";
    const std::string blanks255 = "1" + std::string(254, ' ');
    const std::string constant256 = "'" + std::string(256, 'x') + "'";
    std::string long_sum;  // its output overflows long before the stray character is reached
    for (int i = 0; i < 400; ++i) long_sum += "1+";
    long_sum += "@";
    struct Case {
        std::string text;
        int16_t error;
    };
    const Case cases[] = {
        {"NOPE->A", 500},
        {"UPPER('a'", 520},
        {"STR(1,2 3)", 575},
        {nest65, 540},
        {calls65, 540},
        {text255, 540},
        {blanks255, 540},
        {constant256, 540},
        {long_sum, 540},
        {"(1", 560},
        {"(1,2)", 560},
        {"UPPER(", 560},
        {"UPPER('a',", 560},
        {"FOO(1)", 570},
        {"DATES()", 570},
        {"DAT()", 570},
        {"1 > 5.AND.DELETED()", 570},
        {"5 (1)", 570},
        {"1 2", 575},
        {"1E", 575},  // an E without digits is no exponent, and no operator either
        {"1 .XOR. 2", 575},
        {"1 =< 2", 580},
        {"1 & 2", 575},
        {"A.AND.B", 580},
        {"", 580},
        {"   ", 580},
        {".5", 580},
        {"DATE( )", 580},
        {"NOSUCH", 580},
        {"1 +", 580},
        {"+", 580},
        {"()", 580},
        {"UPPER(,'a')", 580},
        {"'abc", 590},
        {"\"abc'", 590},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compile_error(c.text.c_str()), c.error) << c.text;
    }
}

TEST_F(CompileTest, LimitsThatStillFit) {
    const std::string nest64 = std::string(64, '(') + "1" + std::string(64, ')');
    const std::string text254 = "'" + std::string(252, 'x') + "'";
    const std::string blanks254 = "1" + std::string(253, ' ');
    for (const std::string& t : {nest64, text254, blanks254}) {
        EXPECT_EQ(compile_error(t.c_str()), 0) << t;
    }
    Bytes b = compile(text254.c_str());
    EXPECT_EQ(b.size(), 11u + 255u + 2u + 252u);
    EXPECT_EQ(b[10], 255);
}

TEST_F(CompileTest, FailureAllocatesNothingAndKeepsSelection) {
    ASSERT_EQ(open("CUST", DbfBuilder().field("NAME", 'C', 10)), 0);
    ASSERT_EQ(open("ORDERS", DbfBuilder().field("QTY", 'N', 5)), 1);
    char sentinel = 0;
    for (const char* text : {"CUST->NAME +", "NOPE->QTY", "QTY +", "'open"}) {
        dos::faults().fail_alloc = 1;  // a call of the allocator would use it up
        char* out = &sentinel;
        EXPECT_EQ(e4compile(text, &out), -1) << text;
        EXPECT_EQ(out, &sentinel) << text;
        EXPECT_EQ(g4.selected_file, 1) << text;
        EXPECT_EQ(dos::faults().fail_alloc, 1) << text;
    }
    // A valid text whose block cannot be had fails with the allocator's report.
    dos::faults().fail_alloc = 1;
    g4.u4last_error = 0;
    char* out = &sentinel;
    EXPECT_EQ(e4compile("CUST->NAME", &out), -1);
    EXPECT_EQ(g4.u4last_error, 900);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(g4.selected_file, 1);
}

TEST_F(CompileTest, SizeIsTheWholeBlock) {
    char* compiled = nullptr;
    EXPECT_EQ(e4compile("1+2", &compiled), 11 + 4 + 9 + 9 + 1);
    h4free_memory(compiled);
}

TEST_F(CompileTest, TextInsideTheWorkBufferIsReadBeforeItIsOverwritten) {
    // A character result used as the next text: the stack and output must not corrupt it.
    char* r = e4exec("'1+2+3+4+5+6+7+8+9+10+11+12+13+14+15+16+17+18+19+20+21+22+23+24+25'");
    ASSERT_NE(r, nullptr);
    char* n = e4exec(r);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(e4type(), 'N');
    double d;
    std::memcpy(&d, n, 8);
    EXPECT_EQ(d, 325.0);
}

}  // namespace
