// NDX fixtures for the index tests: build a valid B+-tree file from sorted (key, record) pairs
// with a chosen block capacity and fill, and read any NDX file back with a checker that proves
// the tree well formed (block bounds, key order, upper-bound separators, uniform depth, no block
// reached twice) and lists its leaf entries in order. Independent of the engine's own code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ndxb {

struct Options {
    int16_t key_length = 10;
    bool numeric = false;        // key_form 1 and 8-byte double keys
    int16_t entry_length = 0;    // 0: key_length + 8 rounded up to a multiple of 4
    int16_t block_capacity = 0;  // 0: 508 / entry_length, as dBASE-style writers set it
    int16_t leaf_fill = 0;       // keys per leaf, 0: block_capacity
    int16_t interior_fill = 0;   // keys per interior block, 0: block_capacity
    int16_t unique = 0;
    int16_t change_counter = 0;
    std::string expression = "NAME";
};

// One leaf entry. `key` holds key_length bytes (character keys) or the 8 bytes of a double.
struct Entry {
    std::string key;
    int32_t record = 0;
};

// Character key padded with blanks (or cut) to `length` bytes.
std::string char_key(const std::string& text, int length);
// The 8 bytes of a double key.
std::string num_key(double value);
double key_number(const std::string& key);

int16_t effective_entry_length(const Options& o);
int16_t effective_capacity(const Options& o);

// The whole file image. Entries must be in key order (equal keys in the order given).
std::vector<uint8_t> build(const Options& o, const std::vector<Entry>& entries);
bool write_file(const std::string& path, const std::vector<uint8_t>& image);
bool write_ndx(const std::string& path, const Options& o, const std::vector<Entry>& entries);

// What the checker found in a file.
struct Tree {
    std::string error;  // empty when the tree is well formed
    int16_t key_length = 0, capacity = 0, entry_length = 0, key_form = 0, unique = 0;
    uint16_t change_counter = 0;
    int32_t root = 0, free_block = 0, depth = 0;
    std::string expression;
    std::vector<Entry> entries;          // leaf entries in tree order
    int32_t single_child_interiors = 0;  // interior blocks with key_count 0
    // The entries Perl's XBase::Index lists: it reads an interior block of key_count 0 (one
    // child, which removals leave) as empty, and so skips the subtree below it.
    std::vector<Entry> peer_entries;
};
Tree read_tree(const std::string& path);
Tree read_tree(const std::vector<uint8_t>& image);

// Compares two keys of a tree (character: unsigned bytes; numeric: doubles).
int compare(const Tree& t, const std::string& a, const std::string& b);

// Checks the tree and that its entries are exactly `expected` (any order among equal keys
// unless `exact_order`). Returns an empty string when sound, else what is wrong.
std::string check(const std::string& path, std::vector<Entry> expected, bool exact_order = false);

// Runs Perl's index_dump on the file; returns its output lines, or a single line starting with
// "ERROR" when it cannot be run. `available` tells whether the peer is installed; tests that
// need it skip, giving INDEX_DUMP_MISSING as the reason, when it is not.
inline constexpr const char* INDEX_DUMP_MISSING =
    "index_dump is not installed (Debian package libdbd-xbase-perl, which scripts/deps installs)";
bool index_dump_available();
std::vector<std::string> index_dump(const std::string& path);
// The line index_dump prints for an entry of a tree.
std::string dump_line(const Tree& t, const Entry& e);
// What index_dump lists for the file, against what it should list (peer_entries), both sorted
// so that the order of equal keys does not matter. Empty when they agree; an absent peer is a
// difference, so that a test which forgets to skip cannot pass unchecked.
std::string compare_with_index_dump(const std::string& path);

}  // namespace ndxb
