// Randomized expressions with a fixed seed. Generated well-typed expressions, printed with only
// the parentheses precedence and left-associativity need, must compile and give the value a
// small model computes. Mutated and random texts, valid or not, must either fail with one of
// the compiler's or evaluator's error numbers or give a well-formed value, and must leave the
// selection and the records alone. Run under the sanitizers, this shows that no text makes
// the engine read or write outside its buffers.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/expr/expr_fixture.h"

namespace {

using expr_test::ExprTest;
using expr_test::Outcome;
using morva_test::DbfBuilder;

// Truncation toward zero, held inside the range of a long.
long to_long(double d) {
    // The clamp comes before the cast because converting a double that does not fit a long is
    // undefined. For example, -2.7 gives -2 and 1e20 gives 10 to the power 15.
    return static_cast<long>(std::clamp(std::trunc(d), -1e15, 1e15));
}

// A value tagged by type: 'N' uses n, 'L' uses l and 'C' uses c. The other members keep neutral
// values and are not compared.
struct Val {
    char type = 0;
    double n = 0;
    bool l = false;
    std::string c;
};

// An expression's text and the value the model expects for it, built together so that neither is
// derived from the other. The default precedence of 100 lies above every operator's, so an operand
// gets no parentheses in binary().
struct Expr {
    std::string text;
    Val val;
    int prec = 100;  // precedence of the top operator; 100 for an operand
};

// The record contents as the model sees them. SetUp writes the same values to CUST, so strings
// carry their blanks up to the full field width; a shorter name would no longer equal the bytes
// the engine returns.
struct Row {
    std::string name;  // NAME, C 8
    double qty;        // QTY, N 4
    bool paid;         // PAID, L
    std::string due;   // DUE, D 8
    bool deleted;
};
// The index is the record number minus one. The rows bring in a zero divisor, a negative number,
// leading blanks, an empty date and a deleted record.
const Row kRows[] = {
    {"Ab c    ", 7, true, "20240229", false},
    {"zz      ", 0, false, "        ", true},
    {"   x    ", -3, true, "19991231", false},
};
const std::string kItem = "nut ";  // ORDERS->ITEM, C 4
// Must agree with the "12" that SetUp writes to AMT.
constexpr double kAmount = 12;     // ORDERS->AMT, N 3

// Builds random expressions by recursion, one method per result type. Each method draws its parts
// first, then joins their texts and computes the result from their values. It keeps references to
// the random source and the row, so both must outlive it.
class Generator {
  public:
    Generator(std::mt19937& rng, const Row& row, int record)
        : rng_(rng), row_(row), record_(record) {}

    Expr any(int depth) {
        switch (pick(3)) {
            case 0:
                return number(depth);
            case 1:
                return logical(depth);
            default:
                return character(depth);
        }
    }

    Expr number(int depth) {
        // At depth 0 just the first four cases can be drawn, and these do not recurse, which ends
        // the recursion. Above that, cases 5 to 9 share the default branch, so half of the draws
        // give a binary operator.
        int k = depth <= 0 ? pick(4) : pick(10);
        switch (k) {
            case 0: {
                int v = pick(21);
                return atom(std::to_string(v), N(v));
            }
            case 1:
                return atom(pick(2) ? "QTY" : "qty", N(row_.qty));
            case 2:
                return atom(pick(2) ? "RECNO()" : "recno ()", N(record_));
            case 3:
                return atom("ORDERS->AMT", N(kAmount));
            case 4: {
                // Separate declarators are initialized from left to right, so the random draws
                // happen in a fixed order. Moving these calls into one function's argument list
                // would leave that order to the compiler.
                Expr a = logical(depth - 1), b = number(depth - 1), c = number(depth - 1);
                return atom("IIF(" + a.text + ", " + b.text + ", " + c.text + ")",
                            a.val.l ? b.val : c.val);
            }
            default: {
                static const char* const ops[] = {"+", "-", "*", "/", "**"};
                const int op = pick(5);
                Expr l = number(depth - 1);
                // The exponent is a plain literal from 0 to 3, which keeps the power real for a
                // negative base: -3 ** 3 is -27, while a fractional exponent could give no number.
                // The value 0 is a placeholder that the next line replaces by reading the text
                // back, since a second pick would draw another number.
                Expr r = op == 4 ? atom(std::to_string(pick(4)), N(0)) : number(depth - 1);
                if (op == 4) r.val = N(std::stod(r.text));
                const double a = l.val.n, b = r.val.n;
                double v = 0;
                switch (op) {
                    case 0:
                        v = a + b;
                        break;
                    case 1:
                        v = a - b;
                        break;
                    case 2:
                        v = a * b;
                        break;
                    case 3:
                        // In the model, division by zero gives 0 and is not an error; row 2, with
                        // QTY 0, reaches this easily.
                        v = b == 0 ? 0 : a / b;
                        break;
                    default:
                        v = std::pow(a, b);
                        if (!std::isfinite(v)) v = 0;
                        break;
                }
                // Operators 0 and 1 (+ and -) have precedence 7, 2 and 3 (* and /) have 8, and **
                // has 9. The index follows the order of ops, so reordering that table changes the
                // precedences as well.
                return binary(l, ops[op], op < 2 ? 7 : op < 4 ? 8 : 9, r, N(v));
            }
        }
    }

    Expr logical(int depth) {
        int k = depth <= 0 ? pick(3) : pick(10);
        switch (k) {
            case 0: {
                static const char* const t[] = {".T.", ".t.", ".TRUE.", ".True."};
                static const char* const f[] = {".F.", ".f.", ".FALSE.", ".false."};
                bool v = pick(2);
                return atom(v ? t[pick(4)] : f[pick(4)], L(v));
            }
            case 1:
                return atom("PAID", L(row_.paid));
            case 2:
                return atom("DELETED()", L(row_.deleted));
            case 3:
            case 4: {
                static const char* const ops[] = {">=", "<=", ">", "<", "=", "#", "<>"};
                const int op = pick(7);
                Expr l = number(depth - 1), r = number(depth - 1);
                const double a = l.val.n, b = r.val.n;
                // Computes all seven relations and picks one by the operator's index, so the
                // entries must stay in the order of ops. Both "#" and "<>" mean unequal.
                const bool v[] = {a >= b, a <= b, a > b, a < b, a == b, a != b, a != b};
                return binary(l, ops[op], 6, r, L(v[op]));
            }
            case 5: {
                static const char* const ops[] = {">=", "<=", ">", "<", "=", "#", "$"};
                const int op = pick(7);
                Expr l = character(depth - 1), r = character(depth - 1);
                const std::string& a = l.val.c;
                const std::string& b = r.val.c;
                // Strings are compared over the length of the shorter one, so 'AB' = 'A' is true
                // and an empty string equals any other.
                size_t n = std::min(a.size(), b.size());
                int c = a.compare(0, n, b, 0, n);
                // The last entry belongs to "$", which asks whether the left string occurs inside
                // the right one. It uses the full strings, trailing blanks included, and an empty
                // left string is found in any right one.
                const bool v[] = {
                    c >= 0, c <= 0, c > 0, c < 0, c == 0, c != 0, b.find(a) != std::string::npos};
                return binary(l, ops[op], 6, r, L(v[op]));
            }
            case 6: {
                Expr x = logical(depth - 1);
                // A leading .NOT. takes a single operand, so a binary expression after it needs
                // parentheses: without them, .NOT. A = B would negate A alone. For the same reason
                // the result counts as an operand and can stand beside any operator unwrapped.
                std::string t = x.prec < 100 ? "(" + x.text + ")" : x.text;
                return atom(".NOT. " + t, L(!x.val.l));
            }
            case 7: {
                Expr a = logical(depth - 1), b = logical(depth - 1), c = logical(depth - 1);
                return atom("IIF(" + a.text + "," + b.text + "," + c.text + ")",
                            a.val.l ? b.val : c.val);
            }
            default: {
                const bool is_and = pick(2);
                Expr l = logical(depth - 1), r = logical(depth - 1);
                // .AND. binds tighter (4) than .OR. (3), so an .OR. below an .AND. gets
                // parentheses, while an .AND. on either side of an .OR. gets none.
                return binary(l, is_and ? ".AND." : ".OR.", is_and ? 4 : 3, r,
                              L(is_and ? (l.val.l && r.val.l) : (l.val.l || r.val.l)));
            }
        }
    }

    Expr character(int depth) {
        int k = depth <= 0 ? pick(4) : pick(10);
        switch (k) {
            case 0: {
                static const char kAlphabet[] = "AB ab'\"";
                std::string s;
                for (int i = pick(5); i > 0; --i) s += kAlphabet[pick(7)];
                // Uses the single quote unless the string contains one, then the double quote. The
                // next line matters when both occur: a'"b is delimited by double quotes and loses
                // its inner one, leaving a'b, because a constant cannot hold its own delimiter.
                char q = s.find('\'') == std::string::npos ? '\'' : '"';
                s.erase(std::remove(s.begin(), s.end(), q), s.end());
                return atom(q + s + q, C(s));
            }
            case 1:
                return atom(pick(2) ? "NAME" : "Name", C(row_.name));
            case 2:
                return atom("ORDERS->ITEM", C(kItem));
            case 3:
                // The model expects the eight stored bytes from both functions, which for an empty
                // date are eight blanks.
                return atom(pick(2) ? "DTOC(DUE)" : "DTOS(DUE)", C(row_.due));
            case 4: {
                Expr x = character(depth - 1);
                std::string u = x.val.c;
                for (char& ch : u) {
                    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
                }
                return atom("UPPER(" + x.text + ")", C(u));
            }
            case 5: {
                Expr x = character(depth - 1), s = number(depth - 1), n = number(depth - 1);
                const std::string& c = x.val.c;
                std::string v;
                // An empty string has to skip this block, since std::clamp is undefined when its
                // lower bound 1 exceeds its upper bound 0.
                if (!c.empty()) {
                    // The start is held within the string first, and the count is then held to
                    // what remains from there. For "nut " with start 3 and count 9, two bytes
                    // remain, giving "t "; a start of 0 becomes 1.
                    long start = std::clamp(to_long(s.val.n), 1L, static_cast<long>(c.size()));
                    long count =
                        std::clamp(to_long(n.val.n), 0L, static_cast<long>(c.size()) - (start - 1));
                    v = c.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count));
                }
                return atom("SUBSTR(" + x.text + ", " + s.text + ", " + n.text + ")", C(v));
            }
            case 6: {
                Expr a = logical(depth - 1), b = character(depth - 1), c = character(depth - 1);
                return atom("IIF(" + a.text + ", " + b.text + ", " + c.text + ")",
                            a.val.l ? b.val : c.val);
            }
            default: {
                const bool plus = pick(2);
                Expr l = character(depth - 1), r = character(depth - 1);
                std::string v;
                if (plus) {
                    v = l.val.c + r.val.c;
                } else {
                    // "-" moves the left operand's trailing blanks behind the right operand: "nut
                    // " - "AB" gives "nutAB ". The length is the same as with "+". An all-blank
                    // left operand has keep 0, so all of it moves.
                    size_t keep = l.val.c.find_last_not_of(' ');
                    keep = keep == std::string::npos ? 0 : keep + 1;
                    v = l.val.c.substr(0, keep) + r.val.c + std::string(l.val.c.size() - keep, ' ');
                }
                return binary(l, plus ? "+" : "-", 7, r, C(v));
            }
        }
    }

  private:
    // Gives 0 to n - 1, so n must be at least 1. All draws share one stream: adding, removing or
    // reordering a draw changes every expression generated after it, even with the same seed.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    static Val N(double d) { return {'N', d, false, {}}; }
    static Val L(bool b) { return {'L', 0, b, {}}; }
    static Val C(std::string s) { return {'C', 0, false, std::move(s)}; }
    static Expr atom(std::string text, Val v) { return {std::move(text), std::move(v), 100}; }

    // Parentheses only where the grammar needs them: a looser left operand, or a right
    // operand that is not tighter (all binary operators are left-associative).
    static Expr binary(const Expr& l, const char* op, int prec, const Expr& r, Val v) {
        // A left operand of equal precedence stays bare, so (7 - 2) - 1 prints as 7 - 2 - 1, but 2
        // + 3 before "*" is wrapped.
        std::string lt = l.prec < prec ? "(" + l.text + ")" : l.text;
        // Equal precedence is wrapped on the right: 7 - (2 - 1) without parentheses would be read
        // as (7 - 2) - 1 and give 4 instead of 6.
        std::string rt = r.prec <= prec ? "(" + r.text + ")" : r.text;
        // The blanks around the operator are needed, because the point is a name character:
        // A.AND.B would be read as one name.
        return {lt + " " + op + " " + rt, std::move(v), prec};
    }

    std::mt19937& rng_;
    const Row& row_;
    int record_;
};

class RandomTest : public ExprTest {
  protected:
    void SetUp() override {
        ExprTest::SetUp();
        // The opening order fixes the file numbers: ORDERS is 0 and CUST is 1, the numbers state()
        // looks up.
        ASSERT_EQ(open("ORDERS",
                       DbfBuilder().field("ITEM", 'C', 4).field("AMT", 'N', 3).row({kItem, "12"})),
                  0);
        // Must run while ORDERS is still selected. Opening CUST then moves the selection, so the
        // d4goto calls in the tests position CUST and leave ORDERS on its single record.
        ASSERT_EQ(d4goto(1), 0);
        DbfBuilder cust;
        cust.field("NAME", 'C', 8).field("QTY", 'N', 4).field("PAID", 'L', 1);
        // WIDE is large so that a few concatenations exceed the 3000-byte work buffer: four copies
        // take 2800 bytes, five would take 3500.
        cust.field("DUE", 'D', 8).field("WIDE", 'C', 700).field("MEMO", 'M', 10);
        for (const Row& r : kRows) {
            cust.row({r.name, std::to_string(static_cast<int>(r.qty)), r.paid ? "T" : "F", r.due,
                      std::string(700, 'w'), ""},
                     r.deleted);
        }
        ASSERT_EQ(open("CUST", cust), 1);
    }

    // Snapshot of what evaluation must never change.
    std::string state() const {
        std::string s;
        // Covers both files, so a change to the one that is not selected shows up too.
        for (int16_t f : {0, 1}) {
            DataFile* d = d4ptr(f);
            s.append(d->record, static_cast<size_t>(d->record_width));
            s += std::to_string(d->record_number) + ";";
        }
        return s + std::to_string(g4.selected_file);
    }

    // Compiles and evaluates text, checking what must hold whatever the text is. Gives true
    // when the text compiled.
    bool probe(const std::string& text) {
        static const std::set<int16_t> kCompileErrors = {500, 520, 530, 540, 560,
                                                         570, 575, 580, 590};
        static const std::set<int16_t> kEvalErrors = {540, 550, 580};
        const std::string before = state();
        // Cleared so that an error number left by an earlier call cannot pass for this one's.
        g4.u4last_error = 0;
        char sentinel = 0;
        // Starts at a known address, so a failed compile that touches the output pointer is
        // noticed. After such a failure the pointer still refers to the local variable and must
        // not be freed.
        char* compiled = &sentinel;
        int16_t size = e4compile(text.c_str(), &compiled);
        EXPECT_EQ(state(), before) << text;
        if (size < 0) {
            EXPECT_EQ(compiled, &sentinel) << text;
            EXPECT_TRUE(kCompileErrors.count(g4.u4last_error)) << text << " " << g4.u4last_error;
            return false;
        }
        // Counts the closing zero byte, as the compiled header does. The limit of 255 is what the
        // header's one-byte length can hold.
        const size_t n = std::strlen(text.c_str()) + 1;
        EXPECT_LE(n, 255u) << text;
        // The header is a number item of 9 bytes, then a character item with a code byte, a length
        // byte and the n bytes of text. At least one code byte of the expression must follow.
        EXPECT_GE(static_cast<size_t>(size), 11 + n + 1) << text;
        EXPECT_EQ(compiled[0], 3);
        EXPECT_EQ(compiled[9], 2);
        // The cast matters where char is signed: a length of 255 would otherwise read as -1.
        EXPECT_EQ(static_cast<uint8_t>(compiled[10]), n) << text;
        EXPECT_EQ(std::memcmp(compiled + 11, text.c_str(), n), 0) << text;

        g4.u4last_error = 0;
        char* r = e4eval(compiled);
        // Freed before the result is examined, so that both the failing and the succeeding path
        // release the block. The result lies in the engine's expression buffer, as checked below,
        // and not in this block.
        h4free_memory(compiled);
        EXPECT_EQ(state(), before) << text;
        if (r == nullptr) {
            EXPECT_TRUE(kEvalErrors.count(g4.u4last_error)) << text << " " << g4.u4last_error;
            EXPECT_EQ(e4type(), static_cast<char>(255)) << text;
            // Still counts as compiled, although the evaluation failed.
            return true;
        }
        EXPECT_EQ(r, g4.expression_buffer);
        const int16_t length = e4length();
        EXPECT_GE(length, 0) << text;
        EXPECT_LE(length, 3000) << text;
        switch (e4type()) {
            case 'C':
                break;
            case 'N':
            case 'D':
                EXPECT_EQ(length, 8) << text;
                break;
            case 'L': {
                EXPECT_EQ(length, 2) << text;
                int16_t v;
                // Copied instead of read through a cast pointer, which would need the buffer to be
                // suitably aligned.
                std::memcpy(&v, r, 2);
                EXPECT_TRUE(v == 0 || v == 1) << text;
                break;
            }
            default:
                ADD_FAILURE() << text << " gave type " << static_cast<int>(e4type());
        }
        return true;
    }
};

TEST_F(RandomTest, GeneratedExpressionsGiveTheModelsValue) {
    std::mt19937 rng(20240517);
    int compared = 0;
    for (int i = 0; i < 1500; ++i) {
        // The record repeats every 3 rounds and the depth every 4, so any 12 rounds in a row cover
        // each pairing of record and depth.
        const int record = 1 + i % 3;
        ASSERT_EQ(d4goto(record), 0);
        Generator gen(rng, kRows[record - 1], record);
        Expr e = gen.any(1 + i % 4);
        Outcome o = run(e.text.c_str());
        // 254 characters and the zero byte fill the 255 bytes allowed. Generated texts can grow
        // past that, and then must fail with 540; they are not counted as compared.
        if (e.text.size() > 254) {
            EXPECT_FALSE(o.ok) << e.text;
            EXPECT_EQ(o.error, 540) << e.text;
            continue;
        }
        ASSERT_TRUE(o.ok) << e.text << " error " << o.error;
        ASSERT_EQ(o.type, e.val.type) << e.text;
        switch (e.val.type) {
            case 'N':
                // Compared exactly, without a tolerance, so the model has to apply the same double
                // operations in the same order as the engine.
                EXPECT_EQ(o.number(), e.val.n) << e.text;
                break;
            case 'L':
                EXPECT_EQ(o.logical(), e.val.l ? 1 : 0) << e.text;
                break;
            default:
                EXPECT_EQ(o.bytes, e.val.c) << e.text;
                break;
        }
        ++compared;
    }
    // Guards against a generator change that makes most texts too long, which would leave the test
    // passing while comparing little.
    EXPECT_GT(compared, 1000);
}

TEST_F(RandomTest, MutatedAndRandomTextsStayInsideTheBuffers) {
    std::mt19937 rng(19991231);
    // n must not be 0, as n - 1 would wrap around to the largest size_t. The lambda draws from the
    // same rng as the Generator below, so the two share one sequence.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const char* const kTokens[] = {
        "(",
        ")",
        ",",
        "'",
        "\"",
        ".",
        "->",
        "CUST->",
        "ORDERS->",
        "NOPE->",
        ".AND.",
        ".OR.",
        ".NOT.",
        ".T.",
        ".F.",
        "+",
        "-",
        "*",
        "**",
        "/",
        "^",
        "#",
        "$",
        "<>",
        "<=",
        ">=",
        "=",
        "DATE(",
        "TIME()",
        "STR(",
        "SUBSTR(",
        "IIF(",
        "UPPER(",
        "CTOD(",
        "DTOC(",
        "DTOS(",
        "VAL(",
        "RECNO()",
        "RECCOUNT()",
        "DELETED()",
        "DEL()",
        "NAME",
        "QTY",
        "PAID",
        "DUE",
        "WIDE",
        "MEMO",
        "1e308",
        "9",
        "-",
        " ",
        "\t",
        "\x80",
        "\xff",
        "5.AND.",
        "e",
        "WIDE+WIDE+WIDE+WIDE+WIDE",
        "((((((((((((((((",
        "))))))))",
        "STR(1,128)+STR(1,128)+",
        "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'",
    };
    const size_t token_count = sizeof kTokens / sizeof kTokens[0];
    // Operands of every type and size, put in place of a name or number: mostly still
    // compiles, and then meets the evaluator's type and room checks.
    static const char* const kOperands[] = {
        "1",
        "'x'",
        "''",
        ".T.",
        "NAME",
        "QTY",
        "DUE",
        "WIDE",
        "MEMO",
        "DATE()",
        "CUST->WIDE",
        "ORDERS->AMT",
        "DEL()",
        "STR(QTY,128)",
        "WIDE+WIDE+WIDE+WIDE",
        "WIDE-WIDE-WIDE",
        "1e308*1e308",
        "(0-1)**0.5",
        "SUBSTR(WIDE,1,9999)",
        "IIF(PAID,WIDE+WIDE,'')",
    };
    const size_t operand_count = sizeof kOperands / sizeof kOperands[0];

    int compiled = 0;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(d4goto(1 + i % 3), 0);
        std::string text;
        // Every fourth text is 1 to 12 random tokens strung together; the others are generated
        // expressions with one or two mutations.
        if (i % 4 == 3) {
            for (size_t k = 1 + pick(12); k > 0; --k) text += kTokens[pick(token_count)];
        } else {
            Generator gen(rng, kRows[i % 3], 1 + i % 3);
            text = gen.any(1 + static_cast<int>(pick(4))).text;
            for (size_t m = 1 + pick(2); m > 0; --m) {
                // The position may equal the length, which lets insertions append. The cases that
                // erase or overwrite a byte check for that themselves.
                const size_t at = text.empty() ? 0 : pick(text.size() + 1);
                switch (pick(7)) {
                    case 5:
                    case 6: {
                        // Widens the position to the whole run of name characters around it, so
                        // the operand replaces a complete name or number. Where no such character
                        // adjoins, the range is empty and the operand is inserted.
                        size_t from = at, to = at;
                        while (from > 0 && u4name_char(text[from - 1])) --from;
                        while (to < text.size() && u4name_char(text[to])) ++to;
                        text.replace(from, to - from, kOperands[pick(operand_count)]);
                        break;
                    }
                    case 0:
                        if (at < text.size()) text.erase(at, 1 + pick(3));
                        break;
                    case 1:
                        text.insert(at, kTokens[pick(token_count)]);
                        break;
                    case 2:
                        // Draws from 1 to 255, leaving out the zero byte, which would end the text
                        // early for the engine.
                        if (at < text.size()) text[at] = static_cast<char>(1 + pick(255));
                        break;
                    case 3:
                        text.resize(at);
                        break;
                    default:
                        // Inserts a copy of the text's own beginning, which can double its length
                        // and so also reaches the length limit.
                        text.insert(at, text.substr(0, pick(text.size() + 1)));
                        break;
                }
            }
        }
        if (probe(text)) ++compiled;
    }
    // Enough of both kinds to mean something.
    EXPECT_GT(compiled, 2000);
    // Together with the lower bound, this requires at least a tenth of the 20000 texts to fail and
    // a tenth to compile, so changes to the tokens or mutations cannot quietly leave one path
    // untested.
    EXPECT_LT(compiled, 18000);
}

}  // namespace
