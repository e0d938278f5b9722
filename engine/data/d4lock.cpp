// Data-file locks: one byte at LOCK_BASE for the header, one at LOCK_BASE + n for record n. A
// process holds the lock of the record it stands on, and the header lock only while it opens,
// appends to or closes the file.
#include "engine/data/d4data.h"
#include "engine/index/i4index.h"

namespace {

constexpr int64_t kMaxLockOffset = INT32_MAX;

}  // namespace

int16_t d4lock(int32_t what, int16_t wait, int16_t shared) {
    DataFile* f = d4selected();
    if (!f) {
        u4error(240);
        return -1;
    }
    if (what == 0) shared = 0;  // the header lock guards changes of the record count
    if (what > 0 && what == f->locked_record && (shared || !f->record_shared)) return 0;
    if (what == 0 && f->header_locked) return 0;
    if (what < 0 || LOCK_BASE + static_cast<int64_t>(what) > kMaxLockOffset) {
        u4error(400);
        return -1;
    }
    // One record lock at a time: the one held before goes first, and so does a shared lock of
    // the same record that must become exclusive.
    if (what > 0 && f->locked_record != 0 && d4unlock(1) != 0) return -1;
    const int16_t df = g4.selected_file;
    int16_t r = u4lock(f->handle, LOCK_BASE + what, 1, 0, shared);
    if (r == -2 && wait && what > 0) {
        // Waiting for a record with an index locked could close a circle: the holder of the
        // record may be waiting for that index.
        i4unlock_all();
        f = d4ptr(df);
    }
    if (r == -2 && wait) r = u4lock(f->handle, LOCK_BASE + what, 1, 1, shared);
    f = d4ptr(df);
    if (r == 0) {
        if (what > 0) {
            f->locked_record = what;
            f->record_shared = shared ? 1 : 0;
        } else {
            f->header_locked = 1;
        }
    }
    return r;
}

int16_t d4unlock(int32_t what) {
    DataFile* f = d4selected();
    if (!f) {
        u4error(240);
        return -1;
    }
    int16_t result = 0;
    // Releasing everything also releases the locks of the file's indexes.
    // A file without open indexes has nothing to release there.
    if (what == -1 && f->index_list >= 0 && i4unlock_file(-1) != 0) return -1;

    // A lock whose release failed is still held, so its flag stays and a later call retries.
    if (f->header_locked && (what == -1 || what == 0)) {
        if (u4unlock(f->handle, LOCK_BASE, 1) == 0) {
            f->header_locked = 0;
        } else {
            result = -1;
        }
    }
    if (f->locked_record != 0 && (what == -1 || what > 0)) {
        if (u4unlock(f->handle, LOCK_BASE + f->locked_record, 1) == 0) {
            f->locked_record = 0;
            f->record_shared = 0;
        } else {
            result = -1;
        }
    }
    return result;
}
