// The morvautil command line: one command word, its files and options, exit 0 done, 1 failed,
// 2 usage.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <istream>
#include <ostream>

#include "tools/morvautil.h"

namespace morvautil {

namespace {

// Turns one command line into a call of the function that does the work, and its result into an
// exit code. `run` reads the command word, `split` sorts the words after it into plain words and
// options without knowing which command they are for, and the branch of that command then checks
// both before it opens or changes a file. Most branches pass the `Outcome` they get to `finish`,
// which prints the message and gives the code. Results go to `out` and complaints to `err`, both
// handed in by the caller.
constexpr const char* kUsage =
    "usage:\n"
    "  morvautil create FILE.DBF NAME:TYPE:WIDTH[:DECIMALS]... [--code-page CP]\n"
    "  morvautil import FILE.DBF [CSV|-] [--header] [--index FILE.NDX]... [--skip-bad]\n"
    "                   [--dry-run] [--date-format CCYYMMDD|YYYY-MM-DD|DD.MM.YYYY|MM/DD/YYYY]\n"
    "                   [--encoding CP]\n"
    "  morvautil index FILE.DBF FILE.NDX EXPR [--unique] [--capacity N] [--insert]\n"
    "  morvautil dump FILE.DBF [FILE.NDX]\n"
    "  morvautil check FILE.DBF FILE.NDX\n"
    "  morvautil reindex FILE.DBF FILE.NDX\n"
    "  morvautil recover FILE.DBF\n"
    "  morvautil pack FILE.DBF [FILE.NDX...]\n"
    "  morvautil info FILE.DBF [FILE.NDX...]\n"
    "  morvautil export FILE.DBF [--index FILE.NDX] [--csv | --json] [--deleted] [--encoding CP]\n"
    "  morvautil --help | --version\n";

// Holds the options of all commands together, so a branch of `run` must itself refuse those it has
// no use for. A new option needs a member here, a case in `split` and a place in the checks of
// `run`.
struct Words {
    std::vector<std::string> plain;  // in order, options taken out
    bool unique = false;
    bool insert = false;
    bool header = false;
    bool csv = false, json = false, deleted = false;
    bool skip_bad = false, dry_run = false;
    std::string date_format;
    std::string encoding, code_page;
    std::string capacity;
    // Each `--index` adds an entry, in the order given; the options kept in a single string keep
    // the last value given.
    std::vector<std::string> indexes;
    std::string bad;  // an option that is not known, or lacks its value
};

// Starts at word 2, after the program and the command. It stops at the first bad option, so when
// `bad` is set the other members are only partly filled and must not be used.
Words split(int argc, const char* const* argv) {
    Words w;
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && a == "--") {
            // Everything after a first `--` is a plain word, so a file name that begins with two
            // dashes can still be given.
            options = false;
        } else if (options && a == "--unique") {
            w.unique = true;
        } else if (options && a == "--insert") {
            w.insert = true;
        } else if (options && a == "--header") {
            w.header = true;
        } else if (options && (a == "--csv" || a == "--json" || a == "--deleted" ||
                               a == "--skip-bad" || a == "--dry-run")) {
            (a == "--csv"        ? w.csv
             : a == "--json"     ? w.json
             : a == "--deleted"  ? w.deleted
             : a == "--skip-bad" ? w.skip_bad
                                 : w.dry_run) = true;
        } else if (options && (a == "--capacity" || a == "--index" || a == "--date-format" ||
                               a == "--encoding" || a == "--code-page")) {
            // The next word is taken as the value whatever it looks like: `--index --csv` gives an
            // index named `--csv`.
            if (i + 1 >= argc) {
                w.bad = a + " needs a value";
                return w;
            }
            (a == "--capacity"   ? w.capacity
             : a == "--index"    ? w.indexes.emplace_back()
             : a == "--encoding" ? w.encoding
             : a == "--code-page" ? w.code_page
                                 : w.date_format) = argv[++i];
        } else if (options && a.size() > 1 && a[0] == '-' && a[1] == '-') {
            w.bad = "unknown option " + a;
            return w;
        } else {
            // A single dash is no option here: `-` lands among the plain words, where import takes
            // it as standard input, and so does a word such as `-x`.
            w.plain.push_back(a);
        }
    }
    return w;
}

// Code 2 marks a mistake in the command line, so the usage text follows the message; after any
// other failure the message stands alone.
int finish(const Outcome& o, std::ostream& err) {
    if (!o.ok()) err << "morvautil: " << o.message << '\n';
    if (o.code == 2) err << kUsage;
    return o.code;
}

int usage(std::ostream& err, const std::string& why) {
    err << "morvautil: " << why << '\n' << kUsage;
    return 2;
}

}  // namespace

int run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
    if (argc < 2) return usage(err, "give a command");
    const std::string command = argv[1];
    // Tested before `split`, so whatever follows the help word is ignored. Help that was asked for
    // goes to `out` with exit 0, while after a mistake the same text goes to `err` with exit 2.
    if (command == "-h" || command == "--help" || command == "help") {
        out << kUsage;
        return 0;
    }
    Words w = split(argc, argv);
    if (!w.bad.empty()) return usage(err, command + ": " + w.bad);
    const std::vector<std::string>& p = w.plain;
    // Options other than those of import and export.
    auto no_import_or_export_options = [&w]() {
        return !w.csv && !w.json && !w.deleted && !w.skip_bad && !w.dry_run &&
               w.date_format.empty() && w.encoding.empty() && w.code_page.empty();
    };
    // Captures by reference, so it sees changes made to `w` after this point; create depends on
    // that.
    auto no_options = [&]() {
        return !w.unique && !w.insert && !w.header && w.capacity.empty() && w.indexes.empty() &&
               no_import_or_export_options();
    };

    if (command == "create") {
        const std::string page = w.code_page;
        // The page is copied and then cleared because `no_options` counts a code page as an option
        // out of place; without this, create would refuse its own `--code-page`.
        w.code_page.clear();
        if (p.size() < 2 || !no_options()) return usage(err, "create: FILE.DBF and its fields");
        return finish(create_dbf(p[0], {p.begin() + 1, p.end()}, page), err);
    }
    if (command == "import") {
        if (p.empty() || p.size() > 2 || w.unique || w.insert || !w.capacity.empty() || w.csv ||
            w.json || w.deleted || !w.code_page.empty()) {
            return usage(err, "import: FILE.DBF and at most one CSV file");
        }
        ImportOptions options;
        options.indexes = w.indexes;
        options.header_row = w.header;
        options.skip_bad = w.skip_bad;
        options.dry_run = w.dry_run;
        options.encoding = w.encoding;
        options.notes = &err;
        // The name is looked up only when one was given; otherwise `options.dates` keeps its
        // default.
        if (!w.date_format.empty() && !date_format_named(w.date_format, &options.dates)) {
            return usage(err,
                         "import: --date-format is CCYYMMDD, YYYY-MM-DD, DD.MM.YYYY or "
                         "MM/DD/YYYY");
        }
        // Progress only where someone watches.
        if (&err == &std::cerr && ::isatty(2)) options.progress = &err;
        ImportCounts counts;
        Outcome o;
        if (p.size() == 1 || p[1] == "-") {
            o = import_rows(p[0], in, "stdin", options, &counts);
        } else {
            std::ifstream csv(p[1], std::ios::binary);
            // A file that cannot be opened is a failure, not a usage mistake: exit 1, without the
            // usage text.
            if (!csv) return finish({1, p[1] + ": cannot be read"}, err);
            o = import_rows(p[0], csv, p[1], options, &counts);
        }
        // The counts are shown only on success; a failed import says in its message what was
        // written. With 3 good rows and 1 bad one under `--skip-bad`, the line reads `CUST.DBF: 3
        // records appended, 1 bad row left out`.
        if (o.ok()) {
            out << p[0] << ": " << counts.appended
                << (options.dry_run ? " records would be appended" : " records appended");
            if (counts.left_out > 0) {
                out << ", " << counts.left_out << (counts.left_out == 1 ? " bad row" : " bad rows")
                    << (options.dry_run ? " would be left out" : " left out");
            }
            out << (options.dry_run ? "; nothing was written (a dry run)\n" : "\n");
        }
        return finish(o, err);
    }
    if (command == "info") {
        if (p.empty() || !no_options()) return usage(err, "info: FILE.DBF [FILE.NDX...]");
        return finish(info_dbf(p[0], {p.begin() + 1, p.end()}, out), err);
    }
    if (command == "export") {
        if (p.size() != 1 || w.indexes.size() > 1 || (w.csv && w.json) || w.unique || w.insert ||
            w.header || !w.capacity.empty() || w.skip_bad || w.dry_run || !w.date_format.empty() ||
            !w.code_page.empty()) {
            return usage(err, "export: FILE.DBF [--index FILE.NDX] [--csv | --json] [--deleted]");
        }
        ExportOptions options;
        options.index = w.indexes.empty() ? "" : w.indexes[0];
        options.json = w.json;
        options.deleted = w.deleted;
        options.encoding = w.encoding;
        return finish(export_records(p[0], options, out, err), err);
    }
    if (command == "index") {
        if (p.size() != 3 || !w.indexes.empty() || w.header) {
            return usage(err, "index: FILE.DBF FILE.NDX EXPR");
        }
        IndexOptions options;
        options.unique = w.unique;
        options.by_insertion = w.insert;
        if (!w.capacity.empty()) {
            char* end = nullptr;
            const long n = std::strtol(w.capacity.c_str(), &end, 10);
            // The whole text must be a number: `12x` stops at `x` and is refused. A number too
            // large for `long` comes back as its largest value and fails the upper bound, so the
            // cast to `int` below cannot lose anything.
            if (*end != '\0' || n < 4 || n > 50) return usage(err, "index: --capacity is 4 to 50");
            options.capacity = static_cast<int>(n);
        }
        int32_t entries = 0;
        const Outcome o = build_index(p[0], p[1], p[2], options, &entries);
        if (o.ok()) out << p[1] << ": " << entries << " entries\n";
        return finish(o, err);
    }
    if (command == "reindex") {
        if (p.size() != 2 || !no_options()) return usage(err, "reindex: FILE.DBF FILE.NDX");
        int32_t entries = 0;
        const Outcome o = reindex(p[0], p[1], &entries);
        if (o.ok()) out << p[1] << ": " << entries << " entries\n";
        return finish(o, err);
    }
    if (command == "dump") {
        if (p.empty() || p.size() > 2 || !no_options()) {
            return usage(err, "dump: FILE.DBF [FILE.NDX]");
        }
        return finish(p.size() == 1 ? dump_records(p[0], out) : dump_index(p[0], p[1], out), err);
    }
    if (command == "check") {
        if (p.size() != 2 || !no_options()) return usage(err, "check: FILE.DBF FILE.NDX");
        // The journal is looked at before the index, and a failure there ends the command, so
        // `check_index` does not run. Recover calls the same function with `true`.
        const Outcome journal = journal_report(p[0], false, out);
        if (!journal.ok()) return finish(journal, err);
        return finish(check_index(p[0], p[1], out), err);
    }
    if (command == "recover") {
        if (p.size() != 1 || !no_options()) return usage(err, "recover: FILE.DBF");
        return finish(journal_report(p[0], true, out), err);
    }
    if (command == "pack") {
        if (p.empty() || !no_options()) return usage(err, "pack: FILE.DBF [FILE.NDX...]");
        return finish(pack_dbf(p[0], {p.begin() + 1, p.end()}, out), err);
    }
    return usage(err, "unknown command " + command);
}

}  // namespace morvautil
