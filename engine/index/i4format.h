// NDX index files as the engine holds them: the file layout (512-byte blocks, a 280-byte header
// in block 0), the record of one open index (IndexFile, an entry of g4.index_pool), the record
// of one cached block (IndexBlock, an entry of g4.block_pool) and the block cache shared by all
// open indexes. Searching, skipping and changing keys (i4search.cpp, i4change.cpp) work only
// through the operations declared here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

constexpr int32_t BLOCK_SIZE = 512;
constexpr int16_t HEADER_SIZE = 280;    // bytes of block 0 the engine reads and writes
constexpr int16_t ENTRY_AREA = 4;       // offset of entry 0 in a node block
constexpr int16_t CACHED_MINIMUM = 20;  // released blocks an index keeps before the rover moves
constexpr int16_t MAX_DEPTH = 32;       // no index a 32-bit file can hold is this deep
constexpr int32_t MAX_BLOCK = 0x7FFFFFFF / BLOCK_SIZE - 1;  // last block a 32-bit offset reaches
constexpr int HEADER_READ_TRIES = 3;  // header reads at open that may fail outright

// Header offsets (block 0). All integers little-endian.
namespace ndx {
constexpr int ROOT_BLOCK = 0;
constexpr int FREE_BLOCK = 4;
constexpr int KEY_LENGTH = 12;
constexpr int BLOCK_CAPACITY = 14;
constexpr int KEY_FORM = 16;
constexpr int ENTRY_LENGTH = 18;
constexpr int CHANGE_COUNTER = 20;
constexpr int UNIQUE_KEYS = 22;
constexpr int KEY_EXPRESSION = 24;
constexpr int KEY_EXPRESSION_SIZE = 256;
// Entry offsets.
constexpr int CHILD_BLOCK = 0;
constexpr int RECORD_NUMBER = 4;
constexpr int KEY = 8;
}  // namespace ndx

inline int16_t get16(const void* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline int32_t get32(const void* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void put16(void* p, int16_t v) {
    std::memcpy(p, &v, 2);
}
inline void put32(void* p, int32_t v) {
    std::memcpy(p, &v, 4);
}

// One cached 512-byte block. `position`: in an interior block the child followed (0 to
// key_count); in a leaf the current key (0 to key_count - 1), key_count after the last key,
// key_count + 1 after the end of the index.
struct IndexBlock {
    int16_t next, prev;  // pool links: the path (prev = parent) or the cached list
    int16_t dirty;
    int32_t block_number;
    int16_t position;
    uint8_t image[BLOCK_SIZE];
};

// One open index. The path runs from the root (no prev) down through `next` to `path`, the
// deepest block; the cached list runs from oldest_cached through `next` to newest_cached.
struct IndexFile {
    int16_t next, prev;  // pool links: prev leads to the older indexes of the same data file
    char name[64];
    int16_t handle;
    int16_t locked;  // -1 while this program holds the index lock
    int16_t locked_shared;  // the lock is held for reading only
    int16_t data_file;
    // The file's length as learned under the index lock (fstat) and kept since by this program's
    // own writes; 0 unknown. Kept across an unlock while the change counter stays: every change
    // of another program moves the counter, and a roll-back puts back the length from before.
    int32_t known_length;
    const std::string* journal_name;  // how the journal names it; null until first needed
    char* key_expr;  // compiled key expression, owned
    int16_t path;
    int16_t oldest_cached;
    int16_t newest_cached;
    int16_t cached_count;
    int16_t cached_minimum;
    char key_type;  // 'C', 'N' or 'D'
    int16_t counter_seen;
    int16_t header_in_file;  // the file holds `header` as it is now (a record write wrote it)
    uint32_t image_identity;  // under which the image store knows this index's blocks
    uint8_t header[HEADER_SIZE];
};

// Engine-wide state of the index engine.
struct IndexEngineState {
    int16_t steal_rover = -1;  // index b4get takes its next block from
    // Counters for tests and measurements; nothing in the engine depends on them.
    int32_t block_reads = 0;   // blocks taken from the file, by a system call or a mapping
    int32_t block_copies = 0;  // of those, copies from the file's mapping (no system call)
    int32_t block_writes = 0;
    int32_t leaf_searches = 0;  // b4find_in_block calls
    int16_t search_followed = 0;  // the last search went on past the leaf it was led to
    // Fault seam (tests only): that many header reads at open fail outright, as a read error
    // would; the platform's seam makes reads short but not failed.
    int failing_header_reads = 0;
    // Non-zero while a record write's index changes are in memory only: they reach the file
    // through the journal, so no dirty block is stolen (written early) meanwhile.
    int16_t write_in_memory = 0;
};
extern IndexEngineState i4g;

IndexFile* i4ptr(int16_t index);
IndexBlock* b4ptr(int16_t block);
// Whether the image store keeps the blocks of this index: only when the host cannot map its
// file. A mapped file's blocks are read from the mapping under the index lock, which is never
// behind the file and copies nothing twice. The answer can turn to true (the host refused a
// mapping) but never back while the file is open, so the store never holds an image from
// before a write it missed.
bool b4stored(const IndexFile* f);

// Header fields of an open index.
inline int32_t i4root_block(const IndexFile* f) {
    return get32(f->header + ndx::ROOT_BLOCK);
}
inline int32_t i4free_block(const IndexFile* f) {
    return get32(f->header + ndx::FREE_BLOCK);
}
inline int16_t i4hdr_key_length(const IndexFile* f) {
    return get16(f->header + ndx::KEY_LENGTH);
}
inline int16_t i4capacity(const IndexFile* f) {
    return get16(f->header + ndx::BLOCK_CAPACITY);
}
inline int16_t i4key_form(const IndexFile* f) {
    return get16(f->header + ndx::KEY_FORM);
}
inline int16_t i4entry_length(const IndexFile* f) {
    return get16(f->header + ndx::ENTRY_LENGTH);
}
inline int16_t i4change_counter(const IndexFile* f) {
    return get16(f->header + ndx::CHANGE_COUNTER);
}
// Leaf entries a sound file of this size can hold. A walk over more has met the same blocks
// again through children they share: a damaged tree.
inline int32_t i4entry_limit(const IndexFile* f) {
    return (i4free_block(f) - 1) * i4capacity(f);
}

// Node block fields.
inline int16_t b4key_count(const IndexBlock* b) {
    return get16(b->image);
}
inline void b4set_key_count(IndexBlock* b, int16_t n) {
    put16(b->image, n);
}
// A leaf exactly when the first entry has no child.
inline int16_t b4leaf_image(const IndexBlock* b) {
    return get32(b->image + ENTRY_AREA + ndx::CHILD_BLOCK) == 0 ? 1 : 0;
}

// ---- block cache ---------------------------------------------------------------------------
// A block entry linked behind `after` (stealing a released block when the pool is full).
int16_t b4take(int16_t index, int16_t after);
int16_t b4get(int16_t index);
int16_t b4descend(int16_t index, int16_t end);
int16_t b4ascend(int16_t index);
char* b4current_entry(int16_t index);
int16_t b4is_leaf(int16_t index);
int16_t b4write_block(int16_t index, int16_t block);
int16_t b4release_all(int16_t index);
// Frees every block of the index without writing anything (an index given up as unusable).
void b4discard_all(int16_t index);
int16_t i4next_in_turn(int16_t index);

// ---- open and close -------------------------------------------------------------------------
// Whether the first bytes of a file (at least ndx::KEY_EXPRESSION of them) describe an index
// this engine can use: key and entry lengths, capacity and free block within their bounds.
bool i4header_valid(const uint8_t* header);
// Closes an index that i4close_file could not close: its blocks are dropped unwritten, its lock
// byte released, its file closed and its entry given back. Always succeeds.
void i4discard(int16_t index);

// ---- search and skip ------------------------------------------------------------------------
// i4search_key with `follow` 0: the search stops in the leaf the separators lead to, even when
// every key left there is below the search key (result 3). Insertion uses this position.
// `whole` 1 takes a character key as its whole key_length bytes rather than as a text ending at
// its first NUL: a record's key is compared so, NUL bytes and all (a zero-filled record holds
// nothing else), or insertion would take it for a partial key and place it out of order.
int16_t i4search(int16_t index, const void* key, int16_t follow, int16_t whole = 0);
int16_t b4find_in_block(int16_t index, const void* key, int16_t whole = 0);
// i4locate_entry, with `whole` as for i4search.
int16_t i4locate(int16_t index, const void* key, int32_t record, int16_t whole);
// Descends to the place a new entry of `key` takes, behind every entry with an equal key: at
// each block the first entry whose key is greater (an interior block's trailing child when no
// separator is), without walking a run of equal keys. The leaf's position is that place, from 0
// to key_count. Separators are upper bounds of their subtrees and lower bounds of the next, so
// the place is the same in index order as the walk's, though at a leaf boundary it may be the
// start of the next leaf rather than the end of the previous one.
int16_t i4upper_bound(int16_t index, const void* key);
// Key of the current leaf entry; null (error 140) when the index stands on none.
const uint8_t* i4current_key(int16_t index);
int32_t b4move(int16_t index, int32_t n);

// ---- insertion and removal ------------------------------------------------------------------
int16_t b4insert_entry(int16_t index, const void* entry);
int16_t b4delete_entry(int16_t index);
