// morva_bench: the engine's figures beside their baselines, measured in one run on generated
// data, printed as one table and written to a results file.
//
//   morva_bench [--data DIR] [--out FILE] [--records N] [--rounds R] [--no-strace]
//   morva_bench op NAME DIR RECORDS COUNT     one operation alone (for the system-call counts)
//   morva_bench data DIR RECORDS              a data folder alone
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "bench/ops.h"
#include "bench/syscalls.h"
#include "platform/dos/dos_settings.h"

namespace {

using namespace bench;

// How a ratio (engine time / baseline time) is judged.
enum class Goal {
    // The test is ratio <= goal on the medians, so equality passes: an engine median of 3.00 us
    // against 2.00 us gives 1.50 and meets a goal of 1.5. A goal below 1 asks the engine to be
    // faster, as 0.5 asks for half the baseline's time.
    kAtMost,  // engine time at most `goal` times the baseline's
    kNone,    // reported only
};

// One yardstick for a figure. Figures are filled by position in main, so the order of the fields
// here is part of how the tables below are written.
struct Baseline {
    std::string label;
    Operation run;
    Goal goal;
    // The upper limit for engine time over baseline time. With Goal::kNone it is not tested, and
    // the tables below pass 0.
    double ratio;
    // Printed as it stands in the Goal column and not derived from ratio, so a changed limit has
    // to be changed in both fields.
    std::string goal_text;
    std::string key = "";  // its name in results.json; empty: the table only
    // Why the baseline cannot be measured on this machine, or empty.
    std::string (*unavailable)() = nullptr;
};

// One engine operation with the baselines it is held against. The engine and all the baselines get
// the same Job, made from folder, records and count, so their times per operation are comparable.
struct Figure {
    std::string label;
    Operation engine;
    std::string folder;  // data folder
    int32_t records;
    int32_t count;
    std::vector<Baseline> baselines;
    // Kept per figure because the durable appends take at least five rounds whatever the option
    // says.
    int rounds;
};

// The samples of one operation over the rounds of a figure. Run adds to it only when a round
// succeeds.
struct Measured {
    std::vector<double> us;  // per operation, one per round
    // The outcome of the latest round. The block counts in the table come from it, while the times
    // come from the median of all rounds.
    Outcome last;
    // Sorts a copy, so us keeps the order of the rounds. With three samples it takes index 1, the
    // middle one; with four it takes index 2, the upper of the two middle ones. No samples give 0.
    double median() const {
        std::vector<double> v = us;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
};

struct Options {
    std::string data = "build/bench/data";
    std::string out = "build/bench/results.md";
    int32_t records = 1000000;
    int rounds = 3;
    bool strace = true;
};

std::string Fixed(double v, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, v);
    return text;
}

// Puts a comma wherever the number of digits still to come is a multiple of three. For 1234567
// that is before index 1 (six left) and index 4 (three left), giving 1,234,567.
std::string Thousands(int64_t v) {
    const std::string digits = std::to_string(v);
    std::string s;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) s.push_back(',');
        s.push_back(digits[i]);
    }
    return s;
}

// Finds the first line that starts with prefix and returns what follows its colon, or the whole
// line if it has none. A file that cannot be opened ends the loop at once and gives "?", the same
// as no match.
std::string FirstLine(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            const size_t colon = line.find(':');
            // The 2 steps over the colon and the blank after it, as in "model name : X", which
            // gives "X".
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "?";
}

// Runs one round of one operation. On failure it puts the operation's name before the message,
// leaves m untouched and returns false, which is what stops the rounds in main.
bool Run(Operation op, const Job& job, Measured* m, std::string* error) {
    Outcome o = op(job);
    if (!o.error.empty()) {
        *error = std::string(OperationName(op)) + ": " + o.error;
        return false;
    }
    m->us.push_back(o.per_op_us());
    m->last = o;
    return true;
}

// The settings from the environment (MORVA_CACHE_MB sizes the image store), except that the
// engine runs without syncing: the figures that sync set it themselves.
bool LoadSettings() {
    std::string error;
    if (!dos::load_settings(&error)) {
        std::fprintf(stderr, "morva_bench: %s\n", error.c_str());
        return false;
    }
    dos::mutable_settings().sync = dos::SyncMode::off;
    return true;
}

// The child side of the benchmark: one operation in a process of its own, its result on stdout.
// Returns 2 for wrong arguments, settings that do not load or an unknown name, and 1 when the
// operation itself fails.
int RunOne(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: morva_bench op NAME DIR RECORDS COUNT\n");
        return 2;
    }
    if (!LoadSettings()) return 2;
    Operation op = FindOperation(argv[2]);
    if (!op) {
        std::fprintf(stderr, "morva_bench: no operation %s\n", argv[2]);
        return 2;
    }
    // The operations are told the folder of this executable, found through /proc/self/exe so that
    // it does not depend on the working directory or on how argv[0] was written. main does the
    // same before its own runs.
    SetBinDir(std::filesystem::canonical("/proc/self/exe").parent_path().string());
    Job job{argv[3], std::atoi(argv[4]), std::atoi(argv[5])};
    Outcome o = op(job);
    if (!o.error.empty()) {
        std::fprintf(stderr, "morva_bench: %s: %s\n", argv[2], o.error.c_str());
        return 1;
    }
    // An operation that reports no count is divided by 1, so the block figures below are then its
    // totals instead of a division by zero.
    const double ops = o.ops > 0 ? static_cast<double>(o.ops) : 1;
    std::printf("%s %lld ops %.3f us/op, index blocks read %.2f (%.2f of them from the mapping) "
                "written %.2f per op\n",
                argv[2], static_cast<long long>(o.ops), o.per_op_us(), o.block_reads / ops,
                o.block_copies / ops, o.block_writes / ops);
    // main reads this line back with sscanf when it measures the memory of ten files, so the
    // wording here and the pattern there must stay the same.
    if (o.rss_kb > 0) std::printf("resident %lld kB\n", static_cast<long long>(o.rss_kb));
    return 0;
}

// Fills o from the arguments and leaves the defaults for options not given. When an option is
// repeated, the last one counts.
bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it. When there is none it returns false, so the
        // option's branch is not taken, the later ones do not match either, and the usage message
        // follows.
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--data" && value(&v)) {
            o->data = v;
        } else if (a == "--out" && value(&v)) {
            o->out = v;
        } else if (a == "--records" && value(&v)) {
            // The floor of 10,000 keeps the derived sizes usable: the smallest few-key table is N
            // / 100, so at least 100 records. Text that is no number reads as 0 and ends at the
            // floor too.
            o->records = std::max(10000, std::atoi(v.c_str()));
        } else if (a == "--rounds" && value(&v)) {
            // At least one round, so that every measured figure has a sample to take a median
            // from.
            o->rounds = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--no-strace") {
            o->strace = false;
        } else {
            std::fprintf(stderr,
                         "usage: morva_bench [--data DIR] [--out FILE] [--records N] "
                         "[--rounds R] [--no-strace]\n");
            return false;
        }
    }
    return true;
}

}  // namespace

// Goes through the whole run: write the data, measure the figures, take the memory and the system
// calls from other processes, then write the table and results.json. The modes "op" and "data"
// leave before the options are parsed; "data" with a wrong number of arguments falls through to
// ParseOptions, which rejects it with the usage text. Returns 2 for bad options or settings and 1
// for a failed step.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "op") == 0) return RunOne(argc, argv);
    // The data alone, for measuring single operations by hand.
    if (argc == 4 && std::strcmp(argv[1], "data") == 0)
        return WriteDataFolder(argv[2], std::atoi(argv[3])) &&
                       WritePeopleFolder(std::string(argv[2]) + "/people", std::atoi(argv[3]))
                   ? 0
                   : 1;
    Options opt;
    if (!ParseOptions(argc, argv, &opt) || !LoadSettings()) return 2;
    namespace fs = std::filesystem;
    // Made absolute because the same path goes into the jobs, the command line of the memory run
    // and the system-call counts.
    const std::string data = fs::absolute(opt.data).lexically_normal().string();
    const std::string self = fs::canonical("/proc/self/exe").string();
    SetBinDir(fs::path(self).parent_path().string());
    const int32_t n = opt.records;
    const int32_t appends = std::max(1000, n / 10);
    const int32_t seeks = std::max(1000, n / 10);
    const int32_t few_appends = 1000;
    const int32_t small = 10000;  // the folder the system calls are counted on

    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    std::printf("morva_bench: generating %s records in %s\n", Thousands(n).c_str(), data.c_str());
    // stdout is buffered when it is not a terminal. Without the flush the message would appear
    // only after the long work it announces.
    std::fflush(stdout);
    const std::string full = data + "/full";
    // Kept in ascending order, because the code further down takes front() as the smallest table,
    // back() as the largest and [1] as the middle one. For 1,000,000 records these are 10,000,
    // 100,000 and 1,000,000.
    std::vector<int32_t> few_sizes = {n / 100, n / 10, n};
    if (!WriteDataFolder(full, n) || !WriteDataFolder(data + "/small", small)) return 1;
    // Replacements of two keys, at the full size and a tenth of it (and on the small folder, for
    // the system-call counts).
    const std::string people_tenth = data + "/few-" + std::to_string(n / 10);
    if (!WritePeopleFolder(full + "/people", n) || !WritePeopleFolder(people_tenth + "/people", n / 10) ||
        !WritePeopleFolder(data + "/small/people", small))
        return 1;
    // The full size is skipped because its table is already in the folder full. The other sizes
    // get only the data file and the AMOUNT index, no SQLite database, and the few-key figures
    // choose their baselines accordingly.
    for (int32_t size : few_sizes) {
        if (size == n) continue;
        const std::string dir = data + "/few-" + std::to_string(size);
        fs::create_directories(dir);
        if (!WriteDbf(dir + "/" + kDbf, size) || !WriteAmountNdx(dir + "/" + kAmountNdx, size)) {
            return 1;
        }
    }
    const double generation = std::chrono::duration<double>(Clock::now() - started).count();

    const int r = opt.rounds;
    // A synced append's time is mostly the disk's flushes, which vary from one moment to the next:
    // more of them, in more rounds, than the other figures take.
    const int32_t durable_appends = 1000;
    const int durable_rounds = std::max(r, 5);
    // Row and Unmeasured keep pointers to the elements of this vector and to their baselines. All
    // figures must therefore be added before the measuring loop starts, since a later push_back
    // could move them.
    std::vector<Figure> figures = {
        {"Sequential read in record order, d4skip(1)",
         SeqEngine,
         full,
         n,
         n,
         {{"raw I/O: lock change and pread per record", SeqRaw, Goal::kAtMost, 1.5, "<= 1.5",
           "record_order_vs_raw"}},
         r},
        {"Index-order read, d4skip(1) on the CODE index",
         IndexEngine,
         full,
         n,
         n,
         {{"SQLite scan in index order", IndexSqlite, Goal::kAtMost, 1.5, "<= 1.5",
           "index_order_vs_sqlite"},
          {"raw I/O: pread per leaf, lock change and pread per record", IndexRaw, Goal::kAtMost,
           1.5, "<= 1.5"}},
         r},
        {"Random d4seek on the CODE index, " + Thousands(seeks) + " keys",
         SeekEngine,
         full,
         n,
         seeks,
         {{"SQLite indexed point look-up", SeekSqlite, Goal::kAtMost, 0.5, "<= 0.5 (2x faster)",
           "seek_vs_sqlite"},
          {"raw I/O: pread of the leaf, lock change, pread of the record", SeekRaw, Goal::kAtMost,
           1.3, "<= 1.3", "seek_vs_raw"}},
         r},
        {"Random d4seek on the CODE index, " + Thousands(seeks) +
             " keys, every index lock given up after each (i4unlock_all, as the server does)",
         SeekPerCommandEngine,
         full,
         n,
         seeks,
         {{"the same with the index locks held", SeekEngine, Goal::kAtMost, 1.25, "<= 1.25",
           "seek_per_command_vs_held"},
          {"the same with the locks held and one lock and unlock pair of OFD fcntl calls "
           "added per seek (the least that giving the index lock up can cost)",
           SeekHeldWithLockPair, Goal::kNone, 0, "reported", "seek_per_command_vs_lock_floor"}},
         r},
        {"Append " + Thousands(appends) +
             " records, CODE and AMOUNT indexes, every index lock given up after each",
         AppendPerCommandEngine,
         full,
         n,
         appends,
         {{"the same with the index locks held", AppendEngine, Goal::kAtMost, 1.25, "<= 1.25",
           "append_per_command_vs_held"},
          {"the same with the locks held and three lock and unlock pairs of OFD fcntl calls "
           "added per append (two index locks and the journal lock: the least that giving them "
           "up can cost)",
           AppendHeldWithLockPairs, Goal::kNone, 0, "reported",
           "append_per_command_vs_lock_floor"}},
         r},
        {"Append " + Thousands(appends) + " records, CODE (unique) and AMOUNT (100 keys) indexes",
         AppendEngine,
         full,
         n,
         appends,
         {{"SQLite insert, the same two indexes, one transaction", AppendSqlite, Goal::kAtMost, 1.5,
           "<= 1.5", "append2_vs_sqlite"},
          {"raw I/O: data-file calls, leaf pread and pwrite per index", AppendRaw, Goal::kAtMost,
           1.5, "<= 1.5", "append2_vs_raw"}},
         r},
        {"Append " + Thousands(durable_appends) +
             " records, CODE and AMOUNT indexes, MORVA_SYNC=full",
         AppendSyncEngine,
         full,
         n,
         durable_appends,
         {{"SQLite insert, synchronous=FULL, a transaction per row", AppendSqliteFull, Goal::kAtMost,
           0.8, "<= 0.8", "append_sync_full_vs_sqlite_full"},
          {"the engine with MORVA_SYNC=off (what syncing costs)", AppendEngine, Goal::kNone, 0,
           "reported", "append_sync_full_vs_off"}},
         durable_rounds},
        {"Append " + Thousands(durable_appends) +
             " records, CODE and AMOUNT indexes, MORVA_SYNC=off",
         AppendEngine,
         full,
         n,
         durable_appends,
         {{"SQLite insert, synchronous=OFF, a transaction per row", AppendSqliteEachOff,
           Goal::kNone, 0, "reported", "append_sync_off_vs_sqlite_off"}},
         durable_rounds},
        {std::string("Find over every record: ") + kFindExpression,
         FindEngine,
         full,
         n,
         n,
         {{"raw I/O: lock change and pread per record", SeqRaw, Goal::kAtMost, 1.5, "<= 1.5",
           "find_vs_raw"}},
         r},
    };
    const int32_t replaced = 10000;
    figures.push_back({"Replace NAME (unique) and AGE (73 values) of " + Thousands(replaced) +
                           " random records of " + Thousands(n) + ", both indexes open",
                       ReplaceTwoEngine,
                       full,
                       n,
                       replaced,
                       {{"SQLite UPDATE of both columns, a transaction per row, synchronous=OFF, "
                         "an index on each",
                         ReplaceTwoSqlite, Goal::kAtMost, 1.5, "<= 1.5", "replace_vs_sqlite"}},
                       r});
    // The same replacements on a tenth of the records. The row has no goal of its own; its engine
    // time is compared with the full size further down, where the limit of 1.5 is applied.
    figures.push_back({"Replace NAME and AGE of " + Thousands(replaced) + " random records of " +
                           Thousands(n / 10),
                       ReplaceTwoEngine,
                       people_tenth,
                       n / 10,
                       replaced,
                       {{"SQLite, the same", ReplaceTwoSqlite, Goal::kNone, 0, "reported"}},
                       r});
    const int32_t trips = 20000;
    // When PgUnavailable gives a reason, the whole figure is left out, the gateway's side
    // included, and listed as not measured.
    figures.push_back(
        {"Seek of a random CODE and GET_RECORD through the gateway, sent together, one client",
         GatewaySeek,
         full,
         n,
         trips,
         {{"PostgreSQL over its Unix socket (libpq): prepared SELECT of one row by primary key",
           PgSeek, Goal::kAtMost, 0.8, "<= 0.8", "gateway_seek_vs_postgres", PgUnavailable}},
         r});
    // A quarter of the trips, 5,000 appends for each side in a round.
    figures.push_back(
        {"Append of one record through the gateway (its fields and WriteNewRecord in one "
         "execute), CODE and AMOUNT indexes, MORVA_SYNC=off",
         GatewayAppend,
         full,
         n,
         trips / 4,
         {{"PostgreSQL: INSERT of one row in its own transaction, synchronous_commit=off, "
           "primary key and an index on amount",
           PgAppend, Goal::kAtMost, 1.0, "<= 1.0", "gateway_append_vs_postgres", PgUnavailable}},
         r});
    figures.push_back({"DDE request round trip (GET_RECORD), gateway, one connection",
                       GatewayOne,
                       full,
                       n,
                       trips,
                       {{"bare Unix-socket echo, same frames, one connection", EchoOne,
                         Goal::kAtMost, 1.5, "<= 1.5", "gateway_one_vs_echo"},
                        {"the same echo, its client waiting as the client library does (a spin, "
                         "then asleep)",
                         EchoOneSpinning, Goal::kNone, 0, "reported",
                         "gateway_one_vs_spinning_echo"}},
                       r});
    // The second baseline is the gateway itself with one connection. The ratio is between times
    // per request, so 0.4 means 1 / 0.4 = 2.5 times as many requests in the same time.
    figures.push_back(
        {"DDE request round trips (GET_RECORD), gateway, five connections at once",
         GatewayFive,
         full,
         n,
         trips,
         {{"bare Unix-socket echo, same frames, five connections", EchoFive, Goal::kAtMost, 2.0,
           "<= 2"},
          {"the gateway with one connection (time per request; 0.4 = 2.5x the throughput)",
           GatewayOne, Goal::kAtMost, 0.4, "<= 0.4", "gateway_five_vs_one"}},
         r});
    // With an engine per client the five run side by side, on as many cores as there are.
    const bool cores_enough = dos::processors_to_run_on() >= 4;
    figures.push_back(
        {"DDE request round trips (GET_RECORD), morvadbf --per-client, five connections at once "
         "(an engine each)",
         GatewayFivePerClient,
         full,
         n,
         trips,
         {{"the same with one connection (time per request; 0.3 = 3.3x the throughput)",
           GatewayOnePerClient, cores_enough ? Goal::kAtMost : Goal::kNone, 0.3,
           cores_enough ? "<= 0.3" : "reported (fewer than 4 cores)",
           "gateway_five_vs_one_per_client"}},
         r});
    for (int32_t size : few_sizes) {
        const std::string dir = size == n ? full : data + "/few-" + std::to_string(size);
        std::vector<Baseline> few_baselines = {{"raw I/O: data-file calls, leaf pread and pwrite",
                                                AppendFewRaw, Goal::kAtMost, 1.5, "<= 1.5"}};
        // Only the full folder is written with a SQLite database, so this baseline exists at the
        // largest size alone. The raw I/O baseline is there at every size, and the comparison of
        // sizes further down relies on that.
        if (size == n) {
            few_baselines.push_back({"SQLite insert into the table with only the amount index",
                                     AppendFewSqlite, Goal::kAtMost, 2.0, "<= 2",
                                     "append_fewkeys_vs_sqlite"});
        }
        figures.push_back({"Append " + Thousands(few_appends) + " records to " + Thousands(size) +
                               ", AMOUNT index (100 keys)",
                           AppendFewEngine, dir, size, few_appends, few_baselines, r});
    }
    // Replacement among equal keys: the walk from the run's first entry to the record's.
    const int32_t replacements = 200;
    for (int32_t size : few_sizes) {
        const std::string dir = size == n ? full : data + "/few-" + std::to_string(size);
        figures.push_back({"Replace the AMOUNT of " + Thousands(replacements) + " records of " +
                               Thousands(size) + " (runs of " + Thousands(size / 100) +
                               " equal keys)",
                           ReplaceFewEngine,
                           dir,
                           size,
                           replacements,
                           {{"raw I/O: data-file calls, leaf pread and pwrite", AppendFewRaw,
                             Goal::kNone, 0, "reported"}},
                           r});
    }

    // One line of the table, a figure with one of its baselines. A figure with two baselines gives
    // two rows, each with its own copy of the same engine samples.
    struct Row {
        const Figure* figure;
        const Baseline* baseline;
        Measured engine, base;
    };
    std::vector<Row> rows;
    std::vector<std::string> failures;
    // Figures whose baseline this machine cannot measure, and why.
    struct Unmeasured {
        // Points into figures like Row, but carries a reason in place of times. It counts neither
        // as a missed goal nor as a failure.
        const Figure* figure;
        const Baseline* baseline;
        std::string why;
    };
    std::vector<Unmeasured> unmeasured;
    for (const Figure& f : figures) {
        std::printf("morva_bench: %s\n", f.label.c_str());
        std::fflush(stdout);
        const Job job{f.folder, f.records, f.count};
        Measured engine;
        std::vector<Measured> base(f.baselines.size());
        std::string error;
        bool ok = true;
        std::string missing;
        // One baseline that cannot be measured is enough to skip the figure. The first reason
        // found is noted for all its baselines, and the engine is not run either.
        for (const Baseline& b : f.baselines) {
            if (b.unavailable && missing.empty()) missing = b.unavailable();
        }
        if (!missing.empty()) {
            for (const Baseline& b : f.baselines) unmeasured.push_back({&f, &b, missing});
            std::printf("morva_bench: not measured: %s\n", missing.c_str());
            continue;
        }
        // Engine and baselines take turns, so that a slow moment of the machine hits both.
        for (int round = 0; round < f.rounds && ok; ++round) {
            ok = Run(f.engine, job, &engine, &error);
            for (size_t b = 0; b < f.baselines.size() && ok; ++b) {
                ok = Run(f.baselines[b].run, job, &base[b], &error);
            }
        }
        // A figure that fails in any round gives no rows, even if earlier rounds succeeded. The
        // others still run, and the failure is printed in the report and turns the exit status to
        // 1.
        if (!ok) {
            failures.push_back(f.label + ": " + error);
            std::fprintf(stderr, "morva_bench: %s\n", error.c_str());
            continue;
        }
        for (size_t b = 0; b < f.baselines.size(); ++b) {
            rows.push_back({&f, &f.baselines[b], engine, base[b]});
        }
    }

    // Resident memory with ten files and ten indexes, in a process of its own.
    std::string memory = "not measured";
    {
        // The middle size, a tenth of the records. It is passed both as RECORDS and as COUNT of
        // the operation.
        const int32_t size = few_sizes[1];
        // A new process, since this one's resident memory would include what the earlier figures
        // left behind. With 2>&1 an error message comes through the pipe too, where it does not
        // match the pattern, so memory stays "not measured".
        const std::string command = self + " op memory-ten " + data + "/few-" +
                                    std::to_string(size) + " " + std::to_string(size) + " " +
                                    std::to_string(size) + " 2>&1";
        std::printf("morva_bench: resident memory with ten files and ten indexes\n");
        std::fflush(stdout);
        if (FILE* p = popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, p)) {
                long long kb = 0;
                // Only the line that RunOne prints for resident memory matches; the line of
                // timings before it is passed over. 20480 kB becomes "20.0 MB", and from 24576 kB
                // upwards the goal is marked as missed. This goal is not added to the count of
                // missed ones.
                if (std::sscanf(line, "resident %lld kB", &kb) == 1)
                    memory = Fixed(kb / 1024.0, 1) + " MB (goal: under 24 MB)" +
                             (kb < 24 * 1024 ? "" : " **missed**");
            }
            pclose(p);
        }
    }

    // System calls per operation, on the small folder.
    struct CountRow {
        std::string op;
        SyscallCounts counts;
        std::string error;
    };
    std::vector<CountRow> counted;
    // Without strace, counted stays empty and the report leaves out its whole section on system
    // calls.
    if (opt.strace) {
        std::printf("morva_bench: counting system calls with strace\n");
        std::fflush(stdout);
        for (int k = 0; k < kOperationCount; ++k) {
            const OperationEntry& e = kOperations[k];
            CountRow c{e.name, {}, {}};
            // Durable appends wait for the disk: fewer of them give the same difference.
            const bool durable = std::strcmp(e.name, "append-sync-engine") == 0 ||
                                 std::strcmp(e.name, "append-sqlite-full") == 0;
            // Two lengths of run are given so that the calls for starting up and closing down, the
            // same in both, drop out of the difference. An error is kept in the row and shown
            // there; it does not fail the benchmark.
            CountSyscalls(self, e.name, data + "/small", small, durable ? 100 : 1000,
                          durable ? 300 : 3000, &c.counts, &c.error);
            counted.push_back(c);
        }
    }
    const double total = std::chrono::duration<double>(Clock::now() - started).count();

    std::ostringstream md;
    md << "# Benchmark results\n\n";
    md << "Machine: " << FirstLine("/proc/cpuinfo", "model name") << ", "
       << dos::processors_to_run_on() << " cores to run on. SQLite " << sqlite3_libversion()
       << " in process: rollback journal (journal_mode=DELETE), synchronous=OFF (FULL for the "
          "durable appends), default page cache; the engine runs with MORVA_SYNC=off (full for "
          "the durable appends). All files are in the page cache (written just before). Each "
          "figure is the median of its rounds; engine and baselines take turns in each round. "
          "Engine settings: "
       << dos::describe_settings() << ".\n\n";
    md << "Data: " << Thousands(n) << " records of " << kRecordWidth
       << " bytes (CODE C20 unique, AMOUNT N10 with 100 values, SOLDON D8 about 5 records per "
          "date); NDX files built bottom-up with full blocks. Generated in "
       << Fixed(generation, 1) << " s; whole run " << Fixed(total, 1) << " s.\n\n";
    md << "| Figure | Engine us/op | Baseline | Baseline us/op | Ratio | Goal | Met | Rounds | "
          "Index blocks read by a system call / from the mapping / written, per op |\n";
    md << "|---|---:|---|---:|---:|---|---|---:|---|\n";
    int missed = 0;
    // results.json: one entry per named figure.
    struct Named {
        // One entry of results.json. A non-empty why marks a figure that was not measured, whose
        // times are written as null instead of the zeros held here.
        std::string key;
        double engine, baseline, goal;
        bool has_goal;
        std::string why = "";  // not measured, and why
    };
    std::vector<Named> named;
    for (const Row& row : rows) {
        // The ratio is taken between the two medians, not as the median of each round's ratio. A
        // baseline time of 0 gives ratio 0 instead of a division by zero.
        const double e = row.engine.median(), b = row.base.median();
        const double ratio = b > 0 ? e / b : 0;
        const bool met = row.baseline->goal == Goal::kNone || ratio <= row.baseline->ratio;
        // Adds 1 when the goal was missed and 0 otherwise. Baselines with Goal::kNone are counted
        // as met and never add to it.
        missed += !met;
        // Baselines without a key appear in the table only. The initializer leaves why empty,
        // which is what marks the entry as measured.
        if (!row.baseline->key.empty())
            named.push_back(
                {row.baseline->key, e, b, row.baseline->ratio, row.baseline->goal != Goal::kNone});
        const Outcome& o = row.engine.last;
        const auto per_op = [&](int64_t n) { return Fixed(static_cast<double>(n) / o.ops, 2); };
        // block_reads includes the blocks copied from the mapping, so the difference is what
        // system calls read. With 2.00 read per operation and 1.50 of them from the mapping, the
        // cell begins "0.50 / 1.50". An operation that counted no ops gets an empty cell, which
        // also avoids dividing by zero.
        const std::string blocks = o.ops ? per_op(o.block_reads - o.block_copies) + " / " +
                                               per_op(o.block_copies) + " / " +
                                               per_op(o.block_writes)
                                         : "";
        md << "| " << row.figure->label << " | " << Fixed(e, 2) << " | " << row.baseline->label
           << " | " << Fixed(b, 2) << " | " << Fixed(ratio, 2) << " | " << row.baseline->goal_text
           << " | " << (met ? "yes" : "**no**") << " | " << row.figure->rounds << " | " << blocks
           << " |\n";
    }
    // The cost of a few-key append at the largest table over the smallest.
    {
        const Measured* smallest = nullptr;
        const Measured* largest = nullptr;
        // Rows are picked by their functions and record counts, not by label. Asking for the
        // AppendFewRaw baseline takes one row for each size; the full size also has a SQLite row
        // with the same engine samples.
        for (const Row& row : rows) {
            if (row.figure->engine != AppendFewEngine || row.baseline->run != AppendFewRaw)
                continue;
            if (row.figure->records == few_sizes.front()) smallest = &row.engine;
            if (row.figure->records == few_sizes.back()) largest = &row.engine;
        }
        // If either size failed there is nothing to compare, and the line is left out without
        // counting as a miss.
        if (smallest && largest) {
            const double e = largest->median(), b = smallest->median();
            const bool met = b > 0 && e / b <= 1.5;
            missed += !met;
            // The key names the default sizes but stays the same for any --records, so that
            // readers of results.json find it under one name. The sizes really used are in the
            // table's text.
            named.push_back({"append_fewkeys_1m_vs_10k", e, b, 1.5, true});
            md << "| Append " << Thousands(few_appends) << " records, AMOUNT index, at "
               << Thousands(few_sizes.back()) << " records | " << Fixed(e, 2) << " | the same at "
               << Thousands(few_sizes.front()) << " records | " << Fixed(b, 2) << " | "
               << Fixed(b > 0 ? e / b : 0, 2) << " | <= 1.5 | " << (met ? "yes" : "**no**") << " | "
               << r << " | |\n";
        }
    }
    // The cost of a replacement of two keys at the full size over a tenth of it.
    {
        const Measured* tenth = nullptr;
        const Measured* whole = nullptr;
        // The two sizes differ in the records of their figure: n for the full folder and n / 10
        // for the smaller one. Append time grows with neither here; only the ReplaceTwoEngine rows
        // are looked at.
        for (const Row& row : rows) {
            if (row.figure->engine != ReplaceTwoEngine) continue;
            if (row.figure->records == n / 10) tenth = &row.engine;
            if (row.figure->records == n) whole = &row.engine;
        }
        if (tenth && whole) {
            const double e = whole->median(), b = tenth->median();
            const bool met = b > 0 && e / b <= 1.5;
            missed += !met;
            named.push_back({"replace_1m_vs_100k", e, b, 1.5, true});
            md << "| Replace NAME and AGE of " << Thousands(replaced) << " records, at "
               << Thousands(n) << " records | " << Fixed(e, 2) << " | the same at "
               << Thousands(n / 10) << " records | " << Fixed(b, 2) << " | "
               << Fixed(b > 0 ? e / b : 0, 2) << " | <= 1.5 | " << (met ? "yes" : "**no**") << " | "
               << r << " | |\n";
        }
    }
    // Keeps figures that were not measured visible in both outputs, with their goal and the
    // reason. The zeros stand in for times that do not exist and are written as null.
    for (const Unmeasured& u : unmeasured) {
        md << "| " << u.figure->label << " | | " << u.baseline->label << " | | | "
           << u.baseline->goal_text << " | not measured: " << u.why << " | | |\n";
        if (!u.baseline->key.empty())
            named.push_back({u.baseline->key, 0, 0, u.baseline->ratio, u.baseline->goal != Goal::kNone, u.why});
    }
    // The first number includes the two comparisons between sizes above. The second counts
    // baselines, so a skipped figure with two of them adds two.
    md << "\nRatio = engine time / baseline time. " << missed << " goal(s) missed"
       << (unmeasured.empty() ? "" : ", " + std::to_string(unmeasured.size()) + " not measured") << ".\n";
    md << "\nResident memory of the engine with ten data files of " << Thousands(few_sizes[1])
       << " records and ten indexes (AMOUNT) open, each read through in index order, "
          "MORVA_CACHE_MB at its default: "
       << memory << ".\n";
    for (const std::string& f : failures) md << "\nFAILED: " << f << "\n";

    md << "\nSQLite plans: scan `" << kScanSql
       << "`: " << SqlitePlan(full + "/" + kSqlite, kScanSql) << "; look-up `" << kLookupSql
       << "`: " << SqlitePlan(full + "/" + kSqlite, kLookupSql) << ".\n";

    if (opt.strace) {
        md << "\n## System calls per operation\n\n";
        md << "strace -c -f on " << Thousands(small)
           << " records: each operation run alone with 1,000 and with 3,000 operations; the "
              "difference of the tallies / 2,000.\n\n";
        md << "| Operation | Calls per op | Total |\n|---|---|---:|\n";
        for (const CountRow& c : counted) {
            md << "| " << c.op << " | "
               << (c.error.empty() ? FormatCounts(c.counts) : "not counted: " + c.error) << " | "
               << (c.error.empty() ? Fixed(TotalCalls(c.counts), 2) : "") << " |\n";
        }
        // What each engine operation makes beyond its raw-I/O limit: the calls to account for.
        const std::pair<const char*, const char*> pairs[] = {
            {"seq-engine", "seq-raw"},
            {"index-engine", "index-raw"},
            {"seek-engine", "seek-raw"},
            {"append-engine", "append-raw"},
            {"append-sync-engine", "append-sqlite-full"},
            {"seek-per-command-engine", "seek-engine"},
            {"append-per-command-engine", "append-engine"},
            {"replace-two-engine", "replace-two-sqlite"},
            {"gateway-seek", "pg-seek"},
            {"gateway-append", "pg-append"},
            {"append-few-engine", "append-few-raw"},
            {"find-engine", "seq-raw"},
            {"gateway-one", "echo-one"},
            {"gateway-five", "echo-five"},
            {"gateway-five-per-client", "echo-five"},
        };
        // Gives the counts of an operation by name, or nullptr if it was not counted or its count
        // failed. The caller then skips the pair, so one failed count costs only the lines that
        // need it.
        auto counts_of = [&](const char* op) -> const CountRow* {
            for (const CountRow& c : counted) {
                if (c.op == op && c.error.empty()) return &c;
            }
            return nullptr;
        };
        md << "\nCalls beyond the limit (engine operation minus its raw-I/O loop, or the gateway "
              "minus the echo; negative: fewer):\n\n| Operation | Limit | Difference per op "
              "|\n|---|---|---|\n";
        for (const auto& [engine, limit] : pairs) {
            const CountRow* e = counts_of(engine);
            const CountRow* l = counts_of(limit);
            if (!e || !l) continue;
            // Holds the union of both sides' calls. A call that only the limit makes starts at
            // zero here and ends negative, so savings show up as well as extra calls.
            SyscallCounts more;
            for (const auto& [name, calls] : e->counts) more[name] = calls;
            for (const auto& [name, calls] : l->counts) more[name] -= calls;
            std::string text;
            for (const auto& [name, calls] : more) {
                // Differences that would print as 0.00 are dropped. A call made 2.00 times by the
                // engine and 1.00 by the limit gives "+1.00"; negative numbers bring their own
                // sign.
                if (calls > -0.005 && calls < 0.005) continue;
                if (!text.empty()) text += ", ";
                text += name + " " + (calls > 0 ? "+" : "") + Fixed(calls, 2);
            }
            md << "| " << engine << " | " << limit << " | " << (text.empty() ? "none" : text)
               << " |\n";
        }
    }

    const std::string text = md.str();
    std::fputs(text.c_str(), stdout);
    // An output name without a folder has an empty parent path, which create_directories would not
    // accept as a folder, so "." takes its place.
    fs::create_directories(
        fs::path(opt.out).parent_path().empty() ? "." : fs::path(opt.out).parent_path());
    std::ofstream out(opt.out);
    out << text;
    // A file that could not be opened leaves the stream failed, so this one test covers the
    // opening as well. The table has already gone to stdout by then.
    if (!out) {
        std::fprintf(stderr, "morva_bench: cannot write %s\n", opt.out.c_str());
        return 1;
    }
    std::printf("\nmorva_bench: results written to %s\n", opt.out.c_str());

    // The same figures by name, for programs: results.json beside the table.
    std::ostringstream js;
    js << "{\n";
    // The JSON is put together by hand: each entry ends with a comma except the last, in both
    // branches below, and no entries at all still give a valid empty object.
    for (size_t i = 0; i < named.size(); ++i) {
        const Named& f = named[i];
        const double ratio = f.baseline > 0 ? f.engine / f.baseline : 0;
        if (!f.why.empty()) {
            std::string why;
            // Makes the reason fit into a JSON string: quotes and backslashes get a backslash
            // before them, and control characters such as a line break are dropped. The cast
            // matters where char is signed, since bytes of 0x80 and above would otherwise be
            // negative and be dropped as well.
            for (const char c : f.why) {
                if (c == '"' || c == '\\') why += '\\';
                if (static_cast<unsigned char>(c) >= 0x20) why += c;
            }
            js << "  \"" << f.key << "\": {\"engine_us\": null, \"baseline_us\": null, \"ratio\": null"
               << ", \"goal\": " << (f.has_goal ? Fixed(f.goal, 2) : std::string("null"))
               << ", \"met\": null, \"why\": \"" << why << "\"}" << (i + 1 < named.size() ? "," : "") << "\n";
            continue;
        }
        // A figure without a goal is written with "goal": null and "met": true, so a reader that
        // looks for misses does not stumble over it.
        js << "  \"" << f.key << "\": {\"engine_us\": " << Fixed(f.engine, 3)
           << ", \"baseline_us\": " << Fixed(f.baseline, 3) << ", \"ratio\": " << Fixed(ratio, 3)
           << ", \"goal\": " << (f.has_goal ? Fixed(f.goal, 2) : std::string("null"))
           << ", \"met\": " << (!f.has_goal || ratio <= f.goal ? "true" : "false") << "}"
           << (i + 1 < named.size() ? "," : "") << "\n";
    }
    js << "}\n";
    // Goes into the folder of the --out file under a fixed name. With a bare file name the parent
    // is empty and the path is just results.json.
    const std::string json_path = (fs::path(opt.out).parent_path() / "results.json").string();
    std::ofstream json(json_path);
    json << js.str();
    if (!json) {
        std::fprintf(stderr, "morva_bench: cannot write %s\n", json_path.c_str());
        return 1;
    }
    std::printf("morva_bench: figures by name written to %s\n", json_path.c_str());
    // Only figures that failed to run make the status 1. Missed goals and figures that could not
    // be measured are reported but leave it at 0.
    return failures.empty() ? 0 : 1;
}
