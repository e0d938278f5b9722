// morvautil, the file tool: it creates and fills data files and builds, dumps, checks and rebuilds
// their indexes, all through the engine's own operations where the engine has one for the job
// (the engine itself never creates a file). File names are host paths; each folder named is
// mapped as a drive for the engine.
//
// Every operation returns an Outcome: code 0 done, 1 failed (message names the file and the
// reason), 2 usage. Nothing is thrown. Operations close every file they opened before they return,
// so several may run one after another in one process.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace morvautil {

struct Outcome {
    int code = 0;
    std::string message;  // empty when done; otherwise "FILE: reason" (no program name)
    bool ok() const { return code == 0; }
};

// A new, empty data file. Each spec is NAME:TYPE:WIDTH[:DECIMALS] (WIDTH optional for D and L).
// M fields (10 wide) make the version byte 0x83 and an empty NAME.DBT beside it; `code_page`
// ("cp1252") sets the header's byte 29.
Outcome create_dbf(const std::string& dbf, const std::vector<std::string>& specs,
                   const std::string& code_page = "");

// Appends one record per CSV row, one value per field in field order, or, with `header_row`, in
// the order the first row names the fields (names compared without regard to case; fields not
// named stay blank). Values are read strictly: a blank value stores a blank field; a logical is
// one of T t Y y 1 .T. or F f N n 0 .F.; a number must read whole; a date is CCYYMMDD; text too
// long for its field is cut, at a character boundary when it is UTF-8. Nothing is written
// unless every row converts (import_rows has the rest). `source` names the input in messages
// ("stdin" or the CSV path). `appended` receives the number of records written. Indexes named in
// `indexes` are opened through the engine and kept in step with every record.
Outcome import_csv(const std::string& dbf, std::istream& csv, const std::string& source,
                   const std::vector<std::string>& indexes = {}, int32_t* appended = nullptr,
                   bool header_row = false);

// How import reads dates: CCYYMMDD (as dump shows them), YYYY-MM-DD, DD.MM.YYYY, MM/DD/YYYY.
enum class DateFormat { ccyymmdd, iso, day_first, month_first };
// The format of that name ("CCYYMMDD", "YYYY-MM-DD", "DD.MM.YYYY", "MM/DD/YYYY").
bool date_format_named(const std::string& name, DateFormat* format);

struct ImportOptions {
    std::vector<std::string> indexes;  // opened and kept in step with every record
    bool header_row = false;
    DateFormat dates = DateFormat::ccyymmdd;
    bool skip_bad = false;  // write the good rows; each bad one is said on `notes`
    bool dry_run = false;   // check every row as an import would, and write nothing
    std::string encoding;   // the file's code page, in place of the one its header names
    std::ostream* notes = nullptr;
    // Where progress lines go (a terminal), once the import has run `progress_after_ms`.
    std::ostream* progress = nullptr;
    int progress_after_ms = 1000;
};

struct ImportCounts {
    int32_t rows = 0;      // read
    int32_t appended = 0;  // written (with dry_run: that would be)
    int32_t left_out = 0;  // bad, with skip_bad
};

// import_csv with every option: every row is read, converted and checked against the unique
// indexes (and the rows before it) before one is written, so that a bad row leaves the file as
// it was, naming the first bad row; with skip_bad the good rows are written and each bad one is
// said on `notes`. Only a failure of the disk or the engine part-way (said, with how many rows
// were written) leaves some rows written. The indexes stay locked from the checks to the last
// write.
Outcome import_rows(const std::string& dbf, std::istream& csv, const std::string& source,
                    const ImportOptions& options, ImportCounts* counts = nullptr);

struct IndexOptions {
    bool unique = false;
    int capacity = 0;           // keys per block; 0: 508 / entry length
    bool by_insertion = false;  // add every key with the engine's insertion instead of a bulk build
};

// A new index over `expression` holding every record of the data file.
Outcome build_index(const std::string& dbf, const std::string& ndx, const std::string& expression,
                    const IndexOptions& options, int32_t* entries = nullptr);

// Rebuilds an index in place from its own header's expression, unique flag and block capacity.
Outcome reindex(const std::string& dbf, const std::string& ndx, int32_t* entries = nullptr);

// "RECNO|FLAG|FIELD|..." per record, fields as stored.
Outcome dump_records(const std::string& dbf, std::ostream& out);

// "KEY|RECNO" per index entry in index order: character keys as stored, numeric keys with
// %.15g, date keys as CCYYMMDD (blanks for the empty date).
Outcome dump_index(const std::string& dbf, const std::string& ndx, std::ostream& out);

// Proves an index sound: tree well formed, every record exactly once under the key its
// expression gives, keys in order. Writes one line per fault found to `report` (code 1), or one
// summary line (code 0).
Outcome check_index(const std::string& dbf, const std::string& ndx, std::ostream& report);

// A write another process left unfinished (a hot journal beside the data file): with roll_back
// false, says what rolling it back would restore; with roll_back true, rolls it back and says
// what it restored. Nothing is said when there is none (unless roll_back). Every operation that
// writes rolls such a write back when it opens the data file; those that only read (dump, check)
// write nothing and refuse while one is there.
Outcome journal_report(const std::string& dbf, bool roll_back, std::ostream& out);

// Removes the deleted records of the data file and rebuilds the indexes named (which must lie
// beside it) for the records that stay; the new files replace the old ones whole or not at all,
// a crash at any point leaving the one set or the other (the next opener finishes or undoes
// it). Refused while another program of this product has the data file open. Writes each record
// removed as dump shows it, then a summary line for the data file and one for each index, to
// `out`; with no deleted record it changes nothing.
Outcome pack_dbf(const std::string& dbf, const std::vector<std::string>& indexes,
                 std::ostream& out);

// The data file's version byte, date of last update, record count (and the header's, when it
// differs), record width, header length, code page byte and fields; for each index named, its
// expression, key type, key length, unique flag and entry count. Only reads.
Outcome info_dbf(const std::string& dbf, const std::vector<std::string>& indexes,
                 std::ostream& out);

struct ExportOptions {
    std::string index;     // records in this index's order; empty: in record order
    bool json = false;     // JSON, an array of one object per record; otherwise CSV
    bool deleted = false;  // deleted records too, with a last column (key) _DELETED
    std::string encoding;  // the file's code page, in place of the one its header names
};

// The records as CSV (RFC 4180, a header row of the field names, CRLF line ends, a value quoted
// only when it holds a comma, a quote or a line end; character fields without their trailing
// blanks, other values without blanks around them) or as JSON (numbers as numbers, dates as
// "YYYY-MM-DD", logicals as true and false, blank values as null), in UTF-8. Deleted records are
// left out unless asked for. A value that cannot be given as its type (a number field holding no
// number, bytes that are not text) is given as null or with U+FFFD, and said on `notes` (the
// first ten, then a count). Only reads.
Outcome export_records(const std::string& dbf, const ExportOptions& options, std::ostream& out,
                       std::ostream& notes);

// The command line: argv[0] is the program name. Returns the exit code; messages go to `err`
// prefixed "morvautil: ".
int run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace morvautil
