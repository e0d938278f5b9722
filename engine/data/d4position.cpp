// Record positioning of the selected data file: by number, first, last and relative. The
// record number is n >= 1 on record n, 0 when not positioned and -1 past the end. Reading a
// record takes its lock, so this process holds the lock of the record it stands on.
#include <algorithm>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "engine/memo/m4memo.h"
#include "platform/dos/dos.h"

namespace {

DataFile* selected_or_report() {
    DataFile* f = d4selected();
    if (!f) u4error(240);
    return f;
}

int32_t header_length(const DataFile* f) {
    return static_cast<int32_t>(f->header[8] | (f->header[9] << 8));
}

// Texts staged for memo fields go with what the record buffer held (not when the old-record
// buffer stands in for it, as a write reads the stored record).
void buffer_read_again(DataFile* f) {
    if (f->record == f->old_record + f->record_width) m4drop_staged(g4.selected_file);
}

void blank_record(DataFile* f) {
    buffer_read_again(f);
    f4blank_record(f, f->record);
}

// Whether record r exists. Records are only ever added, so a record once counted stays; the
// file length is read again only for a record beyond the last count.
bool record_exists(DataFile* f, int32_t r) {
    if (r < 1) return false;
    if (r <= f->known_count) return true;
    const int32_t count = d4record_count();
    if (count > f->known_count) f->known_count = count;
    return r <= count;
}

// The empty file or the end of the order: blank buffer, past the end.
int16_t past_end(DataFile* f) {
    blank_record(f);
    f->record_number = -1;
    return 3;
}

// First or last record of the selected index's order (i4first_key or i4last_key).
int16_t index_end(DataFile* f, int16_t (*go)(int16_t)) {
    int16_t index = f->selected_index;
    int16_t rc = go(index);
    if (rc < 0) return -1;
    if (rc == 3) return past_end(f);
    rc = d4goto(i4current_record(index));
    if (rc == 1) {
        u4error(335);  // the index names a record the file does not hold
        return -1;
    }
    return rc;
}

}  // namespace

int16_t d4goto(int32_t record) {
    DataFile* f = selected_or_report();
    if (!f) return -1;
    if (!record_exists(f, record)) {
        blank_record(f);
        return 1;
    }
    f->record_number = record;
    buffer_read_again(f);
    // Shared: readers of one record do not take turns; a writer of it waits for them.
    if (d4lock(record, 1, 1) != 0) return -1;
    int64_t offset = header_length(f) + static_cast<int64_t>(record - 1) * f->record_width;
    if (offset > INT32_MAX || dos::read_at(f->handle, static_cast<int32_t>(offset), f->record,
                                           f->record_width) != f->record_width) {
        u4error(140);
        return -1;
    }
    return 0;
}

int32_t d4record_count() {
    DataFile* f = d4selected();
    if (!f) return -1;
    // Read every time: another process may have appended since.
    int32_t length = dos::length(f->handle);
    if (length < 0) {
        u4error(950);
        return -1;
    }
    return (length - header_length(f)) / f->record_width;
}

int32_t d4record_number() {
    DataFile* f = d4selected();
    if (!f) return 0;
    return f->record_number > 0 ? f->record_number : 0;
}

int16_t d4top() {
    DataFile* f = selected_or_report();
    if (!f) return -1;
    if (f->selected_index >= 0) return index_end(f, i4first_key);
    if (d4record_count() >= 1) return d4goto(1);
    return past_end(f);
}

int16_t d4bottom() {
    DataFile* f = selected_or_report();
    if (!f) return -1;
    if (f->selected_index >= 0) return index_end(f, i4last_key);
    int32_t count = d4record_count();
    if (count >= 1) return d4goto(count);
    return past_end(f);
}

int16_t d4skip(int32_t n) {
    DataFile* f = selected_or_report();
    if (!f) return -1;
    int64_t move = n;
    if (f->record_number == 0) {
        // Not positioned: the move counts from the first record.
        int16_t r = d4top();
        if (r == -1 || r == 3) return r;
    } else if (f->record_number < 0) {
        // Past the end: one step back lands on the last record.
        int16_t r = d4bottom();
        if (r == -1 || r == 3) return r;
        move += 1;
    }
    if (move == 0) return 0;

    if (f->selected_index >= 0) {
        // Ordered by the selected index: first make sure it stands on the current record.
        const int16_t index = f->selected_index;
        // Locked before its position is trusted: taking the lock drops a cache that another
        // program made stale, and the skip would then count from the first key.
        if (i4lock_file(index, 1, 1) < 0) return -1;
        if (i4current_record(index) == 0 || i4current_record(index) != f->record_number) {
            if (d4goto(f->record_number) < 0) return -1;
            const char* key = i4record_key(index);
            if (!key) return -1;
            int16_t rc = i4locate(index, key, f->record_number, 1);
            if (rc < 0) return -1;
            if (rc != 0) {
                u4error(330);
                return -1;
            }
        }
        const int32_t n32 = static_cast<int32_t>(std::clamp<int64_t>(move, -INT32_MAX, INT32_MAX));
        int32_t moved = i4skip(index, n32);
        if (moved == n32) return d4goto(i4current_record(index));
        if (moved == -n32) return -1;
        // Ran out of keys.
        if (move < 0) {
            int16_t r = d4top();
            return r != 0 ? r : 1;
        }
        return past_end(f);
    }
    // In record-number order:
    int64_t target = f->record_number + move;
    if (target >= 1 && target <= INT32_MAX && record_exists(f, static_cast<int32_t>(target))) {
        f->record_number = static_cast<int32_t>(target);
        return d4goto(static_cast<int32_t>(target));
    }
    f->record_number = static_cast<int32_t>(target < INT32_MIN   ? INT32_MIN
                                            : target > INT32_MAX ? INT32_MAX
                                                                 : target);
    // Ran out of records.
    if (move < 0) {
        int16_t r = d4top();
        return r != 0 ? r : 1;
    }
    return past_end(f);
}
