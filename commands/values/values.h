// How the command layer reads the texts clients send: parameter numbers, and the values
// ReplaceFieldData stores into numeric and logical fields. The file tool reads imported numbers
// with ReadNumberText too, once it has made sure the whole value is a number.
#pragma once

#include <cstdint>

// Numbers in parameters: blanks and tabs skipped, an optional sign, then decimal digits up to
// the first other character; no digits reads as 0. Overflow wraps, as the 16-bit original's
// atol and atoi did.
int32_t ParameterLong(const char* text);
int16_t ParameterShort(const char* text);

// Whether a whole text reads as a decimal number (optional sign, digits with an optional point,
// an optional exponent with a small e).
bool IsNumericText(const char* text);

// A numeric field's value: white space skipped, then the longest decimal number (sign, digits,
// point, fraction, exponent); 0.0 when nothing can be read.
double ReadNumberText(const char* text);

// A logical field's value: a number is true unless it is 0; otherwise a text beginning with F, f,
// N or n is false and every other text is true, the empty text included. N counts as false
// because GET_FIELD shows a false value as N: a record read and written back keeps its values.
int16_t LogicalValue(const char* text);
