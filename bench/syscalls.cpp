// System-call counts with strace (see syscalls.h).
#include "bench/syscalls.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace bench {
namespace {

// Runs the benchmark program under strace through the shell, reads the summary file it leaves and
// turns two such tallies into calls per operation. CountSyscalls drives this by calling Tally for
// the low and then the high count. FormatCounts and TotalCalls work on the resulting map.
bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

bool Tally(const std::string& program, const std::string& op, const std::string& dir, int records,
           int count, std::map<std::string, long>* tally, std::string* error) {
    // The count is part of the name, so the low and high runs do not overwrite each other's
    // summary.
    const std::string out = dir + "/strace-" + op + "-" + std::to_string(count) + ".txt";
    const std::string command = "strace -c -f -o '" + out + "' '" + program + "' op " + op + " '" +
                                dir + "' " + std::to_string(records) + " " + std::to_string(count) +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // strace passes on the exit status of the program it traces, so a failed operation is caught
    // here as well as a missing strace.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "'" + command + "' failed";
        return false;
    }
    std::string text;
    if (!ReadFile(out, &text)) {
        *error = "no strace output in " + out;
        return false;
    }
    *tally = ParseStraceSummary(text);
    if (tally->empty()) *error = "no summary in " + out;
    return !tally->empty();
}

}  // namespace

std::map<std::string, long> ParseStraceSummary(const std::string& text) {
    // % time  seconds  usecs/call  calls  [errors]  syscall
    std::map<std::string, long> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // The errors column is blank when there were none, so a data row has 5 or 6 words; the
        // name is last and the calls are word 3 either way. Headings, rules and the total are
        // skipped.
        if (w.size() < 5 || w.size() > 6 || w.back() == "total" || w[0][0] == '%' ||
            w[0][0] == '-') {
            continue;
        }
        try {
            // A line whose fourth word is not a number throws before the map is touched, and is
            // ignored.
            calls[w.back()] += std::stol(w[3]);
        } catch (...) {
        }
    }
    return calls;
}

bool CountSyscalls(const std::string& program, const std::string& op, const std::string& dir,
                   int records, int low, int high, SyscallCounts* counts, std::string* error) {
    std::map<std::string, long> a, b;
    if (!Tally(program, op, dir, records, low, &a, error) ||
        !Tally(program, op, dir, records, high, &b, error)) {
        return false;
    }
    counts->clear();
    for (const auto& [name, n] : b) {
        // With counts 1000 and 2000 and tallies 2004 and 4004, this gives 2000 / 1000 = 2; the 4
        // start-up calls drop out. A name absent from the low run counts as 0 there. `low` and
        // `high` must differ.
        const double per_op = static_cast<double>(n - a[name]) / (high - low);
        if (per_op >= 0.005) (*counts)[name] = per_op;
    }
    return true;
}

std::string FormatCounts(const SyscallCounts& counts) {
    std::string text;
    for (const auto& [name, n] : counts) {
        char item[64];
        // Whole values print without decimals, so 2 stays "2" while 1.06 keeps both places.
        if (n == static_cast<long>(n)) {
            std::snprintf(item, sizeof item, "%s %ld", name.c_str(), static_cast<long>(n));
        } else {
            std::snprintf(item, sizeof item, "%s %.2f", name.c_str(), n);
        }
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text.empty() ? "none" : text;
}

// Sums the counts as given, so calls that CountSyscalls dropped as too rare are not in the total.
double TotalCalls(const SyscallCounts& counts) {
    double total = 0;
    for (const auto& [name, n] : counts) total += n;
    return total;
}

}  // namespace bench
