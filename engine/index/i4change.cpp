// Keeping an index in step with written records: build a record's key, add a (key, record)
// entry with block splits that can grow the tree by a new root, and remove an entry, unhooking
// blocks that lose their last entry. No change ever touches a byte outside its 512-byte block:
// a full interior block keeps only its trailing child's number behind the last key.
#include <algorithm>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/index/b4images.h"
#include "engine/index/i4format.h"
#include "engine/index/i4hints.h"
#include "engine/index/i4index.h"
#include "engine/journal/j4journal.h"
#include "platform/dos/dos.h"

namespace {

// Block entries taken before a split divides anything, so that a split never stops half way.
struct Reserve {
    int16_t head = -1;
    int16_t count = 0;
};

uint8_t* entry_at(const IndexFile* f, IndexBlock* b, int16_t i) {
    return b->image + ENTRY_AREA + i * i4entry_length(f);
}

// Notes where the entries of block b (a leaf) or its children (an interior block) now stand.
void note_block(int16_t index, const IndexBlock* b) {
    if (!i4hints::kept(index)) return;
    const IndexFile* f = i4ptr(index);
    const int16_t count = b4key_count(b);
    const bool leaf = b4leaf_image(b) != 0;
    const uint8_t* e = b->image + ENTRY_AREA;
    for (int16_t i = 0; i < count + (leaf ? 0 : 1); ++i, e += i4entry_length(f)) {
        if (e + 8 > b->image + BLOCK_SIZE) break;
        if (leaf) {
            i4hints::note_entry(index, get32(e + ndx::RECORD_NUMBER), b->block_number);
        } else {
            i4hints::note_child(index, get32(e + ndx::CHILD_BLOCK), b->block_number);
        }
    }
}

// Inserts into a block that has room, at `position`. Entries pushed past the end are dropped.
void insert_in_block(int16_t index, const IndexFile* f, IndexBlock* b, int16_t position,
                     const uint8_t* entry) {
    if (b4leaf_image(b)) {
        i4hints::note_entry(index, get32(entry + ndx::RECORD_NUMBER), b->block_number);
    } else {
        i4hints::note_child(index, get32(entry + ndx::CHILD_BLOCK), b->block_number);
    }
    const int16_t length = i4entry_length(f);
    const int32_t at = ENTRY_AREA + position * length;
    b4set_key_count(b, static_cast<int16_t>(b4key_count(b) + 1));
    b->dirty = 1;
    if (at + length < BLOCK_SIZE)
        std::memmove(b->image + at + length, b->image + at, BLOCK_SIZE - at - length);
    std::memcpy(b->image + at, entry, std::min<int32_t>(length, BLOCK_SIZE - at));
}

// Entries a split at the deepest block needs: one per full block from the deepest up, and one
// more for a new root when every block of the path is full.
int16_t entries_needed(const IndexFile* f) {
    int16_t need = 0;
    for (int16_t b = f->path; b >= 0; b = b4ptr(b)->prev) {
        if (b4key_count(b4ptr(b)) < i4capacity(f)) break;
        ++need;
        if (b4ptr(b)->prev < 0) ++need;
    }
    return need;
}

void release_reserve(Reserve& r) {
    while (r.head >= 0) {
        int16_t next = b4ptr(r.head)->next;
        h4free(&g4.block_pool, r.head);
        r.head = next;
    }
    r.count = 0;
}

bool fill_reserve(int16_t index, Reserve& r, int16_t need) {
    int16_t last = -1;
    while (r.count < need) {
        int16_t b = b4take(index, last);
        if (b < 0) {
            release_reserve(r);
            return false;
        }
        if (r.head < 0) r.head = b;
        last = b;
        ++r.count;
    }
    return true;
}

// Takes a reserved entry and links it under the deepest block of the path.
int16_t take_reserved(int16_t index, Reserve& r) {
    int16_t b = r.head;
    r.head = b4ptr(b)->next;
    --r.count;
    h4unlink(&g4.block_pool, b);
    IndexFile* f = i4ptr(index);
    h4link(&g4.block_pool, f->path, b, 0);
    f->path = b;
    return b;
}

int16_t insert(int16_t index, const uint8_t* entry, Reserve& r) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return -1;
    const int16_t length = i4entry_length(f);
    const int16_t b_entry = f->path;
    IndexBlock* b = b4ptr(b_entry);
    int16_t count = b4key_count(b);
    if (b->position < 0 || b->position > count) return -1;
    if (count < i4capacity(f)) {
        j4before_change(index, b);
        insert_in_block(index, f, b, b->position, entry);
        return 0;
    }
    if (r.count <= 0) return -1;  // cannot happen: the reserve was counted for this path

    // Split: the old block keeps the upper half, the lower half moves to a new block at the end
    // of the file.
    const int16_t n_entry = take_reserved(index, r);
    IndexBlock* n = b4ptr(n_entry);
    b = b4ptr(b_entry);
    j4before_change(index, b);
    n->dirty = 1;
    n->block_number = b->block_number;
    n->position = b->position;
    std::memcpy(n->image, b->image, BLOCK_SIZE);
    b->dirty = 1;
    const int16_t half = static_cast<int16_t>(count / 2);
    const bool leaf = b4leaf_image(b) != 0;
    b4set_key_count(b, static_cast<int16_t>(count - half));
    b->position = static_cast<int16_t>(b->position - half);
    std::memmove(b->image + ENTRY_AREA, b->image + ENTRY_AREA + half * length,
                 BLOCK_SIZE - ENTRY_AREA - half * length);
    b4set_key_count(n, half);
    n->block_number = i4free_block(f);
    put32(f->header + ndx::FREE_BLOCK, i4free_block(f) + 1);
    f->header_in_file = 0;

    uint8_t separator[BLOCK_SIZE];
    std::memcpy(separator, entry_at(f, n, static_cast<int16_t>(half - 1)), length);
    put32(separator + ndx::CHILD_BLOCK, n->block_number);
    put32(separator + ndx::RECORD_NUMBER, 0);

    // In an interior block the lower half's last entry becomes its trailing child; its key has
    // moved up into the separator.
    if (!leaf) b4set_key_count(n, static_cast<int16_t>(half - 1));
    if (n->position < half) {
        insert_in_block(index, f, n, n->position, entry);
        b4ascend(index);
    } else {
        b4ascend(index);
        insert_in_block(index, f, b, b->position, entry);
    }
    // The lower half's entries (or children) moved to the new block.
    note_block(index, n);

    if (b4ascend(index) >= 0) return insert(index, separator, r);

    // The root was split: a new root above it with the two halves as its children.
    const int16_t root_entry = r.head;
    r.head = b4ptr(root_entry)->next;
    --r.count;
    h4unlink(&g4.block_pool, root_entry);
    h4link(&g4.block_pool, b_entry, root_entry, 1);
    IndexBlock* root = b4ptr(root_entry);
    b = b4ptr(b_entry);
    root->dirty = 1;
    b->dirty = 1;
    root->block_number = i4free_block(f);
    put32(f->header + ndx::FREE_BLOCK, i4free_block(f) + 1);
    f->header_in_file = 0;
    put32(f->header + ndx::ROOT_BLOCK, root->block_number);
    b4set_key_count(root, 1);
    root->position = 0;
    std::memcpy(entry_at(f, root, 0), separator, length);
    uint8_t* trailing = entry_at(f, root, 1);
    put32(trailing + ndx::CHILD_BLOCK, b->block_number);
    put32(trailing + ndx::RECORD_NUMBER, 0);
    note_block(index, root);
    b4ascend(index);
    return 0;
}

}  // namespace

char* i4record_key(int16_t index) {
    IndexFile* f = i4ptr(index);
    char* result = e4eval(f->key_expr);
    if (!result) return nullptr;
    if (e4type() == 'D') {
        double day;
        if (c4date_to_day(result, &day) == -1) {
            u4error(515);
            return nullptr;
        }
        std::memcpy(result, &day, sizeof day);
    }
    return result;
}

int16_t b4insert_entry(int16_t index, const void* entry) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return -1;
    const int16_t need = entries_needed(f);
    if (i4free_block(f) > MAX_BLOCK - need) {
        u4error(160);  // the file cannot grow by the blocks a split needs
        return -1;
    }
    Reserve r;
    if (!fill_reserve(index, r, need)) return -1;
    int16_t rc = insert(index, static_cast<const uint8_t*>(entry), r);
    release_reserve(r);
    return rc;
}

namespace {

// Inserts the entry for (key, record) where the path stands, and counts the change.
int16_t i4place_entry(int16_t index, const void* key, int32_t record) {
    IndexFile* f = i4ptr(index);
    uint8_t entry[BLOCK_SIZE] = {};
    put32(entry + ndx::RECORD_NUMBER, record);
    std::memcpy(entry + ndx::KEY, key, i4hdr_key_length(f));
    if (b4insert_entry(index, entry) < 0) return -1;
    f = i4ptr(index);
    if (i4change_counter(f) != static_cast<int16_t>(f->counter_seen + 1)) {
        put16(f->header + ndx::CHANGE_COUNTER, static_cast<int16_t>(f->counter_seen + 1));
        f->header_in_file = 0;
    }
    return 0;
}

}  // namespace

int16_t i4add_key(int16_t index, const void* key, int32_t record) {
    // Exclusive before anything is read: the searches below then keep it.
    if (i4lock_file(index, 1) < 0) return -1;
    int16_t rc = i4locate(index, key, record, 1);
    if (rc < 0) return -1;
    if (rc == 0) return 2;
    if ((rc == 1 || rc == 4) && i4unique(index)) return 1;
    if ((rc == 2 || rc == 3) && i4g.search_followed) {
        // The key is new: it goes where the separators lead, appended to that leaf when every
        // key there is below it (searching would have gone on into the following leaf).
        rc = i4search(index, key, 0, 1);
        if (rc < 0) return -1;
    }
    if (rc == 1 && b4ptr(i4ptr(index)->path)->position == 0) {
        // The run of equal keys ends at the end of the previous leaf. Put the entry there, behind
        // the last of them: in front of the next leaf's first key it could stand below that
        // leaf's separator (removals leave separators above their leaves), and a later key
        // appended to the previous leaf would then precede it.
        if (i4skip(index, -1) != -1) return -1;
        IndexBlock* b = b4ptr(i4ptr(index)->path);
        b->position = static_cast<int16_t>(b->position + 1);
    }
    if (rc == 3 || rc == 4) {
        if (!b4is_leaf(index) && i4last_key(index) < 0) return -1;
        IndexBlock* b = b4ptr(i4ptr(index)->path);
        b->position = b4key_count(b);
    }
    return i4place_entry(index, key, record);
}

int16_t i4add_searched_key(int16_t index, const void* key, int32_t record, int16_t rc,
                           int16_t followed) {
    if ((rc != 2 && rc != 3) || followed || i4blank_date_alias(index, key))
        return i4add_key(index, key, record);
    // Held since the search; a lock taken again would have dropped the path.
    if (i4lock_file(index, 1) < 0) return -1;
    if (i4ptr(index)->path < 0 || !b4is_leaf(index)) return i4add_key(index, key, record);
    // Where i4add_key's own search would stand: at the first greater key, or behind the leaf's
    // last one.
    if (rc == 3) {
        IndexBlock* b = b4ptr(i4ptr(index)->path);
        b->position = b4key_count(b);
    }
    return i4place_entry(index, key, record);
}

int16_t i4insert_key(int16_t index, const void* key, int32_t record) {
    if (i4unique(index)) return i4add_key(index, key, record);
    if (i4upper_bound(index, key) < 0) return -1;
    return i4place_entry(index, key, record);
}

int16_t b4delete_entry(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return -1;
    IndexBlock* b = b4ptr(f->path);
    const int16_t length = i4entry_length(f);
    const int16_t count = b4key_count(b);
    const bool leaf = b4leaf_image(b) != 0;
    if (b->position < 0 || b->position > count) return -1;
    j4before_change(index, b);
    b->dirty = 1;
    if (b->position < i4capacity(f)) {
        const int32_t at = ENTRY_AREA + b->position * length;
        std::memmove(b->image + at, b->image + at + length, BLOCK_SIZE - at - length);
    }
    b4set_key_count(b, static_cast<int16_t>(count - 1));
    if (count - 1 < 0) return 0;
    return static_cast<int16_t>(leaf ? count - 1 : count);
}

static int16_t remove_entry(int16_t index, const void* key, int32_t record);
static int16_t remove_here(int16_t index);

namespace {

// After the deepest block of the path lost its greatest key, whose new greatest is `greatest`:
// the separator that bounds the block from above (in the nearest ancestor where the path does
// not follow the trailing child) comes down to it. Separators stay upper bounds of their
// subtrees; other readers also take them for the greatest key below, and find keys by it.
void lower_separators(int16_t index, const uint8_t* greatest) {
    IndexFile* f = i4ptr(index);
    uint8_t key[BLOCK_SIZE];
    std::memcpy(key, greatest, static_cast<size_t>(i4hdr_key_length(f)));
    for (int16_t a = b4ptr(f->path)->prev; a >= 0; a = b4ptr(a)->prev) {
        IndexBlock* above = b4ptr(a);
        if (above->position >= b4key_count(above)) continue;  // the trailing child: no separator here
        uint8_t* separator = entry_at(f, above, above->position) + ndx::KEY;
        if (i4compare_keys(index, separator, key) > 0) {
            j4before_change(index, above);
            above->dirty = 1;
            std::memcpy(separator, key, static_cast<size_t>(i4hdr_key_length(f)));
        }
        return;
    }
}

}  // namespace

int16_t i3remove(int16_t index, const void* key, int32_t record) {
    if (i4lock_file(index, 1) < 0) return -1;
    const int16_t rc = remove_entry(index, key, record);
    const void* alias = rc == 1 ? i4blank_date_alias(index, key) : nullptr;
    // A blank date's entry written by another library stands under that library's key.
    return alias ? remove_entry(index, alias, record) : rc;
}

namespace {

// Puts the path on the entry of (key, record) by the hints: from the root the header names down
// through the parents learnt to the leaf the record was last seen in, each block taken through
// the cache under the lock and checked. 1 there, 0 when the hints do not lead to it, -1 when a
// block cannot be read.
int16_t path_by_hints(int16_t index, const void* key, int32_t record) {
    int32_t chain[MAX_DEPTH];
    int16_t depth = 0;
    const int32_t root = i4root_block(i4ptr(index));
    for (int32_t b = i4hints::leaf_of(index, record); b != root; b = i4hints::parent_of(index, b)) {
        if (b <= 0 || depth >= MAX_DEPTH - 1) return 0;
        chain[depth++] = b;
    }
    while (b4ascend(index) >= 0) {
    }
    if (i4ptr(index)->path < 0 && b4descend(index, -1) < 0) return -1;
    if (b4ptr(i4ptr(index)->path)->block_number != root) return 0;
    for (int16_t level = static_cast<int16_t>(depth - 1); level >= 0; --level) {
        IndexFile* f = i4ptr(index);
        IndexBlock* b = b4ptr(f->path);
        if (b4leaf_image(b)) return 0;
        const int16_t count = b4key_count(b);
        int16_t at = 0;
        while (at <= count && get32(entry_at(f, b, at) + ndx::CHILD_BLOCK) != chain[level]) ++at;
        if (at > count) return 0;
        b->position = at;
        const int16_t got = b4descend(index, -1);
        if (got == -2 || got == -3) return -1;
        if (got < 0) return 0;
    }
    IndexFile* f = i4ptr(index);
    IndexBlock* leaf = b4ptr(f->path);
    if (!b4leaf_image(leaf)) return 0;
    for (int16_t i = 0; i < b4key_count(leaf); ++i) {
        const uint8_t* e = entry_at(f, leaf, i);
        if (get32(e + ndx::RECORD_NUMBER) == record && i4compare_keys(index, e + ndx::KEY, key) == 0) {
            leaf->position = i;
            return 1;
        }
    }
    return 0;
}

// Notes the entries of a leaf image from `from` on while they hold `key`: true when the run may
// go on into the next leaf (its last key is the run's).
bool note_leaf(int16_t index, const uint8_t* image, int32_t block, int16_t from, const void* key) {
    const IndexFile* f = i4ptr(index);
    const int16_t count = get16(image);
    if (count <= 0 || count > i4capacity(f)) return false;
    const int16_t length = i4entry_length(f);
    const uint8_t* entries = image + ENTRY_AREA;
    // Keys are in order: when the leaf's last key is the run's, so is every one from here.
    const bool whole = i4compare_keys(index, entries + (count - 1) * length + ndx::KEY, key) == 0;
    for (int16_t i = from; i < count; ++i) {
        const uint8_t* e = entries + i * length;
        if (!whole && i4compare_keys(index, e + ndx::KEY, key) != 0) return false;
        i4hints::note_entry(index, get32(e + ndx::RECORD_NUMBER), block);
    }
    return whole;
}

// A block's image as the cache or, failing that, the file holds it, without taking it into the
// path. False when it cannot be read.
bool peek_block(int16_t index, int32_t block, uint8_t* image) {
    IndexFile* f = i4ptr(index);
    for (int pass = 0; pass < 2; ++pass) {
        for (int16_t b = pass == 0 ? f->path : f->newest_cached; b >= 0; b = b4ptr(b)->prev) {
            if (b4ptr(b)->block_number == block) {
                std::memcpy(image, b4ptr(b)->image, BLOCK_SIZE);
                return true;
            }
        }
    }
    if (block < 1 || block >= i4free_block(f)) return false;
    const bool stored = b4stored(f);
    if (stored && b4images::find(f->image_identity, block, image)) return true;
    const int32_t known = f->locked != 0 && !stored ? f->known_length : 0;
    ++i4g.block_reads;
    dos::KnownRead how;
    const bool read = dos::read_known(f->handle, known, block * BLOCK_SIZE, image, BLOCK_SIZE, &how) == BLOCK_SIZE;
    if (how == dos::KnownRead::mapping) ++i4g.block_copies;
    if (read && stored) b4images::keep(f->image_identity, block, image);
    return read;
}

// Walks the whole run of `key` from its first entry, noting the leaf of every entry and the
// parents of the blocks on the way, so that later removals from the run need no walk. The
// leaves under one parent are read straight into a buffer, not through the path.
int16_t note_run(int16_t index, const void* key) {
    const int16_t rc = i4search(index, key, 1, 1);
    if (rc < 0) return -1;
    if (rc == 2 || rc == 3) return 0;
    uint8_t image[BLOCK_SIZE];
    for (int32_t parents = 0;; ++parents) {
        IndexFile* f = i4ptr(index);
        if (parents > i4free_block(f)) {
            u4error(140);
            return -1;
        }
        for (int16_t b = f->path; b >= 0 && b4ptr(b)->prev >= 0; b = b4ptr(b)->prev)
            i4hints::note_child(index, b4ptr(b)->block_number, b4ptr(b4ptr(b)->prev)->block_number);
        IndexBlock* leaf = b4ptr(f->path);
        if (!note_leaf(index, leaf->image, leaf->block_number, leaf->position, key)) return 0;
        // The leaves that follow under the same parent.
        if (leaf->prev < 0) return 0;  // the root is the leaf
        IndexBlock* parent = b4ptr(leaf->prev);
        const int16_t children = b4key_count(parent);
        for (int16_t p = static_cast<int16_t>(parent->position + 1); p <= children; ++p) {
            const int32_t child = get32(entry_at(f, parent, p) + ndx::CHILD_BLOCK);
            if (!peek_block(index, child, image) || get32(image + ENTRY_AREA + ndx::CHILD_BLOCK) != 0)
                return 0;  // unreadable, or no leaf: the hints simply stay unlearnt
            i4hints::note_child(index, child, parent->block_number);
            if (!note_leaf(index, image, child, 0, key)) return 0;
        }
        // On from the parent's last child to the first leaf of the next parent.
        b4ascend(index);
        for (;;) {
            const int16_t up = b4ascend(index);
            if (up == -1) return 0;  // the root: no leaf follows
            if (up < 0) return -1;
            IndexBlock* b = b4ptr(up);
            if (b->position < b4key_count(b)) {
                ++b->position;
                break;
            }
        }
        int16_t down;
        while ((down = b4descend(index, -1)) >= 0) {
        }
        if (down != -1) return -1;
        b4ptr(i4ptr(index)->path)->position = 0;
    }
}

}  // namespace

static int16_t remove_entry(int16_t index, const void* key, int32_t record) {
    if (i4hints::kept(index)) {
        // Where the hints lead; else the run is walked once for them, and they lead there.
        int16_t there = path_by_hints(index, key, record);
        if (there == 0) {
            if (note_run(index, key) < 0) return -1;
            there = path_by_hints(index, key, record);
        }
        if (there < 0) return -1;
        if (there == 1) return remove_here(index);
    }
    int16_t rc = i4search(index, key, 1, 1);
    if (rc < 0) return -1;
    if (rc == 2 || rc == 3) return 1;
    for (int32_t steps = 0; i4current_record(index) != record; ++steps) {
        if (steps >= i4entry_limit(i4ptr(index))) {
            u4error(140);
            return -1;
        }
        // Through the rest of this leaf entry by entry in place; a skip only into the next.
        IndexFile* f = i4ptr(index);
        IndexBlock* b = b4ptr(f->path);
        if (b4leaf_image(b) && b->position >= 0 && b->position + 1 < b4key_count(b)) {
            ++b->position;
            const uint8_t* e = entry_at(f, b, b->position);
            if (i4compare_keys(index, e + ndx::KEY, key) != 0) return 1;
            continue;
        }
        int32_t moved = i4skip(index, 1);
        if (moved < 0) return -1;
        if (moved == 0) return 1;
        const uint8_t* current = i4current_key(index);
        if (!current) return -1;
        if (i4compare_keys(index, current, key) != 0) return 1;
    }
    return remove_here(index);
}

// Removes the entry the path stands on, unhooking blocks it leaves empty.
static int16_t remove_here(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (i4change_counter(f) != static_cast<int16_t>(f->counter_seen + 1)) {
        put16(f->header + ndx::CHANGE_COUNTER, static_cast<int16_t>(f->counter_seen + 1));
        f->header_in_file = 0;
    }
    for (;;) {
        const IndexBlock* b = b4ptr(i4ptr(index)->path);
        const int16_t position = b->position, count = b4key_count(b);
        const bool leaf = b4leaf_image(b) != 0;
        int16_t left = b4delete_entry(index);
        if (left < 0) return -1;
        if (left != 0) {
            // The greatest key of the block went (a leaf's last key, or an interior block's
            // trailing child, whose separator now bounds the new trailing child): the separators
            // above that bounded it come down to the new greatest key.
            if (leaf ? position == count - 1 : position == count) {
                const IndexBlock* after = b4ptr(i4ptr(index)->path);
                const int16_t last = leaf ? b4key_count(after) - 1 : b4key_count(after);
                lower_separators(index, entry_at(i4ptr(index), b4ptr(i4ptr(index)->path), last) + ndx::KEY);
            }
            return 0;
        }
        int16_t up = b4ascend(index);
        if (up == -2) {
            u4error(950);
            return -1;
        }
        if (up == -1) {
            // The root lost its last entry: it becomes an empty leaf.
            IndexBlock* root = b4ptr(i4ptr(index)->path);
            j4before_change(index, root);
            root->dirty = 1;
            b4set_key_count(root, 0);
            put32(root->image + ENTRY_AREA + ndx::CHILD_BLOCK, 0);
            put32(root->image + ENTRY_AREA + ndx::RECORD_NUMBER, 0);
            return 0;
        }
    }
}
