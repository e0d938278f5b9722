// Texts into field values, as the server's ReplaceFieldData reads a client's text, the CSV rows
// import reads, and day numbers back into CCYYMMDD dates for dumps.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace morvautil {

// Whether the whole text reads as a decimal number (leading white space, a sign or a point, digits,
// one point, a small "e" exponent with an optional sign).
bool is_numeric_text(const char* text);
// The text read as "%lf" reads it (0.0 when no number can be read); only decimal notation.
double read_number_text(const char* text);
// The 16-bit parameter number: blanks and tabs, a sign, digits; wrapping as 16 bits do.
int16_t read_short(const char* text);
// A logical field's value: a number is true unless 0; otherwise a text beginning with F or f is
// false and every other text, the empty one and N included, true.
int16_t logical_value(const char* text);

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
