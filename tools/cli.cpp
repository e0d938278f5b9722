// The morvautil command line: one command word, its files and options, exit 0 done, 1 failed,
// 2 usage.
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

#include "tools/morvautil.h"

namespace morvautil {

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  morvautil create FILE.DBF NAME:TYPE:WIDTH[:DECIMALS]...\n"
    "  morvautil import FILE.DBF [CSV|-] [--header] [--index FILE.NDX]...\n"
    "  morvautil index FILE.DBF FILE.NDX EXPR [--unique] [--capacity N] [--insert]\n"
    "  morvautil dump FILE.DBF [FILE.NDX]\n"
    "  morvautil check FILE.DBF FILE.NDX\n"
    "  morvautil reindex FILE.DBF FILE.NDX\n"
    "  morvautil recover FILE.DBF\n"
    "  morvautil pack FILE.DBF [FILE.NDX...]\n"
    "  morvautil --help | --version\n";

struct Words {
    std::vector<std::string> plain;  // in order, options taken out
    bool unique = false;
    bool insert = false;
    bool header = false;
    std::string capacity;
    std::vector<std::string> indexes;
    std::string bad;  // an option that is not known, or lacks its value
};

Words split(int argc, const char* const* argv) {
    Words w;
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && a == "--unique") {
            w.unique = true;
        } else if (options && a == "--insert") {
            w.insert = true;
        } else if (options && a == "--header") {
            w.header = true;
        } else if (options && (a == "--capacity" || a == "--index")) {
            if (i + 1 >= argc) {
                w.bad = a + " needs a value";
                return w;
            }
            (a == "--capacity" ? w.capacity : w.indexes.emplace_back()) = argv[++i];
        } else if (options && a.size() > 1 && a[0] == '-' && a[1] == '-') {
            w.bad = "unknown option " + a;
            return w;
        } else {
            w.plain.push_back(a);
        }
    }
    return w;
}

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
    if (command == "-h" || command == "--help" || command == "help") {
        out << kUsage;
        return 0;
    }
    Words w = split(argc, argv);
    if (!w.bad.empty()) return usage(err, command + ": " + w.bad);
    const std::vector<std::string>& p = w.plain;
    auto no_options = [&w]() {
        return !w.unique && !w.insert && !w.header && w.capacity.empty() && w.indexes.empty();
    };

    if (command == "create") {
        if (p.size() < 2 || !no_options()) return usage(err, "create: FILE.DBF and its fields");
        return finish(create_dbf(p[0], {p.begin() + 1, p.end()}), err);
    }
    if (command == "import") {
        if (p.empty() || p.size() > 2 || w.unique || w.insert || !w.capacity.empty()) {
            return usage(err, "import: FILE.DBF and at most one CSV file");
        }
        int32_t appended = 0;
        Outcome o;
        if (p.size() == 1 || p[1] == "-") {
            o = import_csv(p[0], in, "stdin", w.indexes, &appended, w.header);
        } else {
            std::ifstream csv(p[1], std::ios::binary);
            if (!csv) return finish({1, p[1] + ": cannot be read"}, err);
            o = import_csv(p[0], csv, p[1], w.indexes, &appended, w.header);
        }
        if (o.ok()) out << p[0] << ": " << appended << " records appended\n";
        return finish(o, err);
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
