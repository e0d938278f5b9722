// Data files: engine start-up, and opening, finding, selecting and closing .DBF files. The open
// files form one list in data_file_pool, from last_opened_file back through the prev links; one
// of them is the selected file on which the other operations act.
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"
#include "engine/journal/j4journal.h"
#include "engine/journal/j4swap.h"
#include "engine/memo/m4memo.h"
#include "platform/dos/dos.h"

DataEngineState g4;
DataEngineInternals g4x;

namespace {

constexpr int32_t kMaxHeaderLength = 32767;
constexpr int32_t kMaxRecordWidth = 32767;
constexpr int kNameSize = 64;  // DataFile::name, NUL included
constexpr int kNormalSize = 64 + 8;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Gives an entry back; the list head moves to the file opened before it.
void release_entry(int16_t n) {
    int16_t rest = h4free(&g4.data_file_pool, n);
    if (n == g4.last_opened_file) g4.last_opened_file = rest;
}

bool engine_ready() {
    return g4.data_file_pool && g4.index_pool && g4.block_pool && g4.expression_buffer;
}

void free_buffers(DataFile* f) {
    h4free_memory(f->old_record);
    h4free_memory(f->fields);
    f->old_record = nullptr;
    f->record = nullptr;
    f->fields = nullptr;
}

// Reads the header and descriptors and builds the field table and record buffers. Returns 0, or
// -1 after reporting; what it allocated stays in f for the caller to free.
int16_t read_structure(DataFile* f) {
    if (dos::read_at(f->handle, 0, f->header, 10) != 10) {
        u4error(200);
        return -1;
    }
    int32_t header_length = le16(f->header + 8);
    if (header_length > kMaxHeaderLength) {
        u4error(200);
        return -1;
    }
    // One descriptor's worth of zeros past the end, so a descriptor cut off by the header
    // length reads as zeros rather than beyond the block.
    uint8_t* block = static_cast<uint8_t*>(h4alloc(static_cast<uint32_t>(header_length) + 32));
    if (!block) return -1;
    if (dos::read_at(f->handle, 0, block, header_length) != header_length) {
        h4free_memory(block);
        u4error(200);
        return -1;
    }
    int32_t end = 32;
    while (end < header_length && block[end] != 0x0D) end += 32;
    int16_t count = static_cast<int16_t>(end / 32 - 1);
    // The header must describe a data file: every descriptor within the header, then the
    // terminator (or descriptors filling the header exactly); anything else (a text file under a
    // .DBF name, a dialect laid out otherwise) is refused before a byte of it is used.
    const bool terminated = end < header_length;
    if (header_length < 32 || (terminated ? end + 1 > header_length : end != header_length)) {
        h4free_memory(block);
        u4error(200);
        return -1;
    }

    uint8_t block_width[2] = {block[10], block[11]};
    f->fields = static_cast<FieldInfo*>(h4alloc(sizeof(FieldInfo) * static_cast<uint32_t>(count)));
    if (!f->fields) {
        h4free_memory(block);
        return -1;
    }
    f->field_count = count;
    int32_t position = 1;
    for (int16_t k = 0; k < count; ++k) {
        const uint8_t* d = block + 32 + 32 * k;
        FieldInfo& fi = f->fields[k];
        std::memcpy(fi.name, d, 11);
        fi.name[10] = '\0';  // at most 10 characters count; the name must end in the table
        fi.type = static_cast<char>(d[11]);
        if (fi.type == 'C') {
            fi.width = static_cast<int16_t>(le16(d + 16));
            fi.decimals = 0;
        } else {
            fi.width = d[16];
            fi.decimals = d[17];
        }
        fi.offset = static_cast<int16_t>(position);
        fi.flags = d[18];
        fi.null_bit = -1;
        position += static_cast<uint16_t>(fi.width);
        if (position > kMaxRecordWidth) {
            h4free_memory(block);
            u4error(260);
            return -1;
        }
        if (fi.width < 1) {
            h4free_memory(block);
            u4error(200);
            return -1;
        }
    }
    f->code_page = block[29];
    h4free_memory(block);
    // Visual FoxPro's nulls: a bit in the _NullFlags field for each field that may be null, and
    // one for each varchar or varbinary field before it, in field order.
    f->null_flags = -1;
    for (int16_t k = 0; k < count; ++k) {
        if (f->fields[k].type == '0') f->null_flags = k;
    }
    const uint8_t version = f->header[0];
    if (f->null_flags >= 0 && version >= 0x30 && version <= 0x32) {
        int16_t bit = 0;
        for (int16_t k = 0; k < count; ++k) {
            FieldInfo& fi = f->fields[k];
            if (fi.type == '0') continue;
            if (fi.type == 'V' || fi.type == 'Q') ++bit;
            if (fi.flags & 0x02) fi.null_bit = bit++;
        }
    }
    // The record width the header states is the fields' and the deletion flag's: a field past
    // it, or a record wider than its fields, is no data file this engine can read.
    if (le16(block_width) != position) {
        u4error(200);
        return -1;
    }
    f->record_width = static_cast<int16_t>(position);
    f->index_list = -1;
    f->selected_index = -1;

    int32_t width = f->record_width;
    char* records = static_cast<char*>(h4alloc(static_cast<uint32_t>(2 * width + 1)));
    if (!records) return -1;
    f->old_record = records;
    f->record = records + width;
    f4blank_record(f, f->old_record);
    f4blank_record(f, f->record);
    records[2 * width] = '\0';

    // The records in the file count, not the header: a count that another program left stale,
    // or a partial record at the end (a torn append), is set right by the next append, which
    // holds the header lock and is journalled. Opening writes nothing.
    if (dos::length(f->handle) < 0) {
        u4error(280);
        return -1;
    }
    return 0;
}

// Takes the open lock of entry n's file shared, as long as the file is open, and finishes or
// undoes a replacement of the file (morvautil pack) that a process left unfinished. The lock is
// waited for while a replacement holds it; the name may then reach the new file, which is
// opened in place of the old. 0, or -1 after reporting (the handle then is the caller's to
// close, or -1).
int16_t hold_open_lock(int16_t n) {
    for (int round = 0; round < 4; ++round) {
        DataFile* f = d4ptr(n);
        if (round > 0) {
            dos::close(f->handle);
            f->handle = u4open(f->name);
            if (f->handle < 0) return -1;
        }
        if (u4lock(f->handle, OPEN_LOCK, 1, 1, 1) != 0) return -1;
        if (!dos::still_named(d4ptr(n)->handle)) continue;
        J4SwapReport report;
        if (j4swap_resolve(d4ptr(n)->name, g4.read_only != 0, &report) < 0) {
            u4error(280);
            return -1;
        }
        // A program that only reads leaves the files as they are: it refuses a file whose
        // replacement was left unfinished.
        if (g4.read_only && report.found) {
            u4error(280);
            return -1;
        }
        if (dos::still_named(d4ptr(n)->handle)) return 0;
    }
    u4error(120);
    return -1;
}

}  // namespace

int16_t d4init(int16_t data_files, int16_t index_files, int16_t blocks, int16_t buffer_size) {
    if (!g4.uninitialised) return -1;
    g4.uninitialised = 0;
    m4forget_all();
    if (h4create(&g4.data_file_pool, data_files, sizeof(DataFile), 5) < 0) return -1;
    g4.last_opened_file = -1;
    g4.selected_file = -1;
    g4.u4last_error = 0;
    if (h4create(&g4.index_pool, index_files, sizeof(IndexFile), 5) < 0) return -1;
    if (h4create(&g4.block_pool, blocks, sizeof(IndexBlock), 5) < 0) return -1;
    int32_t size = buffer_size > 0 ? buffer_size : 0;
    g4.expression_buffer = static_cast<char*>(h4alloc(static_cast<uint32_t>(size)));
    if (!g4.expression_buffer) return -1;
    g4.expression_buffer_end = g4.expression_buffer + size;
    return 0;
}

DataFile* d4ptr(int16_t n) {
    return static_cast<DataFile*>(h4entry(g4.data_file_pool, n));
}

DataFile* d4selected() {
    return g4.selected_file < 0 ? nullptr : d4ptr(g4.selected_file);
}

bool d4is_open(int16_t n) {
    if (n < 0 || !g4.data_file_pool) return false;
    for (int16_t k = g4.last_opened_file; k >= 0; k = d4ptr(k)->prev) {
        if (k == n) return true;
    }
    return false;
}

int16_t d4open_file(const char* name) {
    if (g4.uninitialised && d4init(10, 10, 12, 3000) < 0) return -1;
    // A failed start-up leaves the engine without its tables; it stays unusable.
    if (!engine_ready()) return -1;
    char normal[kNormalSize];
    u4name_ext(normal, name, ".DBF");
    int16_t open = d4find_file(name);
    if (open >= 0 && !dos::still_named(d4ptr(open)->handle)) {
        // Another file was put in its place: this open reaches that one, and the old goes.
        const int16_t selected = g4.selected_file;
        g4.selected_file = open;
        d4close_file();
        g4.selected_file = selected != open && d4is_open(selected) ? selected : g4.last_opened_file;
        open = -1;
    }
    if (open >= 0) return open;

    int16_t n = h4get(&g4.data_file_pool, g4.last_opened_file);
    if (n < 0) return -1;
    g4.last_opened_file = n;
    DataFile* f = d4ptr(n);
    std::memcpy(f->name, normal, strnlen(normal, kNameSize - 1));  // the entry is zero-filled
    f->handle = -1;
    f->index_list = -1;
    f->selected_index = -1;

    f->handle = u4open(normal);
    if (f->handle < 0) {
        release_entry(n);
        return -1;
    }
    // The same file under another name (C:\CUST and CUST) is the file already open: two handles
    // on one file would wait on each other's record locks for ever.
    for (int16_t k = d4ptr(n)->prev; k >= 0; k = d4ptr(k)->prev) {
        if (dos::same_file(d4ptr(k)->handle, d4ptr(n)->handle)) {
            dos::close(d4ptr(n)->handle);
            release_entry(n);
            return k;
        }
    }
    if (hold_open_lock(n) != 0) {
        if (d4ptr(n)->handle >= 0) dos::close(d4ptr(n)->handle);
        release_entry(n);
        return -1;
    }
    f = d4ptr(n);
    // Held while the header is read, so that an append elsewhere cannot change the count;
    // shared, so that servers opening the file at once do not take turns.
    bool ok = u4lock(f->handle, LOCK_BASE, 1, 1, 1) == 0;
    bool header_held = ok;
    // The header is read before anything is written: a file that is no data file is refused
    // untouched. A write left unfinished by a process that died is then rolled back, and the
    // header read again should that have changed it.
    ok = ok && read_structure(d4ptr(n)) == 0;
    if (ok && !g4.read_only) {
        J4Report report;
        if (j4recover(d4ptr(n)->name, d4ptr(n)->handle, false, &report) < 0) {
            u4error(280);
            ok = false;
        } else if (report.applied) {
            free_buffers(d4ptr(n));
            ok = read_structure(d4ptr(n)) == 0;
        }
    }
    if (header_held) {
        header_held = false;
        if (u4unlock(f->handle, LOCK_BASE, 1) != 0) ok = false;
    }
    if (!ok) {
        // Closing the handle also drops any lock it still holds.
        f = d4ptr(n);
        free_buffers(f);
        dos::close(f->handle);
        release_entry(n);
        return -1;
    }
    g4.selected_file = n;
    return n;
}

int16_t d4find_file(const char* name) {
    if (!g4.data_file_pool) return -1;
    char normal[kNormalSize];
    u4name_ext(normal, name, ".DBF");
    size_t len = 0;
    while (len < static_cast<size_t>(kNameSize - 1) && normal[len] && normal[len] != ' ') ++len;
    for (int16_t k = g4.last_opened_file; k >= 0; k = d4ptr(k)->prev) {
        const char* stored = d4ptr(k)->name;
        if (std::strncmp(stored, normal, len) == 0 && (stored[len] == ' ' || stored[len] == '\0'))
            return k;
    }
    return -1;
}

int16_t d4select_file(int16_t n) {
    int16_t before = g4.selected_file;
    if (d4is_open(n)) g4.selected_file = n;
    return before;
}

int16_t d4close_file() {
    DataFile* f = d4selected();
    if (!f) {
        u4error(240);
        return -1;
    }
    int16_t result = 0;
    free_buffers(f);
    // Its indexes are closed here, newest first. One that cannot be closed is given up all the
    // same (its blocks unwritten), so that the loop ends and no index outlives its file.
    // A file that never had an index has an empty list.
    while (f->index_list >= 0) {
        int16_t index = f->index_list;
        if (i4close_file(index) != 0) {
            result = -1;
            if (f->index_list == index) i4discard(index);
        }
    }

    d4lock(0, 1);
    // The date of last update reaches the file only if it is later than the file's own.
    uint8_t date[3];
    if (dos::read_at(f->handle, 1, date, 3) != 3) {
        u4error(140);
        result = -1;
    } else {
        auto stamp = [](const uint8_t* d) { return (d[0] << 16) | (d[1] << 8) | d[2]; };
        if (stamp(f->header + 1) > stamp(date) &&
            dos::write_at(f->handle, 1, f->header + 1, 3) != 3) {
            u4error(160);
            result = -1;
        }
    }
    if (d4unlock(-1) != 0) result = -1;

    j4close(g4.selected_file);
    m4close(g4.selected_file);
    int16_t handle = f->handle;
    release_entry(g4.selected_file);
    g4.selected_file = g4.last_opened_file;
    dos::close(handle);
    return result;
}

int16_t d4close_all() {
    // Closing the selected file selects the most recently opened one left, so each round
    // after the first closes the newest file still open.
    while (g4.last_opened_file >= 0) {
        if (d4close_file() != 0) return -1;
    }
    return 0;
}
