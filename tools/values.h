// Texts into field values: as the server's ReplaceFieldData reads a client's text, and as import
// reads CSV values, more strictly; the CSV rows import reads; and day numbers back into CCYYMMDD
// dates for dumps.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "commands/values/values.h"

namespace morvautil {

// The command layer's own readings (commands/values/values.h), under the tool's names.
inline bool is_numeric_text(const char* text) { return IsNumericText(text); }
inline double read_number_text(const char* text) { return ReadNumberText(text); }
inline int16_t read_short(const char* text) { return ParameterShort(text); }
inline int16_t logical_value(const char* text) { return LogicalValue(text); }

// Import's own, stricter readings of CSV values, so that what dump and the server show as a
// value reads back as the same value, and a value that means nothing is refused, not guessed.
// Blanks (spaces and tabs) around a logical or numeric value are ignored.

// True for the empty text and one of only blanks: import stores such a value as a blank field.
bool is_blank_value(const std::string& text);
// T t Y y 1 .T. are true, F f N n 0 .F. false; false is returned for anything else.
bool read_logical_value(const std::string& text, bool* truth);
// A whole decimal number: optional sign, digits with an optional point (or a point and digits),
// an optional exponent (e or E, optional sign, digits). False when anything else is left over.
bool read_whole_number(const std::string& text, double* value);
// The length of the well-formed UTF-8 character that begins `text` (n bytes), or 0 when none
// does: a stray continuation byte, an overlong form, a surrogate, anything above U+10FFFF, or a
// character cut short.
size_t utf8_length_at(const char* text, size_t n);
// How many leading bytes of `text` a field `width` bytes wide keeps: all when they fit; otherwise
// `width`, moved back to the start of a character when the text is valid UTF-8, so that no
// character is split.
size_t utf8_prefix(const std::string& text, size_t width);

// CCYYMMDD of a day number as keys hold dates; 8 blanks for the empty date. False when the number
// is no day of years 1 to 9999.
bool day_to_date(double day, char out[9]);

// Reads CSV rows: values separated by commas; a value in double quotes may hold commas, line ends
// and "" for a quote. Lines end with LF or CRLF. Empty lines are skipped.
class CsvReader {
  public:
    explicit CsvReader(std::istream& in) : in_(in) {}
    // Next row into `values`; false at the end of the input or on an error (`error()` then says
    // which). `line()` is the line on which the row began.
    bool next(std::vector<std::string>* values);
    const std::string& error() const { return error_; }
    int64_t line() const { return row_line_; }

  private:
    std::istream& in_;
    int64_t line_ = 1;
    int64_t row_line_ = 0;
    std::string error_;
};

}  // namespace morvautil
