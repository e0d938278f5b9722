// The write journal (see j4journal.h). Layout of a valid journal, integers little-endian:
//   0  "MORVAJ02"        8 bytes; zeroed when the writer lets the journal go
//   8  total length      4
//   12 checksum          4  of bytes 16..total (see checksum())
//   16 file count        2
//   per file: name length 2, name; length before 4, after 4; mark length 2, mark before, mark
//             after (the header bytes before and after the write); region count 4; per region:
//             offset 4, length 4, the bytes before the write; then the same for the regions as
//             the write leaves them (count 4; offset 4, length 4, bytes).
// The after-images tell a finished write from an unfinished one: a journal whose files all hold
// them (and the lengths after) describes a write that is whole, and is dropped, not rolled back.
// So a writer that keeps the journal lock needs no invalidation per write: the next write's
// journal replaces it, and the lock's release invalidates it. Journals of version 01 hold no
// after-images and are always rolled back.
#include "engine/journal/j4journal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "engine/data/d4data.h"
#include "engine/index/b4images.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"

namespace {

constexpr char kMagic[8] = {'M', 'O', 'R', 'V', 'A', 'J', '0', '2'};
constexpr char kMagicBeforeOnly[8] = {'M', 'O', 'R', 'V', 'A', 'J', '0', '1'};
constexpr int32_t kPrefix = 16;
constexpr int32_t kDataMark = 12;  // version, date, count, header length, record width
constexpr uint8_t kEndMark = 0x1A;
// Of an index header, what a write changes or another writer would: root, free block, key
// length, capacity, form, entry length, change counter, unique flag (the expression follows).
constexpr size_t kIndexMark = ndx::KEY_EXPRESSION;
constexpr int32_t kLockOffset = 0;
constexpr char kRelative = '=';  // a stored index name that lies in the data file's folder

struct Region {
    int32_t offset;
    std::vector<uint8_t> bytes;
};

// Bytes as a write leaves them, pointing into the write's own memory (or into the journal read).
struct Span {
    int32_t offset;
    const uint8_t* bytes;
    int32_t length;
};

struct FileImage {
    std::string name;
    int16_t handle = -1;
    bool own_handle = false;
    int32_t length_before = 0;
    int32_t length_after = 0;
    std::vector<uint8_t> mark_before, mark_after;
    std::vector<Region> regions;
    std::vector<Span> after;
    bool knows_after = false;  // false for a journal of version 01
};

bool full_sync() {
    return dos::settings().sync == dos::SyncMode::full;
}

void say(const std::string& line) {
    std::fprintf(stderr, "morva: %s\n", line.c_str());
}

// A word at a time: the journal is summed on every write.
uint32_t checksum(const uint8_t* p, size_t n) {
    uint64_t a = 0x9E3779B97F4A7C15ull ^ n, b = 0xC2B2AE3D27D4EB4Full;
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        uint64_t x, y;
        std::memcpy(&x, p + k, 8);
        std::memcpy(&y, p + k + 8, 8);
        a = (a ^ x) * 0x100000001B3ull;
        b = (b ^ y) * 0x100000001B3ull;
        a ^= a >> 29;
        b ^= b >> 31;
    }
    for (; k < n; ++k) a = (a ^ p[k]) * 0x100000001B3ull;
    const uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

uint8_t* put(uint8_t* at, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) *at++ = static_cast<uint8_t>(v >> (8 * k));
    return at;
}

uint8_t* put_bytes(uint8_t* at, const void* bytes, size_t n) {
    if (n > 0) std::memcpy(at, bytes, n);
    return at + n;
}

// Into one buffer kept from write to write: the journal is built on every write.
const std::vector<uint8_t>& serialise(const std::vector<FileImage>& files) {
    static std::vector<uint8_t> out;
    size_t size = kPrefix + 2;
    for (const FileImage& f : files) {
        size += 2 + f.name.size() + 8 + 2 + 2 * f.mark_before.size() + 4 + 4;
        for (const Region& r : f.regions) size += 8 + r.bytes.size();
        for (const Span& a : f.after) size += 8 + static_cast<size_t>(a.length);
    }
    out.resize(size);
    uint8_t* at = out.data() + kPrefix;
    at = put(at, static_cast<uint32_t>(files.size()), 2);
    for (const FileImage& f : files) {
        at = put(at, static_cast<uint32_t>(f.name.size()), 2);
        at = put_bytes(at, f.name.data(), f.name.size());
        at = put(at, static_cast<uint32_t>(f.length_before), 4);
        at = put(at, static_cast<uint32_t>(f.length_after), 4);
        at = put(at, static_cast<uint32_t>(f.mark_before.size()), 2);
        at = put_bytes(at, f.mark_before.data(), f.mark_before.size());
        at = put_bytes(at, f.mark_after.data(), f.mark_after.size());
        at = put(at, static_cast<uint32_t>(f.regions.size()), 4);
        for (const Region& r : f.regions) {
            at = put(at, static_cast<uint32_t>(r.offset), 4);
            at = put(at, static_cast<uint32_t>(r.bytes.size()), 4);
            at = put_bytes(at, r.bytes.data(), r.bytes.size());
        }
        at = put(at, static_cast<uint32_t>(f.after.size()), 4);
        for (const Span& a : f.after) {
            at = put(at, static_cast<uint32_t>(a.offset), 4);
            at = put(at, static_cast<uint32_t>(a.length), 4);
            at = put_bytes(at, a.bytes, static_cast<size_t>(a.length));
        }
    }
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    const uint32_t total = static_cast<uint32_t>(out.size());
    put(out.data() + 8, total, 4);
    put(out.data() + 12, checksum(out.data() + kPrefix, total - kPrefix), 4);
    return out;
}

struct Reader {
    const std::vector<uint8_t>& in;
    size_t at = kPrefix;
    bool ok = true;
    uint32_t get(int bytes) {
        if (at + bytes > in.size()) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(in[at + k]) << (8 * k);
        at += bytes;
        return v;
    }
    // Bytes left where they are in the journal read, which outlives what is parsed from it.
    const uint8_t* skip(uint32_t n) {
        if (!ok || at + n > in.size()) {
            ok = false;
            return nullptr;
        }
        const uint8_t* p = in.data() + at;
        at += n;
        return p;
    }
    std::vector<uint8_t> take(uint32_t n) {
        if (!ok || at + n > in.size()) {
            ok = false;
            return {};
        }
        std::vector<uint8_t> v(in.begin() + at, in.begin() + at + n);
        at += n;
        return v;
    }
};

bool valid_magic(const uint8_t* prefix) {
    return std::memcmp(prefix, kMagic, sizeof kMagic) == 0 ||
           std::memcmp(prefix, kMagicBeforeOnly, sizeof kMagicBeforeOnly) == 0;
}

// A journal that passes its magic, length and checksum; anything else is no journal (a write
// that never began changing files, or one whose writer let the journal go).
bool parse(const std::vector<uint8_t>& in, std::vector<FileImage>* files) {
    if (in.size() < kPrefix + 2 || !valid_magic(in.data())) return false;
    const bool knows_after = std::memcmp(in.data(), kMagic, sizeof kMagic) == 0;
    Reader r{in};
    r.at = 8;
    const uint32_t total = r.get(4);
    const uint32_t sum = r.get(4);
    if (total < kPrefix + 2 || total > in.size() || checksum(in.data() + kPrefix, total - kPrefix) != sum)
        return false;
    const uint32_t count = r.get(2);
    for (uint32_t k = 0; k < count && r.ok; ++k) {
        FileImage f;
        std::vector<uint8_t> name = r.take(r.get(2));
        f.name.assign(name.begin(), name.end());
        f.length_before = static_cast<int32_t>(r.get(4));
        f.length_after = static_cast<int32_t>(r.get(4));
        const uint32_t mark = r.get(2);
        f.mark_before = r.take(mark);
        f.mark_after = r.take(mark);
        const uint32_t regions = r.get(4);
        for (uint32_t n = 0; n < regions && r.ok; ++n) {
            Region g;
            g.offset = static_cast<int32_t>(r.get(4));
            g.bytes = r.take(r.get(4));
            f.regions.push_back(std::move(g));
        }
        f.knows_after = knows_after;
        const uint32_t spans = knows_after ? r.get(4) : 0;
        for (uint32_t n = 0; n < spans && r.ok; ++n) {
            Span a{};
            a.offset = static_cast<int32_t>(r.get(4));
            a.length = static_cast<int32_t>(r.get(4));
            a.bytes = r.skip(static_cast<uint32_t>(a.length));
            f.after.push_back(a);
        }
        files->push_back(std::move(f));
    }
    return r.ok && r.at == total;
}

bool read_all(int16_t handle, int32_t at, int32_t n, std::vector<uint8_t>* out) {
    out->assign(static_cast<size_t>(std::max(n, 0)), 0);
    return n <= 0 || dos::read_at(handle, at, out->data(), n) == n;
}

// The same for a header mark, which a file shorter than the mark (a header of another writer's
// that lays its records over it) does not fill: what lies past the end reads as zeros, on both
// sides of a comparison.
bool read_upto(int16_t handle, int32_t at, int32_t n, std::vector<uint8_t>* out) {
    out->assign(static_cast<size_t>(std::max(n, 0)), 0);
    return n <= 0 || dos::read_at(handle, at, out->data(), n) >= 0;
}

// Folder part of a DOS name, separator included ("C:\DATA\" of "C:\DATA\CUST.DBF").
std::string folder_of(const std::string& dos_name) {
    const size_t cut = dos_name.find_last_of("\\/:");
    return cut == std::string::npos ? "" : dos_name.substr(0, cut + 1);
}

std::string host_folder(const std::string& host) {
    const size_t cut = host.find_last_of('/');
    return cut == std::string::npos ? "" : host.substr(0, cut);
}

// How the journal names an index of a data file; remembered, since resolving reads folders.
const std::string& stored_index_name(const char* data_name, const char* index_name) {
    static std::unordered_map<std::string, std::string> known;
    const std::string key = std::string(data_name) + '|' + index_name;
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    std::string data_host, index_host, stored = index_name;
    if (dos::resolve(data_name, &data_host) && dos::resolve(index_name, &index_host) &&
        host_folder(data_host) == host_folder(index_host)) {
        stored = kRelative + index_host.substr(index_host.find_last_of('/') + 1);
    }
    return known.emplace(key, stored).first->second;
}

std::string dos_name_of(const std::string& stored, const char* data_name) {
    if (!stored.empty() && stored[0] == kRelative) return folder_of(data_name) + stored.substr(1);
    return stored;
}

std::string shown(const FileImage& f, const char* data_name) {
    return f.name.empty() ? std::string(data_name) : dos_name_of(f.name, data_name);
}

// Drops what memory holds of the data file's indexes: blocks unwritten, header read again.
void forget_index_memory(int16_t df) {
    for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) i4forget_changes(i);
    d4ptr(df)->known_count = 0;
}

int16_t invalidate(int16_t journal) {
    static const uint8_t zeros[kPrefix] = {};
    if (dos::write_at(journal, 0, zeros, kPrefix) != kPrefix) {
        // A journal that cannot be zeroed may still be cut to nothing.
        if (dos::set_length(journal, 0) != 0) return -1;
    }
    if (full_sync() && dos::sync(journal) != 0) return -1;
    return 0;
}

// Puts the before-images back and the old lengths. False at the first failure (named in *why).
bool restore(const std::vector<FileImage>& files, std::string* why, const char* data_name) {
    for (const FileImage& f : files) {
        for (const Region& r : f.regions) {
            const int32_t n = static_cast<int32_t>(r.bytes.size());
            if (n > 0 && dos::write_at(f.handle, r.offset, r.bytes.data(), n) != n) {
                *why = shown(f, data_name) + ": " + dos::last_error_text();
                return false;
            }
        }
        if (f.length_before >= 0 && dos::length(f.handle) != f.length_before &&
            dos::set_length(f.handle, f.length_before) != 0) {
            *why = shown(f, data_name) + ": " + dos::last_error_text();
            return false;
        }
    }
    if (full_sync()) {
        for (const FileImage& f : files) {
            if (dos::sync(f.handle) != 0) {
                *why = shown(f, data_name) + ": " + dos::last_error_text();
                return false;
            }
        }
    }
    return true;
}

// Whether the files are in a state the journal's write explains: each length between before and
// after, each header byte as before or as after (a torn header write mixes the two).
bool fits(const FileImage& f, std::string* why) {
    const int32_t length = f.length_before < 0 ? -1 : dos::length(f.handle);
    if (f.length_before >= 0 && (length < std::min(f.length_before, f.length_after) ||
                                 length > std::max(f.length_before, f.length_after))) {
        *why = "its length is " + std::to_string(length) + ", the journal knows " +
               std::to_string(f.length_before) + " and " + std::to_string(f.length_after);
        return false;
    }
    std::vector<uint8_t> mark;
    if (!read_upto(f.handle, 0, static_cast<int32_t>(f.mark_before.size()), &mark)) {
        *why = "its header cannot be read";
        return false;
    }
    for (size_t k = 0; k < mark.size(); ++k) {
        // The data file's date is left to closers: no write changes it.
        if (f.name.empty() && k >= 1 && k < 4) continue;
        if (mark[k] != f.mark_before[k] && mark[k] != f.mark_after[k]) {
            *why = "its header changed since (byte " + std::to_string(k) + ")";
            return false;
        }
    }
    return true;
}

// Whether the files hold all that the journal's write leaves (its lengths after and its
// after-images): the write finished, and there is nothing to roll back. Never for a journal
// without after-images.
bool whole(const std::vector<FileImage>& files) {
    std::vector<uint8_t> now;
    for (const FileImage& f : files) {
        if (!f.knows_after || f.handle < 0) return false;
        if (f.length_before >= 0 && dos::length(f.handle) != f.length_after) return false;
        for (const Span& a : f.after) {
            if (!a.bytes || !read_all(f.handle, a.offset, a.length, &now) ||
                (a.length > 0 && std::memcmp(now.data(), a.bytes, static_cast<size_t>(a.length)) != 0))
                return false;
        }
    }
    return true;
}

void close_own(std::vector<FileImage>& files) {
    for (FileImage& f : files) {
        if (f.own_handle && f.handle >= 0) dos::close(f.handle);
        f.handle = -1;
        f.own_handle = false;
    }
}

std::vector<uint8_t> journal_image(int16_t journal) {
    std::vector<uint8_t> image;
    // Between writes the journal starts with zeros: one read tells.
    uint8_t prefix[kPrefix];
    if (dos::read_at(journal, 0, prefix, kPrefix) != kPrefix || !valid_magic(prefix)) return image;
    const int32_t length = dos::length(journal);
    if (length < kPrefix || !read_all(journal, 0, length, &image)) image.clear();
    return image;
}

// Opens the journal's index files (the data file is open as data_handle). What could not be
// opened, or empty.
std::string open_files(std::vector<FileImage>& files, const char* data_name, int16_t data_handle) {
    for (size_t k = 0; k < files.size(); ++k) {
        FileImage& f = files[k];
        if (k == 0) {
            f.handle = data_handle;
        } else {
            f.handle = dos::open_existing(dos_name_of(f.name, data_name).c_str());
            f.own_handle = f.handle >= 0;
        }
        if (f.handle < 0) return shown(f, data_name) + " cannot be opened";
    }
    return "";
}

// For an opener that finds another process holding the lock of a valid journal: whether that
// journal's write is whole, so that its holder is between writes (it keeps the journal with its
// index locks) and there is nothing to wait for. A journal being written, or torn, is waited for.
bool finished_elsewhere(const char* data_name, int16_t data_handle, int16_t journal) {
    const std::vector<uint8_t> image = journal_image(journal);
    if (image.empty()) return true;  // let go meanwhile
    std::vector<FileImage> files;
    if (!parse(image, &files) || files.empty()) return false;
    const bool finished = open_files(files, data_name, data_handle).empty() && whole(files);
    close_own(files);
    return finished;
}

// Rolls back the valid journal `image` held under the lock on `journal`. Returns 1 restored (or
// kept aside), 0 nothing (no journal, or its write is whole: the journal is invalidated), -1
// failed.
int16_t roll_back(const char* data_name, int16_t data_handle, int16_t journal,
                  const std::vector<uint8_t>& image, bool check_only, J4Report* report) {
    std::vector<FileImage> files;
    if (!parse(image, &files) || files.empty()) return 0;
    const std::string jname = j4journal_name(data_name);
    std::string misfit = open_files(files, data_name, data_handle);
    if (misfit.empty() && whole(files)) {
        // The write finished; its writer died before letting the journal go.
        close_own(files);
        return !check_only && invalidate(journal) != 0 ? -1 : 0;
    }
    if (report) report->found = true;
    for (size_t k = 0; k < files.size() && misfit.empty(); ++k) {
        std::string why;
        if (!fits(files[k], &why)) misfit = shown(files[k], data_name) + ": " + why;
    }
    if (!misfit.empty()) {
        const std::string line = jname + " does not fit the files (" + misfit +
                                 "): not applied, kept aside as " + jname + "-kept";
        if (report) report->lines.push_back(line);
        if (!check_only) {
            say(line);
            if (report) report->kept_aside = true;
            close_own(files);
            if (dos::rename(jname.c_str(), (jname + "-kept").c_str()) != 0) {
                say(jname + " cannot be renamed: " + dos::last_error_text());
                return -1;
            }
        }
        close_own(files);
        return 1;
    }
    for (const FileImage& f : files) {
        size_t bytes = 0;
        for (const Region& r : f.regions) bytes += r.bytes.size();
        const int32_t now = dos::length(f.handle);
        std::string line = shown(f, data_name) + ": " + std::to_string(f.regions.size()) +
                           " region(s), " + std::to_string(bytes) + " bytes";
        if (f.length_before >= 0 && now != f.length_before)
            line += ", length " + std::to_string(now) + " -> " + std::to_string(f.length_before);
        if (report) report->lines.push_back(line);
    }
    if (check_only) {
        close_own(files);
        return 1;
    }
    std::string why;
    const bool restored = restore(files, &why, data_name);
    close_own(files);
    if (!restored || invalidate(journal) != 0) {
        say("an unfinished write in " + jname + " cannot be rolled back (" +
            (why.empty() ? jname + ": " + dos::last_error_text() : why) +
            "): left for the next opener");
        return -1;
    }
    say("rolled back an unfinished write of " + std::string(data_name) + " from " + jname);
    if (report) report->applied = true;
    return 1;
}

bool lock_journal(int16_t journal, bool wait) {
    const dos::Lock got = dos::lock(journal, kLockOffset, 1, wait);
    return got == dos::Lock::granted || got == dos::Lock::no_service;
}

void unlock_journal(int16_t journal) {
    dos::unlock(journal, kLockOffset, 1);
}

// Invalidates a journal that still holds this program's last (whole) write. Before anything is
// written outside a journaled write, since rolling that journal back would undo it.
int16_t settle(DataFile* d) {
    if (!d->journal_whole) return 0;
    if (invalidate(d->journal) != 0) {
        say(j4journal_name(d->name) + " cannot be cleared: " + dos::last_error_text());
        return -1;
    }
    d->journal_whole = 0;
    return 0;
}

void let_go(int16_t df) {
    DataFile* d = d4ptr(df);
    // Not cleared, it stays whole: the next holder finds every after-image in place and drops it.
    if (d->journal_locked && d->journal > 0) {
        settle(d);
        unlock_journal(d->journal);
    }
    d->journal_whole = 0;
    d->journal_locked = 0;
    d->kept_length = 0;
    for (int16_t i = d->index_list; i >= 0; i = i4ptr(i)->prev) i4ptr(i)->kept_length = 0;
}

int16_t refuse(int16_t df, const std::string& line) {
    say(line);
    forget_index_memory(df);
    u4error(160);
    return -1;
}

// What j4note_clean saw of an index: its header, as in the file.
struct CleanIndex {
    int16_t index = -1;
    uint8_t header[HEADER_SIZE] = {};
};
// A block of such an index as it was before the write first changed it (j4before_change).
struct BeforeImage {
    int16_t index = -1;
    int32_t block = 0;
    std::array<uint8_t, BLOCK_SIZE> image;
};
struct CleanState {
    int16_t df = -1;
    std::vector<CleanIndex> indexes;  // the first `count` are this write's; kept for reuse
    size_t count = 0;
    std::vector<BeforeImage> befores;  // likewise, the first `before_count`
    size_t before_count = 0;
};
CleanState& clean_state() {
    static CleanState s;
    return s;
}

const CleanIndex* clean_of(int16_t df, int16_t index) {
    const CleanState& s = clean_state();
    if (s.df != df) return nullptr;
    for (size_t k = 0; k < s.count; ++k) {
        if (s.indexes[k].index == index) return &s.indexes[k];
    }
    return nullptr;
}

bool read_block_image(IndexFile* x, FileImage* f, int32_t at, std::string* why) {
    int32_t n = BLOCK_SIZE;
    if (f->length_before >= 0) n = std::min(BLOCK_SIZE, f->length_before - at);
    if (n <= 0) return true;
    Region r{at, std::vector<uint8_t>(static_cast<size_t>(n))};
    const int32_t got = dos::read_at(x->handle, at, r.bytes.data(), n);
    if (got < 0) {
        *why = std::string(x->name) + ": " + dos::last_error_text();
        return false;
    }
    r.bytes.resize(static_cast<size_t>(got));
    if (got > 0) f->regions.push_back(std::move(r));
    return true;
}

// The before-images and the index part of a write: one FileImage per index with changes. The
// length of an index is asked for only when the write adds blocks past its tree (a split) or a
// block comes short; otherwise the write does not change it and it is not recorded.
bool index_images(int16_t df, std::vector<FileImage>* files, std::string* why) {
    const DataFile* d = d4ptr(df);
    for (int16_t i = d->index_list; i >= 0; i = i4ptr(i)->prev) {
        IndexFile* x = i4ptr(i);
        const CleanIndex* clean = clean_of(df, i);
        FileImage f;
        f.handle = x->handle;
        if (clean) {
            f.mark_before.assign(clean->header, clean->header + HEADER_SIZE);
        } else if (!read_all(x->handle, 0, HEADER_SIZE, &f.mark_before)) {
            *why = std::string(x->name) + ": " + dos::last_error_text();
            return false;
        }
        f.mark_after.assign(x->header, x->header + HEADER_SIZE);
        const int32_t tree_end = get32(f.mark_before.data() + ndx::FREE_BLOCK);
        std::vector<const IndexBlock*> dirty;
        for (int pass = 0; pass < 2; ++pass) {
            for (int16_t b = pass == 0 ? x->path : x->newest_cached; b >= 0; b = b4ptr(b)->prev) {
                if (b4ptr(b)->dirty) dirty.push_back(b4ptr(b));
            }
        }
        f.length_before = f.length_after = -1;
        for (const IndexBlock* blk : dirty) {
            if (blk->block_number >= tree_end) f.length_before = 0;
        }
        if (f.length_before == 0) {
            // Known while the journal lock is kept: only this program's writes changed it since.
            f.length_before = x->kept_length > 0 ? x->kept_length : dos::length(x->handle);
            if (f.length_before < 0) {
                *why = std::string(x->name) + ": " + dos::last_error_text();
                return false;
            }
            f.length_after = f.length_before;
            for (const IndexBlock* blk : dirty)
                f.length_after = std::max(f.length_after, (blk->block_number + 1) * BLOCK_SIZE);
        }
        for (const IndexBlock* blk : dirty) {
            const int32_t at = blk->block_number * BLOCK_SIZE;
            bool known = false;
            const CleanState& s = clean_state();
            for (size_t k = 0; clean && k < s.before_count && !known; ++k) {
                if (s.befores[k].index != i || s.befores[k].block != blk->block_number) continue;
                f.regions.push_back(Region{at, {s.befores[k].image.begin(), s.befores[k].image.end()}});
                known = true;
            }
            // The image store holds blocks as the file holds them: a read spared.
            std::array<uint8_t, BLOCK_SIZE> kept;
            if (!known && b4images::find(x->image_identity, blk->block_number, kept.data())) {
                f.regions.push_back(Region{at, {kept.begin(), kept.end()}});
                known = true;
            }
            if (!known && !read_block_image(x, &f, at, why)) return false;
            if (!known && f.length_before < 0 && f.regions.back().offset == at &&
                f.regions.back().bytes.size() < static_cast<size_t>(BLOCK_SIZE)) {
                // The file ends inside the tree: its length is needed after all.
                f.length_before = dos::length(x->handle);
                f.length_after = std::max(f.length_before, at + BLOCK_SIZE);
            }
        }
        if (f.regions.empty() && f.length_after == f.length_before &&
            f.mark_before == f.mark_after)
            continue;
        // The header, only when the write changes it.
        if (f.mark_before != f.mark_after) f.regions.insert(f.regions.begin(), Region{0, f.mark_before});
        f.mark_before.resize(kIndexMark);
        f.mark_after.resize(kIndexMark);
        if (!x->journal_name) x->journal_name = &stored_index_name(d->name, x->name);
        f.name = *x->journal_name;
        files->push_back(std::move(f));
    }
    return true;
}

bool write_index(int16_t index, bool header_changed, std::string* why) {
    IndexFile* x = i4ptr(index);
    for (int pass = 0; pass < 2; ++pass) {
        for (int16_t b = pass == 0 ? x->path : x->newest_cached; b >= 0; b = b4ptr(b)->prev) {
            const IndexBlock* blk = b4ptr(b);
            if (!blk->dirty) continue;
            if (dos::write_at(x->handle, blk->block_number * BLOCK_SIZE, blk->image, BLOCK_SIZE) !=
                BLOCK_SIZE) {
                // The whole write is undone, and the index's memory with it (a new identity in
                // the image store).
                *why = std::string(x->name) + ": " + dos::last_error_text();
                return false;
            }
            ++i4g.block_writes;
            b4images::keep(x->image_identity, blk->block_number, blk->image);
        }
    }
    if (header_changed && dos::write_at(x->handle, 0, x->header, HEADER_SIZE) != HEADER_SIZE) {
        *why = std::string(x->name) + ": " + dos::last_error_text();
        return false;
    }
    return true;
}

// What the write leaves in each file, for the journal to tell a whole write from an unfinished
// one: the data file's record (and count), each dirty index block, each changed index header.
void after_images(int16_t df, const J4DataChange& change, std::vector<FileImage>* files) {
    FileImage& data = (*files)[0];
    data.after.clear();
    data.after.push_back(Span{change.offset, static_cast<const uint8_t*>(change.bytes), change.length});
    if (change.new_count >= 0) data.after.push_back(Span{4, data.mark_after.data() + 4, 4});
    for (size_t k = 1; k < files->size(); ++k) {
        FileImage& f = (*files)[k];
        f.after.clear();
        for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
            const IndexFile* x = i4ptr(i);
            if (x->handle != f.handle) continue;
            // A region at 0 is the header's: no tree block is block 0.
            if (!f.regions.empty() && f.regions.front().offset == 0)
                f.after.push_back(Span{0, x->header, HEADER_SIZE});
            for (int pass = 0; pass < 2; ++pass) {
                for (int16_t b = pass == 0 ? x->path : x->newest_cached; b >= 0; b = b4ptr(b)->prev) {
                    const IndexBlock* blk = b4ptr(b);
                    if (blk->dirty) f.after.push_back(Span{blk->block_number * BLOCK_SIZE, blk->image, BLOCK_SIZE});
                }
            }
        }
    }
}

void mark_clean(int16_t index) {
    IndexFile* x = i4ptr(index);
    for (int16_t b = x->path; b >= 0; b = b4ptr(b)->prev) b4ptr(b)->dirty = 0;
    for (int16_t b = x->newest_cached; b >= 0; b = b4ptr(b)->prev) b4ptr(b)->dirty = 0;
}

}  // namespace

std::string j4journal_name(const char* data_dos_name) {
    std::string name = data_dos_name;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name + "-journal";
}

int16_t j4write(int16_t df, const J4DataChange& change) {
    // What j4note_clean saw serves this write only.
    struct Spent {
        ~Spent() { clean_state().df = -1; }
    } spent;
    DataFile* d = d4ptr(df);
    // Named only when a line needs it: building the name costs each write.
    auto jname = [df] { return j4journal_name(d4ptr(df)->name); };
    if (d->journal <= 0) {
        d->journal = dos::open_always(jname().c_str());
        if (d->journal < 0) {
            d->journal = 0;
            return refuse(df, jname() + " cannot be opened: " + dos::last_error_text());
        }
    }
    const int16_t journal = d->journal;
    std::vector<FileImage> files;
    // A journal whose lock was kept since this program's last write is as that write left it:
    // invalid, and no one else can have written it since.
    const bool lock_kept = d->journal_locked != 0;
    d->journal_whole = 0;  // this write's journal replaces the last one's
    if (!d->journal_locked) {
        // Journal locks this program kept are not held while it waits for another.
        if (!lock_journal(journal, false)) j4release_all();
        if (!d4ptr(df)->journal_locked && !lock_journal(journal, true))
            return refuse(df, jname() + " cannot be locked: " + dos::last_error_text());
        d->journal_locked = 1;
        // Left valid by a writer that died: what this write built on may be its half-made
        // change.
        // A journal left whole is dropped and the write goes on.
        const std::vector<uint8_t> left = journal_image(journal);
        const int16_t rc =
            left.empty() ? 0 : roll_back(d->name, d->handle, journal, left, false, nullptr);
        if (rc != 0) {
            let_go(df);
            forget_index_memory(df);
            if (rc < 0) {
                u4error(160);
                return -1;
            }
            return 1;
        }
    }

    FileImage data;
    data.handle = d->handle;
    std::string why;
    const bool append = change.new_count >= 0;
    // A replacement changes neither the header nor the length: only the record is kept.
    data.length_before = !append ? -1
                         : change.length_before >= 0 ? change.length_before
                                                     : dos::length(d->handle);
    // With the lock kept since this program's last append, and the length that append left, the
    // header and the end mark are as it wrote them: no other writer got the lock meanwhile, an
    // opener's mend finds nothing to mend, and a closer changes only the date (which the write
    // neither changes nor restores).
    const bool known = append && lock_kept && d->kept_length > 0 &&
                       data.length_before == d->kept_length;
    if (known) {
        data.mark_before.assign(d->kept_mark, d->kept_mark + kDataMark);
    } else if (append &&
               (data.length_before < 0 || !read_upto(d->handle, 0, kDataMark, &data.mark_before))) {
        let_go(df);
        return refuse(df, std::string(d->name) + ": " + dos::last_error_text());
    }
    data.mark_after = data.mark_before;
    if (append) {
        // The count: all of the header a write changes.
        data.regions.push_back(Region{4, {data.mark_before.begin() + 4, data.mark_before.begin() + 8}});
        for (int k = 0; k < 4; ++k)
            data.mark_after[4 + k] = static_cast<uint8_t>(change.new_count >> (8 * k));
    }
    const int32_t kept = append ? std::min(change.offset + change.length, data.length_before) -
                                      change.offset
                                : change.length;
    if (known && kept == 1) {
        data.regions.push_back(Region{change.offset, {kEndMark}});
    } else if (kept > 0) {
        Region r{change.offset, {}};
        if (!read_all(d->handle, change.offset, kept, &r.bytes)) {
            let_go(df);
            return refuse(df, std::string(d->name) + ": " + dos::last_error_text());
        }
        data.regions.push_back(std::move(r));
    }
    data.length_after = append ? std::max(data.length_before, change.offset + change.length) : -1;
    files.push_back(std::move(data));
    if (!index_images(df, &files, &why)) {
        let_go(df);
        return refuse(df, why);
    }

    after_images(df, change, &files);
    const std::vector<uint8_t>& image = serialise(files);
    const int32_t size = static_cast<int32_t>(image.size());
    if (dos::write_at(journal, 0, image.data(), size) != size ||
        (full_sync() && dos::sync(journal) != 0)) {
        const std::string line = jname() + ": " + dos::last_error_text();
        invalidate(journal);  // nothing changed yet; a torn journal does not pass its checksum
        let_go(df);
        return refuse(df, line);
    }

    bool ok = dos::write_at(d->handle, change.offset, change.bytes, change.length) == change.length;
    if (!ok) why = std::string(d->name) + ": " + dos::last_error_text();
    if (ok && append) {
        ok = dos::write_at(d->handle, 4, files[0].mark_after.data() + 4, 4) == 4;
        if (!ok) why = std::string(d->name) + ": " + dos::last_error_text();
    }
    for (int16_t i = d4ptr(df)->index_list; ok && i >= 0; i = i4ptr(i)->prev) {
        for (size_t k = 1; k < files.size(); ++k) {
            if (files[k].handle != i4ptr(i)->handle) continue;
            ok = write_index(i, files[k].mark_before != files[k].mark_after, &why);
        }
    }
    if (ok && full_sync()) {
        for (const FileImage& f : files) {
            if (dos::sync(f.handle) != 0) {
                why = shown(f, d4ptr(df)->name) + ": " + dos::last_error_text();
                ok = false;
                break;
            }
        }
    }
    // Kept while the data file's index locks are: the next write of this program then needs
    // neither the lock nor the look for a hot journal, and its journal replaces this one, which
    // is left whole meanwhile. It goes where they go.
    bool indexes_locked = false;
    for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
        if (i4ptr(i)->locked != 0) indexes_locked = true;
    }
    if (ok && !indexes_locked && invalidate(journal) != 0) {
        why = jname() + ": " + dos::last_error_text();
        ok = false;
    }
    if (!ok) {
        std::string undo;
        if (restore(files, &undo, d4ptr(df)->name) && invalidate(journal) == 0) {
            say("a write of " + std::string(d4ptr(df)->name) + " failed (" + why +
                ") and was rolled back");
        } else {
            say("a write of " + std::string(d4ptr(df)->name) + " failed (" + why +
                ") and cannot be rolled back yet (" + undo + "): " + jname() +
                " is left for the next opener");
        }
        let_go(df);
        forget_index_memory(df);
        u4error(160);
        return -1;
    }
    for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
        mark_clean(i);
        i4ptr(i)->header_in_file = 1;  // as it was, or as the write put it there
    }
    if (!indexes_locked) {
        let_go(df);
    } else {
        d = d4ptr(df);
        d->journal_whole = 1;
        if (append) {
            d->kept_length = files[0].length_after;
            std::memcpy(d->kept_mark, files[0].mark_after.data(), kDataMark);
        }
        for (size_t k = 1; k < files.size(); ++k) {
            if (files[k].length_after < 0) continue;  // unchanged
            for (int16_t i = d->index_list; i >= 0; i = i4ptr(i)->prev) {
                if (i4ptr(i)->handle == files[k].handle) i4ptr(i)->kept_length = files[k].length_after;
            }
        }
    }
    return 0;
}

void j4before_change(int16_t index, const IndexBlock* block) {
    CleanState& s = clean_state();
    if (!i4g.write_in_memory || block->dirty || s.df < 0 || !clean_of(s.df, index)) return;
    if (s.befores.size() <= s.before_count) s.befores.emplace_back();
    BeforeImage& b = s.befores[s.before_count++];
    b.index = index;
    b.block = block->block_number;
    std::memcpy(b.image.data(), block->image, BLOCK_SIZE);
}

void j4note_clean(int16_t df) {
    CleanState& s = clean_state();
    s.df = df;
    s.count = 0;
    s.before_count = 0;
    for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
        IndexFile* x = i4ptr(i);
        if (x->locked == 0) continue;
        if (s.indexes.size() <= s.count) s.indexes.emplace_back();
        CleanIndex& c = s.indexes[s.count];
        c.index = i;
        bool clean = true;
        for (int pass = 0; pass < 2 && clean; ++pass) {
            for (int16_t b = pass == 0 ? x->path : x->newest_cached; b >= 0; b = b4ptr(b)->prev) {
                const IndexBlock* blk = b4ptr(b);
                if (blk->dirty) {
                    clean = false;
                    break;
                }
            }
        }
        if (!clean) continue;
        std::memcpy(c.header, x->header, HEADER_SIZE);
        ++s.count;
    }
}

int16_t j4recover(const char* dos_name, int16_t handle, bool check_only, J4Report* report) {
    const std::string jname = j4journal_name(dos_name);
    const int16_t journal = dos::open_existing(jname.c_str());
    if (journal < 0) return 0;
    int16_t rc = 0;
    // A journal whose lock is held belongs to a live writer (or another opener rolling it back):
    // waited for, it is then invalid or still hot. The holder waits for nothing meanwhile. A
    // holder whose journal is invalid is between writes (it keeps the lock with its index
    // locks) or has not begun changing the files: nothing to roll back, and nothing to wait for.
    bool got = lock_journal(journal, false);
    if (!got) {
        uint8_t prefix[kPrefix];
        const bool valid = dos::read_at(journal, 0, prefix, kPrefix) == kPrefix && valid_magic(prefix);
        got = valid && !finished_elsewhere(dos_name, handle, journal) && lock_journal(journal, true);
    }
    if (got) {
        const std::vector<uint8_t> image = journal_image(journal);
        rc = roll_back(dos_name, handle, journal, image, check_only, report);
        unlock_journal(journal);
    }
    dos::close(journal);
    return rc < 0 ? -1 : 0;
}

int16_t j4recover_open(int16_t df) {
    DataFile* d = d4ptr(df);
    J4Report report;
    const int16_t rc = j4recover(d->name, d->handle, false, &report);
    if (report.applied) forget_index_memory(df);
    return rc;
}

int16_t j4settle(int16_t df) {
    return df >= 0 ? settle(d4ptr(df)) : 0;
}

void j4release(int16_t df) {
    if (df >= 0 && d4ptr(df)->journal_locked) let_go(df);
}

void j4release_all() {
    for (int16_t d = g4.last_opened_file; g4.data_file_pool && d >= 0; d = d4ptr(d)->prev)
        j4release(d);
}

void j4close(int16_t df) {
    let_go(df);
    DataFile* d = d4ptr(df);
    if (d->journal > 0) dos::close(d->journal);
    d->journal = 0;
}
