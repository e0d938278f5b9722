// The write journal (see j4journal.h). Layout of a valid journal, integers little-endian:
//   0  "MORVAJ01"        8 bytes; zeroed when the write commits
//   8  total length      4
//   12 checksum          4  of bytes 16..total (see checksum())
//   16 file count        2  (its top bit set: each file's part ends with its after-sums)
//   per file: name length 2, name; length before 4, after 4; mark length 2, mark before, mark
//             after (the header bytes before and after the write); region count 4; per region:
//             offset 4, length 4, the bytes before the write; with after-sums, their count 4 and
//             per written range offset 4, length 4, a 64-bit sum of the bytes after the write 8.
// A synced write carries after-sums: an opener that finds every range written and every length
// as after the write keeps it (the files were synced before the write was acknowledged) and only
// invalidates the journal, so the invalidation need not be synced. Such an invalidation leaves
// byte 15 at 1 until the journal is next written: a writer that does not sync its journal syncs
// that invalidation first, since its own changes could otherwise reach the disk beside a valid
// journal that no longer fits them.
#include "engine/journal/j4journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <unordered_map>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/index/b4images.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"

namespace {

constexpr char kMagic[8] = {'M', 'O', 'R', 'V', 'A', 'J', '0', '1'};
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

// A range a write wrote, and the sum of its bytes after the write.
struct Written {
    int32_t offset = 0, length = 0;
    uint64_t sum = 0;
};

constexpr uint16_t kAfterSums = 0x8000;  // in the file count
constexpr int32_t kPendingByte = 15;     // of an invalidated journal's prefix

struct FileImage {
    std::string name;
    int16_t handle = -1;
    bool own_handle = false;
    int32_t length_before = 0;
    int32_t length_after = 0;
    std::vector<uint8_t> mark_before, mark_after;
    std::vector<Region> regions;
    bool has_after = false;
    std::vector<Written> written;
};

bool full_sync() {
    return dos::settings().sync == dos::SyncMode::full;
}

void say(const std::string& line) {
    std::fprintf(stderr, "morva: %s\n", line.c_str());
}

}  // namespace

// A word at a time: the journal is summed on every write.
uint32_t j4checksum(const uint8_t* p, size_t n) {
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

namespace {

uint32_t checksum(const uint8_t* p, size_t n) {
    return j4checksum(p, n);
}

// The after-sum of a written range: 64 bits, so that a range torn by a power cut passes for
// written about never.
uint64_t sum64(const uint8_t* p, size_t n) {
    uint64_t a = 0x243F6A8885A308D3ull ^ (n * 0x9E3779B97F4A7C15ull), b = 0x13198A2E03707344ull;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t x;
        std::memcpy(&x, p + k, 8);
        a = (a ^ x) * 0xFF51AFD7ED558CCDull;
        a ^= a >> 32;
        b += a;
    }
    for (; k < n; ++k) a = (a ^ p[k]) * 0x100000001B3ull;
    uint64_t h = a ^ (b * 0xC4CEB9FE1A85EC53ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

uint8_t* put(uint8_t* at, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) *at++ = static_cast<uint8_t>(v >> (8 * k));
    return at;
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

// A journal that passes its magic, length and checksum; anything else is no journal (a write
// that never began changing files, or one that committed).
bool parse(const std::vector<uint8_t>& in, std::vector<FileImage>* files) {
    if (in.size() < kPrefix + 2 || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return false;
    Reader r{in};
    r.at = 8;
    const uint32_t total = r.get(4);
    const uint32_t sum = r.get(4);
    if (total < kPrefix + 2 || total > in.size() || checksum(in.data() + kPrefix, total - kPrefix) != sum)
        return false;
    const uint32_t word = r.get(2);
    const bool sums = (word & kAfterSums) != 0;
    const uint32_t count = word & ~static_cast<uint32_t>(kAfterSums);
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
        f.has_after = sums;
        const uint32_t written = sums ? r.get(4) : 0;
        for (uint32_t n = 0; n < written && r.ok; ++n) {
            Written w;
            w.offset = static_cast<int32_t>(r.get(4));
            w.length = static_cast<int32_t>(r.get(4));
            w.sum = r.get(4);
            w.sum |= static_cast<uint64_t>(r.get(4)) << 32;
            f.written.push_back(w);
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

// The data file's journal as it maps it (the DataFile holds the mapping, which goes with it).
dos::Mapping mapping_of(const DataFile* d) {
    dos::Mapping m;
    m.bytes = d->journal_map;
    m.size = d->journal_map_size;
    return m;
}

void drop_mapping(int16_t df) {
    DataFile* d = d4ptr(df);
    dos::Mapping m = mapping_of(d);
    dos::unmap(&m);
    d->journal_map = nullptr;
    d->journal_map_size = 0;
}

// The data file's journal mapped at least `need` bytes long, or a mapping of nothing (the
// journal is then written with write_at): a journal written with stores costs no system call.
dos::Mapping mapping_for(int16_t df, int16_t journal, int32_t need) {
    DataFile* d = d4ptr(df);
    if (d->journal_map && d->journal_map_size >= need) return mapping_of(d);
    drop_mapping(df);
    int32_t size = 16384;
    while (size < need && size < (1 << 30)) size *= 2;
    const dos::Mapping m = dos::map_start(journal, size);
    d = d4ptr(df);
    d->journal_map = m.bytes;
    d->journal_map_size = m.size;
    return m;
}

int32_t write_journal(int16_t journal, const dos::Mapping* m, const void* bytes, int32_t n) {
    return m && m->bytes ? dos::write_mapped(journal, *m, 0, bytes, n)
                         : dos::write_at(journal, 0, bytes, n);
}

// `synced` false: after a write whose journal carries after-sums, the invalidation is left to
// the disk's own time and marked so (kPendingByte).
int16_t invalidate(int16_t journal, const dos::Mapping* m = nullptr, bool synced = true) {
    uint8_t zeros[kPrefix] = {};
    if (!synced && full_sync()) zeros[kPendingByte] = 1;
    // Never cut, not even when the zeros cannot be written: other writers' mappings of the
    // journal would then reach past its end.
    if (write_journal(journal, m, zeros, kPrefix) != kPrefix) return -1;
    if (synced && full_sync() && dos::sync(journal) != 0) return -1;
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
    // A write that keeps a file's length changes nothing past its end.
    const int64_t end = f.length_before < 0 ? dos::length(f.handle) : INT32_MAX;
    for (const Region& r : f.regions) {
        if (r.offset + static_cast<int64_t>(r.bytes.size()) > end) {
            *why = "the journal changes bytes past its end";
            return false;
        }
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

// A plain name of a file in the data file's own folder: no folder, drive or parent in it.
bool plain_name(const std::string& name) {
    if (name.empty() || name.size() > 63 || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '\\' || c == '/' || c == ':' || c == '\0') return false;
    }
    return true;
}

// Whether a journal names only what a write of this engine changes: first its own data file,
// then index files beside it by plain name, each once, with index header marks, lengths a
// 32-bit file can have and regions within them. Anything else (a journal someone planted to
// have the next opener write elsewhere) is not applied. Checked before any file is opened.
bool admissible(const std::vector<FileImage>& files, const std::string& jname, std::string* why) {
    for (size_t k = 0; k < files.size(); ++k) {
        const FileImage& f = files[k];
        const std::string what = k == 0 ? std::string("the data file") : "\"" + f.name + "\"";
        if (k == 0 ? !f.name.empty()
                   : f.name.size() < 2 || f.name[0] != kRelative || !plain_name(f.name.substr(1))) {
            *why = "it names " + what + ", not " +
                   (k == 0 ? std::string("its data file first") : "an index beside its data file");
            return false;
        }
        for (size_t e = 1; e < k; ++e) {
            if (strcasecmp(files[e].name.c_str(), f.name.c_str()) == 0) {
                *why = "it names " + what + " twice";
                return false;
            }
        }
        if (k > 0) {
            const std::string plain = f.name.substr(1);
            if (strcasecmp(plain.c_str(), jname.substr(jname.find_last_of("\\/:") + 1).c_str()) == 0) {
                *why = "it names itself";
                return false;
            }
        }
        const size_t mark = k == 0 ? (f.mark_before.empty() ? 0 : kDataMark) : kIndexMark;
        if (f.mark_before.size() != mark ||
            (k > 0 && (!i4header_valid(f.mark_before.data()) || !i4header_valid(f.mark_after.data())))) {
            *why = what + " has no header of " + (k == 0 ? "a data file" : "an index");
            return false;
        }
        if ((f.length_before < 0) != (f.length_after < 0) || f.length_before < -1 || f.length_after < -1) {
            *why = what + " has impossible lengths";
            return false;
        }
        // Writes only lengthen files, and a before-image lies in the file as it was.
        if (f.length_before > f.length_after) {
            *why = what + " has impossible lengths";
            return false;
        }
        const int64_t end = f.length_before < 0 ? INT32_MAX : f.length_before;
        for (const Region& r : f.regions) {
            if (r.offset < 0 || static_cast<int64_t>(r.offset) + static_cast<int64_t>(r.bytes.size()) > end) {
                *why = what + " has a region at " + std::to_string(r.offset) + " of " +
                       std::to_string(r.bytes.size()) + " bytes, past its lengths";
                return false;
            }
        const int64_t written_end = f.length_before < 0 ? INT32_MAX : f.length_after;
        for (const Written& w : f.written) {
            if (w.offset < 0 || w.length <= 0 || w.length > BLOCK_SIZE * 128 ||
                static_cast<int64_t>(w.offset) + w.length > written_end) {
                *why = what + " has a written range at " + std::to_string(w.offset) + " of " +
                       std::to_string(w.length) + " bytes, past its lengths";
                return false;
            }
        }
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

// Whether every file holds the write whole: each length as after it, each written range summing
// as after it. Only a journal with after-sums can tell (a synced write's).
bool complete(const std::vector<FileImage>& files) {
    std::vector<uint8_t> bytes;
    for (const FileImage& f : files) {
        if (!f.has_after) return false;
        if (f.length_before >= 0 && dos::length(f.handle) != f.length_after) return false;
        for (const Written& w : f.written) {
            bytes.assign(static_cast<size_t>(w.length), 0);
            if (dos::read_at(f.handle, w.offset, bytes.data(), w.length) != w.length ||
                sum64(bytes.data(), bytes.size()) != w.sum)
                return false;
        }
    }
    return true;
}

// Rolls back the valid journal `image` held under the lock on `journal`. Returns 1 restored (or
// kept aside), 0 nothing, -1 failed.
int16_t roll_back(const char* data_name, int16_t data_handle, int16_t journal,
                  const std::vector<uint8_t>& image, bool check_only, J4Report* report) {
    std::vector<FileImage> files;
    if (!parse(image, &files) || files.empty()) return 0;
    if (report) report->found = true;
    const std::string jname = j4journal_name(data_name);
    std::string misfit;
    const bool foreign = !admissible(files, jname, &misfit);
    for (size_t k = 0; k < files.size() && misfit.empty(); ++k) {
        FileImage& f = files[k];
        if (k == 0) {
            f.handle = data_handle;
        } else {
            f.handle = dos::open_existing(dos_name_of(f.name, data_name).c_str());
            f.own_handle = f.handle >= 0;
        }
        std::string why;
        if (f.handle < 0) {
            misfit = shown(f, data_name) + " cannot be opened";
        } else if (k > 0 && !dos::lies_in_folder_of(f.handle, data_name)) {
            // A link beside the data file that leads into another folder.
            misfit = shown(f, data_name) + " lies in another folder";
        } else if (!fits(f, &why)) {
            misfit = shown(f, data_name) + ": " + why;
        }
    }
    if (!misfit.empty()) {
        const std::string line = jname + (foreign ? " is no journal of this engine's (" : " does not fit the files (") +
                                 misfit + "): not applied, kept aside as " + jname + "-kept";
        if (report) report->lines.push_back(line);
        if (!check_only) {
            if (report) report->kept_aside = true;
            close_own(files);
            // A handle kept open since another process put this journal aside reaches the
            // kept file: the journal now under the name is someone else's, not this one.
            const int16_t named = dos::open_existing(jname.c_str());
            const bool still_named = named >= 0 && dos::same_file(named, journal);
            if (named >= 0) dos::close(named);
            if (!still_named) return 1;
            say(line);
            if (dos::rename(jname.c_str(), (jname + "-kept").c_str()) != 0) {
                say(jname + " cannot be renamed: " + dos::last_error_text());
                return -1;
            }
        }
        close_own(files);
        return 1;
    }
    if (complete(files)) {
        // Synced before it was acknowledged, and then only its invalidation was lost.
        if (report) {
            report->complete = true;
            report->lines.push_back("every file holds the write whole: nothing to undo");
        }
        close_own(files);
        if (check_only) return 1;
        if (invalidate(journal) != 0) {
            say(jname + " holds a complete write but cannot be invalidated (" + dos::last_error_text() +
                "): left for the next opener");
            return -1;
        }
        say("kept a complete write of " + std::string(data_name) + " whose journal " + jname +
            " was left valid");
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

// `mapped`: this program's mapping of the journal, if any (a journal is never cut, and a mapping
// shows what any writer on this host wrote; hosts that do not share pages map nothing).
// `pending`, when given, tells whether an invalid journal's invalidation may not be on the disk.
std::vector<uint8_t> journal_image(int16_t journal, const dos::Mapping* mapped = nullptr,
                                   bool* pending = nullptr) {
    std::vector<uint8_t> image;
    if (pending) *pending = false;
    // Between writes the journal starts with zeros: one read tells.
    uint8_t prefix[kPrefix];
    if (mapped && mapped->bytes && mapped->size >= kPrefix) {
        std::memcpy(prefix, mapped->bytes, kPrefix);
    } else if (dos::read_at(journal, 0, prefix, kPrefix) != kPrefix) {
        return image;
    }
    if (std::memcmp(prefix, kMagic, sizeof kMagic) != 0) {
        if (pending) *pending = prefix[kPendingByte] != 0;
        return image;
    }
    const int32_t length = dos::length(journal);
    if (length < kPrefix || !read_all(journal, 0, length, &image)) image.clear();
    return image;
}

// A wait given up at the lock time-out says so as every other lock's does.
bool lock_journal(int16_t journal, bool wait, const std::string& jname = std::string()) {
    const auto start = std::chrono::steady_clock::now();
    const dos::Lock got = dos::lock(journal, kLockOffset, 1, wait);
    if (got == dos::Lock::timed_out) u4report_lock_timeout("journal lock of " + jname, start);
    return got == dos::Lock::granted || got == dos::Lock::no_service;
}

void unlock_journal(int16_t journal) {
    dos::unlock(journal, kLockOffset, 1);
}

void let_go(int16_t df) {
    DataFile* d = d4ptr(df);
    if (d->journal_locked && d->journal > 0) unlock_journal(d->journal);
    d->journal_locked = 0;
    d->kept_length = 0;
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

// One write's journal, built straight into one buffer kept from write to write (the layout at
// the top of this file): nothing of it is copied twice, and nothing is allocated once the
// buffer has grown to the largest write.
class Builder {
  public:
    // `sums`: each file's part ends with the after-sums of what the write writes to it.
    explicit Builder(bool sums) : out_(buffer()), sums_(sums) {
        out_.size = 0;
        reserve(kPrefix + 2);
        out_.size = kPrefix + 2;
    }
    // Starts a file's part; what it returns places its lengths for set_lengths.
    size_t file(const std::string& name, int32_t before, int32_t after, const uint8_t* mark_before,
                const uint8_t* mark_after, size_t mark) {
        ++files_;
        word(static_cast<uint32_t>(name.size()), 2);
        bytes(name.data(), name.size());
        const size_t lengths = out_.size;
        word(static_cast<uint32_t>(before), 4);
        word(static_cast<uint32_t>(after), 4);
        word(static_cast<uint32_t>(mark), 2);
        bytes(mark_before, mark);
        bytes(mark_after, mark);
        open_list();
        return lengths;
    }
    void set_lengths(size_t at, int32_t before, int32_t after) {
        put(out_.data.get() + at, static_cast<uint32_t>(before), 4);
        put(out_.data.get() + at + 4, static_cast<uint32_t>(after), 4);
    }
    void region(int32_t offset, const void* p, int32_t n) {
        word(static_cast<uint32_t>(offset), 4);
        word(static_cast<uint32_t>(n), 4);
        bytes(p, static_cast<size_t>(n));
        ++listed_;
    }
    // A range the write writes to the current file, as it will stand after the write.
    void written(int32_t offset, const void* p, int32_t n) {
        if (sums_) after().push_back({offset, n, sum64(static_cast<const uint8_t*>(p), static_cast<size_t>(n))});
    }
    void end_file() {
        close_list();
        if (!sums_) return;
        word(static_cast<uint32_t>(after().size()), 4);
        for (const Written& w : after()) {
            word(static_cast<uint32_t>(w.offset), 4);
            word(static_cast<uint32_t>(w.length), 4);
            word(static_cast<uint32_t>(w.sum), 4);
            word(static_cast<uint32_t>(w.sum >> 32), 4);
        }
        after().clear();
    }
    // The journal: its bytes and their number.
    const uint8_t* finish(int32_t* size) {
        uint8_t* out = out_.data.get();
        put(out + kPrefix, files_ | (sums_ ? kAfterSums : 0u), 2);
        std::memcpy(out, kMagic, sizeof kMagic);
        const uint32_t total = static_cast<uint32_t>(out_.size);
        put(out + 8, total, 4);
        put(out + 12, checksum(out + kPrefix, total - kPrefix), 4);
        *size = static_cast<int32_t>(total);
        return out;
    }

  private:
    // Grown, never zero-filled: every byte up to size is written before it is read.
    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0, capacity = 0;
    };
    static Buffer& buffer() {
        static Buffer b;
        return b;
    }
    static std::vector<Written>& after() {
        static std::vector<Written> w;
        return w;
    }
    uint8_t* reserve(size_t more) {
        if (out_.size + more > out_.capacity) {
            const size_t capacity = std::max(out_.capacity * 2, out_.size + more + 4096);
            std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
            if (out_.size > 0) std::memcpy(grown.get(), out_.data.get(), out_.size);
            out_.data = std::move(grown);
            out_.capacity = capacity;
        }
        return out_.data.get() + out_.size;
    }
    void word(uint32_t v, int n) {
        put(reserve(static_cast<size_t>(n)), v, n);
        out_.size += static_cast<size_t>(n);
    }
    void bytes(const void* p, size_t n) {
        if (n == 0) return;
        std::memcpy(reserve(n), p, n);
        out_.size += n;
    }
    void open_list() {
        list_at_ = out_.size;
        word(0, 4);
        listed_ = 0;
    }
    void close_list() { put(out_.data.get() + list_at_, listed_, 4); }
    Buffer& out_;
    bool sums_;
    uint32_t files_ = 0;
    size_t list_at_ = 0;
    uint32_t listed_ = 0;
};

// What a write does to one index, for the steps after the journal.
struct IndexPart {
    int16_t index = -1;
    int16_t handle = -1;
    bool header_changed = false;
    int32_t length_after = -1;  // -1: the write does not change the length
    int32_t known = 0;  // the file's length as far as known (the write keeps it), 0 unknown
    std::vector<int16_t> dirty;  // block entries, path first; capacity kept from write to write
};

struct WritePlan {
    std::vector<IndexPart> parts;  // the first `count` are this write's
    size_t count = 0;
};
WritePlan& plan() {
    static WritePlan p;
    return p;
}

// The index part of a write's journal: for each index with changes, its header marks, length,
// and the before-image of every dirty block and of the header when it changes. The length of an index is asked for only when the write adds blocks past its
// tree (a split) or a block comes short; otherwise the write does not change it. With
// `learn_lengths` (the journal lock stays kept after the write) it is asked for once while the
// lock is kept, so that blocks within the file are written by stores.
bool index_parts(int16_t df, Builder& j, bool learn_lengths, std::string* why) {
    const DataFile* d = d4ptr(df);
    WritePlan& w = plan();
    w.count = 0;
    const CleanState& s = clean_state();
    for (int16_t i = d->index_list; i >= 0; i = i4ptr(i)->prev) {
        IndexFile* x = i4ptr(i);
        if (w.parts.size() <= w.count) w.parts.emplace_back();
        IndexPart& part = w.parts[w.count];
        part.index = i;
        part.handle = x->handle;
        part.dirty.clear();
        for (int pass = 0; pass < 2; ++pass) {
            for (int16_t b = pass == 0 ? x->path : x->newest_cached; b >= 0; b = b4ptr(b)->prev) {
                if (b4ptr(b)->dirty) part.dirty.push_back(b);
            }
        }
        const CleanIndex* clean = clean_of(df, i);
        uint8_t read_header[HEADER_SIZE];
        const uint8_t* header_before = clean ? clean->header : read_header;
        if (!clean && dos::read_at(x->handle, 0, read_header, HEADER_SIZE) != HEADER_SIZE) {
            *why = std::string(x->name) + ": " + dos::last_error_text();
            return false;
        }
        part.header_changed = std::memcmp(header_before, x->header, HEADER_SIZE) != 0;
        if (part.dirty.empty() && !part.header_changed) continue;

        const int32_t tree_end = get32(header_before + ndx::FREE_BLOCK);
        int32_t before = -1, after = -1;
        for (int16_t b : part.dirty) {
            if (b4ptr(b)->block_number >= tree_end) before = 0;
        }
        // Known under the index lock, and kept while its change counter stays (i4lock_file).
        // Learnt for the stores of the next writes only where the file may be mapped: on a
        // network drive asking for a length costs a round trip to the file server.
        part.known = x->locked != 0 ? x->known_length : 0;
        if (part.known <= 0 && (before == 0 || (learn_lengths && dos::maps(x->handle)))) {
            part.known = dos::length(x->handle);
            if (part.known < 0) {
                *why = std::string(x->name) + ": " + dos::last_error_text();
                return false;
            }
            dos::start_known(x->handle);
        }
        if (before == 0) {
            before = part.known;
            after = before;
            for (int16_t b : part.dirty) after = std::max(after, (b4ptr(b)->block_number + 1) * BLOCK_SIZE);
        }
        if (!x->journal_name) {
            // What the handle reaches, not only its name: a link beside the data file may lead
            // elsewhere.
            static const std::string elsewhere;
            x->journal_name = dos::lies_in_folder_of(x->handle, d->name)
                                  ? &stored_index_name(d->name, x->name)
                                  : &elsewhere;
        }
        // An opener applies a journal only to files beside its data file.
        if (x->journal_name->empty() || (*x->journal_name)[0] != kRelative) {
            *why = std::string(x->name) + " does not lie beside " + d->name +
                   ": a write that changes it cannot be journalled";
            return false;
        }
        const size_t lengths = j.file(*x->journal_name, before, after, header_before, x->header, kIndexMark);
        if (part.header_changed) j.region(0, header_before, HEADER_SIZE);
        const bool stored = b4stored(x);
        for (int16_t b : part.dirty) {
            const int32_t block = b4ptr(b)->block_number;
            const int32_t at = block * BLOCK_SIZE;
            const uint8_t* image = nullptr;
            for (size_t k = 0; k < s.before_count && clean && !image; ++k) {
                if (s.befores[k].index == i && s.befores[k].block == block) image = s.befores[k].image.data();
            }
            // The image store holds blocks as the file holds them: a read spared.
            uint8_t kept[BLOCK_SIZE];
            if (!image && stored && b4images::find(x->image_identity, block, kept)) image = kept;
            if (image) {
                j.region(at, image, BLOCK_SIZE);
                continue;
            }
            const int32_t n = before >= 0 ? std::min(BLOCK_SIZE, before - at) : BLOCK_SIZE;
            if (n <= 0) continue;  // past the old end: the length restores it
            const int32_t got = dos::read_known(x->handle, part.known, at, kept, n);
            if (got < 0) {
                *why = std::string(x->name) + ": " + dos::last_error_text();
                return false;
            }
            if (got > 0) j.region(at, kept, got);
            if (before < 0 && got < BLOCK_SIZE) {
                // The file ends inside the tree: its length is needed after all.
                before = dos::length(x->handle);
                after = std::max(before, at + BLOCK_SIZE);
                j.set_lengths(lengths, before, after);
                part.known = std::max(before, 0);
            }
        }
        // What write_index writes, as it will stand.
        for (int16_t b : part.dirty) j.written(b4ptr(b)->block_number * BLOCK_SIZE, b4ptr(b)->image, BLOCK_SIZE);
        if (part.header_changed) j.written(0, x->header, HEADER_SIZE);
        j.end_file();
        part.length_after = after;
        ++w.count;
    }
    return true;
}

// Blocks within the file's known length are written by stores (write_known); a block past it
// lengthens the file, and the known length with it.
bool write_index(IndexPart& part, std::string* why) {
    IndexFile* x = i4ptr(part.index);
    for (int16_t b : part.dirty) {
        const IndexBlock* blk = b4ptr(b);
        const int32_t at = blk->block_number * BLOCK_SIZE;
        if (dos::write_known(x->handle, part.known, at, blk->image, BLOCK_SIZE) != BLOCK_SIZE) {
            // The whole write is undone, and the index's memory with it (a new identity in the
            // image store).
            *why = std::string(x->name) + ": " + dos::last_error_text();
            return false;
        }
        if (part.known > 0) part.known = std::max(part.known, at + BLOCK_SIZE);
        ++i4g.block_writes;
        if (b4stored(x)) b4images::keep(x->image_identity, blk->block_number, blk->image);
    }
    if (part.header_changed &&
        dos::write_known(x->handle, part.known, 0, x->header, HEADER_SIZE) != HEADER_SIZE) {
        *why = std::string(x->name) + ": " + dos::last_error_text();
        return false;
    }
    return true;
}

// Puts back what the journal just written holds (a write that failed part-way).
bool undo(int16_t df, const std::vector<uint8_t>& image, std::string* why) {
    std::vector<FileImage> files;
    if (!parse(image, &files) || files.size() != plan().count + 1) {
        *why = "the journal cannot be read back";
        return false;
    }
    files[0].handle = d4ptr(df)->handle;
    for (size_t k = 1; k < files.size(); ++k) files[k].handle = plan().parts[k - 1].handle;
    return restore(files, why, d4ptr(df)->name);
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
        // A link in the journal's place must not lead this program's writes into another
        // folder's file.
        if (!dos::lies_in_folder_of(d->journal, d->name)) {
            dos::close(d->journal);
            d4ptr(df)->journal = 0;
            return refuse(df, jname() + " leads into another folder: the write is refused");
        }
    }
    const int16_t journal = d->journal;
    // A journal whose lock was kept since this program's last write is as that write left it:
    // invalid, and no one else can have written it since.
    const bool lock_kept = d->journal_locked != 0;
    if (!d->journal_locked) {
        // Journal locks this program kept are not held while it waits for another.
        bool got = lock_journal(journal, false);
        if (!got) j4release_all();
        if (!got && !d4ptr(df)->journal_locked && !lock_journal(journal, true, jname())) {
            forget_index_memory(df);
            u4error(400);
            return -1;
        }
        d->journal_locked = 1;
        // Left valid by a writer that died: what this write built on may be its half-made
        // change.
        std::vector<FileImage> files;
        const dos::Mapping mapped = mapping_of(d);
        bool pending = false;
        const std::vector<uint8_t> left = journal_image(journal, &mapped, &pending);
        // A synced write's invalidation may not be on the disk yet, and this write syncs
        // nothing: its changes must not reach the disk beside that journal still valid.
        if (pending && !full_sync() && dos::sync(journal) != 0) {
            const std::string line = jname() + ": " + dos::last_error_text();
            let_go(df);
            return refuse(df, line);
        }
        if (parse(left, &files)) {
            J4Report report;
            const int16_t rc = roll_back(d->name, d->handle, journal, left, false, &report);
            let_go(df);
            forget_index_memory(df);
            if (report.kept_aside) {
                // The handle now reaches the journal kept aside: the next write makes a new
                // journal under the name every opener looks for, and leaves the kept one be.
                drop_mapping(df);
                dos::close(d4ptr(df)->journal);
                d4ptr(df)->journal = 0;
            }
            if (rc < 0) {
                u4error(160);
                return -1;
            }
            return 1;
        }
        files.clear();
    }

    std::string why;
    const bool append = change.new_count >= 0;
    // A replacement changes neither the header nor the length: only the record is kept.
    const int32_t length_before = !append ? -1
                                  : change.length_before >= 0 ? change.length_before
                                                              : dos::length(d->handle);
    // With the lock kept since this program's last append, and the length that append left, the
    // header and the end mark are as it wrote them: no other writer got the lock meanwhile, an
    // opener's mend finds nothing to mend, and a closer changes only the date (which the write
    // neither changes nor restores).
    const bool known = append && lock_kept && d->kept_length > 0 && length_before == d->kept_length;
    uint8_t mark_before[kDataMark] = {}, mark_after[kDataMark];
    if (known) {
        std::memcpy(mark_before, d->kept_mark, kDataMark);
    } else if (append) {
        // The header lock keeps the first length_before bytes there (a copy from the mapping).
        if (length_before < 0 ||
            dos::read_known(d->handle, length_before, 0, mark_before, std::min(kDataMark, length_before)) < 0) {
            let_go(df);
            return refuse(df, std::string(d->name) + ": " + dos::last_error_text());
        }
    }
    std::memcpy(mark_after, mark_before, kDataMark);
    if (append) put(mark_after + 4, static_cast<uint32_t>(change.new_count), 4);
    const int32_t length_after =
        append ? std::max(length_before, change.offset + change.length) : -1;

    // A synced write carries after-sums, so that its invalidation need not be synced.
    Builder j(full_sync());
    j.file("", length_before, length_after, mark_before, mark_after, append ? kDataMark : 0);
    // The count: all of the header a write changes.
    if (append) j.region(4, mark_before + 4, 4);
    const int32_t kept = append ? std::min(change.offset + change.length, length_before) - change.offset
                                : change.length;
    if (known && kept == 1) {
        j.region(change.offset, &kEndMark, 1);
    } else if (!append && change.before) {
        j.region(change.offset, change.before, kept);
    } else if (kept > 0) {
        // Within what the locks keep there: the record read whole under its lock, or the length
        // under the header lock.
        static std::vector<uint8_t> record;
        record.resize(static_cast<size_t>(kept));
        if (dos::read_known(d->handle, change.offset + kept, change.offset, record.data(), kept) != kept) {
            let_go(df);
            return refuse(df, std::string(d->name) + ": " + dos::last_error_text());
        }
        j.region(change.offset, record.data(), kept);
    }
    j.written(change.offset, change.bytes, change.length);
    if (append) j.written(4, mark_after + 4, 4);
    j.end_file();
    // Kept while the data file's index locks are: the next write of this program then needs
    // neither the lock nor the look for a hot journal. It goes where they go.
    bool indexes_locked = false;
    for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
        if (i4ptr(i)->locked != 0) indexes_locked = true;
    }
    if (!index_parts(df, j, indexes_locked, &why)) {
        let_go(df);
        return refuse(df, why);
    }
    WritePlan& w = plan();

    int32_t size = 0;
    const uint8_t* image = j.finish(&size);
    const dos::Mapping mapped = mapping_for(df, journal, size);
    const dos::Mapping* m = &mapped;
    if (write_journal(journal, m, image, size) != size || (full_sync() && dos::sync(journal) != 0)) {
        const std::string line = jname() + ": " + dos::last_error_text();
        invalidate(journal, m);  // nothing changed yet; a torn journal does not pass its checksum
        drop_mapping(df);  // made again by the next write, should the file have been cut
        let_go(df);
        return refuse(df, line);
    }

    // What the file is known to hold, written by stores: a replaced record (just read whole
    // under its lock), and after an append's record (which lengthens the file) the count.
    const int32_t data_known = append ? length_before : change.offset + change.length;
    bool ok = dos::write_known(d->handle, data_known, change.offset, change.bytes, change.length) ==
              change.length;
    if (!ok) why = std::string(d->name) + ": " + dos::last_error_text();
    if (ok && append) {
        ok = dos::write_known(d->handle, length_after, 4, mark_after + 4, 4) == 4;
        if (!ok) why = std::string(d->name) + ": " + dos::last_error_text();
    }
    for (size_t k = 0; ok && k < w.count; ++k) ok = write_index(w.parts[k], &why);
    if (ok && full_sync()) {
        ok = dos::sync(d->handle) == 0;
        if (!ok) why = std::string(d4ptr(df)->name) + ": " + dos::last_error_text();
        for (size_t k = 0; ok && k < w.count; ++k) {
            ok = dos::sync(w.parts[k].handle) == 0;
            if (!ok) why = std::string(i4ptr(w.parts[k].index)->name) + ": " + dos::last_error_text();
        }
    }
    if (ok && invalidate(journal, m, false) != 0) {
        why = jname() + ": " + dos::last_error_text();
        ok = false;
    }
    if (!ok) {
        std::string undone;
        if (undo(df, std::vector<uint8_t>(image, image + size), &undone) && invalidate(journal, m) == 0) {
            say("a write of " + std::string(d4ptr(df)->name) + " failed (" + why +
                ") and was rolled back");
        } else {
            say("a write of " + std::string(d4ptr(df)->name) + " failed (" + why +
                ") and cannot be rolled back yet (" + undone + "): " + jname() +
                " is left for the next opener");
        }
        let_go(df);
        forget_index_memory(df);
        u4error(160);
        return -1;
    }
    for (size_t k = 0; k < w.count; ++k) {
        for (int16_t b : w.parts[k].dirty) b4ptr(b)->dirty = 0;
        if (w.parts[k].header_changed) i4ptr(w.parts[k].index)->header_in_file = 1;
    }
    if (!indexes_locked) {
        let_go(df);
    } else {
        d = d4ptr(df);
        if (append) {
            d->kept_length = length_after;
            std::memcpy(d->kept_mark, mark_after, kDataMark);
        }
    }
    for (size_t k = 0; k < w.count; ++k) {
        IndexFile* x = i4ptr(w.parts[k].index);
        if (w.parts[k].known > 0 && x->locked != 0) x->known_length = w.parts[k].known;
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
    // A link in the journal's place, into another folder, is no journal of this data file's.
    if (!dos::lies_in_folder_of(journal, dos_name)) {
        say(jname + " leads into another folder: not read");
        dos::close(journal);
        return 0;
    }
    int16_t rc = 0;
    // A journal whose lock is held belongs to a live writer (or another opener rolling it back):
    // waited for, it is then invalid or still hot. The holder waits for nothing meanwhile. A
    // holder whose journal is invalid is between writes (it keeps the lock with its index
    // locks) or has not begun changing the files: nothing to roll back, and nothing to wait for.
    bool got = lock_journal(journal, false);
    if (!got) {
        uint8_t prefix[kPrefix];
        const bool valid = dos::read_at(journal, 0, prefix, kPrefix) == kPrefix &&
                           std::memcmp(prefix, kMagic, sizeof kMagic) == 0;
        got = valid && lock_journal(journal, true, jname);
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
    const DataFile* d = d4ptr(df);
    const bool own = d->journal > 0;
    const std::string jname = j4journal_name(d->name);
    const int16_t journal = own ? d->journal : dos::open_existing(jname.c_str());
    if (journal < 0) return 0;
    // A lock this program kept since its own last write: taken again it would wait on itself.
    const bool kept = own && d->journal_locked;
    int16_t rc = 0;
    if (kept || lock_journal(journal, true, jname)) {
        bool pending = false;
        const dos::Mapping mapped = own ? mapping_of(d) : dos::Mapping{};
        journal_image(journal, &mapped, &pending);
        if (pending && dos::sync(journal) != 0) rc = -1;
        if (!kept) unlock_journal(journal);
    } else {
        rc = -1;
    }
    if (!own) dos::close(journal);
    return rc;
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
    drop_mapping(df);
    DataFile* d = d4ptr(df);
    if (d->journal > 0) dos::close(d->journal);
    d->journal = 0;
}
