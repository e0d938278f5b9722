// info and export: a data file's structure and its indexes' headers told, and its records written
// out as CSV or JSON, in record order or an index's. Both only read.
#include <cstdio>
#include <cstring>
#include <ostream>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/memo/m4memo.h"
#include "platform/dos/dos.h"
#include "tools/field_text.h"
#include "tools/host_files.h"
#include "tools/index_keys.h"
#include "tools/morvautil.h"
#include "tools/ndx_format.h"
#include "tools/records.h"
#include "tools/values.h"

namespace morvautil {

namespace {

// Notes past this many are counted but not kept, so a file full of bad values cannot flood the
// notes stream or memory.
constexpr size_t kNotesShown = 10;

// Bytes 8 and 9 hold the length low byte first: 0x61, 0x01 gives 0x0161 = 353. Record 1 starts at
// this offset, and export_records reckons each record's place from it.
int32_t header_length(const DataFile* f) {
    return f->header[8] | (f->header[9] << 8);
}

std::string hex(uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

struct Version {
    uint8_t byte;
    const char* name;
};

constexpr Version kVersions[] = {
    {0x02, "FoxBASE"},
    {0x03, "dBASE III, no memo"},
    {0x04, "dBASE 7, no memo"},
    {0x30, "Visual FoxPro"},
    {0x31, "Visual FoxPro, with an autoincrement field"},
    {0x32, "Visual FoxPro, with varchar or varbinary fields"},
    {0x83, "dBASE III with a memo file (.DBT)"},
    {0x8B, "dBASE IV with a memo file (.DBT)"},
    {0x8C, "dBASE 7 with a memo file (.DBT)"},
    {0xF5, "FoxPro 2 with a memo file (.FPT)"},
};

// A byte found in the table gives both forms, as in "0x03 (dBASE III, no memo)"; an unlisted one
// gives the bare hex, so an unfamiliar file still gets a version line.
std::string version_text(uint8_t byte) {
    for (const Version& v : kVersions) {
        if (v.byte == byte) return hex(byte) + " (" + v.name + ")";
    }
    return hex(byte);
}

// The three date bytes as YYYY-MM-DD (the year counted from 1900), or the bytes when they are
// no date.
std::string update_text(const uint8_t* d) {
    // Month and day are checked by range only, so 31 February would be printed as it stands. For
    // the year, 99 gives 1999, 124 gives 2024, and 24, which would be 1924, is taken as 2024.
    char text[64];
    if (d[1] >= 1 && d[1] <= 12 && d[2] >= 1 && d[2] <= 31) {
        // Years since 1900, as dBASE keeps them; FoxPro's writers keep the year's last two
        // digits, and no data file was written before 1980.
        const int year = 1900 + d[0] < 1980 ? 2000 + d[0] : 1900 + d[0];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, d[1], d[2]);
    } else {
        std::snprintf(text, sizeof text, "no date (bytes %d, %d, %d)", d[0], d[1], d[2]);
    }
    return text;
}

// A field's stored bytes up to the first NUL (other writers pad with them).
std::string stored(const char* record, const FieldInfo& fi) {
    const char* p = record + fi.offset;
    // Going through uint16_t keeps a width above 32767 positive; a negative short widened straight
    // to size_t would become an enormous length and let strnlen run far past the field.
    const auto width = static_cast<size_t>(static_cast<uint16_t>(fi.width));
    return std::string(p, strnlen(p, width));
}

// Trailing blanks and tabs go in every case, leading ones only when asked. Text of nothing but
// blanks comes back empty either way, which json_field relies on to give null for a blank field.
std::string without_blanks(const std::string& text, bool leading) {
    size_t first = 0, last = text.size();
    while (leading && first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    return text.substr(first, last - first);
}

// A stored number as a JSON number, digit for digit: '+' and leading zeros dropped, a missing
// whole part or a point without a fraction mended. False when it is no number.
bool json_number(const std::string& text, std::string* out) {
    size_t i = 0;
    std::string sign;
    // A '+' is consumed but not carried over, since JSON allows no leading plus sign.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? "-" : "";
    std::string whole, fraction, exponent;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole += text[i++];
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') fraction += text[i++];
    }
    // One digit on either side of the point is enough: ".5" goes on to become "0.5" and "5."
    // becomes "5", while "", "-" and "." are refused here.
    if (whole.empty() && fraction.empty()) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        exponent = "e";
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent += text[i++];
        // The length so far, "e" and any sign, is kept to see whether digits follow; "1e" and
        // "1e+" add none and are refused.
        const size_t digits = exponent.size();
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') exponent += text[i++];
        if (exponent.size() == digits) return false;
    }
    // Anything left over, as in "12 3" or a field filled with asterisks, means the whole text is
    // no number. *out is untouched on this and every other refusal.
    if (i != text.size()) return false;
    // JSON forbids leading zeros: "007.50" becomes "7.50". An empty or all-zero whole part has no
    // nonzero digit and becomes a single "0". Fraction digits are kept, trailing zeros too.
    const size_t nonzero = whole.find_first_not_of('0');
    whole = nonzero == std::string::npos ? "0" : whole.substr(nonzero);
    *out = sign + whole + (fraction.empty() ? "" : "." + fraction) + exponent;
    return true;
}

// Appends the text with its quotes. Bytes from 0x80 up pass through unchanged, so the caller must
// have converted the text to UTF-8 already.
void json_string(const std::string& utf8, std::string* out) {
    *out += '"';
    // The bytes are taken as unsigned because a signed char of 0x80 or more would be negative,
    // fall below 0x20 and be escaped as a control character, breaking the UTF-8 sequence.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    *out += escaped;
                } else {
                    *out += static_cast<char>(c);
                }
        }
    }
    *out += '"';
}

// RFC 4180: quoted only when it holds a comma, a quote or a line end; quotes doubled.
void csv_value(const std::string& utf8, std::string* out) {
    if (utf8.find_first_of(",\"\r\n") == std::string::npos) {
        *out += utf8;
        return;
    }
    *out += '"';
    for (char c : utf8) {
        // The extra quote goes in ahead of the one copied below, so a"b comes out as "a""b".
        if (c == '"') *out += '"';
        *out += c;
    }
    *out += '"';
}

// Writes records one after another as CSV or JSON, and keeps the notes on values it could not
// give as their type.
class Writer {
  public:
    // options and out are held by reference and must outlive the Writer. The calls go begin, then
    // record for each row, then end.
    Writer(int16_t df, uint8_t code_page, const ExportOptions& options, std::ostream& out)
        : df_(df), f_(d4ptr(df)), options_(options), out_(out), text_(code_page, options.encoding) {}

    const FieldText& text() const { return text_; }

    // Writes what stands before the rows: the opening bracket for JSON, or a line of field names
    // for CSV. JSON repeats the names in each record instead.
    void begin() {
        if (options_.json) {
            text_out_ = "[\n";
            return;
        }
        bool first = true;
        for (int16_t k = 0; k < f_->field_count; ++k) {
            if (f_->fields[k].type == '0') continue;  // _NullFlags: the fields' nulls tell it
            if (!first) text_out_ += ',';
            first = false;
            // The record number -1 tells utf8 to make no note about bad bytes, as a field name
            // belongs to no record.
            csv_value(utf8(f_->fields[k].name, std::strlen(f_->fields[k].name), -1, k), &text_out_);
        }
        if (options_.deleted) text_out_ += f_->field_count > 0 ? ",_DELETED" : "_DELETED";
        text_out_ += "\r\n";
    }

    // record points at a whole stored record, with the deletion mark in byte 0 and the fields at
    // their own offsets. Deleted records are not skipped here; the caller decides which to pass.
    void record(int32_t r, const char* record) {
        const bool deleted = record[0] == '*';
        if (options_.json) {
            // The separator is written before each object but the first, because a Writer does not
            // know which record will be its last, and JSON allows no trailing comma.
            text_out_ += records_ == 0 ? "{" : ",\n{";
        }
        bool first = true;
        for (int16_t k = 0; k < f_->field_count; ++k) {
            const FieldInfo& fi = f_->fields[k];
            // begin leaves the same type out of the CSV names; the two tests must agree or values
            // would stand under the wrong columns.
            if (fi.type == '0') continue;
            const bool lead = first;
            first = false;
            if (options_.json) {
                if (!lead) text_out_ += ',';
                json_string(utf8(fi.name, std::strlen(fi.name), -1, k), &text_out_);
                text_out_ += ':';
                json_field(r, k, record);
            } else {
                if (!lead) text_out_ += ',';
                const std::string value = csv_field(r, k, record);
                // A row of one empty value would read as an empty line, which carries no row.
                if (value.empty() && f_->field_count == 1 && !options_.deleted) {
                    text_out_ += "\"\"";
                } else {
                    csv_value(value, &text_out_);
                }
            }
        }
        if (options_.deleted) {
            if (options_.json) {
                text_out_ += f_->field_count > 0 ? ",\"_DELETED\":" : "\"_DELETED\":";
                text_out_ += deleted ? "true" : "false";
            } else {
                text_out_ += f_->field_count > 0 ? "," : "";
                text_out_ += deleted ? "T" : "F";
            }
        }
        text_out_ += options_.json ? "}" : "\r\n";
        ++records_;
        // Sending the text on once it passes 65536 characters keeps memory use from growing with
        // the file. The test comes after a finished row, so each flush ends on a row boundary.
        if (text_out_.size() > (1 << 16)) flush();
    }

    // Must be called after the last record, or the rows still in the buffer never reach the
    // stream.
    void end() {
        // Objects are written without a line end after them, so one is added before the bracket.
        // With no records, begin's line end already serves and the result is "[", a line end and
        // "]".
        if (options_.json) text_out_ += records_ == 0 ? "]\n" : "\n]\n";
        flush();
    }

    int32_t records() const { return records_; }
    const std::vector<std::string>& notes() const { return notes_; }
    size_t note_count() const { return note_count_; }

  private:
    void flush() {
        out_ << text_out_;
        text_out_.clear();
    }

    // Each call is counted, but only the first kNotesShown lines are built and kept;
    // export_records uses the difference to tell how many more there were.
    void note(int32_t r, int16_t k, const std::string& why) {
        if (++note_count_ > kNotesShown) return;
        std::string line =
            "record " + std::to_string(r) + ", field " + f_->fields[k].name + ": " + why;
        notes_.push_back(line);
    }

    std::string utf8(const char* bytes, size_t n, int32_t r, int16_t k) {
        std::string text;
        // The text is used even when the conversion reports bad bytes; the failure only leads to a
        // note, and only for a real record number.
        if (!text_.append_utf8(bytes, n, &text) && r >= 0) {
            note(r, k, "bytes that are not UTF-8, each given as U+FFFD");
        }
        return text;
    }

    // A memo's text, a binary field's value as text (f4text), or null (false).
    bool special(int32_t r, int16_t k, const char* record, std::string* value) {
        const FieldInfo& fi = f_->fields[k];
        if (m4is_memo(fi)) {
            // Asked before the memo is read, so a null field costs no read and leaves no note
            // about an unreadable memo.
            if (f4is_null(f_, record, k)) return false;
            if (m4read(df_, record, k, value) != 0) {
                note(r, k, "its memo text cannot be read; given as null");
                return false;
            }
            *value = utf8(value->data(), value->size(), r, k);
            // An empty memo counts as null too: CSV gives an empty value and JSON gives null, with
            // nothing to tell the two apart.
            return !value->empty();
        }
        *value = f4text(f_, record, k);
        return !value->empty();
    }

    // Memo, binary and null fields cannot be taken from the record's bytes as text and go through
    // special. The rest are trimmed as stored and then converted, with no check of their type, so
    // a malformed number or date is exported as it stands.
    std::string csv_field(int32_t r, int16_t k, const char* record) {
        const FieldInfo& fi = f_->fields[k];
        if (m4is_memo(fi) || f4binary(fi) || f4is_null(f_, record, k)) {
            std::string value;
            return special(r, k, record, &value) ? value : "";
        }
        const std::string value = stored(record, fi);
        // Character fields keep their leading blanks; numbers, dates and logicals lose both.
        const std::string text = without_blanks(value, fi.type != 'C');
        return utf8(text.data(), text.size(), r, k);
    }

    // Every path appends exactly one JSON value, because record has already written the name and
    // the colon; a path that added nothing would spoil the whole array.
    void json_field(int32_t r, int16_t k, const char* record) {
        const FieldInfo& fi = f_->fields[k];
        if (m4is_memo(fi) || f4binary(fi) || f4is_null(f_, record, k)) {
            std::string value;
            // Null is asked again because special looks for it only in memo fields; for the others
            // its true result means no more than that f4text gave some text.
            if (!special(r, k, record, &value) || f4is_null(f_, record, k)) {
                text_out_ += "null";
            } else if (fi.type == 'I' || fi.type == 'Y' || fi.type == 'B') {
                // These types are written as bare numbers. Text that json_number refuses becomes
                // null, here without a note.
                std::string number;
                text_out_ += json_number(value, &number) ? number : "null";
            } else {
                json_string(value, &text_out_);
            }
            return;
        }
        const std::string text = without_blanks(stored(record, fi), fi.type != 'C');
        // A blank field of any type that gets here, character fields included, is given as null
        // and not as an empty string.
        if (text.empty()) {
            text_out_ += "null";
            return;
        }
        switch (fi.type) {
            case 'N':
            case 'F': {
                // The digits are copied as text and never pass through a double, so a long number
                // keeps all its digits.
                std::string number;
                if (json_number(text, &number)) {
                    text_out_ += number;
                } else {
                    note(r, k, "\"" + text + "\" is not a number; given as null");
                    text_out_ += "null";
                }
                return;
            }
            case 'D': {
                double day;
                // The length is tested first, so c4date_to_day and the substr calls get a full
                // eight characters. "19991231" becomes "1999-12-31".
                if (text.size() == 8 && c4date_to_day(text.c_str(), &day) != -1) {
                    text_out_ += "\"" + text.substr(0, 4) + "-" + text.substr(4, 2) + "-" +
                                 text.substr(6, 2) + "\"";
                } else {
                    note(r, k, "\"" + text + "\" is not a date; given as null");
                    text_out_ += "null";
                }
                return;
            }
            case 'L': {
                // Text longer than one character is turned into NUL, which matches none of the
                // letters below and so ends as null with a note.
                const char c = text.size() == 1 ? text[0] : '\0';
                if (c == 'T' || c == 't' || c == 'Y' || c == 'y') {
                    text_out_ += "true";
                } else if (c == 'F' || c == 'f' || c == 'N' || c == 'n') {
                    text_out_ += "false";
                } else {
                    // "?" is how dBASE leaves a logical that was never given.
                    if (c != '?')
                        note(r, k, "\"" + text + "\" is not a logical value; given as null");
                    text_out_ += "null";
                }
                return;
            }
            default:
                // Character fields and any type without a case of its own are given as strings.
                json_string(utf8(text.data(), text.size(), r, k), &text_out_);
        }
    }

    int16_t df_;
    const DataFile* f_;
    // A reference, not a copy: the caller's options must stay alive and unchanged while rows are
    // written, or rows could differ in form.
    const ExportOptions& options_;
    std::ostream& out_;
    FieldText text_;
    // Output waiting for flush; the methods that build rows append here and do not touch the
    // stream.
    std::string text_out_;
    // Besides being the count, it decides the separators: zero means no comma before the next
    // object and no line end before the closing bracket.
    int32_t records_ = 0;
    std::vector<std::string> notes_;
    // Counts all notes, those dropped included, so it can exceed notes_.size().
    size_t note_count_ = 0;
};

// The record numbers of an index's entries, in index order; the index must be one of this data
// file's (its expression compiles for it).
Outcome index_order(const std::string& ndx, int32_t count, std::vector<int32_t>* order) {
    std::vector<uint8_t> image;
    ndx::Header h;
    Outcome o = read_index_file(ndx, &image, &h);
    if (!o.ok()) return o;
    // Compiling the expression against the open data file is the test that the index belongs to
    // it; an index naming fields the file lacks is refused here.
    KeyMaker maker;
    std::string why;
    if (!maker.compile(h.expression, &why)) return failure(ndx + ": " + why);
    std::string fatal, beyond;
    ndx::walk_tree(
        image, h,
        [&](const ndx::LeafEntry& e) {
            // Only the first entry out of range is described. The number is still added to the
            // order, so the list may be used only when the function succeeds.
            if ((e.record < 1 || e.record > count) && beyond.empty()) {
                beyond = ndx + ": an entry names record " + std::to_string(e.record) +
                         ", which the data file (" + std::to_string(count) +
                         " records) does not have";
            }
            order->push_back(e.record);
        },
        [&](const ndx::TreeFault& f) {
            // Faults that are not fatal are passed over, and of the fatal ones the first is kept.
            if (f.fatal && fatal.empty()) fatal = f.text;
        });
    // A fatal fault is reported ahead of an entry out of range when both were found.
    if (!fatal.empty()) return failure(ndx + ": " + fatal + " (morvautil check tells more)");
    if (!beyond.empty()) return failure(beyond);
    return {};
}

}  // namespace

// The report is gathered in one string and written at the end, so an early failure writes nothing
// to out. The exception is a broken index tree, where what was learned so far is written before
// the failure is returned.
Outcome info_dbf(const std::string& dbf, const std::vector<std::string>& indexes,
                 std::ostream& out) {
    EngineSession session;
    std::vector<std::string> dos;
    Outcome o = open_data_file(dbf, indexes, &dos, true);
    if (!o.ok()) return o;
    const DataFile* f = d4selected();
    uint8_t head[32] = {};
    if (dos::read_at(f->handle, 0, head, sizeof head) != static_cast<int32_t>(sizeof head)) {
        return failure(dbf + ": its header cannot be read");
    }
    const int32_t count = d4record_count();
    // The header keeps its record count low byte first: 0x10, 0x27, 0, 0 is 10000. The top byte is
    // widened before the shift because 0x80 or more shifted by 24 would not fit an int.
    const uint32_t stated =
        head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<uint32_t>(head[7]) << 24);
    std::string text = dbf + "\n";
    text += "  version: " + version_text(head[0]) + "\n";
    text += "  last update: " + update_text(head + 1) + "\n";
    text += "  records: " + std::to_string(count);
    // The header's own count is shown only when it differs from the engine's. A negative count
    // stands for a failure, as export_records treats it, and is not compared.
    if (count >= 0 && stated != static_cast<uint32_t>(count)) {
        text += " (the header says " + std::to_string(stated) + ")";
    }
    text += "\n  record width: " + std::to_string(f->record_width) + "\n";
    text += "  header length: " + std::to_string(header_length(f)) + "\n";
    // The name may be null for a byte not known; then the hex stands alone, except that 0 is told
    // as "none given".
    const char* page = code_page_name(head[29]);
    text += "  code page: " + hex(head[29]) +
            (page            ? std::string(" (") + page + ")"
             : head[29] == 0 ? " (none given)"
                             : "") +
            "\n";
    bool memo = false;
    for (int16_t k = 0; k < f->field_count; ++k) memo = memo || m4is_memo(f->fields[k]);
    if (memo) {
        const std::string name = m4file_name(f->name, head[0]);
        std::string at;
        // Only the last part of the path is shown. If there is no separator, find_last_of gives
        // npos, and adding 1 wraps to 0, which keeps the whole name.
        text += "  memo file: " + name.substr(name.find_last_of("\\/:") + 1);
        const int16_t h = dos::open_existing(name.c_str());
        uint8_t mh[32] = {};
        if (h < 0) {
            text += " (missing)\n";
        } else {
            const int32_t length = dos::length(h);
            dos::read_at(h, 0, mh, sizeof mh);
            dos::close(h);
            // The length test keeps the subtraction from wrapping on a very short name.
            const bool fox = name.size() > 4 && name.compare(name.size() - 4, 4, ".FPT") == 0;
            // An .FPT file keeps the number high byte first, a .DBT low byte first: block 8 is 0,
            // 0, 0, 8 in the one and 8, 0, 0, 0 in the other.
            const uint32_t next = fox ? (uint32_t(mh[0]) << 24) | (mh[1] << 16) | (mh[2] << 8) | mh[3]
                                      : mh[0] | (mh[1] << 8) | (mh[2] << 16) | (uint32_t(mh[3]) << 24);
            // An .FPT has its block size in bytes 6 and 7, high byte first: 0x00, 0x40 is 64. A
            // .DBT uses 512 when the data file's version is 0x83 or when bytes 20 and 21 are both
            // zero; otherwise those two give the size, low byte first, so 0x00, 0x04 is 1024.
            const int block = fox ? ((mh[6] << 8) | mh[7]) : (head[0] == 0x83 || !(mh[20] | mh[21])) ? 512 : (mh[20] | (mh[21] << 8));
            text += ", " + std::to_string(length) + " bytes, blocks of " + std::to_string(block) +
                    ", next free block " + std::to_string(next) + "\n";
        }
    }
    text += "  fields: " + std::to_string(f->field_count) + "\n";
    for (int16_t k = 0; k < f->field_count; ++k) {
        const FieldInfo& fi = f->fields[k];
        char line[80];
        std::snprintf(line, sizeof line, "    %-10s %c %5d %2d\n", fi.name, fi.type,
                      static_cast<int>(static_cast<uint16_t>(fi.width)), fi.decimals);
        text += line;
    }
    for (const std::string& ndx_path : indexes) {
        std::vector<uint8_t> image;
        ndx::Header h;
        o = read_index_file(ndx_path, &image, &h);
        if (!o.ok()) return o;
        std::string why;
        KeyMaker maker;
        // The header's key form separates only character from number, so this is a fallback. A
        // date key is told as such only when the expression compiles. Unlike index_order, a failed
        // compile is no error here, so an index of another file can still be described.
        char type = h.key_form == 0 ? 'C' : 'N';
        if (maker.compile(h.expression, &why)) type = maker.type();
        // Counted by walking the leaves, so after a fatal fault it is the number of entries
        // reached, which the failure message quotes.
        int64_t entries = 0;
        std::string fatal;
        ndx::walk_tree(
            image, h, [&](const ndx::LeafEntry&) { ++entries; },
            [&](const ndx::TreeFault& fault) {
                if (fault.fatal && fatal.empty()) fatal = fault.text;
            });
        text += ndx_path + "\n";
        text += "  expression: " + h.expression + "\n";
        text += std::string("  key type: ") + type +
                (type == 'C'   ? " (character)"
                 : type == 'D' ? " (date)"
                               : " (number)") +
                "\n";
        text += "  key length: " + std::to_string(h.key_length) + "\n";
        text += std::string("  unique: ") + (h.unique ? "yes" : "no") + "\n";
        text += "  entries: " + std::to_string(entries) + "\n";
        if (!fatal.empty()) {
            // The description so far is still useful for a damaged index, so it is written before
            // failing; indexes later in the list are not looked at.
            out << text;
            return failure(ndx_path + ": the tree cannot be read past " + std::to_string(entries) +
                           " entries: " + fatal + " (morvautil check tells more)");
        }
    }
    out << text;
    return {};
}

Outcome export_records(const std::string& dbf, const ExportOptions& options, std::ostream& out,
                       std::ostream& notes) {
    EngineSession session;
    std::vector<std::string> dos;
    std::vector<std::string> others;
    if (!options.index.empty()) others.push_back(options.index);
    Outcome o = open_data_file(dbf, others, &dos, true);
    if (!o.ok()) return o;
    const int32_t count = d4record_count();
    if (count < 0) return failure(dbf + ": the record count cannot be had: " + engine_error());
    uint8_t code_page = 0;
    if (dos::read_at(d4selected()->handle, 29, &code_page, 1) != 1) {
        return failure(dbf + ": its header cannot be read");
    }
    Writer writer(d4select_file(-1), code_page, options, out);
    // Checked before begin, so a bad encoding name is reported with nothing yet written to out.
    if (!writer.text().usable()) {
        return usage_error("export: --encoding " + options.encoding + " is no code page iconv knows");
    }
    std::string why;
    if (options.index.empty()) {
        writer.begin();
        const bool read = for_each_record(
            count,
            [&](int32_t r) {
                const DataFile* f = d4selected();
                // Deleted records are left out unless asked for; when they are included, the
                // _DELETED column marks them.
                if (options.deleted || f->record[0] != '*') writer.record(r, f->record);
                return true;
            },
            &why);
        // Rows may already have been written by now, and end has not run, so a failed Outcome
        // means the output is partial.
        if (!read) return failure(dbf + ": " + why);
    } else {
        std::vector<int32_t> order;
        // The whole index is read and checked before begin, so a damaged or foreign index leaves
        // the output empty. Records without an entry in the index are not exported.
        o = index_order(options.index, count, &order);
        if (!o.ok()) return o;
        writer.begin();
        const DataFile* f = d4selected();
        // One buffer serves all the rows. This path reads records straight from the file by
        // offset, not through the engine's current record as the other branch does.
        std::vector<char> record(static_cast<size_t>(f->record_width));
        for (int32_t r : order) {
            // With a 353-byte header and records 100 wide, record 3 starts at 353 + 2 * 100 = 553.
            // The product is taken in 64 bits so that a large record number cannot overflow.
            const int64_t at = header_length(f) + static_cast<int64_t>(r - 1) * f->record_width;
            // read_at takes a 32-bit offset, so a place past INT32_MAX must be refused before the
            // cast. A short read is a failure too, as the buffer would still hold part of the
            // previous record.
            if (at > INT32_MAX || dos::read_at(f->handle, static_cast<int32_t>(at), record.data(),
                                               f->record_width) != f->record_width) {
                return failure(dbf + ": record " + std::to_string(r) + " cannot be read");
            }
            if (options.deleted || record[0] != '*') writer.record(r, record.data());
        }
    }
    writer.end();
    // The notes go to their own stream after the last row, so they never mix with the exported
    // data.
    for (const std::string& line : writer.notes())
        notes << "morvautil: " << dbf << ": " << line << '\n';
    // With 13 notes, ten lines have been printed and this one says "and 3 more".
    if (writer.note_count() > kNotesShown) {
        notes << "morvautil: " << dbf << ": ... and " << writer.note_count() - kNotesShown
              << " more values like these\n";
    }
    return {};
}

}  // namespace morvautil
