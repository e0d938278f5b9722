// Writing the record buffer: over an existing record or appended at the end under the header
// lock, refusing a key a unique index holds for another record, and keeping every index of the
// file in step with the written record. The index changes are made in memory first; the journal
// then writes them with the record as one whole-or-absent write.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "engine/journal/j4journal.h"
#include "engine/memo/m4memo.h"
#include "platform/dos/dos.h"

namespace {

int32_t header_length(const DataFile* f) {
    return static_cast<int32_t>(f->header[8]) | (static_cast<int32_t>(f->header[9]) << 8);
}

// Evaluates an index's key on the stored record (the old-record buffer) instead of the buffer.
char* old_record_key(DataFile* f, int16_t index) {
    char* saved = f->record;
    f->record = f->old_record;
    char* key = i4record_key(index);
    f->record = saved;
    return key;
}

// A record written stays locked, but for reading only, so that readers of it need not wait
// for this process to move on; a writer still does.
void share_record_lock(DataFile* f, int32_t r) {
    const dos::Lock got = dos::lock(f->handle, LOCK_BASE + r, 1, false, dos::LockMode::shared);
    if (got == dos::Lock::granted || got == dos::Lock::no_service) f->record_shared = 1;
}

// Every index of the file locked for the change before any key is checked or moved, so that
// a unique check still holds when its key goes in. No index is waited for while another is
// held: two writers taking them in different orders cannot wait on each other.
int16_t lock_indexes(int16_t df) {
    for (;;) {
        int16_t refused = -1;
        for (int16_t i = d4ptr(df)->index_list; i >= 0 && refused < 0; i = i4ptr(i)->prev) {
            const int16_t rc = i4lock_file(i, 0);
            if (rc == -2) refused = i;
            if (rc == -1) return -1;
        }
        if (refused < 0) return 0;
        if (i4unlock_all() < 0 || i4lock_file(refused, 1) < 0) return -1;
    }
}

// Gives up a write's index changes (made in memory only) and the header lock of an append.
int16_t abandon(int16_t df, bool append, int16_t rc) {
    i4g.write_in_memory = 0;
    for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) i4forget_changes(i);
    if (append) d4unlock(0);
    return rc;
}

// The file this program opened must still be the one its name reaches: one put in its place
// (renamed over it) since would never see writes that went on into the old one. `length`, when
// given, gets the file's length from the same look.
bool still_named(const DataFile* f, int32_t* length = nullptr) {
    if (dos::still_named(f->handle, length)) return true;
    std::fprintf(stderr,
                 "%s: %s is no longer the file of that name (another was put in its place, or it "
                 "was moved): the write is refused; open the file again\n",
                 dos::program_name(), f->name);
    u4error(160);
    return false;
}

// The first field of a type this engine does not know how to write (varchar, varbinary, blobs,
// dBASE 7's timestamps, autoincrements and doubles), or null. Such a field would hold what a
// blanked buffer gives it, which those programs may read as garbage: their files are read,
// never written.
const FieldInfo* unwritable_field(const DataFile* f) {
    for (int16_t k = 0; k < f->field_count; ++k) {
        const FieldInfo& fi = f->fields[k];
        switch (fi.type) {
            case 'C':
            case 'N':
            case 'F':
            case 'D':
            case 'L':
                continue;
            case 'M':
            case 'G':
            case 'B':
                if (fi.width == 10) continue;  // a block number as ten digits of text
                break;
            default:
                break;
        }
        if (!f4binary(fi)) return &fi;
    }
    return nullptr;
}

constexpr int16_t kStartAgain = -9;

int16_t write_once(int32_t r) {
    DataFile* f = d4selected();
    if (!f) {
        u4error(240);
        return -1;
    }
    const int16_t df = g4.selected_file;
    if (const FieldInfo* unknown = unwritable_field(f)) {
        std::fprintf(stderr,
                     "%s: %s: field %s is of type %c, %d bytes, which this engine does not write: "
                     "the write is refused\n",
                     dos::program_name(), f->name, unknown->name, unknown->type,
                     unknown->width);
        u4error(160);
        return -1;
    }
    const bool append = r < 1 || r > d4record_count();
    int32_t length = -1;  // of the file under the header lock, for an append
    if (append) {
        // The unique check below searches under the header lock. The index locks are taken
        // first: another process holding one may be waiting for the header lock itself.
        if (lock_indexes(df) < 0) return -1;
        // Without the header lock another process could append the same record number.
        if (d4lock(0, 1) != 0) return -1;
        f = d4ptr(df);
        // d4record_count, keeping the length for the journal.
        if (!still_named(f, &length)) {
            d4unlock(0);
            return -1;
        }
        if (length < 0) u4error(950);
        const int32_t count = length < 0 ? -1 : (length - header_length(f)) / f->record_width;
        // The new record and its end mark must end within what a 32-bit offset (and the file
        // length the engine reads back) reaches; past it the file could not be counted again.
        if (count < 0 ||
            header_length(f) + (static_cast<int64_t>(count) + 1) * f->record_width + 1 > INT32_MAX) {
            d4unlock(0);
            u4error(160);
            return -1;
        }
        r = count + 1;
    }
    f = d4ptr(df);
    const int16_t width = f->record_width;

    if (!append) {
        // The record is locked for writing before it is read: what a shared lock let this
        // process read may have changed before the exclusive lock was granted.
        if (d4lock(r, 1) < 0 || lock_indexes(df) < 0 || !still_named(d4ptr(df))) return -1;
    }
    // New memo texts go into their blocks first, under the record's locks, so that the record
    // written (and compared, and keyed) holds their block numbers.
    if (m4write_staged(df) != 0) {
        if (append) d4unlock(0);
        return -1;
    }
    f = d4ptr(df);
    if (!append && f->index_list >= 0) {
        char* saved = f->record;
        f->record = f->old_record;
        int16_t rc = d4goto(r);
        f = d4ptr(df);
        f->record = saved;
        if (rc == -1) return -1;
        if (std::memcmp(f->old_record, f->record, width) == 0) {
            share_record_lock(f, r);
            return 0;
        }
    }

    // What each unique index's search found, so that an append puts its key where the search
    // left the path (no index is searched twice).
    struct Searched {
        int16_t index, rc, followed;
    };
    Searched searched[16];
    int n_searched = 0;
    for (int16_t i = f->index_list; i >= 0; i = i4ptr(i)->prev) {
        if (!i4unique(i)) continue;
        char* key = i4record_key(i);
        int16_t rc = key ? i4search(i, key, 1, 1) : -1;
        if (rc < 0) {
            d4unlock(0);
            return -1;
        }
        if (rc == 0 && i4current_record(i) != r) {
            d4unlock(0);
            u4error(340);
            return -2;
        }
        if (n_searched < 16) searched[n_searched++] = {i, rc, i4g.search_followed};
    }

    f = d4ptr(df);
    f->record_number = r;

    j4note_clean(df);
    i4g.write_in_memory = 1;
    for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
        char* key = i4record_key(i);
        if (!key) return abandon(df, append, -1);
        const Searched* s = nullptr;
        for (int k = 0; k < n_searched && !s; ++k) {
            if (searched[k].index == i) s = &searched[k];
        }
        if (append) {
            const int16_t rc = s ? i4add_searched_key(i, key, r, s->rc, s->followed)
                                 : i4insert_key(i, key, r);
            if (rc < 0) return abandon(df, append, -1);
            continue;
        }
        const int16_t key_length = i4key_length(i);
        char new_key[128] = {};
        std::memcpy(new_key, key, key_length);
        char* old = old_record_key(d4ptr(df), i);
        if (!old) return abandon(df, append, -1);
        char old_key[128] = {};
        std::memcpy(old_key, old, key_length);
        if (std::memcmp(new_key, old_key, key_length) == 0) continue;
        if (s) {
            // The new key first, where the unique check's search left the path (nothing has
            // moved it since): no second search of it.
            if (i4add_searched_key(i, new_key, r, s->rc, s->followed) < 0 ||
                i3remove(i, old_key, r) < 0)
                return abandon(df, append, -1);
            continue;
        }
        if (i3remove(i, old_key, r) < 0) return abandon(df, append, -1);
        if (i4insert_key(i, new_key, r) < 0) return abandon(df, append, -1);
    }
    i4g.write_in_memory = 0;

    f = d4ptr(df);
    J4DataChange change;
    change.offset = header_length(f) + (r - 1) * width;
    // An append writes the end-of-file byte in the same call as the record: the NUL behind the
    // record buffer stands in for it while the call lasts.
    change.length = append ? width + 1 : width;
    change.bytes = f->record;
    change.new_count = append ? r : -1;
    change.length_before = length;
    // A replacement of a file with indexes read the stored record under its lock.
    if (!append && f->index_list >= 0) change.before = f->old_record;
    if (append) f->record[width] = 0x1A;
    const int16_t written = j4write(df, change);
    f = d4ptr(df);
    if (append) f->record[width] = '\0';
    if (written == 1) return abandon(df, append, kStartAgain);
    if (written < 0) {
        if (append) d4unlock(0);
        return -1;
    }
    if (append) d4unlock(0);

    dos::LocalTime now = dos::now();
    f = d4ptr(df);
    if (!append) share_record_lock(f, r);
    f->header[1] = static_cast<uint8_t>(now.year - 1900);
    f->header[2] = static_cast<uint8_t>(now.month);
    f->header[3] = static_cast<uint8_t>(now.day);
    return 0;
}

}  // namespace

int16_t d4write_record(int32_t r) {
    // A writer that died mid-write is rolled back under the journal lock; what this write built
    // on may then have changed, so it is made again from the start.
    int16_t rc = kStartAgain;
    const int16_t df = g4.selected_file;
    for (int round = 0; round < 3 && rc == kStartAgain; ++round) {
        rc = write_once(r);
        // A memo text is the file's once its record is; otherwise the buffer gets its old block
        // number back (what was written stays in blocks no record reaches).
        if (df >= 0 && rc == 0) m4written(df);
        if (df >= 0 && rc != 0) m4unwritten(df);
    }
    if (rc == kStartAgain) {
        u4error(160);
        return -1;
    }
    return rc;
}
