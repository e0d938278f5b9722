// The engine's side of the measurements: the engine's own calls, as the command layer makes
// them, on the generated files. The DOS stand-in maps drive C: to the folder of each job.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/dataset.h"
#include "bench/ops.h"
#include "commands/commands.h"
#include "commands/handlers.h"
#include "engine/data/d4data.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "server/output_text.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Opens the folder's data file and the given indexes (the last one opened is selected).
bool Open(const std::string& dir, const std::vector<const char*>& indexes, Outcome* out) {
    // The variable has to be set before load_drive_map reads it; from then on C: means this
    // folder, for later calls too, until another job sets it.
    setenv("MORVA_DRIVES", ("C=" + dir).c_str(), 1);
    dos::load_drive_map();
    if (d4open_file("C:\\SALES") < 0) {
        out->error = "d4open_file failed, error " + std::to_string(g4.u4last_error);
        return false;
    }
    for (const char* name : indexes) {
        if (i4open_file(name) < 0) {
            out->error = std::string("i4open_file ") + name + " failed, error " +
                         std::to_string(g4.u4last_error);
            // Closes the data file and the indexes opened so far, so a caller can return at once
            // when Open fails.
            d4close_all();
            return false;
        }
    }
    // Cleared after the opening, so that the counters show the job's own block traffic.
    i4g.block_reads = i4g.block_copies = i4g.block_writes = 0;
    return true;
}

// The files are closed in any case, but an error already noted is kept, as it came first.
void Close(Outcome* out) {
    if (d4close_all() != 0 && out->error.empty()) {
        out->error = "d4close_all failed, error " + std::to_string(g4.u4last_error);
    }
}

// Callers take the counters before Close, so blocks handled while closing are not included, even
// where the time is.
void Counters(Outcome* out) {
    out->block_reads = i4g.block_reads;
    out->block_copies = i4g.block_copies;
    out->block_writes = i4g.block_writes;
}

// Reads `count` records in the current order; the CODE of each must not fall below the one
// before when `ordered`.
Outcome ReadInOrder(const Job& job, bool ordered) {
    Outcome out;
    // With no index open the records come in file order.
    if (!Open(job.dir, ordered ? std::vector<const char*>{"C:\\CODE"} : std::vector<const char*>{},
              &out)) {
        return out;
    }
    // Zero bytes sort below any digit, so the first record cannot count as out of order.
    char previous[kCodeWidth] = {};
    int64_t disorder = 0;
    const Clock::time_point start = Clock::now();
    int16_t rc = d4top();
    int64_t n = 0;
    while (rc == 0) {
        // The first byte is the deletion flag; CODE follows it.
        const char* code = d4selected()->record + 1;
        disorder += std::memcmp(code, previous, kCodeWidth) < 0;
        std::memcpy(previous, code, kCodeWidth);
        // Leaving here keeps rc at 0 and spares a skip beyond the last record wanted, which at the
        // end of the file would find nothing.
        if (++n >= job.count) break;
        rc = d4skip(1);
    }
    out.seconds = Since(start);
    out.ops = n;
    Counters(&out);
    if (n != job.count)
        out.error = "read " + std::to_string(n) + " records, rc " + std::to_string(rc);
    if (ordered && disorder) out.error = std::to_string(disorder) + " records out of order";
    Close(&out);
    return out;
}

// Lock and unlock pairs of OFD fcntl calls on files of the folder, each on its own
// descriptor and on a byte no program locks: what the engine's own lock calls cannot cost
// less than. pair(k) uses the k-th file given (the last for any further k).
class RawLocks {
  public:
    // A failed open is stored as a negative descriptor and reported only when pair comes to use
    // it.
    RawLocks(const std::string& dir, const std::vector<const char*>& files) {
        for (const char* f : files) fds_.push_back(::open((dir + "/" + f).c_str(), O_RDWR | O_CLOEXEC));
    }
    ~RawLocks() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    // Needs at least one file. With three files, k = 0, 1, 2 take one each and k = 5 takes the
    // third again.
    bool pair(int k) {
        const int fd = fds_[std::min(static_cast<size_t>(k), fds_.size() - 1)];
        // Cleared because the OFD calls require l_pid to be 0.
        struct flock l = {};
        l.l_whence = SEEK_SET;
        l.l_start = 1500000000;
        l.l_len = 1;
        l.l_type = F_WRLCK;
        // The lock waits if it has to; giving it up cannot block, so the plain call does below.
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &l) != 0) return false;
        l.l_type = F_UNLCK;
        return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
    }

  private:
    std::vector<int> fds_;
};

// Copies the data file and the named indexes into dir/work for a job that changes them.
bool WorkCopy(const Job& job, const std::vector<const char*>& files, std::string* work) {
    *work = job.dir + "/work";
    std::filesystem::create_directories(*work);
    // Overwrites the copies of the last run, so each job starts from job.records rows and the
    // source files stay unchanged.
    for (const char* f : files) {
        if (!CopyFile(job.dir + "/" + f, *work + "/" + f)) return false;
    }
    return true;
}

// `per_command`: every index lock given up after each operation, as the server does once it
// has answered a command (i4unlock_all).
Outcome Append(const Job& job, const std::vector<const char*>& files,
               const std::vector<const char*>& indexes, bool per_command = false,
               int lock_pairs = 0) {
    Outcome out;
    std::string work;
    if (!WorkCopy(job, files, &work)) {
        out.error = "cannot copy the files";
        return out;
    }
    // The order matches the lock pairs of a command: two indexes, then the data file.
    // AppendFewEngine copies no code.ndx, so its first descriptor may be invalid, but it asks for
    // no pairs.
    RawLocks raw(work, {kCodeNdx, kAmountNdx, kDbf});
    std::vector<std::string> rows(static_cast<size_t>(job.count));
    // Built before the clock starts. Numbering goes on after the last row, from 1000001 for a
    // million records, so each CODE is new to the unique index.
    for (int32_t k = 0; k < job.count; ++k) rows[k] = RecordOf(job.records + 1 + k);
    if (!Open(work, indexes, &out)) return out;
    const Clock::time_point start = Clock::now();
    int64_t n = 0;
    for (const std::string& row : rows) {
        std::memcpy(d4selected()->record, row.data(), kRecordWidth);
        // Record number 0 appends; the replacing jobs pass the number of the record to rewrite.
        const int16_t rc = d4write_record(0);
        if (rc != 0) {
            out.error = "d4write_record gave " + std::to_string(rc) + ", error " +
                        std::to_string(g4.u4last_error);
            break;
        }
        if (per_command && i4unlock_all() != 0) {
            out.error = "i4unlock_all failed, error " + std::to_string(g4.u4last_error);
            break;
        }
        bool locked = true;
        for (int p = 0; p < lock_pairs; ++p) locked = locked && raw.pair(p);
        if (!locked) {
            out.error = "a raw lock failed";
            break;
        }
        ++n;
    }
    Counters(&out);
    // Closing is part of the measured time here, so writes put off until then are charged to the
    // job.
    Close(&out);
    out.seconds = Since(start);
    out.ops = n;
    return out;
}

Outcome Seek(const Job& job, bool per_command, int lock_pairs = 0) {
    Outcome out;
    RawLocks raw(job.dir, {kCodeNdx});
    // The fixed seed gives the same records on each run, and the codes are made before the clock
    // starts.
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 42);
    std::vector<std::string> codes;
    codes.reserve(records.size());
    for (int32_t r : records) codes.push_back(CodeOf(r));
    if (!Open(job.dir, {"C:\\CODE"}, &out)) return out;
    int64_t wrong = 0;
    const Clock::time_point start = Clock::now();
    for (size_t k = 0; k < codes.size(); ++k) {
        const int16_t rc = d4seek(codes[k].c_str());
        // The record number is checked as well, so landing on another record counts as a miss. A
        // failed unlock or raw lock pair adds to the same count.
        wrong += rc != 0 || d4selected()->record_number != records[k];
        if (per_command) wrong += i4unlock_all() != 0;
        for (int p = 0; p < lock_pairs; ++p) wrong += !raw.pair(p);
    }
    out.seconds = Since(start);
    out.ops = static_cast<int64_t>(codes.size());
    Counters(&out);
    if (wrong) out.error = std::to_string(wrong) + " seeks missed their record";
    Close(&out);
    return out;
}

}  // namespace

Outcome SeqEngine(const Job& job) {
    return ReadInOrder(job, false);
}

Outcome IndexEngine(const Job& job) {
    return ReadInOrder(job, true);
}

Outcome SeekEngine(const Job& job) {
    return Seek(job, false);
}

Outcome SeekPerCommandEngine(const Job& job) {
    return Seek(job, true);
}

// Keeps the engine's index locks and adds one bare pair per seek. Set against
// SeekPerCommandEngine, it shows how much of the cost of giving up locks is the system calls
// alone.
Outcome SeekHeldWithLockPair(const Job& job) {
    return Seek(job, false, 1);
}

Outcome AppendHeldWithLockPairs(const Job& job) {
    // Two index locks and the journal lock are given up and taken again per command.
    return Append(job, {kDbf, kCodeNdx, kAmountNdx}, {"C:\\CODE", "C:\\AMOUNT"}, false, 3);
}

Outcome AppendPerCommandEngine(const Job& job) {
    return Append(job, {kDbf, kCodeNdx, kAmountNdx}, {"C:\\CODE", "C:\\AMOUNT"}, true);
}

Outcome AppendEngine(const Job& job) {
    return Append(job, {kDbf, kCodeNdx, kAmountNdx}, {"C:\\CODE", "C:\\AMOUNT"});
}

// The settings are shared by the whole process, so a full copy is kept and put back for the jobs
// that follow.
Outcome AppendSyncEngine(const Job& job) {
    const dos::Settings before = dos::settings();
    dos::mutable_settings().sync = dos::SyncMode::full;
    Outcome out = AppendEngine(job);
    dos::mutable_settings() = before;
    return out;
}

Outcome ReplaceFewEngine(const Job& job) {
    Outcome out;
    std::string work;
    if (!WorkCopy(job, {kDbf, kAmountNdx}, &work)) {
        out.error = "cannot copy the files";
        return out;
    }
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 7);
    if (!Open(work, {"C:\\AMOUNT"}, &out)) return out;
    const Clock::time_point start = Clock::now();
    for (int32_t r : records) {
        // Another of the 100 amounts: the entry leaves its run and joins another one's end.
        char amount[kAmountWidth + 1];
        std::snprintf(amount, sizeof amount, "%*d", kAmountWidth, AmountOf(r + 1));
        // Brings the old record into the buffer, so that CODE and SOLDON are written back
        // unchanged.
        if (d4goto(r) != 0) {
            out.error = "d4goto failed";
            break;
        }
        std::memcpy(d4selected()->record + 1 + kCodeWidth, amount, kAmountWidth);
        const int16_t rc = d4write_record(r);
        if (rc != 0) {
            out.error = "d4write_record gave " + std::to_string(rc) + ", error " +
                        std::to_string(g4.u4last_error);
            break;
        }
        ++out.ops;
    }
    Counters(&out);
    Close(&out);
    out.seconds = Since(start);
    return out;
}

Outcome ReplaceTwoEngine(const Job& job) {
    Outcome out;
    std::string work;
    // Same counts, but in the subfolder people, which must already hold the files made by
    // WritePeopleFolder for at least that many records.
    const Job people{job.dir + "/people", job.records, job.count};
    if (!WorkCopy(people, {kPeopleDbf, kNameNdx, kAgeNdx}, &work)) {
        out.error = "cannot copy the files";
        return out;
    }
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 11);
    // Open is not used because it opens SALES, so the drive mapping and the clearing of counters
    // are repeated here.
    setenv("MORVA_DRIVES", ("C=" + work).c_str(), 1);
    dos::load_drive_map();
    if (d4open_file("C:\\PEOPLE") < 0 || i4open_file("C:\\NAME") < 0 || i4open_file("C:\\AGE") < 0) {
        out.error = "cannot open the people files, error " + std::to_string(g4.u4last_error);
        d4close_all();
        return out;
    }
    i4g.block_reads = i4g.block_copies = i4g.block_writes = 0;
    const Clock::time_point start = Clock::now();
    for (int32_t r : records) {
        char age[kAgeWidth + 1];
        std::snprintf(age, sizeof age, "%*d", kAgeWidth, NewAgeOf(r));
        if (d4goto(r) != 0) {
            out.error = "d4goto failed";
            break;
        }
        char* record = d4selected()->record;
        // Both keys change before the single write, so one call has to update both indexes. The
        // widths are exact and no terminator is copied.
        std::memcpy(record + 1, NewNameOf(r).data(), kNameWidth);
        std::memcpy(record + 1 + kNameWidth, age, kAgeWidth);
        const int16_t rc = d4write_record(r);
        if (rc != 0) {
            out.error = "d4write_record gave " + std::to_string(rc) + ", error " +
                        std::to_string(g4.u4last_error);
            break;
        }
        ++out.ops;
    }
    Counters(&out);
    Close(&out);
    out.seconds = Since(start);
    return out;
}

// With AMOUNT alone, each new entry joins one of 100 long runs of equal keys.
Outcome AppendFewEngine(const Job& job) {
    return Append(job, {kDbf, kAmountNdx}, {"C:\\AMOUNT"});
}

Outcome MemoryTen(const Job& job) {
    Outcome out;
    const std::string work = job.dir + "/ten";
    std::filesystem::create_directories(work);
    constexpr int kFiles = 10;
    for (int i = 0; i < kFiles; ++i) {
        const std::string k = std::to_string(i);
        if (!CopyFile(job.dir + "/" + kDbf, work + "/s" + k + ".dbf") ||
            !CopyFile(job.dir + "/" + kAmountNdx, work + "/a" + k + ".ndx")) {
            out.error = "cannot copy the files";
            return out;
        }
    }
    setenv("MORVA_DRIVES", ("C=" + work).c_str(), 1);
    dos::load_drive_map();
    std::vector<int16_t> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string k = std::to_string(i);
        files.push_back(d4open_file(("C:\\S" + k).c_str()));
        // All ten pairs stay open together until the end, since the memory they take is what is
        // measured.
        if (files.back() < 0 || i4open_file(("C:\\A" + k).c_str()) < 0) {
            out.error = "cannot open file " + k + ", error " + std::to_string(g4.u4last_error);
            d4close_all();
            return out;
        }
    }
    i4g.block_reads = i4g.block_copies = i4g.block_writes = 0;
    const Clock::time_point start = Clock::now();
    for (int16_t f : files) {
        if (d4select_file(f) < 0) break;
        int16_t rc = d4top();
        // d4top has read the first record, so count - 1 skips complete the count.
        for (int32_t n = 1; rc == 0 && n < job.count; ++n) rc = d4skip(1);
        if (rc != 0) {
            out.error = "a read in index order failed, rc " + std::to_string(rc);
            break;
        }
        out.ops += job.count;
    }
    out.seconds = Since(start);
    Counters(&out);
    // Read before Close, while the files and their buffers are still held.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The text after the 6 characters of the label is blanks, a number and kB; atoll skips the
        // blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) out.rss_kb = std::atoll(line.c_str() + 6);
    }
    Close(&out);
    return out;
}

Outcome FindEngine(const Job& job) {
    Outcome out;
    if (!Open(job.dir, {}, &out)) return out;
    const int16_t slot = 0;
    ResetWorkState(slot);
    // Starts so that count records remain up to the end: 1000000 records and a count of 1000 start
    // at 999001.
    CurrentRecord(slot) = job.records - job.count + 1;
    CommandParameters parameters = {};
    std::strcpy(parameters.slot[0], kFindExpression);
    const Clock::time_point start = Clock::now();
    const int16_t rc = DispatchCommand(slot, "Find", &parameters);
    out.seconds = Since(start);
    // One command tests many records, so the operations are the records it passes over.
    out.ops = job.count;
    // The search is meant to fail: a match would end it early, and the time would no longer stand
    // for count records.
    if (rc != message_code(63504) || std::strncmp(output_text, "Cannot find", 11) != 0) {
        out.error = "Find gave " + std::to_string(rc) + ": " + output_text;
    }
    Close(&out);
    return out;
}

}  // namespace bench
