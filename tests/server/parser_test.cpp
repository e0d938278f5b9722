// The execute-string parser: every transition of its state table, the hand-out of op code and
// parameters, the remainder, and the limits of its buffers.
#include "server/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "server/output_text.h"

namespace {

// The parser's messages as clients read them, typos and all.
const std::map<uint16_t, std::string> kMessages = {
    {62501, "Server command: Found data, expected right bracket"},
    {62502, "Server command: Found data, expected left parenthese"},
    {62503, "Server command: Found data, expected left bracket"},
    {62504, "Server command: Found delimiter, expected right bracket"},
    {62505, "Server command: Found delimiter, expected quote or parameter"},
    {62506, "Server command: Found delimiter, expected left parenthese"},
    {62507, "Server command: Found delimiter, expected left bracket"},
    {62508, "Server command: Found delimiter, expected op code"},
    {62509, "Server command: Found quote, expected right bracket"},
    {62510, "Server command: Found quote, expected right parenthese"},
    {62511, "Server command: Found quote, expected left parenthese"},
    {62512, "Server command: Found quote, expected left bracket"},
    {62513, "Server command: Found quote, expected op code"},
    {62514, "Server command: Found right parenthese, expected right bracket"},
    {62515, "Server command: Found right parenthese, expected quote"},
    {62516, "Server command: Found right parenthese, expected lect parenthese"},
    {62517, "Server command: Found right parenthese, expected left bracket"},
    {62518, "Server command: Found right parenthese, expected op code"},
    {62519, "Server command: Found left parenthese, expected right bracket"},
    {62520, "Server command: Found left parenthese, expected right parenthese"},
    {62521, "Server command: Found left parenthese, expected quote"},
    {62522, "Server command: Found left parenthese, expected left bracket"},
    {62523, "Server command: Found left parenthese, expected op code"},
    {62524, "Server command: Found right bracket, expected right parenthese"},
    {62525, "Server command: Found right bracket, expected right parethese or quote"},
    {62526, "Server command: Found right bracket, expected quote"},
    {62527, "Server command: Found right bracket, expected left parenthese"},
    {62528, "Server command: Found right bracket, expected left bracket"},
    {62529, "Server command: Found right bracket, expected op code"},
    {62530, "Server command: Found left bracket, expected right parenthese"},
    {62531, "Server command: Found left bracket, expected right parenthese or quote"},
    {62532, "Server command: Found left bracket, expected quote"},
    {62533, "Server command: Found left bracket, expected left parenthese"},
    {62534, "Server command: Found left bracket, expected right bracket"},
    {62535, "Server command: Found left bracket, expected op code"},
    {62536, "Server command: Invalid status during parse"},
    {62537, "Server command: Op code longer than 33 characters"},
    {62538, "Server command: Parameter longer than 255 characters"},
    {62539, "Server command: More than five parameters"},
    {62540, "Server command: Found end of text, expected right bracket"},
};

// One call of ParseCommand with its expected outcome. A failure number other than 0 selects the
// refusal checks, and the fields after it are then not compared.
struct Case {
    // Also becomes part of the gtest name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char* name;
    std::string text;
    uint16_t failure;  // 0 when a command (or none) is read
    // The length of the rest still to be parsed: after "[SkipRecord(1)][SkipRecord(1)]" it is 15,
    // and 0 means the text is used up.
    int16_t result;    // for a success
    std::string op_code;
    // The parameters handed out, in slot order. Slots beyond this list are expected to be empty.
    std::vector<std::string> parameters;
    std::string rest;  // the execute text after the call
};

// gtest names a failing case by this instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds a case that must succeed; the 0 in the failure field is what sends it to the success
// checks.
Case ok(const char* name, std::string text, int16_t result, std::string op_code,
        std::vector<std::string> parameters, std::string rest) {
    return {name,           std::move(text), 0, result, std::move(op_code), std::move(parameters),
            std::move(rest)};
}

// Builds a case that must be refused. The rest stays "" here because the test expects the whole
// text unchanged after a failure.
Case bad(const char* name, std::string text, uint16_t code) {
    return {name, std::move(text), code, 0, "", {}, ""};
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// Three rules are easy to miss. Hand-out stops at the first empty parameter, so (x, "", y) gives
// just x and ("", "x") gives none. An empty quoted parameter still counts towards the limit of
// five, so a sixth "" is refused, while separators after the fifth are fine. A quote directly
// after a closing quote starts a new parameter, but a quote inside an unquoted one, as in a"b", is
// an error. A new transition in the parser needs its own row here.
const std::vector<Case> kCases = {
    // Commands read.
    ok("no_parameters", "[UnselectIndex]", 0, "UnselectIndex", {}, ""),
    ok("blanks_around_op_code", "[ BlankAllFields ]", 0, "BlankAllFields", {}, ""),
    ok("blanks_around_list", "[A ( x ) ]", 0, "A", {"x"}, ""),
    ok("quoted_keeps_comma_and_blank", R"([Seek("SMITH, JOHN")])", 0, "Seek", {"SMITH, JOHN"}, ""),
    ok("quoted_keeps_brackets", R"([Find("(A) [B], x")])", 0, "Find", {"(A) [B], x"}, ""),
    ok("blank_separates", "[SetTableCellPos(12 3)]", 0, "SetTableCellPos", {"12", "3"}, ""),
    ok("comma_separates", "[SetTableCellPos(12,3)]", 0, "SetTableCellPos", {"12", "3"}, ""),
    ok("separators_collapse", "[SetTableCellPos( 12 , , 3 )]", 0, "SetTableCellPos", {"12", "3"},
       ""),
    ok("unquoted_expression_splits", "[Find(NAME = 'X')]", 0, "Find", {"NAME", "=", "'X'"}, ""),
    ok("quoted_then_quoted", R"([A("a""b")])", 0, "A", {"a", "b"}, ""),
    ok("quoted_then_unquoted", R"([A("a"b)])", 0, "A", {"a", "b"}, ""),
    ok("empty_first_hands_out_none", R"([A("", "x")])", 0, "A", {}, ""),
    ok("empty_stops_hand_out", R"([A(x, "", y)])", 0, "A", {"x"}, ""),
    ok("five_parameters", "[A(1,2,3,4,5)]", 0, "A", {"1", "2", "3", "4", "5"}, ""),
    ok("five_parameters_then_separator", "[A(1,2,3,4,5 , )]", 0, "A", {"1", "2", "3", "4", "5"},
       ""),
    ok("case_kept", "[openFILE(Cust.Dbf)]", 0, "openFILE", {"Cust.Dbf"}, ""),
    ok("tab_is_op_code_data", "[\tSeek(X)]", 0, "\tSeek", {"X"}, ""),
    ok("high_bytes_are_data", "[A\xe9(\xe9t\xe9\xff)]", 0, "A\xe9", {"\xe9t\xe9\xff"}, ""),
    ok("rest_moved_to_front", "[SkipRecord(1)][SkipRecord(1)]", 15, "SkipRecord", {"1"},
       "[SkipRecord(1)]"),
    ok("rest_is_not_checked", "[A]x[B]", 4, "A", {}, "x[B]"),
    ok("trailing_blank_is_rest", "[SkipRecord(1)] ", 1, "SkipRecord", {"1"}, " "),
    ok("leading_blanks_skipped", "   [A]", 0, "A", {}, ""),
    ok("op_code_of_33", "[" + repeat('o', 33) + "]", 0, repeat('o', 33), {}, ""),
    ok("parameter_of_255", "[A(" + repeat('p', 255) + ")]", 0, "A", {repeat('p', 255)}, ""),
    ok("quoted_parameter_of_255", "[A(\"" + repeat('q', 255) + "\")]", 0, "A", {repeat('q', 255)},
       ""),

    // No command at all.
    ok("empty_text", "", 0, "", {}, ""),
    ok("blanks_only", "    ", 0, "", {}, ""),

    // Every failure of the state table, state by state.
    bad("before_right_bracket", "]", 62528),
    bad("before_left_paren", "(", 62522),
    bad("before_right_paren", ")", 62517),
    bad("before_quote", "\"", 62512),
    bad("before_delimiter", ",", 62507),
    bad("before_data", " x", 62503),
    bad("before_line_end", "\r\n", 62503),
    bad("bracket_left_bracket", "[[", 62535),
    bad("bracket_right_bracket", "[]", 62529),
    bad("bracket_left_paren", "[(", 62523),
    bad("bracket_right_paren", "[ )", 62518),
    bad("bracket_quote", "[\"", 62513),
    bad("bracket_delimiter", "[,", 62508),
    bad("op_code_left_bracket", "[A[", 62534),
    bad("op_code_right_paren", "[A)", 62516),
    bad("op_code_quote", "[A\"", 62511),
    bad("op_code_delimiter", "[A,", 62506),
    bad("after_op_code_left_bracket", "[A [", 62533),
    bad("after_op_code_right_paren", "[A )", 62516),
    bad("after_op_code_quote", "[A \"", 62511),
    bad("after_op_code_delimiter", "[A ,", 62506),
    bad("after_op_code_data", "[A B]", 62502),
    bad("list_left_bracket", "[A([", 62532),
    bad("list_right_bracket", "[A( ]", 62526),
    bad("list_left_paren", "[A((", 62521),
    bad("empty_list", "[X()]", 62515),
    bad("list_delimiter", "[A(,x)]", 62505),
    bad("parameter_left_bracket", "[A(a[", 62531),
    bad("parameter_right_bracket", "[A(a]", 62525),
    bad("parameter_left_paren", "[A(a(", 62520),
    bad("parameter_quote", R"([X(a"b")])", 62510),
    bad("after_parameter_left_bracket", "[A(a [", 62530),
    bad("after_parameter_right_bracket", "[A(a ]", 62524),
    bad("after_quoted_right_bracket", R"([A("a"])", 62524),
    bad("after_parameter_left_paren", "[A(a,(", 62521),
    bad("after_list_left_bracket", "[A(a)[", 62534),
    bad("after_list_left_paren", "[A(a) (", 62519),
    bad("after_list_right_paren", "[A(a))", 62514),
    bad("after_list_quote", "[A(a)\"", 62509),
    bad("after_list_delimiter", "[A(a),", 62504),
    bad("after_list_data", "[X(a)b]", 62501),

    // Limits of the buffers.
    bad("op_code_of_34", "[" + repeat('o', 34) + "]", PARSE_OP_CODE_TOO_LONG),
    bad("long_op_code_before_list", "[" + repeat('o', 300) + "(x)]", PARSE_OP_CODE_TOO_LONG),
    bad("parameter_of_256", "[A(" + repeat('p', 256) + ")]", PARSE_PARAMETER_TOO_LONG),
    bad("quoted_parameter_of_256", "[A(\"" + repeat('q', 256) + "\")]", PARSE_PARAMETER_TOO_LONG),
    bad("long_parameter_in_last_slot", "[A(1,2,3,4," + repeat('p', 1000) + ")]",
        PARSE_PARAMETER_TOO_LONG),
    bad("six_parameters", "[A(1,2,3,4,5,6)]", PARSE_TOO_MANY_PARAMETERS),
    bad("sixth_quoted", R"([A(1,2,3,4,5 "6")])", PARSE_TOO_MANY_PARAMETERS),
    bad("sixth_empty", R"([A(1,2,3,4,5,"")])", PARSE_TOO_MANY_PARAMETERS),
    bad("many_parameters", "[A(1 2 3 4 5 6 7 8 9 10 11 12)]", PARSE_TOO_MANY_PARAMETERS),

    // The text ends inside a command, in each state.
    bad("ends_after_bracket", "[", PARSE_UNFINISHED_COMMAND),
    bad("ends_in_op_code", "[OpenFile", PARSE_UNFINISHED_COMMAND),
    bad("ends_after_op_code", "[OpenFile ", PARSE_UNFINISHED_COMMAND),
    bad("ends_after_paren", "[OpenFile(", PARSE_UNFINISHED_COMMAND),
    bad("ends_in_parameter", "[OpenFile(X", PARSE_UNFINISHED_COMMAND),
    bad("ends_in_quotes", "[OpenFile(\"X)]", PARSE_UNFINISHED_COMMAND),
    bad("ends_after_parameter", "[OpenFile(X ", PARSE_UNFINISHED_COMMAND),
    bad("ends_after_list", "[OpenFile(X)", PARSE_UNFINISHED_COMMAND),
};

class ParseCase : public testing::TestWithParam<Case> {};

// Runs one row. The buffers are filled with marker values first, so the test can tell what the
// parser wrote from what it left alone.
TEST_P(ParseCase, ReadsOrRefusesTheFirstCommand) {
    const Case& c = GetParam();
    // The parser edits its text in place, moving the rest to the front, so it gets a writable copy
    // with a terminator and the row stays intact for comparison.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char op_code[OP_CODE_SIZE];
    // A marker for the refusal branch: a command that fails must not leave a half-read op code
    // behind.
    std::strcpy(op_code, "untouched");
    // Fill every slot so that a slot the parser forgets to empty shows.
    CommandParameters parameters;
    std::memset(&parameters, 'Z', sizeof parameters);
    // The terminator in the last byte keeps a slot readable as a string even if the parser skips
    // it; it would then show up as a run of Z.
    for (auto& slot : parameters.slot) slot[PARAMETER_SIZE - 1] = '\0';
    // Success must leave the shared message alone, and a failure must replace this marker with its
    // own text.
    std::strcpy(output_text, "before");

    int16_t result = ParseCommand(text.data(), op_code, &parameters);

    if (c.failure != 0) {
        EXPECT_EQ(result, message_code(c.failure));
        // The sign is how a caller tells a failure from the length of a rest, so no failure code
        // may be zero or positive.
        EXPECT_LT(result, 0);
        // The map's at throws for a number without an entry, so a new failure code needs its
        // message in kMessages as well.
        EXPECT_EQ(output_text, kMessages.at(c.failure));
        // The text is compared whole, so a parser that moved or cut it before finding the error
        // would fail here.
        EXPECT_EQ(std::string(text.data()), c.text) << "the text must stay as it was";
        EXPECT_STREQ(op_code, "untouched");
        // The parameter slots are left unchecked after a failure; the rows make no promise about
        // their content.
        return;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(op_code), c.op_code);
    for (int i = 0; i < PARAMETER_COUNT; ++i) {
        // A row with fewer than PARAMETER_COUNT parameters expects "" in the remaining slots,
        // which proves that the parser clears them. Rows without a command expect all of them
        // empty.
        std::string expected = i < static_cast<int>(c.parameters.size()) ? c.parameters[i] : "";
        EXPECT_EQ(std::string(parameters.slot[i]), expected) << "slot " << i;
    }
    EXPECT_EQ(std::string(text.data()), c.rest);
    EXPECT_STREQ(output_text, "before") << "a success writes no message";
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             // The name replaces gtest's default running index, so a failing row
                             // can be found and filtered by its name.
                             return std::string(info.param.name);
                         });

// Parses a whole execute string the way the execute handler does.
std::vector<std::string> parse_all(std::string execute, int16_t* last) {
    // One buffer serves all the calls: a successful call leaves the rest at its front, so the next
    // call starts on the next command.
    std::vector<char> text(execute.begin(), execute.end());
    text.push_back('\0');
    std::vector<std::string> commands;
    char op_code[OP_CODE_SIZE];
    CommandParameters parameters;
    int16_t result;
    do {
        result = ParseCommand(text.data(), op_code, &parameters);
        // A failure ends the loop but keeps the commands read so far. An empty op code with a
        // result of 0 means that just blanks, or nothing, were left, so no command is added.
        if (result < 0 || op_code[0] == '\0') break;
        std::string command = op_code;
        for (const auto& slot : parameters.slot) {
            // Slots are joined with a bar, giving "OpenFile|CUST.DBF" for one parameter. Empty
            // slots add nothing, so a command without parameters is its op code alone.
            if (slot[0] != '\0') command += std::string("|") + slot;
        }
        commands.push_back(command);
    } while (result > 0);
    *last = result;
    return commands;
}

TEST(ParseCommand, CallsTakeTheCommandsInTurn) {
    int16_t last;
    // The blank before the third command is returned as part of the rest and then skipped as a
    // leading blank by the next call.
    EXPECT_EQ(parse_all("[OpenFile(CUST.DBF)][SetRecordPos(1)] [ SkipRecord ( -1 ) ]", &last),
              (std::vector<std::string>{"OpenFile|CUST.DBF", "SetRecordPos|1", "SkipRecord|-1"}));
    EXPECT_EQ(last, 0);
}

TEST(ParseCommand, TrailingBlankRunsNoFurtherCommand) {
    int16_t last;
    // The first call returns 1 for the blank left over. The second finds no command and returns 0
    // with an empty op code, which ends the loop without an entry.
    EXPECT_EQ(parse_all("[SkipRecord(1)] ", &last), (std::vector<std::string>{"SkipRecord|1"}));
    EXPECT_EQ(last, 0);
}

TEST(ParseCommand, FailureInALaterCommandKeepsTheEarlierOnes) {
    int16_t last;
    // The first call succeeds with 4, the length of "x[B]", since it does not look past its own
    // bracket. The second call meets x where a left bracket must stand and fails with 62503.
    EXPECT_EQ(parse_all("[A]x[B]", &last), (std::vector<std::string>{"A"}));
    EXPECT_EQ(last, message_code(62503));
    // The second command stops inside its parameter, so it is refused as unfinished although the
    // first has already been handed out.
    EXPECT_EQ(parse_all("[A(1)][B(2", &last), (std::vector<std::string>{"A|1"}));
    EXPECT_EQ(last, message_code(PARSE_UNFINISHED_COMMAND));
}

TEST(ParseCommand, LongRestNeverReadsAsAFailure) {
    // A rest of 40000 characters would be negative as a signed 16-bit length.
    std::string rest(40000, ' ');
    std::string execute = "[A]" + rest;
    std::vector<char> text(execute.begin(), execute.end());
    text.push_back('\0');
    char op_code[OP_CODE_SIZE];
    CommandParameters parameters;
    // 40000 in a signed 16-bit result would read as -25536, a failure. The result is held at 32767
    // instead, so at that value it shows that text remains but not how much.
    EXPECT_EQ(ParseCommand(text.data(), op_code, &parameters), 32767);
    EXPECT_STREQ(op_code, "A");
    // The limit applies to the returned number alone: all 40000 characters are still moved to the
    // front for the next call.
    EXPECT_EQ(std::string(text.data()), rest);
}

TEST(ParseCommand, CodesAreNegativeAndEveryTextLoads) {
    // 62527 and 62536 are produced by no transition, but the string table holds them.
    for (const auto& [code, text] : kMessages) {
        EXPECT_LT(message_code(code), 0) << code;
        // Loading by number must give the same code that the parser returns for it, so a client
        // sees one code for one message.
        EXPECT_EQ(LoadServerMessage(code), message_code(code));
        EXPECT_EQ(output_text, text) << code;
    }
    // Fixed values guard the arithmetic itself, since the loop would also pass if both functions
    // were wrong in the same way: 62501 - 65536 = -3035.
    EXPECT_EQ(message_code(62501), -3035);
    EXPECT_EQ(message_code(62536), -3000);
}

}  // namespace
