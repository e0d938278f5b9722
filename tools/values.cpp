// Reading field values out of text the way the server's ReplaceFieldData does, so that a file
// filled by morvautil holds what the same values poked through the server would; CSV rows; and
// day numbers back into dates.
#include "tools/values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/expr/e4expr.h"

namespace morvautil {

namespace {

// Julian day number of 1970-01-01 in the engine's day numbers.
constexpr int64_t kDayOf1970 = 2440588;

}  // namespace

bool day_to_date(double day, char out[9]) {
    out[8] = '\0';
    if (day == BLANK_DATE_DAY) {
        for (int i = 0; i < 8; ++i) out[i] = ' ';
        return true;
    }
    if (!(day >= 1721426.0 && day <= 5373484.0) || day != std::floor(day)) return false;
    // Days since 1970-01-01 to a civil date of the proleptic Gregorian calendar.
    int64_t z = static_cast<int64_t>(day) - kDayOf1970 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    if (y < 1 || y > 9999) return false;
    std::snprintf(out, 9, "%04d%02d%02d", static_cast<int>(y), static_cast<int>(m),
                  static_cast<int>(d));
    return true;
}

bool CsvReader::next(std::vector<std::string>* values) {
    values->clear();
    error_.clear();
    int c = in_.get();
    // Empty lines carry no row.
    while (c == '\n' || c == '\r') {
        if (c == '\r' && in_.peek() == '\n') in_.get();
        ++line_;
        c = in_.get();
    }
    if (c == EOF) return false;
    row_line_ = line_;
    std::string value;
    bool quoted = false;
    for (;;) {
        if (quoted) {
            if (c == EOF) {
                error_ = "a quoted value is not closed";
                return false;
            }
            if (c == '"') {
                if (in_.peek() == '"') {
                    in_.get();
                    value += '"';
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++line_;
                value += static_cast<char>(c);
            }
        } else if (c == ',') {
            values->push_back(value);
            value.clear();
        } else if (c == '\n' || c == EOF || (c == '\r' && in_.peek() == '\n')) {
            if (c == '\r') in_.get();
            if (c != EOF) ++line_;
            values->push_back(value);
            return true;
        } else if (c == '"' && value.empty()) {
            quoted = true;
        } else {
            value += static_cast<char>(c);
        }
        c = in_.get();
    }
}

}  // namespace morvautil
