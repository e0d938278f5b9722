// Data files: create writes a new dBASE III file itself (the engine never creates one); import
// reads each value strictly and appends through the engine's field replacement and record write;
// dump lists records as stored.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <ostream>
#include <set>

#include "engine/data/d4data.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "engine/memo/m4memo.h"
#include "platform/gateway/gateway.h"
#include "platform/dos/dos.h"
#include "tools/field_text.h"
#include "tools/host_files.h"
#include "tools/morvautil.h"
#include "tools/records.h"
#include "tools/values.h"

namespace morvautil {

namespace {

// The largest signed 16-bit number; put16() stores the width in two bytes. The width includes the
// deletion mark that begins each record.
constexpr int kMaxRecordWidth = 32767;
// The header length is also stored in two bytes. With 32 bytes for each field and 33 besides, this
// allows 1022 fields.
constexpr int kMaxHeaderLength = 32767;

// One field as parse_spec() leaves it: checked against the limits of its type, with name and type
// in capitals.
struct FieldSpec {
    std::string name;
    char type;
    int width;
    int decimals;
};

// Takes digits only, without sign or blanks. Six digits at most keep the sum far below the limit
// of an int, and *out is left alone on failure.
bool parse_int(const std::string& text, int* out) {
    if (text.empty() || text.size() > 6) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// NAME:TYPE:WIDTH[:DECIMALS], WIDTH optional for D and L.
bool parse_spec(const std::string& text, FieldSpec* spec, std::string* why) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const std::string bad = "field \"" + text + "\": ";
    if (parts.size() < 2 || parts.size() > 4) {
        *why = bad + "give NAME:TYPE:WIDTH[:DECIMALS]";
        return false;
    }
    std::string name = parts[0];
    if (name.empty() || name.size() > 10 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
        *why = bad + "a name has 1 to 10 characters and begins with a letter";
        return false;
    }
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            *why = bad + "a name has only letters, digits and _";
            return false;
        }
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (parts[1].size() != 1) {
        *why = bad + "the type is one letter: C, N, F, D, L or M";
        return false;
    }
    const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][0])));
    int width = type == 'D' ? 8 : type == 'L' ? 1 : type == 'M' ? 10 : -1;
    int decimals = 0;
    if (parts.size() >= 3 && !parse_int(parts[2], &width)) {
        *why = bad + "the width is a number";
        return false;
    }
    if (parts.size() == 4 && !parse_int(parts[3], &decimals)) {
        *why = bad + "the decimals are a number";
        return false;
    }
    switch (type) {
        case 'C':
            if (width < 1 || width > kMaxRecordWidth - 1) {
                *why = bad + "a C field is 1 to 32766 wide";
                return false;
            }
            if (decimals != 0) {
                *why = bad + "a C field has no decimals";
                return false;
            }
            break;
        case 'N':
        case 'F':
            if (width < 1 || width > 20) {
                *why = bad + "an N or F field is 1 to 20 wide";
                return false;
            }
            if (decimals > 15 || (decimals > 0 && decimals > width - 2)) {
                *why = bad + "the decimals are at most 15 and at most the width - 2";
                return false;
            }
            break;
        case 'D':
        case 'L':
        case 'M':
            if (width != (type == 'D' ? 8 : type == 'L' ? 1 : 10) || decimals != 0) {
                *why = bad + (type == 'D' ? "a D field is 8 wide" : type == 'L' ? "an L field is 1 wide"
                                                                             : "an M field is 10 wide") +
                       ", without decimals";
                return false;
            }
            break;
        default:
            *why = bad + "the type is C, N, F, D, L or M";
            return false;
    }
    *spec = {name, type, width, decimals};
    return true;
}

// Low byte first, as the dBASE header wants it on any machine: 321 is 0x0141 and becomes 0x41,
// 0x01.
void put16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The date shapes import reads; the first is the one dump shows.
struct DateShape {
    DateFormat format;
    const char* name;
    int year, month, day;  // where each begins
    char separator;        // at the places between them, or 0
};

constexpr DateShape kDateShapes[] = {
    {DateFormat::ccyymmdd, "CCYYMMDD", 0, 4, 6, 0},
    {DateFormat::iso, "YYYY-MM-DD", 0, 5, 8, '-'},
    {DateFormat::day_first, "DD.MM.YYYY", 6, 3, 0, '.'},
    {DateFormat::month_first, "MM/DD/YYYY", 6, 0, 3, '/'},
};

const DateShape& shape_of(DateFormat format) {
    for (const DateShape& shape : kDateShapes) {
        if (shape.format == format) return shape;
    }
    return kDateShapes[0];
}

// A date written in `shape` as CCYYMMDD (whether it is a day of the calendar is the engine's
// to say); empty when the text is not in that shape.
std::string date_text(const std::string& value, const DateShape& shape) {
    const size_t length = shape.separator ? 10 : 8;
    if (value.size() != length) return "";
    auto within = [](size_t i, int start, int n) {
        return i >= static_cast<size_t>(start) && i < static_cast<size_t>(start + n);
    };
    for (size_t i = 0; i < length; ++i) {
        const bool digit =
            within(i, shape.year, 4) || within(i, shape.month, 2) || within(i, shape.day, 2);
        if (digit ? value[i] < '0' || value[i] > '9' : value[i] != shape.separator) return "";
    }
    return value.substr(static_cast<size_t>(shape.year), 4) +
           value.substr(static_cast<size_t>(shape.month), 2) +
           value.substr(static_cast<size_t>(shape.day), 2);
}

// Stores one CSV value (UTF-8) into its field of the record buffer, in the file's code page:
// "" when stored, otherwise why not.
std::string store_value(FieldRef ref, const std::string& value, DateFormat dates, const FieldText& code) {
    const char type = f4field_type(ref);
    const auto width = static_cast<size_t>(static_cast<uint16_t>(f4field_width(ref)));
    const FieldInfo& fi = d4ptr(static_cast<int16_t>(ref >> 16))->fields[ref & 0xFFFF];
    f4set_null(ref, is_blank_value(value));
    // A NUL would end the value there, without a word.
    if (value.find('\0') != std::string::npos) return "holds a NUL byte";
    std::string bytes;
    if ((type == 'C' || m4is_memo(fi)) && !code.from_utf8(value, &bytes)) {
        return "holds a character that " + (code.encoding().empty() ? std::string("is not UTF-8")
                                                                    : "code page " + code.encoding() + " does not have");
    }
    if (m4is_memo(fi)) {
        // The server hands a memo out in one reply: a longer text could not be read back.
        if (bytes.size() > static_cast<size_t>(gateway::MAX_REPLY_LIMIT)) {
            return "is " + std::to_string(bytes.size()) + " bytes long, longer than the " +
                   std::to_string(gateway::MAX_REPLY_LIMIT) + " a client can read back";
        }
        std::string why;
        return m4stage(ref, bytes, &why) == 0 ? "" : why;
    }
    if (f4binary(fi)) {
        std::string why;
        const int16_t rc = f4store_binary(ref, value.c_str(), &why);
        if (rc == 1) return "has more decimals than " + std::string(1, type) + " holds";
        return rc == 0 ? "" : why;
    }
    // Blanks are an empty value in every dBASE type, one this tool cannot otherwise write too.
    if (is_blank_value(value)) {
        std::memset(f4field_ptr(ref), ' ', width);
        return "";
    }
    switch (type) {
        case 'C': {
            std::string kept;
            if (code.encoding().empty()) {
                kept = bytes.substr(0, utf8_prefix(bytes, width));
            } else if (bytes.size() <= width) {
                kept = bytes;
            } else {
                // Cut at a character of the text, not inside one of its bytes in the code page
                // (a double-byte one splits otherwise): whole characters, one at a time, while
                // they fit. The code pages a header names hold no shift states, so a character
                // takes the same bytes alone as in its text.
                std::string one;
                for (size_t at = 0; at < value.size();) {
                    size_t next = at + 1;
                    while (next < value.size() && (static_cast<unsigned char>(value[next]) & 0xC0) == 0x80) ++next;
                    if (!code.from_utf8(value.substr(at, next - at), &one) || kept.size() + one.size() > width) break;
                    kept += one;
                    at = next;
                }
            }
            return f4field_replace(ref, kept.c_str()) == 0 ? "" : "cannot be stored";
        }
        case 'D': {
            // Exactly the shape: the engine would take the first eight of a longer text.
            const DateShape& shape = shape_of(dates);
            const std::string date = date_text(value, shape);
            if (date.empty() || f4field_replace(ref, date.c_str()) != 0) {
                return std::string("is not a date ") + shape.name + " (nor blank)";
            }
            return "";
        }
        case 'N':
        case 'F': {
            // Stored digit for digit; a value with more decimals than the field holds would be
            // rounded, so it is refused as one that does not fit.
            const std::string shape = std::string(1, type) + "(" + std::to_string(width) + "," +
                                      std::to_string(f4field_decimals(ref)) + ")";
            const std::string before(f4field_ptr(ref), width);
            switch (f4field_replace_decimal(ref, value.c_str())) {
                case 0:
                    return "";
                case 1:
                    std::memcpy(f4field_ptr(ref), before.data(), width);
                    return "has more decimals than " + shape + " holds";
                case -1:
                    return "is not a number";
                default:
                    return "does not fit " + shape;
            }
        }
        case 'L': {
            // dBASE's "not yet given", as export writes it back.
            if (value == "?") {
                *f4field_ptr(ref) = '?';
                return "";
            }
            bool truth;
            if (!read_logical_value(value, &truth)) {
                return "is not a logical value (T, t, Y, y, 1 or .T.; F, f, N, n, 0 or .F.; ?)";
            }
            const int16_t stored = truth ? 1 : 0;
            f4field_replace(ref, &stored);
            return "";
        }
        default:
            return "cannot be stored in a field of type " + std::string(1, type);
    }
}

// The fields a header row names, one per column, as the engine finds a field by name: blanks
// around a name left out, the field whose stored name is the name as given or in capitals,
// else the one whose name equals it without regard to case. A name that is no field's, or
// that two fields answer to, or a field named twice, is refused.
// The column of a header row that holds the deletion flag (`_DELETED`), in place of a field.
constexpr FieldRef kDeletionFlag = -2;

Outcome columns_from_header(const std::string& dbf, std::vector<std::string> names,
                            std::vector<FieldRef>* columns) {
    // A byte-order mark some programs put before a UTF-8 file's first name.
    if (!names.empty() && names[0].compare(0, 3, "\xEF\xBB\xBF") == 0) names[0].erase(0, 3);
    auto trim = [](const std::string& text) {
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t");
        return first == std::string::npos ? "" : text.substr(first, last - first + 1);
    };
    auto capitals = [](std::string text) {
        for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    };
    const int16_t count = f4field_count();
    for (size_t c = 0; c < names.size(); ++c) {
        const std::string given = trim(names[c]);
        FieldRef found = -1;
        int matches = 0;
        // Each rule in turn, until one finds a field.
        for (int rule = 0; rule < 3 && matches == 0 && !given.empty(); ++rule) {
            for (int16_t k = 1; k <= count; ++k) {
                const std::string stored = f4field_name(f4field_ref(k));
                if (rule == 0   ? stored == given
                    : rule == 1 ? stored == capitals(given)
                                : capitals(stored) == capitals(given)) {
                    found = f4field_ref(k);
                    ++matches;
                }
            }
        }
        const std::string column = "column " + std::to_string(c + 1) + " \"" + names[c] + "\"";
        // What export --deleted writes beside the fields: the deletion flag.
        if (matches == 0 && capitals(given) == "_DELETED") {
            for (FieldRef earlier : *columns) {
                if (earlier == kDeletionFlag) return failure(column + " names the deletion flag a second time");
            }
            columns->push_back(kDeletionFlag);
            continue;
        }
        if (matches == 0) return failure(column + " names no field of " + dbf);
        if (matches > 1) return failure(column + " names more than one field of " + dbf);
        for (FieldRef earlier : *columns) {
            if (earlier == found) {
                return failure(column + " names the field " + f4field_name(found) +
                               " a second time");
            }
        }
        columns->push_back(found);
    }
    return {};
}

// Progress on a terminal, for an import that runs past a while: one line, written over, at most
// five times a second; done() leaves the last one standing.
class Progress {
  public:
    Progress(std::ostream* out, int after_ms)
        : out_(out),
          after_(std::chrono::milliseconds(after_ms)),
          start_(std::chrono::steady_clock::now()) {}
    void tell(const std::string& line) {
        if (!out_) return;
        last_line_ = line;
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < after_ || (shown_ && now - shown_at_ < std::chrono::milliseconds(200)))
            return;
        *out_ << '\r' << line << std::flush;
        shown_ = true;
        shown_at_ = now;
    }
    void done() {
        if (!shown_) return;
        *out_ << '\r' << last_line_ << '\n' << std::flush;
        shown_ = false;
    }

  private:
    std::ostream* out_;
    std::chrono::steady_clock::duration after_;
    std::chrono::steady_clock::time_point start_, shown_at_;
    bool shown_ = false;
    std::string last_line_;
};

// Every index of the data file locked, none waited for while another is held (as a record write
// takes them): two programs taking them in different orders cannot wait on each other.
bool lock_all_indexes(int16_t df, bool shared) {
    for (;;) {
        int16_t refused = -1;
        for (int16_t i = d4ptr(df)->index_list; i >= 0 && refused < 0; i = i4ptr(i)->prev) {
            const int16_t rc = i4lock_file(i, 0, shared ? 1 : 0);
            if (rc == -2) refused = i;
            if (rc == -1) return false;
        }
        if (refused < 0) return true;
        if (i4unlock_all() < 0 || i4lock_file(refused, 1, shared ? 1 : 0) < 0) return false;
    }
}

// A key as a unique index tells keys apart: numbers by value, so 0 and -0 are one key.
std::string key_of(int16_t index, const char* key) {
    const int16_t length = i4key_length(index);
    if (i4key_type(index) == 'C') return std::string(key, static_cast<size_t>(length));
    double value;
    std::memcpy(&value, key, sizeof value);
    if (value == 0) value = 0;
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

Outcome create_dbf(const std::string& dbf, const std::vector<std::string>& specs,
                   const std::string& code_page) {
    const uint8_t page = code_page.empty() ? 0 : d4code_page_byte(code_page.c_str());
    if (!code_page.empty() && page == 0) {
        return usage_error(dbf + ": --code-page " + code_page + " is none this tool knows (cp437, cp850, cp1252, ...)");
    }
    if (specs.empty())
        return usage_error("create: give at least one field NAME:TYPE:WIDTH[:DECIMALS]");
    std::vector<FieldSpec> fields;
    int record_width = 1;
    for (const std::string& text : specs) {
        FieldSpec spec;
        std::string why;
        if (!parse_spec(text, &spec, &why)) return usage_error(dbf + ": " + why);
        for (const FieldSpec& f : fields) {
            if (f.name == spec.name)
                return usage_error(dbf + ": field " + spec.name + " is named twice");
        }
        record_width += spec.width;
        fields.push_back(spec);
    }
    const int header_length = 32 + 32 * static_cast<int>(fields.size()) + 1;
    if (record_width > kMaxRecordWidth) {
        return usage_error(dbf + ": the record would be " + std::to_string(record_width) +
                           " bytes wide; at most 32767");
    }
    if (header_length > kMaxHeaderLength) return usage_error(dbf + ": too many fields");

    std::vector<uint8_t> bytes(static_cast<size_t>(header_length) + 1, 0);
    const dos::LocalTime today = dos::now();
    bool memo = false;
    for (const FieldSpec& f : fields) memo = memo || f.type == 'M';
    // dBASE III's version byte, with the bit that says a memo file goes with it.
    bytes[0] = memo ? 0x83 : 0x03;
    bytes[29] = page;
    bytes[1] = static_cast<uint8_t>(today.year - 1900);
    bytes[2] = static_cast<uint8_t>(today.month);
    bytes[3] = static_cast<uint8_t>(today.day);
    put16(&bytes[8], header_length);
    put16(&bytes[10], record_width);
    for (size_t k = 0; k < fields.size(); ++k) {
        uint8_t* d = &bytes[32 + 32 * k];
        std::memcpy(d, fields[k].name.data(), fields[k].name.size());
        d[11] = static_cast<uint8_t>(fields[k].type);
        d[16] = static_cast<uint8_t>(fields[k].width);
        // A character field wider than 255 keeps its high byte where decimals stand.
        d[17] =
            static_cast<uint8_t>(fields[k].type == 'C' ? fields[k].width >> 8 : fields[k].decimals);
    }
    bytes[static_cast<size_t>(header_length) - 1] = 0x0D;
    bytes[static_cast<size_t>(header_length)] = 0x1A;

    std::vector<std::string> dos;
    std::string why;
    if (!map_drives({dbf}, &dos, &why)) return failure(why);
    // The memo file first: a data file is never left without it.
    std::string dbt;
    if (memo) {
        const size_t dot = dbf.find_last_of('.');
        const size_t slash = dbf.find_last_of('/');
        dbt = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dbf.substr(0, dot) : dbf);
        const bool small = dot != std::string::npos && dbf.size() > dot + 1 && std::islower(static_cast<unsigned char>(dbf[dot + 1]));
        dbt += small ? ".dbt" : ".DBT";
        // A header block: the next free block (1), dBASE III's memo version byte.
        std::vector<uint8_t> header(512, 0);
        header[0] = 1;
        header[16] = 0x03;
        if (!create_host_file(dbt, header, &why)) return failure(why);
    }
    if (!create_host_file(dbf, bytes, &why)) {
        if (!dbt.empty()) ::unlink(dbt.c_str());
        return failure(why);
    }
    if (!engine_reaches(dos[0], ".DBF", dbf)) {
        ::unlink(dbf.c_str());
        if (!dbt.empty()) ::unlink(dbt.c_str());
        return failure(dbf +
                       ": the engine could not tell this name from another (it needs an "
                       "extension, and no other file in its folder may differ only in "
                       "case); nothing was created");
    }
    return {};
}

bool date_format_named(const std::string& name, DateFormat* format) {
    for (const DateShape& shape : kDateShapes) {
        if (name == shape.name) {
            *format = shape.format;
            return true;
        }
    }
    return false;
}

Outcome import_rows(const std::string& dbf, std::istream& csv, const std::string& source,
                    const ImportOptions& options, ImportCounts* counts) {
    ImportCounts ignored;
    if (!counts) counts = &ignored;
    *counts = ImportCounts{};
    EngineSession session;
    std::vector<std::string> dos;
    // A dry run writes nothing, not even the rollback of a write another process left.
    Outcome o = open_data_file(dbf, options.indexes, &dos, options.dry_run);
    if (!o.ok()) return o;
    const int16_t df = d4select_file(-1);
    std::vector<int16_t> indexes;
    for (size_t i = 0; i < options.indexes.size(); ++i) {
        const std::string& ndx = options.indexes[i];
        if (!host_exists(ndx)) return failure(ndx + ": no such file");
        const int16_t index =
            engine_reaches(dos[i + 1], ".NDX", ndx) ? i4open_file(dos[i + 1].c_str()) : -1;
        if (index < 0) {
            return failure(ndx + ": cannot be opened as an index of " + dbf + ": " +
                           engine_error());
        }
        indexes.push_back(index);
    }
    const int16_t field_count = f4field_count();
    const FieldText code(d4ptr(df)->code_page, options.encoding);
    if (!code.usable()) return usage_error("import: --encoding " + options.encoding + " is no code page iconv knows");
    Progress progress(options.progress, options.progress_after_ms);
    CsvReader reader(csv);
    std::vector<std::string> values;
    // The field each column goes into: all of them in field order, or as the header row names.
    std::vector<FieldRef> columns;
    if (options.header_row) {
        if (reader.next(&values)) {
            Outcome named = columns_from_header(dbf, values, &columns);
            if (!named.ok()) {
                return failure(source + " line " + std::to_string(reader.line()) + ": " +
                               named.message + "; nothing was written");
            }
        } else if (!reader.error().empty()) {
            return failure(source + " line " + std::to_string(reader.line()) + ": " +
                           reader.error() + "; nothing was written");
        }
    } else {
        // _NullFlags is no column: the values' blanks set it.
        for (int16_t k = 1; k <= field_count; ++k) {
            if (f4field_type(f4field_ref(k)) != '0') columns.push_back(f4field_ref(k));
        }
    }

    // Every row is read and converted before one is written: a row that is refused then leaves
    // the file as it was (or, with skip_bad, is left out and said).
    struct Row {
        int64_t line;
        std::string record;
        std::map<int16_t, std::string> memos;
    };
    struct Bad {
        int64_t line;
        std::string why;
    };
    std::vector<Row> rows;
    std::vector<Bad> bad;
    auto refuse = [&](int64_t line, const std::string& why) {
        bad.push_back({line, why});
        return options.skip_bad;  // go on
    };
    bool going = true;
    while (going && reader.next(&values)) {
        ++counts->rows;
        progress.tell(source + ": " + std::to_string(counts->rows) + " rows read");
        if (values.size() != columns.size()) {
            going = refuse(
                reader.line(),
                std::to_string(values.size()) + " values, but " +
                    (options.header_row
                         ? "the header row names " + std::to_string(columns.size()) + " fields"
                         : dbf + " has " + std::to_string(columns.size()) + " fields"));
            continue;
        }
        // A blank buffer, then every value into it.
        d4goto(0);
        std::string why;
        for (size_t k = 0; k < columns.size() && why.empty(); ++k) {
            if (columns[k] == kDeletionFlag) {
                bool deleted = false;
                if (!is_blank_value(values[k]) && !read_logical_value(values[k], &deleted)) {
                    why = "_DELETED: \"" + values[k] + "\" is not a logical value";
                }
                d4ptr(df)->record[0] = deleted ? '*' : ' ';
                continue;
            }
            why = store_value(columns[k], values[k], options.dates, code);
            if (!why.empty()) {
                why = "field " + std::string(f4field_name(columns[k])) + ": \"" + values[k] +
                      "\" " + why;
            }
        }
        if (!why.empty()) {
            going = refuse(reader.line(), why);
            continue;
        }
        const DataFile* f = d4ptr(df);
        rows.push_back({reader.line(), std::string(f->record, static_cast<size_t>(f->record_width)),
                        m4staged(df)});
    }
    if (going && !reader.error().empty()) {
        ++counts->rows;
        refuse(reader.line(), reader.error() + " (nothing after it can be read)");
    }

    // Keys a unique index would refuse: held by the index, or by an earlier row. The indexes
    // stay locked from here to the last write, so that no other program's write comes between.
    if (!lock_all_indexes(df, options.dry_run)) {
        return failure(dbf + ": its indexes cannot be locked: " + engine_error() +
                       "; nothing was written");
    }
    std::vector<std::set<std::string>> seen(indexes.size());
    std::vector<Row> good;
    for (Row& row : rows) {
        DataFile* f = d4ptr(df);
        std::memcpy(f->record, row.record.data(), row.record.size());
        std::string why;
        for (size_t i = 0; i < indexes.size() && why.empty(); ++i) {
            // Every index must take the row's key, or the write would fail after others.
            const char* key = i4record_key(indexes[i]);
            if (!key) {
                why = "the row gives no key for " + options.indexes[i] + ": " + engine_error();
                break;
            }
            if (!i4unique(indexes[i])) continue;
            const std::string k = key_of(indexes[i], key);
            const int16_t rc = i4search_key(indexes[i], key);
            if (rc < 0) {
                return failure(options.indexes[i] + ": cannot be searched: " + engine_error() +
                               "; nothing was written");
            }
            if (rc == 0 || seen[i].count(k)) {
                why = "the row's key stands in the unique index " + options.indexes[i] +
                      (rc == 0 ? " already" : " for an earlier row");
            }
        }
        if (!why.empty()) {
            // Every row read lies before the first that did not convert: this one is the first
            // bad row.
            if (!refuse(row.line, why)) break;
            continue;
        }
        for (size_t i = 0; i < indexes.size(); ++i) {
            if (i4unique(indexes[i])) {
                seen[i].insert(key_of(indexes[i], i4record_key(indexes[i])));
            }
        }
        good.push_back(std::move(row));
    }
    rows.clear();
    std::sort(bad.begin(), bad.end(), [](const Bad& a, const Bad& b) { return a.line < b.line; });
    if (!bad.empty() && !options.skip_bad) {
        progress.done();
        return failure(source + " line " + std::to_string(bad[0].line) + ": " + bad[0].why +
                       "; nothing was written");
    }
    for (const Bad& b : bad) {
        if (options.notes) {
            *options.notes << "morvautil: " << source << " line " << b.line << ": " << b.why
                           << "; left out\n";
        }
    }
    counts->left_out = static_cast<int32_t>(bad.size());
    if (options.dry_run) {
        counts->appended = static_cast<int32_t>(good.size());
        progress.done();
        return {};
    }

    const std::string total = std::to_string(good.size());
    for (const Row& row : good) {
        DataFile* f = d4ptr(df);
        std::memcpy(f->record, row.record.data(), row.record.size());
        m4restage(df, row.memos);
        const int16_t rc = d4write_record(0);
        if (rc != 0) {
            progress.done();
            return failure(
                source + " line " + std::to_string(row.line) + ": " + dbf +
                ": the record cannot be written: " +
                (rc == -2 ? std::string("its key stands in a unique index") : engine_error()) +
                "; the " + std::to_string(counts->appended) + " rows before it were written");
        }
        ++counts->appended;
        progress.tell(dbf + ": " + std::to_string(counts->appended) + " of " + total +
                      " records written");
    }
    progress.done();
    if (d4close_all() < 0) return failure(dbf + ": cannot be closed: " + engine_error());
    return {};
}

Outcome import_csv(const std::string& dbf, std::istream& csv, const std::string& source,
                   const std::vector<std::string>& indexes, int32_t* appended, bool header_row) {
    ImportOptions options;
    options.indexes = indexes;
    options.header_row = header_row;
    ImportCounts counts;
    const Outcome o = import_rows(dbf, csv, source, options, &counts);
    if (appended) *appended = counts.appended;
    return o;
}

Outcome dump_records(const std::string& dbf, std::ostream& out) {
    EngineSession session;
    std::vector<std::string> dos;
    Outcome o = open_data_file(dbf, {}, &dos, true);
    if (!o.ok()) return o;
    const int32_t count = d4record_count();
    std::string text;
    std::string why;
    const bool read = for_each_record(
        count,
        [&](int32_t r) {
            append_dump_line(r, &text);
            if (text.size() > (1 << 16)) {
                out << text;
                text.clear();
            }
            return true;
        },
        &why);
    out << text;
    if (!read) return failure(dbf + ": " + why);
    return {};
}

}  // namespace morvautil
