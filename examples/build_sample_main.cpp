// build_sample: makes the demo's sample data file from its committed text, a field list and a
// CSV file, so that no binary file needs to be kept in the tree.
//
//   build_sample examples/data/customer.fields examples/data/customer.csv OUT/CUSTOMER.DBF
//
// Field list: one field a line, "NAME TYPE WIDTH DECIMALS"; blank lines and # lines skipped.
// CSV: a header line naming the fields in the same order, then one record a line; a value may
// be quoted with double quotes (a doubled quote inside stands for one). Every value must fit its
// field: nothing is cut.
#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dbf_builder.h"

namespace {

// Turns a field list and a CSV file into one data file, stopping at the first problem found. Build
// reads the field list, declares each field to the builder, compares the CSV header with the list,
// then splits, checks and adds the records line by line. Position ties the parts together: value i
// of a line is checked against field i. The output is written only after the last line has passed,
// so a rejected input never reaches the write. Errors go to stderr through Fail, and the false it
// returns travels up to become main's exit code 1.
struct Field {
    std::string name;
    char type;
    int width;
    int decimals;
};

// The result is always false, so a caller can report and leave in one return statement.
bool Fail(const std::string& message) {
    std::fprintf(stderr, "build_sample: %s\n", message.c_str());
    return false;
}

// Appends to the vector without clearing it, so the caller must pass an empty one. Skipped lines
// are counted too, which keeps the line numbers in messages true to the file.
bool ReadFields(const std::string& path, std::vector<Field>* fields) {
    std::ifstream in(path);
    if (!in) return Fail("cannot read " + path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t start = line.find_first_not_of(" \t\r");
        // The # is looked for after leading blanks, so an indented comment is skipped as well.
        // Including \r makes the empty lines of a CRLF file count as blank.
        if (start == std::string::npos || line[start] == '#') continue;
        std::istringstream words(line);
        Field f{};
        std::string type;
        // The type is read as a whole word so that a longer one such as NUM is refused instead of
        // being split after its first letter.
        if (!(words >> f.name >> type >> f.width >> f.decimals) || type.size() != 1)
            return Fail(path + ":" + std::to_string(number) +
                        ": expected NAME TYPE WIDTH DECIMALS");
        f.type = type[0];
        if (std::string("CNDL").find(f.type) == std::string::npos || f.width < 1 || f.width > 254 ||
            f.decimals < 0 || f.name.size() > 10)
            return Fail(path + ":" + std::to_string(number) + ": bad field " + f.name);
        fields->push_back(f);
    }
    if (fields->empty()) return Fail(path + ": no fields");
    return true;
}

// Splits one line into values, replacing what the vector held. For example, a,"b,""c""", gives
// three values: a, then b,"c", then an empty one. Outside quotes a \r is dropped, which removes
// CRLF endings. The result is false when the line ends inside quotes, so a quoted value cannot run
// over several lines.
bool SplitCsv(const std::string& line, std::vector<std::string>* values) {
    values->clear();
    std::string value;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote must be tested before a single one, or its first half would close
            // the value.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                value += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                value += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            values->push_back(value);
            value.clear();
        } else if (c != '\r') {
            value += c;
        }
    }
    // The last value has no comma behind it, so it is added here; even an empty line therefore
    // yields one empty value.
    values->push_back(value);
    return !quoted;
}

// Why the value does not suit the field, or empty when it does.
std::string Check(const Field& f, const std::string& v) {
    // The width is compared in bytes, so a multibyte character takes up more than one position.
    if (static_cast<int>(v.size()) > f.width)
        return f.name + " \"" + v + "\" is wider than " + std::to_string(f.width);
    switch (f.type) {
        case 'N': {
            char* end = nullptr;
            // strtod leaves end at the first character it did not use, so anything but the
            // terminator there means trailing text. An empty value also ends at the terminator and
            // needs its own test.
            std::strtod(v.c_str(), &end);
            const size_t point = v.find('.');
            // For 12.50 the size is 5 and the point is at 2, giving 5 - 2 - 1 = 2 decimals.
            const int decimals =
                point == std::string::npos ? 0 : static_cast<int>(v.size() - point - 1);
            if (v.empty() || *end != 0 || decimals != f.decimals)
                return f.name + " \"" + v + "\" is not a number with " +
                       std::to_string(f.decimals) + " decimals";
            return "";
        }
        case 'D':
            for (char c : v)
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    return f.name + " \"" + v + "\" is not CCYYMMDD";
            // An empty date passes the loop untouched and is refused here by its length.
            return v.size() == 8 ? "" : f.name + " \"" + v + "\" is not CCYYMMDD";
        case 'L':
            return v.size() == 1 && std::string("TFYNtfyn").find(v) != std::string::npos
                       ? ""
                       : f.name + " \"" + v + "\" is not T, F, Y or N";
        // Only C arrives here, since ReadFields admits no types but C, N, D and L; its width was
        // checked above.
        default:
            return "";
    }
}

bool Build(const std::string& fields_path, const std::string& csv_path, const std::string& out) {
    std::vector<Field> fields;
    if (!ReadFields(fields_path, &fields)) return false;
    morva_test::DbfBuilder dbf;
    for (const Field& f : fields) dbf.field(f.name, f.type, f.width, f.decimals);

    std::ifstream in(csv_path);
    if (!in) return Fail("cannot read " + csv_path);
    std::string line;
    std::vector<std::string> values;
    if (!std::getline(in, line) || !SplitCsv(line, &values) || values.size() != fields.size())
        return Fail(csv_path + ":1: the header must name the " + std::to_string(fields.size()) +
                    " fields");
    for (size_t i = 0; i < fields.size(); ++i)
        if (values[i] != fields[i].name)
            return Fail(csv_path + ":1: column " + std::to_string(i + 1) + " is " + values[i] +
                        ", the field list says " + fields[i].name);
    // Starts at 1 because the header line has already been read.
    int number = 1, rows = 0;
    while (std::getline(in, line)) {
        ++number;
        // Skipped before splitting, as a blank line would otherwise count as one value. With a
        // single field, an empty value must therefore be written as "".
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = csv_path + ":" + std::to_string(number) + ": ";
        if (!SplitCsv(line, &values)) return Fail(where + "a quote is not closed");
        if (values.size() != fields.size())
            return Fail(where + std::to_string(values.size()) + " values for " +
                        std::to_string(fields.size()) + " fields");
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string why = Check(fields[i], values[i]);
            if (!why.empty()) return Fail(where + why);
        }
        dbf.row(values);
        ++rows;
    }
    // A failure thrown by the builder is turned into the same message and false result as the
    // other errors.
    try {
        dbf.write(out);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::printf("build_sample: %s: %d records of %zu fields\n", out.c_str(), rows, fields.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: build_sample FIELDS CSV OUT.DBF\n");
        // Wrong usage exits with 2, to tell it apart from a failed build, which exits with 1.
        return 2;
    }
    return Build(argv[1], argv[2], argv[3]) ? 0 : 1;
}
