// The expression engine's public contract: compile a dBASE-style expression text into its
// compact prefix form, evaluate a compiled expression in place in the engine's expression
// buffer, and the date and number conversions that fields, keys and expressions share.
//
// Values: C bytes with a length, N an 8-byte double, D eight characters CCYYMMDD (blanks when
// empty), L a 16-bit 1 or 0. Results live in the expression buffer until the next compile or
// evaluation. Failures are reported through u4error and give -1 or null.
#pragma once

#include <cstdint>

// ---- compiler and evaluator -------------------------------------------------------------------
int16_t e4compile(const char* text, char** compiled);  // size in bytes, or -1
char* e4eval(const char* compiled);                     // start of expression_buffer, or null
char e4type();                                          // 'C', 'N', 'D', 'L'; 255 after a failure
int16_t e4length();                                     // length in bytes of the last result
char* e4exec(const char* text);                         // compile, evaluate, free

// ---- date and number conversions --------------------------------------------------------------
constexpr int32_t DAY_NUMBER_OFFSET = 1721425;
constexpr double BLANK_DATE_DAY = 1.0E100;
// The key another dBASE library writes for a blank date. Its entries are found and removed as
// blank dates' own, but new keys are always BLANK_DATE_DAY.
constexpr double OTHER_BLANK_DATE_DAY = 21474835648.0;

int16_t c4date_to_day(const char* text, double* out);  // 0 valid, -2 blank, -1 invalid
int16_t c4day_of_year(int16_t year, int16_t month, int16_t day);
int32_t c4days_before_year(int16_t year);
char* c4num_to_text(double value, int16_t width, int16_t decimals);
// A decimal number given as text (blanks around it; an optional sign, digits with one optional
// point, an optional exponent with e or E) laid out in `width` bytes with `decimals` as
// c4num_to_text lays out a double, but digit for digit: no binary rounding, so every number
// whose text fits is stored as written. Digits past the field's decimals are rounded half away
// from zero. 0 laid out; 1 laid out, digits rounded off; -1 not such a number; -3 it does not
// fit. `out` (width bytes, no NUL) is written only on success.
int16_t c4decimal_to_text(const char* text, int16_t width, int16_t decimals, char* out);
void c4int_to_text(int32_t value, char* out, int16_t width);
double* c4text_to_num(const char* text, int16_t length);
int16_t c4text_to_int(const char* text, int16_t length);
