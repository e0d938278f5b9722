// The code tables of the expression engine: item codes, binary operators with their
// precedences, and the function names. Compiler and evaluator both read them from here, so a
// code means the same thing on both sides of the compiled form.
#pragma once

#include <cstdint>

namespace e4 {

// First byte of every item of a compiled expression.
enum ItemCode : uint8_t {
    kTrue = 0,    // no inline data
    kFalse = 1,   // no inline data
    kString = 2,  // length byte, then the bytes
    kNumber = 3,  // 8-byte little-endian double
    kAdd = 4,     // binary operators 4..10 and 12..18: right operand, then left operand
    kSubtract = 5,
    kMultiply = 6,
    kDivide = 7,
    kPower = 8,
    kAnd = 9,
    kOr = 10,
    kNot = 11,  // one operand
    kGreaterEqual = 12,
    kLessEqual = 13,
    kGreater = 14,
    kLess = 15,
    kEqual = 16,
    kNotEqual = 17,
    kContains = 18,
    kDate = 19,  // functions 19..32: argument count byte, then the arguments, last first
    kDtoc = 20,
    kCtod = 21,
    kRecno = 22,
    kReccount = 23,
    kTime = 24,
    kStr = 25,
    kVal = 26,
    kSubstr = 27,
    kIif = 28,
    kDeleted = 29,
    kDel = 30,
    kUpper = 31,
    kDtos = 32,
    kField = 81,  // 4-byte little-endian FieldRef
};

constexpr uint8_t kFirstFunction = kDate;
constexpr uint8_t kLastFunction = kDtos;

// Operator-stack entry of an open parenthesis or an open function call.
constexpr uint8_t kParenMarker = 253;

// Binary operator texts as the scanner meets them; longer texts before their prefixes.
// The dotted words are matched without regard to case.
struct OperatorText {
    const char* text;
    uint8_t code;
};
inline constexpr OperatorText kOperatorTexts[] = {
    {"**", kPower},     {"*", kMultiply},  {"+", kAdd},     {"-", kSubtract}, {"/", kDivide},
    {"^", kPower},      {".AND.", kAnd},   {".OR.", kOr},   {".NOT.", kNot},  {">=", kGreaterEqual},
    {"<=", kLessEqual}, {"<>", kNotEqual}, {">", kGreater}, {"<", kLess},     {"=", kEqual},
    {"#", kNotEqual},   {"$", kContains},
};

// Precedence of each binary operator by its item code (higher binds tighter).
// clang-format off
inline constexpr uint8_t kPrecedence[kContains + 1] = {
    0, 0, 0, 0,           // codes 0 to 3 are operands
    7, 7, 8, 8, 9,        // + - * / **
    4, 3, 5,              // .AND. .OR. .NOT.
    6, 6, 6, 6, 6, 6, 6,  // >= <= > < = # $
};
// clang-format on

// Precedence of an operator-stack entry. The parenthesis marker (2) and the empty stack (0)
// are below every operator, so popping always stops at them.
constexpr int e4precedence(int code) {
    if (code == kParenMarker) return 2;
    if (code >= kAdd && code <= kContains) return kPrecedence[code];
    return 0;
}

// Function names, matched without regard to case and only with their exact length.
struct FunctionName {
    const char* name;
    uint8_t length;
    uint8_t code;
};
inline constexpr FunctionName kFunctionNames[] = {
    {"DATE", 4, kDate},         {"DTOC", 4, kDtoc}, {"CTOD", 4, kCtod},       {"RECNO", 5, kRecno},
    {"RECCOUNT", 8, kReccount}, {"TIME", 4, kTime}, {"STR", 3, kStr},         {"VAL", 3, kVal},
    {"SUBSTR", 6, kSubstr},     {"IIF", 3, kIif},   {"DELETED", 7, kDeleted}, {"DEL", 3, kDel},
    {"UPPER", 5, kUpper},       {"DTOS", 4, kDtos},
};

// Error numbers of the expression engine (reported through u4error).
enum Error : int16_t {
    kNoAlias = 500,          // the alias before "->" names no open data file
    kNoCompiled = 510,       // e4eval was given no compiled expression
    kBadArgumentList = 520,  // an argument followed by neither "," nor ")"
    kStackNotEmpty = 530,    // operators left on the stack at the end
    kNoRoom = 540,           // a stack, the output, a text or a value does not fit
    kBadType = 550,          // an operand of a type the operator or function does not take
    kNoClose = 560,          // a closing parenthesis is missing
    kNoFunction = 570,       // a name followed by "(" is no known function
    kNoOperator = 575,       // no binary operator where one is expected
    kNoOperand = 580,        // no operand where one is expected; a field of an unusable type
    kNoQuote = 590,          // a quoted constant has no closing quote
};

// Sizes of the work buffer's regions and of the compiled header.
constexpr int kStackSize = 64;     // operator stack: bytes 0..63, growing down from 64
constexpr int kMaxText = 255;      // source text with its zero byte; also a constant's length
constexpr int kHeaderFixed = 11;   // number item (9) and the text item's code and length (2)
constexpr int kFunctionRoom = 10;  // room a function call needs before its arguments

}  // namespace e4
