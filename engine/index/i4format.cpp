// The block cache shared by all open indexes: each index's path (root to current block) and its
// list of released blocks, taking blocks from the pool or stealing released ones, reading a
// block on the way down, and writing dirty blocks back. Everything above this layer reaches the
// file only through these operations.
#include "engine/index/i4format.h"

#include <algorithm>

#include "engine/data/d4data.h"
#include "engine/index/b4images.h"
#include "engine/index/i4index.h"
#include "platform/dos/dos.h"

IndexEngineState i4g;

IndexFile* i4ptr(int16_t index) {
    return static_cast<IndexFile*>(h4entry(g4.index_pool, index));
}
IndexBlock* b4ptr(int16_t block) {
    return static_cast<IndexBlock*>(h4entry(g4.block_pool, block));
}

bool b4stored(const IndexFile* f) {
    return !dos::maps(f->handle);
}

int16_t i4next_in_turn(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (f->prev >= 0) return f->prev;
    int16_t df = f->data_file;
    // Bounded by the data-file table: every open file is passed at most once.
    int16_t files = h4header(g4.data_file_pool)->entry_count;
    for (int16_t i = 0; i <= files; ++i) {
        int16_t older = df >= 0 ? d4ptr(df)->prev : -1;
        df = older >= 0 ? older : g4.last_opened_file;
        if (df < 0) return index;
        if (d4ptr(df)->index_list >= 0) return d4ptr(df)->index_list;
    }
    return index;
}

namespace {

int16_t open_index_count() {
    int16_t n = 0;
    for (int16_t df = g4.last_opened_file; df >= 0; df = d4ptr(df)->prev) {
        for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) ++n;
    }
    return n;
}

// The oldest released block of the index that may go now: while a write's changes are in memory
// only a clean one (a dirty one reaches the file through the journal, never early), otherwise
// the oldest, written back first when dirty. -1 when none may.
int16_t stealable(const IndexFile* f) {
    int16_t b = f->oldest_cached;
    for (int16_t seen = 0; b >= 0 && seen < f->cached_count; b = b4ptr(b)->next, ++seen) {
        if (!i4g.write_in_memory || !b4ptr(b)->dirty) return b;
    }
    return -1;
}

// Moves the path of an open index other than `keep` to its released blocks, when no block of it
// is dirty. Gives that index, or -1 when every other path holds a change.
int16_t release_idle_path(int16_t keep) {
    for (int16_t df = g4.last_opened_file; df >= 0; df = d4ptr(df)->prev) {
        for (int16_t i = d4ptr(df)->index_list; i >= 0; i = i4ptr(i)->prev) {
            IndexFile* f = i4ptr(i);
            if (i == keep || f->path < 0) continue;
            bool clean = true;
            for (int16_t b = f->path; b >= 0 && clean; b = b4ptr(b)->prev) clean = !b4ptr(b)->dirty;
            if (!clean) continue;
            // Deepest first, so that the root is released last and taken last.
            while (f->path >= 0) {
                const int16_t b = f->path;
                f->path = b4ptr(b)->prev;
                h4unlink(&g4.block_pool, b);
                h4link(&g4.block_pool, f->newest_cached, b, 0);
                if (f->oldest_cached < 0) f->oldest_cached = b;
                f->newest_cached = b;
                ++f->cached_count;
            }
            return i;
        }
    }
    return -1;
}

// Gives up a released block of some index (the steal rover's choice) when the pool has no free
// entry, so that the next h4get need not grow it. A block that was only read can always go: it
// is read again when needed, so a write never runs out of block memory while any is cached.
void steal_if_full(int16_t index) {
    const PoolHeader* h = h4header(g4.block_pool);
    if (h->first_free < h->entry_count) return;
    if (i4g.steal_rover < 0) i4g.steal_rover = index;
    int16_t start = i4g.steal_rover, victim_index = start;
    int16_t victim = -1;
    int16_t tries = open_index_count();
    for (int16_t i = 0; i < tries; ++i) {
        victim = stealable(i4ptr(victim_index));
        if (victim >= 0) break;
        victim_index = i4next_in_turn(victim_index);
        if (victim_index == start) break;
    }
    if (victim < 0) {
        // No released block may go: the path of another index, only read since it was
        // taken, is released instead (that index finds its place again when next used).
        victim_index = release_idle_path(index);
        if (victim_index < 0) return;  // nothing to give: the pool grows
        victim = stealable(i4ptr(victim_index));
        if (victim < 0) return;
    }
    i4g.steal_rover = victim_index;
    // The image store already holds the block as read or last written. A block whose write
    // fails stays dirty and cached; the pool grows instead.
    if (b4ptr(victim)->dirty && b4write_block(victim_index, victim) < 0) return;
    IndexFile* v = i4ptr(victim_index);
    const int16_t successor = b4ptr(victim)->next, predecessor = b4ptr(victim)->prev;
    h4free(&g4.block_pool, victim);
    if (v->oldest_cached == victim) v->oldest_cached = successor;
    if (v->newest_cached == victim) v->newest_cached = predecessor;
    if (--v->cached_count < v->cached_minimum) i4g.steal_rover = i4next_in_turn(victim_index);
}

// Frees the deepest block of the path without writing it.
void drop_deepest(IndexFile* f) {
    int16_t b = f->path;
    int16_t parent = b4ptr(b)->prev;
    h4free(&g4.block_pool, b);
    f->path = parent;
}

// True when the path cannot go one level deeper to `wanted`: it is on the path already (a
// cycle), or the path is as deep as no valid tree is.
bool path_refuses(const IndexFile* f, int32_t wanted) {
    int16_t depth = 0;
    for (int16_t b = f->path; b >= 0; b = b4ptr(b)->prev) {
        if (b4ptr(b)->block_number == wanted || ++depth >= MAX_DEPTH) return true;
    }
    return false;
}

}  // namespace

int16_t b4take(int16_t index, int16_t after) {
    steal_if_full(index);
    return h4get(&g4.block_pool, after);
}

int16_t b4get(int16_t index) {
    int16_t b = b4take(index, i4ptr(index)->path);
    if (b < 0) return -1;
    i4ptr(index)->path = b;
    return b;
}

int16_t b4descend(int16_t index, int16_t end) {
    IndexFile* f = i4ptr(index);
    int32_t wanted;
    if (f->path < 0) {
        wanted = i4root_block(f);
    } else {
        // A leaf has no children, whatever its later entries hold.
        if (b4is_leaf(index)) return -1;
        const char* e = b4current_entry(index);
        if (!e) return -1;
        wanted = get32(e + ndx::CHILD_BLOCK);
        if (wanted <= 0) {
            u4error(140);  // an interior entry without a child: a damaged block
            return -2;
        }
    }
    // A block number no valid tree can hold, a block already on the path or a path deeper than
    // any valid tree is a damaged file: refuse it as unreadable.
    if (wanted < 1 || wanted > MAX_BLOCK || wanted >= i4free_block(f) || path_refuses(f, wanted)) {
        u4error(140);
        return -2;
    }

    // Should the block not be among the cached ones, the store is asked next: its table entry
    // is on its way meanwhile.
    const bool stored = b4stored(f);
    if (stored) b4images::prefetch(f->image_identity, wanted);
    int16_t found = -1;
    for (int16_t b = f->newest_cached; b >= 0; b = b4ptr(b)->prev) {
        if (b4ptr(b)->block_number == wanted) {
            found = b;
            break;
        }
    }
    if (found >= 0) {
        IndexBlock* blk = b4ptr(found);
        if (f->oldest_cached == found) f->oldest_cached = blk->next;
        if (f->newest_cached == found) f->newest_cached = blk->prev;
        h4unlink(&g4.block_pool, found);
        --f->cached_count;
        h4link(&g4.block_pool, f->path, found, 0);
        f->path = found;
    } else {
        found = b4get(index);
        if (found < 0) return -3;
        f = i4ptr(index);
        IndexBlock* blk = b4ptr(found);
        int32_t n = BLOCK_SIZE;
        if (!stored || !b4images::find(f->image_identity, wanted, blk->image)) {
            ++i4g.block_reads;
            // Within a length the lock keeps, a copy from the file's mapping: the index lock,
            // held for reading or writing, keeps every other program from changing the file, and
            // this program's own writes only lengthen it. (Another program's opener rolling back
            // a dead writer's change takes only the journal lock: a block it cut off reads short
            // all the same.)
            // A file that is not mapped is read with pread whatever its length: on a network
            // drive asking for it would cost a round trip to the file server.
            int32_t known = 0;
            if (f->locked != 0 && !stored) {
                if (f->known_length == 0) f->known_length = std::max(dos::length(f->handle), 0);
                known = f->known_length;
            }
            dos::KnownRead how;
            n = dos::read_known(f->handle, known, wanted * BLOCK_SIZE, blk->image, BLOCK_SIZE, &how);
            if (how == dos::KnownRead::mapping) ++i4g.block_copies;
            if (n == BLOCK_SIZE && stored) b4images::keep(f->image_identity, wanted, blk->image);
        }
        int16_t count = b4key_count(blk);
        if (n != BLOCK_SIZE || count < 0 || count > i4capacity(f)) {
            // Short, or a key count no block can hold. The failed block leaves the path, so
            // the next operation starts again from what was there before.
            drop_deepest(f);
            u4error(140);
            return -2;
        }
        blk->block_number = wanted;
    }
    IndexBlock* blk = b4ptr(found);
    if (end < 0) {
        blk->position = 0;
    } else {
        blk->position = b4key_count(blk);
        if (b4leaf_image(blk)) --blk->position;
    }
    return found;
}

int16_t b4ascend(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return -2;
    int16_t b = f->path;
    int16_t parent = b4ptr(b)->prev;
    if (parent < 0) return -1;
    h4unlink(&g4.block_pool, b);
    f->path = parent;
    h4link(&g4.block_pool, f->newest_cached, b, 0);
    if (f->oldest_cached < 0) f->oldest_cached = b;
    f->newest_cached = b;
    ++f->cached_count;
    return parent;
}

char* b4current_entry(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return nullptr;
    IndexBlock* b = b4ptr(f->path);
    if (b->position < 0 || b->position > b4key_count(b)) return nullptr;
    return reinterpret_cast<char*>(b->image) + ENTRY_AREA + b->position * i4entry_length(f);
}

int16_t b4is_leaf(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return 0;
    return b4leaf_image(b4ptr(f->path));
}

int16_t b4write_block(int16_t index, int16_t block) {
    IndexBlock* b = b4ptr(block);
    ++i4g.block_writes;
    IndexFile* f = i4ptr(index);
    if (b->block_number < 1 || b->block_number > MAX_BLOCK ||
        dos::write_at(f->handle, b->block_number * BLOCK_SIZE, b->image, BLOCK_SIZE) != BLOCK_SIZE) {
        f->known_length = 0;  // the file may have grown by part of the block
        // The file may hold anything there now: the block must be read again. Still dirty:
        // the next write-back tries again.
        if (b4stored(i4ptr(index))) b4images::forget(i4ptr(index)->image_identity, b->block_number);
        u4error(160);
        return -1;
    }
    // A block past the end lengthened the file.
    if (f->known_length > 0) f->known_length = std::max(f->known_length, (b->block_number + 1) * BLOCK_SIZE);
    if (b4stored(f)) b4images::keep(f->image_identity, b->block_number, b->image);
    b->dirty = 0;
    return 0;
}

int16_t b4release_all(int16_t index) {
    IndexFile* f = i4ptr(index);
    f->image_identity = b4images::new_identity();
    while (f->path >= 0) {
        int16_t b = f->path;
        int16_t rc = b4ptr(b)->dirty ? b4write_block(index, b) : 0;
        drop_deepest(f);
        if (rc < 0) return -1;
    }
    while (f->newest_cached >= 0) {
        int16_t b = f->newest_cached;
        int16_t rc = b4ptr(b)->dirty ? b4write_block(index, b) : 0;
        f->newest_cached = b4ptr(b)->prev;
        h4free(&g4.block_pool, b);
        --f->cached_count;
        if (rc < 0) {
            if (f->newest_cached < 0) f->oldest_cached = -1;
            return -1;
        }
    }
    f->oldest_cached = -1;
    f->newest_cached = -1;
    f->cached_count = 0;
    return 0;
}

void b4discard_all(int16_t index) {
    IndexFile* f = i4ptr(index);
    f->image_identity = b4images::new_identity();
    while (f->path >= 0) drop_deepest(f);
    while (f->newest_cached >= 0) {
        int16_t b = f->newest_cached;
        f->newest_cached = b4ptr(b)->prev;
        h4free(&g4.block_pool, b);
    }
    f->oldest_cached = -1;
    f->cached_count = 0;
}
