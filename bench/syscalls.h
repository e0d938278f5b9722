// System calls per operation, counted with strace -c -f: the program runs one operation by
// itself twice, with two counts, and the difference of the two tallies divided by the
// difference of the counts is what one operation costs (start-up and set-up cancel out).
#pragma once

#include <map>
#include <string>

namespace bench {

// Calls by system-call name, per operation.
using SyscallCounts = std::map<std::string, double>;

// Parses the summary strace -c writes. Empty when the text holds none.
std::map<std::string, long> ParseStraceSummary(const std::string& text);

// Runs `program op NAME DIR RECORDS COUNT` under strace for counts `low` and `high`. False with
// `error` set when strace cannot run or the operation fails.
bool CountSyscalls(const std::string& program, const std::string& op, const std::string& dir,
                   int records, int low, int high, SyscallCounts* counts, std::string* error);

// "fcntl 2, pread64 1, fstat 2" with fractions to two places, ordered by name; counts below
// 0.005 per operation are left out.
std::string FormatCounts(const SyscallCounts& counts);
double TotalCalls(const SyscallCounts& counts);

}  // namespace bench
