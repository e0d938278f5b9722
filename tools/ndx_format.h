// NDX files as morvautil reads and writes them without the engine: the header of block 0, the
// bulk build of a whole tree from keys in index order, and a walk over a file's tree that
// lists its leaf entries and every way in which the tree is not well formed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morvautil::ndx {

constexpr int kBlock = 512;
constexpr int kEntryArea = 4;      // entry 0 of a node block
constexpr int kHeaderBytes = 280;  // of block 0, the part the engine reads and writes
constexpr int kExpressionBytes = 256;
constexpr int kMaxDepth = 32;  // no tree of a 32-bit file is deeper

struct Header {
    int32_t root_block = 1;
    int32_t free_block = 2;
    int32_t reserved = 0;  // bytes 8 to 11; see reserved_bytes
    int16_t key_length = 0;
    int16_t block_capacity = 0;
    int16_t key_form = 0;  // 0 character keys, otherwise 8-byte doubles
    int16_t entry_length = 0;
    uint16_t change_counter = 0;
    int16_t unique = 0;  // the engine takes any value but 0 for a unique index
    std::string expression;
};

// The unique flag as other dBASE writers set it: byte 23 = 1 with byte 22 = 0. They read the
// byte at 23; the engine reads the 16-bit value at 22, 256 here.
constexpr int16_t kUniqueFlag = 0x0100;

// Bytes 8 to 11 (as a little-endian value) as other dBASE writers set them, and read the key type
// from: the letter at 9 ('C' character, 'F' numeric, 'D' date) and 0x1B at 11. Bytes 8 and 10
// are taken from `before`. `key_type` is the engine's 'C', 'N' or 'D'.
int32_t reserved_bytes(char key_type, int32_t before = 0);

// Reads the header from the first 280 bytes.
Header decode_header(const uint8_t* block0);
// Writes the header into the first 280 bytes (bytes 280 to 511 are left as they are).
void encode_header(const Header& h, uint8_t* block0);
// Why the engine would refuse the header, or "" when it accepts it.
std::string header_problem(const Header& h);

// key length + 8, rounded up to a multiple of 4, as dBASE-style writers do.
int16_t entry_length_for(int16_t key_length);
int16_t default_capacity(int16_t entry_length);

// Compares two keys of an index (character: unsigned bytes; numeric: doubles, NaN above all).
int compare_keys(const Header& h, const uint8_t* a, const uint8_t* b);

// The blocks of a tree over `count` entries given in index order (`keys` holds key_length bytes
// per entry). Leaves are filled to block_capacity in order, then each interior level over the one
// below, each separator the greatest key of its child. The result holds blocks first_block on,
// and sets root_block and free_block of `h`. No entries: one empty leaf as the root.
std::vector<uint8_t> build_tree(Header* h, const uint8_t* keys, const int32_t* records,
                                size_t count, int32_t first_block = 1);

// What a walk over a file's tree found.
struct TreeFault {
    bool fatal;  // the walk could not go on below this point
    std::string text;
    // Not a fault of the tree: a separator above the greatest key of its subtree, as removals
    // of older writers left them. Readers that take a separator for that greatest key miss keys.
    bool warning = false;
};

struct LeafEntry {
    const uint8_t* key;  // into the file image
    int32_t record;
};

// Walks the tree of a whole file image from its root, depth first, in index order. Calls `entry`
// for each leaf entry and `fault` for each fault of form (block numbers, counts, depth, key order,
// separators, blocks reached twice), and for each warning. Returns false when a fatal fault
// stopped the walk.
bool walk_tree(const std::vector<uint8_t>& image, const Header& h,
               const std::function<void(const LeafEntry&)>& entry,
               const std::function<void(const TreeFault&)>& fault);

}  // namespace morvautil::ndx
