// Files replaced whole (see j4swap.h). Layout of a marker, integers little-endian:
//   0  "MORVAP01"      8
//   8  state           1  'P' prepared, 'C' committed; outside the checksum, so that the commit
//                         is a write of one byte
//   9  zero            3
//   12 total length    4
//   16 checksum        4  of bytes 20..total (j4checksum)
//   20 file count      2
//   per file: name length 2, the plain name (in the data file's folder), new length 4.
#include "engine/journal/j4swap.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/journal/j4journal.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"

namespace {

// Eight bytes with no closing zero, so they are compared and copied by size and never as a C
// string.
constexpr char kMagic[8] = {'M', 'O', 'R', 'V', 'A', 'P', '0', '1'};
constexpr int32_t kStateAt = 8;
// The sum starts behind the state, total and checksum fields, so turning the state byte from 'P'
// to 'C' leaves the stored sum valid.
constexpr int32_t kSummed = 20;
constexpr char kPrepared = 'P';
constexpr char kCommitted = 'C';
constexpr int32_t kLockOffset = 0;
constexpr int32_t kLongestMarker = 1 << 16;

bool full_sync() {
    return dos::settings().sync == dos::SyncMode::full;
}

void say(const std::string& line) {
    std::fprintf(stderr, "morva: %s\n", line.c_str());
}

// The part of a DOS name after its drive and folders.
std::string plain_name(const std::string& dos_name) {
    // The colon counts as a separator too, so "C:ORDERS.DBF" gives "ORDERS.DBF" just as
    // "C:\DATA\ORDERS.DBF" does. A name without separators comes back whole.
    const size_t cut = dos_name.find_last_of("\\/:");
    return cut == std::string::npos ? dos_name : dos_name.substr(cut + 1);
}

// The drive and folders of a DOS name, separator included.
std::string folder_of(const std::string& dos_name) {
    // Cuts at the same place as plain_name, so folder and plain name joined give the DOS name
    // back; resolve_locked relies on this to rebuild targets from a marker's entries.
    const size_t cut = dos_name.find_last_of("\\/:");
    return cut == std::string::npos ? "" : dos_name.substr(0, cut + 1);
}

// Case is ignored. The sizes are compared first because strcasecmp stops at a zero byte, and a
// name decoded from a marker may hold one.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Appends the low `bytes` bytes of v, lowest first: 0x0102 in 2 bytes goes out as 02 01.
void put(std::vector<uint8_t>* out, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The reverse of put. It does not check the range: the caller makes sure that at + bytes lies
// within the buffer.
uint32_t get(const std::vector<uint8_t>& in, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(in[at + k]) << (8 * k);
    return v;
}

struct Entry {
    std::string name;  // plain
    int32_t length;
};

// The default state 0 is neither prepared nor committed, so a marker that was never filled in is
// not admissible.
struct Marker {
    char state = 0;
    std::vector<Entry> entries;
};

// The total and checksum depend on the finished bytes, so both fields are first written as zeros
// and patched at offsets 12 and 16 once the entries are in. One entry named "A.DBF" makes 20 + 2 +
// 2 + 5 + 4 = 33 bytes, of which the last 13 are summed.
std::vector<uint8_t> encode(char state, const std::vector<Entry>& entries) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    out.push_back(static_cast<uint8_t>(state));
    put(&out, 0, 3);
    put(&out, 0, 4);  // total, below
    put(&out, 0, 4);  // checksum, below
    put(&out, static_cast<uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
        put(&out, static_cast<uint32_t>(e.name.size()), 2);
        out.insert(out.end(), e.name.begin(), e.name.end());
        put(&out, static_cast<uint32_t>(e.length), 4);
    }
    const uint32_t total = static_cast<uint32_t>(out.size());
    const uint32_t sum = j4checksum(out.data() + kSummed, out.size() - kSummed);
    for (int k = 0; k < 4; ++k) {
        out[12 + k] = static_cast<uint8_t>(total >> (8 * k));
        out[16 + k] = static_cast<uint8_t>(sum >> (8 * k));
    }
    return out;
}

enum class Parsed { whole, torn, foreign };

// A marker this engine wrote whole; torn: one whose first write did not land whole (nothing was
// made after it); foreign: anything else.
Parsed decode(const std::vector<uint8_t>& in, Marker* m) {
    // Only as many magic bytes as the file has are compared, so an empty file or one cut off
    // inside the magic counts as torn and not as foreign.
    const size_t magic = in.size() < sizeof kMagic ? in.size() : sizeof kMagic;
    if (std::memcmp(in.data(), kMagic, magic) != 0) return Parsed::foreign;
    if (in.size() < static_cast<size_t>(kSummed) + 2) return Parsed::torn;
    const uint32_t total = get(in, 12, 4);
    // The total is checked against both ends before it is used: below 22 the summed length could
    // wrap around, and above the file size the sum would read past the buffer.
    if (total < static_cast<uint32_t>(kSummed) + 2 || total > in.size() ||
        j4checksum(in.data() + kSummed, total - kSummed) != get(in, 16, 4))
        return Parsed::torn;
    // The state is taken as it stands, since the checksum does not cover it; admissible rejects
    // any value but the two known ones.
    m->state = static_cast<char>(in[kStateAt]);
    const uint32_t count = get(in, kSummed, 2);
    size_t at = kSummed + 2;
    for (uint32_t k = 0; k < count; ++k) {
        // Past this point the sum is right, so an entry running over the total is no torn write
        // but another layout, hence foreign. The same holds for bytes left over after the last
        // entry.
        if (at + 2 > total) return Parsed::foreign;
        const uint32_t n = get(in, at, 2);
        at += 2;
        if (at + n + 4 > total) return Parsed::foreign;
        Entry e;
        e.name.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                      in.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        // A stored length with its top bit set becomes negative here, and admissible turns it
        // down.
        e.length = static_cast<int32_t>(get(in, at, 4));
        at += 4;
        m->entries.push_back(e);
    }
    return at == total ? Parsed::whole : Parsed::foreign;
}

// What a marker of this data file may name: plain names in its folder, the data file first,
// none twice, none of the files that go with the data file itself.
bool admissible(const Marker& m, const std::string& data_plain) {
    // begin applies this test to its own entries before writing, and resolve_locked to what it
    // reads, so a marker the writer makes passes the same rules the opener enforces.
    if (m.state != kPrepared && m.state != kCommitted) return false;
    if (m.entries.empty() || !same_name(m.entries[0].name, data_plain)) return false;
    for (size_t k = 0; k < m.entries.size(); ++k) {
        const std::string& n = m.entries[k].name;
        // The names are later joined to the data file's folder and then renamed over or removed,
        // so a separator or a dot name would let a marker reach outside that folder.
        if (n.empty() || n == "." || n == ".." || n.find_first_of("\\/:") != std::string::npos ||
            m.entries[k].length < 0)
            return false;
        // For ORDERS.DBF this bars ORDERS.DBF-pack and ORDERS.DBF-journal, among others: a rename
        // onto one of them would overwrite the marker or the journal itself.
        for (const char* own : {"-pack", "-pack-kept", "-journal", "-journal-kept"}) {
            if (same_name(n, data_plain + own)) return false;
        }
        for (size_t j = 0; j < k; ++j) {
            if (same_name(n, m.entries[j].name)) return false;
        }
    }
    return true;
}

// An empty file succeeds with an empty buffer, which decode then calls torn. A file longer than
// kLongestMarker or a short read fails.
bool read_whole(int16_t handle, std::vector<uint8_t>* out) {
    const int32_t length = dos::length(handle);
    if (length < 0 || length > kLongestMarker) return false;
    out->assign(static_cast<size_t>(length), 0);
    return length == 0 || dos::read_at(handle, 0, out->data(), length) == length;
}

bool exists(const std::string& dos_name) {
    std::string host;
    return dos::resolve(dos_name.c_str(), &host, true);
}

// Gives 0 without touching the disk unless syncing is full, so callers can chain it with other
// steps and need not ask for the mode.
int16_t sync_folder(const std::string& any_file_there) {
    return full_sync() ? dos::sync_folder(any_file_there.c_str()) : 0;
}

// The marker's lock, waited for as long as the lock time-out allows: a live writer holds it.
bool lock_marker(int16_t handle, const std::string& name) {
    // Tried without waiting first, so the clock starts and a time-out is reported only when
    // someone else holds the lock. A host with no lock service counts as having granted it.
    dos::Lock got = dos::lock(handle, kLockOffset, 1, false);
    if (got == dos::Lock::refused) {
        const auto start = std::chrono::steady_clock::now();
        got = dos::lock(handle, kLockOffset, 1, true);
        if (got == dos::Lock::timed_out)
            u4report_lock_timeout("pack marker lock of " + name, start);
    }
    return got == dos::Lock::granted || got == dos::Lock::no_service;
}

// Under the marker's lock: what is to be done, done unless check_only. 0, or -1 failed.
int16_t resolve_locked(const std::string& data, const std::string& marker_name, int16_t marker,
                       bool check_only, J4SwapReport* report) {
    std::vector<uint8_t> image;
    if (!read_whole(marker, &image)) {
        say(marker_name + " cannot be read: " + dos::last_error_text());
        return -1;
    }
    // Set before the marker is judged, so a report says that one was there whatever becomes of it.
    // With check_only, each path below fills in its lines and returns before it changes a file.
    report->found = true;
    const std::string folder = folder_of(data);
    Marker m;
    const Parsed parsed = decode(image, &m);
    if (parsed == Parsed::torn) {
        // Torn before anything else was made: there is nothing to undo but the marker.
        report->lines.push_back(marker_name + ": not whole (a pack that never began): removed");
        if (check_only) return 0;
        if (dos::remove(marker_name.c_str()) != 0 || sync_folder(marker_name) != 0) {
            say(marker_name + " cannot be removed: " + dos::last_error_text());
            return -1;
        }
        report->applied = true;
        return 0;
    }
    std::string misfit;
    if (parsed == Parsed::foreign || !admissible(m, plain_name(data))) {
        misfit = "it is no marker of this engine's";
    } else if (m.state == kCommitted) {
        // Every new file still there must be the one the writer made and synced before it
        // committed.
        for (const Entry& e : m.entries) {
            // A missing new file is no misfit: an earlier run may already have renamed it over its
            // target. All lengths are checked before the first rename, so a marker that does not
            // fit is set aside with no target replaced by this call.
            const std::string fresh = j4swap_new_name(folder + e.name);
            const int16_t h = exists(fresh) ? dos::open_existing(fresh.c_str()) : -1;
            if (h < 0) continue;
            const int32_t length = dos::length(h);
            dos::close(h);
            if (length != e.length) {
                misfit = plain_name(fresh) + " is " + std::to_string(length) + " bytes, not " +
                         std::to_string(e.length);
                break;
            }
        }
    }
    if (!misfit.empty()) {
        const std::string line = marker_name + " is not applied (" + misfit + "): kept aside as " +
                                 marker_name + "-kept";
        report->lines.push_back(line);
        if (check_only) return 0;
        say(line);
        if (dos::rename(marker_name.c_str(), (marker_name + "-kept").c_str()) != 0) {
            say(marker_name + " cannot be renamed: " + dos::last_error_text());
            return -1;
        }
        report->kept_aside = true;
        return 0;
    }
    // From here one loop serves both directions: committed renames the new files into place,
    // prepared removes them.
    const bool forward = m.state == kCommitted;
    // The data file goes last, as the writer renames it.
    for (size_t k = m.entries.size(); k-- > 0;) {
        const std::string target = folder + m.entries[k].name;
        const std::string fresh = j4swap_new_name(target);
        // A new file that is gone was dealt with by an earlier run. Skipping it is what lets an
        // interrupted resolve be repeated.
        if (!exists(fresh)) continue;
        report->lines.push_back(
            forward ? plain_name(fresh) + " put in place of " + plain_name(target)
                    : plain_name(fresh) + " removed, " + plain_name(target) + " kept");
        if (check_only) continue;
        const int16_t rc =
            forward ? dos::rename(fresh.c_str(), target.c_str()) : dos::remove(fresh.c_str());
        // Returning here leaves the marker in place with its state unchanged, so the next opener
        // takes the same direction again.
        if (rc != 0) {
            say(plain_name(fresh) + (forward ? " cannot be renamed: " : " cannot be removed: ") +
                dos::last_error_text() + "; the unfinished pack is left for the next opener");
            return -1;
        }
    }
    if (check_only) return 0;
    // The folder is synced before the marker goes: were the removal to reach the disk ahead of the
    // renames, a crash would leave a half-done swap with nothing to tell of it. The second sync
    // makes the removal itself durable.
    if (sync_folder(marker_name) != 0 || dos::remove(marker_name.c_str()) != 0 ||
        sync_folder(marker_name) != 0) {
        say(marker_name + " cannot be removed: " + dos::last_error_text());
        return -1;
    }
    report->applied = true;
    report->finished = forward;
    say(std::string(forward ? "finished" : "rolled back") + " an unfinished pack of " + data +
        " (" + marker_name + ")");
    return 0;
}

}  // namespace

// Trailing spaces are dropped before the suffix is added: "ORDERS.DBF  " gives "ORDERS.DBF-pack".
std::string j4swap_marker_name(const char* data_dos_name) {
    std::string name = data_dos_name;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name + "-pack";
}

// The suffix goes behind the whole name, so the new file lies in its target's folder and takes its
// place by a plain rename.
std::string j4swap_new_name(const std::string& file_dos_name) {
    return file_dos_name + "-packed";
}

int16_t j4swap_resolve(const char* data_dos_name, bool check_only, J4SwapReport* report) {
    J4SwapReport ignored;
    // A stand-by report lets resolve_locked write to it without testing for null.
    if (!report) report = &ignored;
    const std::string data = data_dos_name;
    const std::string marker_name = j4swap_marker_name(data_dos_name);
    // A marker removed while this opener waited for its lock is gone: look again by name.
    for (int round = 0; round < 4; ++round) {
        if (!exists(marker_name)) return 0;
        const int16_t marker = dos::open_existing(marker_name.c_str());
        if (marker < 0) continue;
        if (!lock_marker(marker, marker_name)) {
            dos::close(marker);
            say("an unfinished pack of " + data + " cannot be resolved: its marker " + marker_name +
                " stays locked");
            return -1;
        }
        int16_t rc = 0;
        // The lock may have been won on a file that its last holder has since removed or renamed.
        // Such a handle says nothing about the marker now under that name, so the loop looks
        // again.
        const bool current = dos::still_named(marker);
        if (current) rc = resolve_locked(data, marker_name, marker, check_only, report);
        dos::unlock(marker, kLockOffset, 1);
        dos::close(marker);
        if (current) return rc;
    }
    return 0;
}

// The marker's lock is let go only after abandon has run, so an opener waiting for it finds the
// cleaning up done. Once committed_ is set the new files stay, even if a later step failed.
J4Swap::~J4Swap() {
    if (!committed_) abandon();
    for (int16_t h : handles_) {
        if (h >= 0) dos::close(h);
    }
    if (marker_ >= 0) {
        dos::unlock(marker_, kLockOffset, 1);
        dos::close(marker_);
    }
}

// The new files go first and the marker last, with a folder sync between: a crash part way leaves
// a prepared marker, and the next opener rolls it back. Without a marker of its own (begin failed
// early or was never called) it touches nothing.
void J4Swap::abandon() {
    if (marker_ < 0) return;
    for (size_t k = 0; k < targets_.size(); ++k) {
        if (k < handles_.size() && handles_[k] >= 0) {
            dos::close(handles_[k]);
            handles_[k] = -1;
        }
        const std::string fresh = j4swap_new_name(targets_[k]);
        if (exists(fresh)) dos::remove(fresh.c_str());
    }
    sync_folder(marker_name_);
    dos::remove(marker_name_.c_str());
    sync_folder(marker_name_);
}

int16_t J4Swap::begin(const std::string& data_dos_name, const std::vector<std::string>& targets,
                      const std::vector<int32_t>& lengths, std::string* why) {
    data_ = data_dos_name;
    marker_name_ = j4swap_marker_name(data_dos_name.c_str());
    std::vector<Entry> entries;
    for (size_t k = 0; k < targets.size(); ++k) {
        // The marker records plain names only, so a target in another folder could not be found
        // again by an opener.
        if (!same_name(folder_of(targets[k]), folder_of(data_dos_name))) {
            *why = targets[k] + " does not lie beside " + data_dos_name;
            return -1;
        }
        entries.push_back({plain_name(targets[k]), lengths[k]});
    }
    Marker check;
    check.state = kPrepared;
    check.entries = entries;
    if (targets.size() != lengths.size() || !admissible(check, plain_name(data_dos_name))) {
        *why = "the files to replace must be the data file and others beside it, each once";
        return -1;
    }
    if (exists(marker_name_)) {
        *why = marker_name_ + " is there already (another pack's)";
        return -1;
    }
    const int16_t marker = dos::open_always(marker_name_.c_str());
    if (marker < 0) {
        *why = marker_name_ + " cannot be made: " + dos::last_error_text();
        return -1;
    }
    // The members are set before the lock and the write, so that when one of those fails the
    // destructor knows what to undo. Where the lock is another's, marker_ goes back to -1 and the
    // destructor leaves that file alone.
    marker_ = marker;
    targets_ = targets;
    lengths_ = lengths;
    handles_.assign(targets.size(), -1);
    const dos::Lock got = dos::lock(marker, kLockOffset, 1, false);
    const std::vector<uint8_t> bytes = encode(kPrepared, entries);
    const int32_t n = static_cast<int32_t>(bytes.size());
    // The steps run in this order and stop at the first failure. The marker must be durable before
    // any new file is made, because an opener takes a torn marker to mean that there are no new
    // files to remove.
    if ((got != dos::Lock::granted && got != dos::Lock::no_service) || dos::length(marker) != 0 ||
        dos::write_at(marker, 0, bytes.data(), n) != n || (full_sync() && dos::sync(marker) != 0) ||
        sync_folder(marker_name_) != 0) {
        *why = marker_name_ + " cannot be written: " + dos::last_error_text();
        if (got != dos::Lock::granted && got != dos::Lock::no_service) {
            // Another's: left alone.
            dos::close(marker_);
            marker_ = -1;
        }
        return -1;
    }
    return 0;
}

// To be called after begin has succeeded, with k an index into its targets. The handle stays owned
// by this object: commit, abandon or the destructor closes it, not the caller.
int16_t J4Swap::create(size_t k, std::string* why) {
    const std::string fresh = j4swap_new_name(targets_[k]);
    const int16_t h = dos::open_always(fresh.c_str());
    // The open also accepts a file left there earlier, so the length is set to 0 to keep old bytes
    // from remaining behind the new ones.
    if (h < 0 || dos::set_length(h, 0) != 0) {
        *why = fresh + " cannot be made: " + dos::last_error_text();
        if (h >= 0) dos::close(h);
        return -1;
    }
    handles_[k] = h;
    return h;
}

int16_t J4Swap::commit(std::string* why) {
    for (size_t k = 0; k < targets_.size(); ++k) {
        const std::string fresh = j4swap_new_name(targets_[k]);
        const int16_t h = handles_[k];
        // An opener compares these same lengths once the marker is committed, and a file of
        // another length would have the whole marker set aside. So every target must have been
        // created and written in full; a failure here comes before the commit, and the destructor
        // undoes the work.
        if (h < 0 || dos::length(h) != lengths_[k]) {
            *why = fresh + " is not as long as it was to be";
            return -1;
        }
        // The contents must be on disk before the commit byte, since an opener checks a new file
        // by its length alone.
        if (full_sync() && dos::sync(h) != 0) {
            *why = fresh + " cannot be synced: " + dos::last_error_text();
            return -1;
        }
        dos::close(h);
        // Cleared so that neither abandon nor the destructor closes the handle a second time.
        handles_[k] = -1;
    }
    // Makes the names of the new files durable: a committed marker whose new files had vanished in
    // a crash would look like a swap already finished.
    if (sync_folder(marker_name_) != 0) {
        *why = "the folder of " + marker_name_ + " cannot be synced: " + dos::last_error_text();
        return -1;
    }
    const char state = kCommitted;
    // Overwrites the byte at offset 8 alone; entries and checksum stay as begin wrote them. Until
    // this write a crash brings the old files back, after it the new ones.
    if (dos::write_at(marker_, kStateAt, &state, 1) != 1 ||
        (full_sync() && dos::sync(marker_) != 0)) {
        // A commit byte that may or may not stand: the next opener decides by what it reads.
        committed_ = true;
        *why = marker_name_ + " cannot be committed: " + dos::last_error_text() +
               "; the next opener of " + data_ + " finishes the pack or undoes it";
        return -1;
    }
    committed_ = true;
    const std::string later = "; the next opener of " + data_ + " puts the new files in place";
    // Runs from the last target down to the data file at index 0, the order resolve_locked keeps
    // too. A failed rename leaves the committed marker and the remaining new files for the next
    // opener.
    for (size_t k = targets_.size(); k-- > 0;) {
        if (dos::rename(j4swap_new_name(targets_[k]).c_str(), targets_[k].c_str()) != 0) {
            *why = targets_[k] + " cannot be replaced: " + dos::last_error_text() + later;
            return -1;
        }
    }
    // The renames are made durable before the marker is removed, as in resolve_locked. The
    // marker's handle and lock are kept until the destructor runs.
    if (sync_folder(marker_name_) != 0 || dos::remove(marker_name_.c_str()) != 0 ||
        sync_folder(marker_name_) != 0) {
        *why = marker_name_ + " cannot be removed: " + dos::last_error_text() + later;
        return -1;
    }
    return 0;
}
