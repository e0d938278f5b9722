// NDX fixture builder and tree checker (see ndx_builder.h).
#include "tests/support/ndx_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

namespace ndxb {
namespace {

// Builds NDX index images in memory and reads them back to prove them well formed. build lays out
// leaves from sorted entries, stacks interior levels on them until one block is left, and writes
// the header last. read_tree goes the other way: it checks the header, walks down from the root,
// and gathers the leaf entries into a Tree together with the first fault it meets. check compares
// those entries with an expected list, and compare_with_index_dump compares them with the output
// of an outside reader. Both take the key form and key length from the Tree through compare or
// dump_line, so a file has to be read before its keys can be judged.
void put16(std::vector<uint8_t>& v, size_t at, int16_t x) {
    std::memcpy(&v[at], &x, 2);
}
void put32(std::vector<uint8_t>& v, size_t at, int32_t x) {
    std::memcpy(&v[at], &x, 4);
}
int16_t get16(const uint8_t* p) {
    int16_t x;
    std::memcpy(&x, p, 2);
    return x;
}
int32_t get32(const uint8_t* p) {
    int32_t x;
    std::memcpy(&x, p, 4);
    return x;
}

// A finished block and the greatest key below it. build hands these up one level, so a parent can
// write its separators without reading its children again.
struct Node {
    int32_t number;
    std::string max_key;
};

}  // namespace

// Cuts first and pads afterwards, so the result has exactly `length` bytes: "AB" with length 4
// gives "AB" and two blanks.
std::string char_key(const std::string& text, int length) {
    std::string k = text.substr(0, length);
    k.resize(length, ' ');
    return k;
}

// Copies the double in the byte order of the host. Zero bytes inside it are part of the key, so
// the string must be handled by size and not as a C string.
std::string num_key(double value) {
    std::string k(8, '\0');
    std::memcpy(k.data(), &value, 8);
    return k;
}

// A string shorter than 8 bytes yields 0 instead of being read past its end.
double key_number(const std::string& key) {
    double d = 0;
    if (key.size() >= 8) std::memcpy(&d, key.data(), 8);
    return d;
}

// The 8 added bytes are the child and record numbers ahead of the key. A 10-byte key gives (10 + 8
// + 3) / 4 * 4 = 20, and a numeric key gives 19 / 4 * 4 = 16.
int16_t effective_entry_length(const Options& o) {
    int16_t key = o.numeric ? 8 : o.key_length;
    return o.entry_length ? o.entry_length : static_cast<int16_t>((key + 8 + 3) / 4 * 4);
}

// 508 is the block less its 4-byte head. Entries of 20 bytes give 25 to a block, entries of 16
// bytes give 31.
int16_t effective_capacity(const Options& o) {
    return o.block_capacity ? o.block_capacity
                            : static_cast<int16_t>(508 / effective_entry_length(o));
}

// Works from the bottom up, because a parent needs the numbers and greatest keys of its children.
// The header waits until the root and the final block count are known.
std::vector<uint8_t> build(const Options& o, const std::vector<Entry>& entries) {
    const int16_t key_length = o.numeric ? 8 : o.key_length;
    const int16_t elen = effective_entry_length(o);
    const int16_t cap = effective_capacity(o);
    // Fills are taken as given and not cut to the capacity, so a caller who sets one must keep it
    // at or below `cap`.
    const int leaf_fill = o.leaf_fill ? o.leaf_fill : cap;
    const int interior_fill = o.interior_fill ? o.interior_fill : cap;
    // Block 0 is set aside for the header. The first new_block therefore returns 1, which leaves 0
    // free to mean "no child" in an entry.
    std::vector<uint8_t> file(512, 0);

    // Growing the vector may move its storage, so blocks are addressed by number and offset; a
    // pointer kept across this call would dangle.
    auto new_block = [&]() {
        int32_t n = static_cast<int32_t>(file.size() / 512);
        file.resize(file.size() + 512, 0);
        return n;
    };
    // Writes as much of an entry as the block holds (a full interior block keeps only the
    // trailing child's number in its last 4 bytes).
    auto put_entry = [&](int32_t block, int i, int32_t child, int32_t record,
                         const std::string& key) {
        // The entry is put together in a zeroed buffer, so a missing key, a short key and the
        // rounding bytes after the key are written as zeros.
        std::vector<uint8_t> e(elen, 0);
        std::memcpy(&e[0], &child, 4);
        std::memcpy(&e[4], &record, 4);
        std::memcpy(&e[8], key.data(), std::min<size_t>(key.size(), key_length));
        size_t at = static_cast<size_t>(block) * 512 + 4 + static_cast<size_t>(i) * elen;
        // With 12-byte entries and capacity 42, the trailing child's entry starts at 4 + 42 * 12 =
        // 508, so just 4 bytes of it are copied. Without this limit the copy would run into the
        // next block.
        size_t room = static_cast<size_t>(block + 1) * 512 - at;
        std::memcpy(&file[at], e.data(), std::min<size_t>(room, elen));
    };

    std::vector<Node> level;
    // With no entries the root is one zeroed block, which reads back as a leaf of count 0. The
    // leaf loop below then does nothing.
    if (entries.empty()) {
        level.push_back({new_block(), std::string()});
    }
    // Leaves are filled to the brim in turn and the last takes what remains: 10 entries at a fill
    // of 4 make leaves of 4, 4 and 2.
    for (size_t i = 0; i < entries.size(); i += leaf_fill) {
        int32_t b = new_block();
        size_t n = std::min<size_t>(leaf_fill, entries.size() - i);
        put16(file, b * 512, static_cast<int16_t>(n));
        for (size_t j = 0; j < n; ++j)
            put_entry(b, j, 0, entries[i + j].record, entries[i + j].key);
        // The input is in key order, so the last key of the leaf is its greatest.
        level.push_back({b, entries[i + n - 1].key});
    }
    // A single leaf skips this loop and is itself the root.
    while (level.size() > 1) {
        std::vector<Node> up;
        // Children are spread evenly, so that no interior block is left with a single child
        // (which readers such as XBase::Index do not follow).
        size_t blocks = (level.size() + interior_fill) / (interior_fill + 1);
        // A block takes interior_fill + 1 children, and the division above rounds up. Six nodes at
        // a fill of 4 need (6 + 4) / 5 = 2 blocks, which take 6 / 2 = 3 and then 3 / 1 = 3
        // children, where greedy filling would leave 5 and 1.
        for (size_t i = 0, k = 0; i < level.size(); ++k) {
            int32_t b = new_block();
            size_t n = (level.size() - i) / (blocks - k);
            // The count is of keys, one fewer than the children.
            put16(file, b * 512, static_cast<int16_t>(n - 1));
            for (size_t j = 0; j < n; ++j) {
                // The trailing child carries no key.
                put_entry(b, j, level[i + j].number, 0,
                          j + 1 < n ? level[i + j].max_key : std::string());
            }
            // The last child's greatest key is not written in this block, but it bounds the whole
            // subtree, so the next level up needs it.
            up.push_back({b, level[i + n - 1].max_key});
            i += n;
        }
        level = up;
    }
    put32(file, 0, level[0].number);
    // The block count includes the header, so this is the number of the first block past the end.
    put32(file, 4, static_cast<int32_t>(file.size() / 512));
    put16(file, 12, key_length);
    put16(file, 14, cap);
    put16(file, 16, o.numeric ? 1 : 0);
    put16(file, 18, elen);
    put16(file, 20, o.change_counter);
    put16(file, 22, o.unique);
    // Stopping at 255 bytes leaves a zero byte behind the text, since the header block started out
    // zeroed.
    std::memcpy(&file[24], o.expression.c_str(), std::min<size_t>(o.expression.size(), 255));
    return file;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& image) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(f);
}

bool write_ndx(const std::string& path, const Options& o, const std::vector<Entry>& entries) {
    return write_file(path, build(o, entries));
}

// The character branch reads key_length bytes of both strings, so neither may be shorter. Bytes
// compare unsigned: 0xE9 sorts after 'z'.
int compare(const Tree& t, const std::string& a, const std::string& b) {
    if (t.key_form != 0) {
        double x = key_number(a), y = key_number(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    int r = std::memcmp(a.data(), b.data(), t.key_length);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Stops at the first fault with `error` set. Entries gathered before the fault stay in the Tree,
// so callers must look at `error` before they use them.
Tree read_tree(const std::vector<uint8_t>& file) {
    Tree t;
    if (file.size() < 512) {
        t.error = "file shorter than one block";
        return t;
    }
    const uint8_t* h = file.data();
    t.root = get32(h + 0);
    t.free_block = get32(h + 4);
    t.key_length = get16(h + 12);
    t.capacity = get16(h + 14);
    t.key_form = get16(h + 16);
    t.entry_length = get16(h + 18);
    t.change_counter = static_cast<uint16_t>(get16(h + 20));
    t.unique = get16(h + 22);
    t.expression = reinterpret_cast<const char*>(h + 24);
    if (t.expression.size() > 255) t.expression.resize(255);
    // A partial block at the end is not counted: 1100 bytes make 2 blocks.
    const int32_t blocks = static_cast<int32_t>(file.size() / 512);
    // The last test makes room for the count, a full set of entries and one trailing child number.
    // Capacity 31 with 16-byte entries needs 4 + 496 + 4 = 504 and passes; 32 needs 520 and fails.
    // The offsets computed in the walk rely on it.
    if (t.key_length < 1 || t.key_length > 100 || t.capacity < 4 || t.capacity > 50 ||
        t.entry_length < t.key_length + 8 || 4 + t.capacity * t.entry_length + 4 > 512) {
        t.error = "bad header";
        return t;
    }
    if (t.free_block > blocks) {
        t.error = "free_block " + std::to_string(t.free_block) + " past the end of the file";
        return t;
    }
    std::set<int32_t> seen;
    int leaf_depth = -1;
    char msg[200];
    // Walks a subtree; `low` / `high` bound its keys (empty = open).
    int hidden = 0;  // inside a subtree the peer does not read
    // A std::function because the lambda calls itself. False means t.error is set, and callers
    // pass it straight up, so the first message is the one kept.
    std::function<bool(int32_t, int, const std::string*, const std::string*, std::string*)> walk =
        [&](int32_t b, int depth, const std::string* low, const std::string* high,
            std::string* max_out) -> bool {
        // Block 0 is the header and can be no part of the tree. This test must come before `img`
        // is formed from `b`.
        if (b < 1 || b >= blocks || b >= t.free_block) {
            snprintf(msg, sizeof msg, "block %d out of range", b);
            t.error = msg;
            return false;
        }
        if (!seen.insert(b).second) {
            snprintf(msg, sizeof msg, "block %d reached twice", b);
            t.error = msg;
            return false;
        }
        // Bounds the recursion: a long chain of distinct blocks would get past the test for
        // repeats.
        if (depth > 40) {
            t.error = "tree too deep";
            return false;
        }
        const uint8_t* img = file.data() + static_cast<size_t>(b) * 512;
        int16_t n = get16(img);
        if (get16(img + 2) != 0) {
            snprintf(msg, sizeof msg, "block %d: bytes 2-3 not zero", b);
            t.error = msg;
            return false;
        }
        // The first entry's child number decides the kind of block. An empty root is zeroed and so
        // counts as a leaf.
        bool leaf = get32(img + 4) == 0;
        if (n < 0 || n > t.capacity) {
            snprintf(msg, sizeof msg, "block %d: key_count %d", b, n);
            t.error = msg;
            return false;
        }
        auto key_at = [&](int i) {
            return std::string(reinterpret_cast<const char*>(img + 4 + i * t.entry_length + 8),
                               t.key_length);
        };
        if (leaf) {
            // The first leaf reached sets the depth that the later ones must match.
            if (leaf_depth < 0) leaf_depth = depth;
            if (depth != leaf_depth) {
                snprintf(msg, sizeof msg, "leaf %d at depth %d, others at %d", b, depth,
                         leaf_depth);
                t.error = msg;
                return false;
            }
            if (n == 0 && b != t.root) {
                snprintf(msg, sizeof msg, "empty leaf %d is referenced", b);
                t.error = msg;
                return false;
            }
            for (int i = 0; i < n; ++i) {
                const uint8_t* e = img + 4 + i * t.entry_length;
                std::string k = key_at(i);
                if (get32(e) != 0) {
                    snprintf(msg, sizeof msg, "leaf %d entry %d has a child", b, i);
                    t.error = msg;
                    return false;
                }
                // Both bounds are inclusive, so equal keys may lie on either side of a separator.
                // The third test also covers the step from one leaf to the next, as t.entries runs
                // on across leaves.
                if ((low && compare(t, k, *low) < 0) || (high && compare(t, k, *high) > 0) ||
                    (!t.entries.empty() && compare(t, k, t.entries.back().key) < 0)) {
                    snprintf(msg, sizeof msg, "leaf %d entry %d (record %d) out of order", b, i,
                             get32(e + 4));
                    t.error = msg;
                    return false;
                }
                t.entries.push_back({k, get32(e + 4)});
                if (!hidden) t.peer_entries.push_back({k, get32(e + 4)});
            }
            if (max_out && n > 0) *max_out = key_at(n - 1);
            return true;
        }
        if (n == 0) ++t.single_child_interiors;
        // A counter and not a flag, because single-child blocks can be nested. It is lowered again
        // after the trailing child, which for such a block is its sole child.
        hidden += n == 0;
        const std::string* lo = low;
        std::string sep;
        // n keys go with n + 1 children, so the loop runs one past the last key.
        for (int i = 0; i <= n; ++i) {
            int32_t child = get32(img + 4 + i * t.entry_length);
            if (child == 0) {
                snprintf(msg, sizeof msg, "interior %d entry %d has no child", b, i);
                t.error = msg;
                return false;
            }
            std::string k = i < n ? key_at(i) : std::string();
            // The trailing child has no key of its own and takes over the bound of the whole
            // block.
            const std::string* hi = i < n ? &k : high;
            std::string sub_max;
            if (!walk(child, depth + 1, lo, hi, &sub_max)) return false;
            if (i == n) hidden -= n == 0;
            if (max_out && i == n) *max_out = sub_max;
            if (i < n) {
                if (high && compare(t, k, *high) > 0) {
                    snprintf(msg, sizeof msg, "interior %d key %d above its parent's", b, i);
                    t.error = msg;
                    return false;
                }
                // `k` ends with this pass of the loop, while `lo` is needed in the next, so the
                // key is copied to `sep`, which outlives the pass.
                sep = k;
                lo = &sep;
            }
        }
        return true;
    };
    // The root is walked at depth 0, so a lone leaf gives a depth of 1.
    if (walk(t.root, 0, nullptr, nullptr, nullptr)) t.depth = leaf_depth + 1;
    return t;
}

Tree read_tree(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file size. A file that cannot be opened gives an empty
    // image, which is then reported as shorter than one block.
    std::vector<uint8_t> image(f ? static_cast<size_t>(f.tellg()) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    image.resize(static_cast<size_t>(f.gcount()));
    return read_tree(image);
}

std::string check(const std::string& path, std::vector<Entry> expected, bool exact_order) {
    Tree t = read_tree(path);
    if (!t.error.empty()) return t.error;
    auto less = [&](const Entry& a, const Entry& b) {
        int c = compare(t, a.key, b.key);
        return c != 0 ? c < 0 : a.record < b.record;
    };
    // The tree order has already been checked, so sorting can only rearrange entries with equal
    // keys. Both lists get the same tie order, by record number.
    std::vector<Entry> got = t.entries;
    if (!exact_order) {
        std::stable_sort(got.begin(), got.end(), less);
        std::stable_sort(expected.begin(), expected.end(), less);
    }
    // Must come before the loop, which indexes both lists by the same position.
    if (got.size() != expected.size()) {
        return "tree holds " + std::to_string(got.size()) + " entries, expected " +
               std::to_string(expected.size());
    }
    std::set<int32_t> records;
    for (size_t i = 0; i < got.size(); ++i) {
        if (compare(t, got[i].key, expected[i].key) != 0 || got[i].record != expected[i].record) {
            return "entry " + std::to_string(i) + ": record " + std::to_string(got[i].record) +
                   " where record " + std::to_string(expected[i].record) + " was expected";
        }
        // A record may occur once in the whole tree, even under different keys.
        if (!records.insert(got[i].record).second) {
            return "record " + std::to_string(got[i].record) + " indexed twice";
        }
    }
    return "";
}

bool index_dump_available() {
    return std::system("command -v index_dump >/dev/null 2>&1") == 0;
}

std::vector<std::string> index_dump(const std::string& path) {
    std::vector<std::string> lines;
    // Without a tag argument this index_dump prints an empty tag list and stops; an NDX file has
    // no tags, so any tag name makes it dump the entries.
    std::string cmd = "index_dump '" + path + "' NDX 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {"ERROR: cannot run index_dump"};
    std::string line;
    // An int, so that EOF stays distinct from a byte of 0xFF.
    int c;
    while ((c = fgetc(p)) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty()) lines.push_back(line);
    // Put in front, so that the first line tells of the failure and the program's own output
    // follows it.
    if (pclose(p) != 0) lines.insert(lines.begin(), "ERROR: index_dump failed");
    return lines;
}

// Numeric keys are printed with up to 15 significant digits and no padding: 0.25 gives "0.25" and
// 12.0 gives "12".
std::string dump_line(const Tree& t, const Entry& e) {
    std::string key = e.key;
    if (t.key_form != 0) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.15g", key_number(e.key));
        key = buf;
    }
    return key + " " + std::to_string(e.record);
}

std::string compare_with_index_dump(const std::string& path) {
    if (!index_dump_available()) return INDEX_DUMP_MISSING;
    Tree t = read_tree(path);
    if (!t.error.empty()) return t.error;
    std::vector<std::string> want;
    for (const Entry& e : t.peer_entries) want.push_back(dump_line(t, e));
    std::vector<std::string> got = index_dump(path);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (want == got) return "";
    std::string msg = "index_dump lists " + std::to_string(got.size()) + " lines, expected " +
                      std::to_string(want.size());
    // Stops at the shorter list. When one list is the beginning of the other, the message carries
    // the two counts alone.
    for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
        if (want[i] != got[i])
            return msg + "; first difference: '" + got[i] + "' for '" + want[i] + "'";
    }
    return msg;
}

}  // namespace ndxb
