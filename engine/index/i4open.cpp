// Opening, finding, selecting and closing indexes, and the index lock with its change counter:
// while this program holds the lock its cache is trusted; when it takes the lock again and the
// counter in the file has moved, another program changed the index and the cache is dropped.
#include <cctype>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/index/b4images.h"
#include "engine/index/i4format.h"
#include "engine/index/i4hints.h"
#include "engine/index/i4index.h"
#include "engine/journal/j4journal.h"
#include "platform/dos/dos.h"

bool i4header_valid(const uint8_t* h) {
    int16_t key_length = get16(h + ndx::KEY_LENGTH);
    int16_t capacity = get16(h + ndx::BLOCK_CAPACITY);
    int16_t entry_length = get16(h + ndx::ENTRY_LENGTH);
    if (key_length < 1 || key_length > 100) return false;
    if (entry_length < key_length + 8) return false;
    if (capacity < 4 || capacity > 50) return false;
    // New blocks take this number; it must name a block a 32-bit offset reaches.
    int32_t free_block = get32(h + ndx::FREE_BLOCK);
    if (free_block < 2 || free_block > MAX_BLOCK) return false;
    // Numeric keys are read as 8-byte doubles; any other length would read past the entry.
    if (get16(h + ndx::KEY_FORM) != 0 && key_length != 8) return false;
    // A full interior block keeps its trailing child's number behind the last key; dBASE-style
    // files leave exactly those 4 bytes, so nothing more is asked.
    return ENTRY_AREA + capacity * entry_length + 4 <= BLOCK_SIZE;
}

namespace {

// Normalised, upper-cased index name cut at the first blank and at 63 characters.
void index_name(char* out, const char* name) {
    char buffer[80];
    u4name_ext(buffer, name, ".NDX");
    int n = 0;
    while (n < 63 && buffer[n] && buffer[n] != ' ') {
        out[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[n])));
        ++n;
    }
    out[n] = 0;
}

bool on_list(int16_t list, int16_t index) {
    int16_t guard = h4header(g4.index_pool)->entry_count;
    for (int16_t i = list; i >= 0 && guard-- > 0; i = i4ptr(i)->prev) {
        if (i == index) return true;
    }
    return false;
}

bool data_file_open(int16_t df) {
    for (int16_t f = g4.last_opened_file; f >= 0; f = d4ptr(f)->prev) {
        if (f == df) return true;
    }
    return false;
}

// Gives a new entry back: the data file's most recent index is again the one before it.
void give_back(int16_t data_file, int16_t index) {
    DataFile* d = d4ptr(data_file);
    if (d->index_list == index) d->index_list = i4ptr(index)->prev;
    if (d->selected_index == index) d->selected_index = -1;
    i4ptr(index)->data_file = -1;
    i4hints::forget(index);
    h4free(&g4.index_pool, index);
}

}  // namespace

int16_t i4find_file(const char* name) {
    if (g4.uninitialised || !g4.index_pool) return -1;
    char wanted[64];
    index_name(wanted, name);
    size_t length = std::strlen(wanted);
    for (int16_t df = g4.last_opened_file; df >= 0; df = d4ptr(df)->prev) {
        for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
            const char* have = i4ptr(i)->name;
            if (std::strncmp(have, wanted, length) == 0 &&
                (have[length] == ' ' || have[length] == 0)) {
                return i;
            }
        }
    }
    return -1;
}

int16_t i4open_file(const char* name) {
    char normal[80];
    u4name_ext(normal, name, ".NDX");
    int16_t open = i4find_file(normal);
    if (open >= 0) return open;
    DataFile* d = d4selected();
    if (!d) {
        u4error(240);
        return -1;
    }
    const int16_t df = g4.selected_file;
    // A writer that died since the data file was opened may have left this index half changed.
    if (!g4.read_only && j4recover_open(df) < 0) {
        u4error(140);
        return -1;
    }
    d = d4ptr(df);
    int16_t index = h4get(&g4.index_pool, d->index_list);
    if (index < 0) return -1;
    d = d4ptr(df);
    d->index_list = index;
    IndexFile* f = i4ptr(index);
    f->data_file = df;
    f->path = f->oldest_cached = f->newest_cached = -1;
    f->image_identity = b4images::new_identity();
    for (int i = 0; i < 63 && normal[i]; ++i) {
        f->name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(normal[i])));
    }

    f->handle = u4open(normal);
    if (f->handle < 0) {
        give_back(df, index);
        return -1;
    }
    // The same index under another name is the index already open (of whichever data file):
    // two handles on one file would wait on each other's index lock for ever.
    for (int16_t k = g4.last_opened_file; k >= 0; k = d4ptr(k)->prev) {
        for (int16_t i = d4ptr(k)->index_list; i >= 0; i = i4ptr(i)->prev) {
            if (i != index && dos::same_file(i4ptr(i)->handle, i4ptr(index)->handle)) {
                dos::close(i4ptr(index)->handle);
                give_back(df, index);
                return i;
            }
        }
    }
    // A read that fails outright is tried again a few times; a short one is final.
    int32_t n = -1;
    for (int i = 0; i < HEADER_READ_TRIES && n < 0; ++i) {
        n = i4g.failing_header_reads > 0 ? (--i4g.failing_header_reads, -1)
                                         : dos::read_at(f->handle, 0, f->header, HEADER_SIZE);
    }
    int16_t error = 0;
    if (n != HEADER_SIZE) {
        error = 140;
    } else if (!i4header_valid(f->header)) {
        error = 320;
    }
    if (error) {
        dos::close(f->handle);
        give_back(df, index);
        u4error(error);
        return -1;
    }

    char text[ndx::KEY_EXPRESSION_SIZE];
    std::memcpy(text, f->header + ndx::KEY_EXPRESSION, sizeof text - 1);
    text[sizeof text - 1] = 0;
    char* compiled = nullptr;
    if (e4compile(text, &compiled) < 0) {
        dos::close(f->handle);
        give_back(df, index);
        return -1;
    }
    f = i4ptr(index);
    f->key_expr = compiled;

    // Try the key on a blank record, keeping the record buffer as it was.
    d = d4ptr(df);
    std::memcpy(d->old_record, d->record, d->record_width);
    std::memset(d->record, ' ', d->record_width);
    const char* result = e4eval(compiled);
    char type = e4type();
    int16_t length = e4length();
    std::memcpy(d->record, d->old_record, d->record_width);
    if (result) {
        if (type == 'L') {
            error = 350;
        } else if (type == 'C' && (i4key_form(f) != 0 || length != i4hdr_key_length(f))) {
            error = 360;
        }
    }
    if (!result || error) {
        if (error) u4error(error);
        h4free_memory(compiled);
        dos::close(f->handle);
        give_back(df, index);
        return -1;
    }
    f->cached_minimum = CACHED_MINIMUM;
    f->key_type = type;
    f->locked = 0;
    d->selected_index = index;
    return index;
}

int16_t i4select_index(int16_t index) {
    DataFile* d = d4selected();
    if (!d) {
        u4error(240);
        return -1;
    }
    int16_t before = d->selected_index;
    i4unselect();
    if (index < 0) return before;
    if (on_list(d->index_list, index)) d->selected_index = index;
    return before;
}

void i4unselect() {
    DataFile* d = d4selected();
    if (!d) return;
    if (d->selected_index >= 0) i4unlock_file(d->selected_index);
    d->selected_index = -1;
}

int16_t i4close_file(int16_t index) {
    if (index < 0 || !g4.index_pool || index >= h4header(g4.index_pool)->entry_count) {
        u4error(310);
        return -1;
    }
    int16_t df = i4ptr(index)->data_file;
    if (df < 0 || !data_file_open(df) || !on_list(d4ptr(df)->index_list, index)) {
        u4error(310);
        return -1;
    }
    if (i4g.steal_rover == index) i4g.steal_rover = -1;
    // Blocks still dirty at close were changed outside a record write (see i4unlock_file).
    bool dirty = false;
    for (int16_t b = i4ptr(index)->path; b >= 0 && !dirty; b = b4ptr(b)->prev) dirty = b4ptr(b)->dirty;
    for (int16_t b = i4ptr(index)->newest_cached; b >= 0 && !dirty; b = b4ptr(b)->prev) dirty = b4ptr(b)->dirty;
    if (dirty && j4settle(df) != 0) {
        u4error(160);
        return -1;
    }
    if (b4release_all(index) < 0) return -1;
    if (i4unlock_file(index) < 0) return -1;
    IndexFile* f = i4ptr(index);
    if (f->handle >= 0) {
        if (dos::close(f->handle) < 0) {
            u4error(310);
            return -1;
        }
        f->handle = -1;
    }
    h4free_memory(f->key_expr);
    f->key_expr = nullptr;
    give_back(df, index);
    return 0;
}

void i4discard(int16_t index) {
    if (i4g.steal_rover == index) i4g.steal_rover = -1;
    b4discard_all(index);
    IndexFile* f = i4ptr(index);
    if (f->handle >= 0) {
        if (f->locked) dos::unlock(f->handle, LOCK_BASE, 1);
        dos::close(f->handle);
        f->handle = -1;
    }
    f->locked = 0;
    f->locked_shared = 0;
    f->known_length = 0;
    if (f->key_expr) h4free_memory(f->key_expr);
    f->key_expr = nullptr;
    if (f->data_file >= 0) give_back(f->data_file, index);
}

int16_t i4lock_file(int16_t index, int16_t wait, int16_t shared) {
    IndexFile* f = i4ptr(index);
    if (f->locked != 0 && (shared || !f->locked_shared)) return 0;
    // Held for reading, wanted for a change: given up first, so that two readers becoming
    // writers at once do not wait on each other. Nothing was changed under a shared lock.
    if (f->locked != 0) {
        if (u4unlock(f->handle, LOCK_BASE, 1) < 0) return -1;
        f->locked = 0;
        f->locked_shared = 0;
    }
    int16_t rc = u4lock(f->handle, LOCK_BASE, 1, wait, shared);
    if (rc == -2) return -2;
    // Used without its lock, the index could be read while another process changes it.
    if (rc < 0) return -1;
    f->counter_seen = i4change_counter(f);
    uint8_t before[HEADER_SIZE];
    std::memcpy(before, f->header, HEADER_SIZE);
    // The header block is in every index file and no writer cuts it: after the first read a copy
    // from the file's mapping, which shows what every other program wrote before it let the lock
    // go (a drive whose hosts do not share their pages is not mapped, and read from instead).
    int32_t n = dos::read_known(f->handle, HEADER_SIZE, 0, f->header, HEADER_SIZE);
    int16_t error = n != HEADER_SIZE ? 140 : 0;
    // Another program may have rewritten the header; bounds checked at open must still hold.
    if (!error &&
        (!i4header_valid(f->header) || i4hdr_key_length(f) != get16(before + ndx::KEY_LENGTH) ||
         i4key_form(f) != get16(before + ndx::KEY_FORM))) {
        error = 320;
    }
    if (error) {
        std::memcpy(f->header, before, HEADER_SIZE);
        u4unlock(f->handle, LOCK_BASE, 1);
        u4error(error);
        return -1;
    }
    f->locked = -1;
    f->locked_shared = shared ? 1 : 0;
    // The counter as this program left it: nothing changed the file since, and every block,
    // the header and the length it knew still hold.
    if (i4change_counter(f) == f->counter_seen) return 0;
    f->counter_seen = i4change_counter(f);
    f->known_length = 0;
    return b4release_all(index) < 0 ? -1 : 0;
}

int16_t i4unlock_file(int16_t index) {
    if (index < 0) {
        DataFile* d = d4selected();
        if (!d) return 0;
        for (int16_t i = d->index_list; i >= 0; i = i4ptr(i)->prev) {
            if (i4unlock_file(i) < 0) return -1;
        }
        return 0;
    }
    IndexFile* f = i4ptr(index);
    // Changes no record write journalled (made outside one): a synced write's journal must not
    // stay valid on the disk beside them.
    bool unjournalled = f->locked != 0 && i4change_counter(f) != f->counter_seen && !f->header_in_file;
    for (int16_t b = f->path; b >= 0 && !unjournalled; b = b4ptr(b)->prev) unjournalled = b4ptr(b)->dirty;
    for (int16_t b = f->newest_cached; b >= 0 && !unjournalled; b = b4ptr(b)->prev) unjournalled = b4ptr(b)->dirty;
    if (unjournalled && f->data_file >= 0 && j4settle(f->data_file) != 0) {
        u4error(160);
        return -1;
    }
    f = i4ptr(index);
    // Blocks first, then the header with its new counter, then the lock. A block that cannot be
    // written stays dirty and the lock held, so that the next unlock (or close) tries again.
    bool written = true;
    for (int16_t b = f->path; b >= 0; b = b4ptr(b)->prev) {
        if (b4ptr(b)->dirty && b4write_block(index, b) < 0) written = false;
    }
    for (int16_t b = f->newest_cached; b >= 0; b = b4ptr(b)->prev) {
        if (b4ptr(b)->dirty && b4write_block(index, b) < 0) written = false;
    }
    if (!written) return -1;
    if (f->locked == 0) return 0;
    if (i4change_counter(f) != f->counter_seen) {
        // The counter counts as seen only once the header is in the file: a failed write leaves
        // it differing, so the next unlock writes the header again. A record write has already
        // written it.
        if (!f->header_in_file && dos::write_at(f->handle, 0, f->header, HEADER_SIZE) != HEADER_SIZE) {
            u4error(160);
            return -1;
        }
        f->counter_seen = i4change_counter(f);
    }
    if (u4unlock(f->handle, LOCK_BASE, 1) < 0) return -1;
    f->locked = 0;
    f->locked_shared = 0;
    // The journal lock a write kept goes with the index locks.
    j4release(f->data_file);
    return 0;
}

int16_t i4unlock_all() {
    int16_t result = 0;
    for (int16_t d = g4.last_opened_file; g4.data_file_pool && d >= 0; d = d4ptr(d)->prev) {
        // An index not locked has written its blocks when it was unlocked: its cache, however
        // large, is not gone through again.
        for (int16_t i = d4ptr(d)->index_list; i >= 0; i = i4ptr(i)->prev) {
            if (i4ptr(i)->locked != 0 && i4unlock_file(i) < 0) result = -1;
        }
    }
    return result;
}

char i4key_type(int16_t index) {
    return i4ptr(index)->key_type;
}
int16_t i4key_length(int16_t index) {
    return i4hdr_key_length(i4ptr(index));
}
int16_t i4unique(int16_t index) {
    return get16(i4ptr(index)->header + ndx::UNIQUE_KEYS);
}

int32_t i4current_record(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return 0;
    IndexBlock* b = b4ptr(f->path);
    if (!b4leaf_image(b) || b->position < 0 || b->position >= b4key_count(b)) return 0;
    return get32(b->image + ENTRY_AREA + b->position * i4entry_length(f) + ndx::RECORD_NUMBER);
}

void i4forget_changes(int16_t index) {
    b4discard_all(index);
    IndexFile* f = i4ptr(index);
    f->known_length = 0;  // a roll-back may have cut the file
    uint8_t header[HEADER_SIZE];
    if (dos::read_at(f->handle, 0, header, HEADER_SIZE) == HEADER_SIZE)
        std::memcpy(f->header, header, HEADER_SIZE);
}
