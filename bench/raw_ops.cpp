// The raw-I/O limits: bare loops that make only the system calls an operation cannot avoid (its
// lock changes, reads and writes), at the offsets the engine would use. Where a loop must know
// the tree of an index (which leaf holds a key) it learns it before the clock starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/dataset.h"
#include "bench/ops.h"
#include "engine/expr/e4expr.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Times loops of lock, read and write calls on the data file and its NDX indexes. An operation
// first walks the index trees it needs into memory, works out keys and leaf blocks and opens its
// files, and then starts the clock. The loop counts an operation when all its calls succeed, and a
// failure ends the loop and becomes the error in the Outcome. The scans and seeks lock and read
// the original files, while appends write to copies in the work folder.
double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kBlock = 512;

// One byte-range lock change, as the DOS stand-in makes it (an open-file-description lock).
bool SetLock(int fd, int64_t offset, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    // Taking a lock waits until a conflicting holder lets go; a release cannot block, so it uses
    // the plain call. The zeroed struct matters: open-file-description locks require l_pid to be
    // 0.
    return fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) == 0;
}

// Records count from 1, so record 1 starts right after the header. The cast comes before the
// multiplication to keep large offsets in 64 bits.
int64_t RecordOffset(int32_t record) {
    return kHeaderLength + static_cast<int64_t>(record - 1) * kRecordWidth;
}

// The leaves of an NDX file in key order, read once from the file before any timing.
struct Leaves {
    int16_t key_length = 0;
    bool numeric = false;
    // These three vectors run in parallel: element i of each describes the same leaf.
    std::vector<int32_t> blocks;
    std::vector<std::string> last_key;
    std::vector<std::vector<int32_t>> records;
};

int32_t Get32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
int16_t Get16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Loads the whole file and walks the tree with an explicit stack, collecting the block number,
// record numbers and last key of the leaves. False means a short or unreadable file or a bad block
// number; `out` may then be partly filled.
bool ReadLeaves(const std::string& path, Leaves* out) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (file.size() < kBlock) return false;
    out->key_length = Get16(&file[12]);
    out->numeric = Get16(&file[16]) != 0;
    const int16_t entry_length = Get16(&file[18]);
    const size_t blocks = file.size() / kBlock;
    // Depth-first from the root; a block number outside the file ends the walk.
    std::vector<int32_t> stack = {Get32(&file[0])};
    while (!stack.empty()) {
        const int32_t b = stack.back();
        stack.pop_back();
        // Block 0 is the header, so a tree block is at least 1. In a file of 4 blocks the valid
        // numbers are 1 to 3.
        if (b < 1 || static_cast<size_t>(b) >= blocks) return false;
        const uint8_t* block = &file[static_cast<size_t>(b) * kBlock];
        const int16_t count = Get16(block);
        // Entries start at byte 4 with a child block number, then a record number, then the key at
        // entry offset 8. A zero child in the first entry marks a leaf.
        const bool leaf = Get32(block + 4) == 0;
        if (leaf) {
            out->blocks.push_back(b);
            out->records.emplace_back();
            for (int16_t i = 0; i < count; ++i) {
                out->records.back().push_back(Get32(block + 4 + i * entry_length + 4));
            }
            // With 3 entries of 20 bytes, the last key starts at 4 + 2 * 20 + 8 = 52.
            const uint8_t* last = block + 4 + (count - 1) * entry_length + 8;
            out->last_key.emplace_back(reinterpret_cast<const char*>(last), out->key_length);
        } else {
            // An interior block has one more child than it has keys, hence the start at count.
            // Pushing from right to left makes the leftmost child pop first, which leaves the
            // leaves in key order; LeafFor's binary search depends on that.
            for (int16_t i = count; i >= 0; --i)
                stack.push_back(Get32(block + 4 + i * entry_length));
        }
    }
    return !out->blocks.empty();
}

// Block number of the leaf a new key goes to: the first whose last key is not below it.
int32_t LeafFor(const Leaves& leaves, const std::string& key) {
    auto below = [&](const std::string& a, const std::string& b) {
        // Character keys order by their bytes. Numeric keys are stored doubles, whose raw bytes do
        // not sort by value, so they are unpacked first.
        if (!leaves.numeric) return std::memcmp(a.data(), b.data(), leaves.key_length) < 0;
        double x, y;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        return x < y;
    };
    auto it = std::lower_bound(leaves.last_key.begin(), leaves.last_key.end(), key, below);
    size_t k = static_cast<size_t>(it - leaves.last_key.begin());
    // A key above all the others belongs in the last leaf. With last keys 10, 20 and 30, key 15 or
    // 20 gives the second leaf and 35 is clamped to the third. ReadLeaves succeeds only with at
    // least one leaf, so the subtraction cannot wrap.
    if (k >= leaves.blocks.size()) k = leaves.blocks.size() - 1;
    return leaves.blocks[k];
}

std::string NumberKey(double value) {
    std::string k(8, '\0');
    std::memcpy(k.data(), &value, 8);
    return k;
}

int OpenFile(const std::string& path, Outcome* out) {
    // Write access is needed even by the operations that just read, because a write lock requires
    // a writable descriptor.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) out->error = "cannot open " + path;
    return fd;
}

// Appends with the system calls of the data file and, per index, one read and one write of
// the leaf block the key goes to.
Outcome Append(const Job& job, const std::vector<const char*>& index_files,
               const std::vector<std::string (*)(int64_t)>& keys) {
    Outcome out;
    const std::string work = job.dir + "/work";
    std::filesystem::create_directories(work);
    // Position i means the same index in index_files, keys, leaves, leaf and index_fds.
    std::vector<Leaves> leaves(index_files.size());
    std::vector<int> index_fds;
    for (size_t i = 0; i < index_files.size(); ++i) {
        if (!ReadLeaves(job.dir + "/" + index_files[i], &leaves[i])) {
            out.error = std::string("cannot read ") + index_files[i];
            return out;
        }
        if (!CopyFile(job.dir + "/" + index_files[i], work + "/" + index_files[i])) return out;
    }
    if (!CopyFile(job.dir + "/" + kDbf, work + "/" + kDbf)) return out;
    std::vector<std::string> rows(static_cast<size_t>(job.count));
    std::vector<std::vector<int32_t>> leaf(index_files.size());
    for (int32_t k = 0; k < job.count; ++k) {
        // Rows are built ahead of the clock, numbered on from the existing ones: with 3000 records
        // the first is 3001. The extra byte is the end-of-file mark that follows the last record.
        rows[k] = RecordOf(job.records + 1 + k) + '\x1A';
        for (size_t i = 0; i < index_files.size(); ++i) {
            // Leaves are chosen from the tree as it stood at the start. The loop inserts no
            // entries, so the choice stays valid for the whole run.
            leaf[i].push_back(LeafFor(leaves[i], keys[i](job.records + 1 + k)));
        }
    }
    const int fd = OpenFile(work + "/" + kDbf, &out);
    for (const char* f : index_files) index_fds.push_back(OpenFile(work + "/" + f, &out));
    if (!out.error.empty()) return out;
    uint8_t block[kBlock];
    const Clock::time_point start = Clock::now();
    for (int32_t k = 0; k < job.count && out.error.empty(); ++k) {
        struct stat st;
        bool ok = SetLock(fd, kLockBase, F_WRLCK) && fstat(fd, &st) == 0;
        // The size is read under the lock, so another appender that takes it cannot claim the same
        // number. The division drops the end mark: 3000 records plus one byte still divide to
        // 3000, and the new record is 3001.
        const int32_t r = static_cast<int32_t>((st.st_size - kHeaderLength) / kRecordWidth) + 1;
        // The row lands on the old end mark and brings a new one behind it, in a single write.
        ok =
            ok && pwrite(fd, rows[k].data(), kRecordWidth + 1, RecordOffset(r)) == kRecordWidth + 1;
        // The header's record count is raised after the row is written and before the lock is
        // released, so other lock holders do not see a count that includes an unwritten row.
        ok = ok && pwrite(fd, &r, 4, 4) == 4 && SetLock(fd, kLockBase, F_UNLCK);
        for (size_t i = 0; i < index_fds.size() && ok; ++i) {
            const off_t at = static_cast<off_t>(leaf[i][k]) * kBlock;
            // The block goes back unchanged: this pays for the transfer of an index update without
            // altering the tree.
            ok = pread(index_fds[i], block, kBlock, at) == kBlock &&
                 pwrite(index_fds[i], block, kBlock, at) == kBlock;
        }
        if (!ok) out.error = "a system call failed";
        out.ops += ok;
    }
    out.seconds = Since(start);
    close(fd);
    for (int f : index_fds) close(f);
    return out;
}

std::string CodeKey(int64_t record) {
    return CodeOf(record);
}
std::string AmountKey(int64_t record) {
    return NumberKey(AmountOf(record));
}

}  // namespace

Outcome SeqRaw(const Job& job) {
    Outcome out;
    const int fd = OpenFile(job.dir + "/" + kDbf, &out);
    if (fd < 0) return out;
    char record[kRecordWidth];
    const Clock::time_point start = Clock::now();
    for (int32_t r = 1; r <= job.count; ++r) {
        // The previous record's lock goes before the next is taken, so one record is held at a
        // time. The last lock ends when the file is closed.
        if (r > 1 && !SetLock(fd, kLockBase + r - 1, F_UNLCK)) break;
        if (!SetLock(fd, kLockBase + r, F_WRLCK)) break;
        if (pread(fd, record, kRecordWidth, RecordOffset(r)) != kRecordWidth) break;
        ++out.ops;
    }
    out.seconds = Since(start);
    if (out.ops != job.count) out.error = "a system call failed";
    close(fd);
    return out;
}

Outcome IndexRaw(const Job& job) {
    Outcome out;
    Leaves leaves;
    if (!ReadLeaves(job.dir + "/" + kCodeNdx, &leaves)) {
        out.error = "cannot read the index";
        return out;
    }
    const int fd = OpenFile(job.dir + "/" + kDbf, &out);
    const int ndx = OpenFile(job.dir + "/" + kCodeNdx, &out);
    if (!out.error.empty()) return out;
    char record[kRecordWidth];
    uint8_t block[kBlock];
    // Zero means no lock is held yet, which works because record numbers start at 1.
    int32_t held = 0;
    bool ok = true;
    const Clock::time_point start = Clock::now();
    for (size_t l = 0; l < leaves.blocks.size() && ok && out.ops < job.count; ++l) {
        ok = pread(ndx, block, kBlock, static_cast<off_t>(leaves.blocks[l]) * kBlock) == kBlock;
        for (size_t e = 0; e < leaves.records[l].size() && ok && out.ops < job.count; ++e) {
            // The record number comes from the block just read, as a real index scan would get it;
            // the list from ReadLeaves supplies just the number of entries. An entry is the key
            // plus 8 bytes for child and record number.
            const int32_t r = Get32(block + 4 + e * (kCodeWidth + 8) + 4);
            ok = (held == 0 || SetLock(fd, kLockBase + held, F_UNLCK)) &&
                 SetLock(fd, kLockBase + r, F_WRLCK) &&
                 pread(fd, record, kRecordWidth, RecordOffset(r)) == kRecordWidth;
            held = r;
            out.ops += ok;
        }
    }
    out.seconds = Since(start);
    if (out.ops != job.count) out.error = "a system call failed";
    close(fd);
    close(ndx);
    return out;
}

Outcome SeekRaw(const Job& job) {
    Outcome out;
    Leaves leaves;
    if (!ReadLeaves(job.dir + "/" + kCodeNdx, &leaves)) {
        out.error = "cannot read the index";
        return out;
    }
    // Turns the leaf lists around, from record number to leaf block, so that a timed seek needs no
    // search. Slot 0 stays unused.
    std::vector<int32_t> leaf_of(static_cast<size_t>(job.records) + 1, 0);
    for (size_t l = 0; l < leaves.blocks.size(); ++l) {
        for (int32_t r : leaves.records[l]) {
            if (r >= 1 && r <= job.records) leaf_of[r] = leaves.blocks[l];
        }
    }
    // The seed matches the one in SeekSqlite, so for equal arguments both look up the same records
    // in the same order.
    const std::vector<int32_t> records = RandomRecords(job.records, job.count, 42);
    const int fd = OpenFile(job.dir + "/" + kDbf, &out);
    const int ndx = OpenFile(job.dir + "/" + kCodeNdx, &out);
    if (!out.error.empty()) return out;
    char record[kRecordWidth];
    uint8_t block[kBlock];
    int32_t held = 0;
    bool ok = true;
    const Clock::time_point start = Clock::now();
    for (size_t k = 0; k < records.size() && ok; ++k) {
        const int32_t r = records[k];
        // A seek reads its leaf but none of the interior blocks above it, then swaps the record
        // lock and reads the record.
        ok = pread(ndx, block, kBlock, static_cast<off_t>(leaf_of[r]) * kBlock) == kBlock &&
             (held == 0 || SetLock(fd, kLockBase + held, F_UNLCK)) &&
             SetLock(fd, kLockBase + r, F_WRLCK) &&
             pread(fd, record, kRecordWidth, RecordOffset(r)) == kRecordWidth;
        held = r;
        out.ops += ok;
    }
    out.seconds = Since(start);
    if (out.ops != job.count) out.error = "a system call failed";
    close(fd);
    close(ndx);
    return out;
}

Outcome AppendRaw(const Job& job) {
    // The two lists must keep the same order, since Append pairs a file with its key function by
    // position.
    return Append(job, {kCodeNdx, kAmountNdx}, {CodeKey, AmountKey});
}

Outcome AppendFewRaw(const Job& job) {
    return Append(job, {kAmountNdx}, {AmountKey});
}

}  // namespace bench
