// Inside the expression engine: the number reader that c4text_to_num and VAL share.
#pragma once

#include <cstddef>

// The number at the start of the first length bytes of text (or up to a zero byte before
// them): leading white space, optional sign, digits, point and fraction, exponent; 0 when the
// text does not begin with one. Unlike c4text_to_num, it reads all length bytes.
double c4read_number(const char* text, size_t length);
