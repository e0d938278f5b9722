// NDX layout without the engine: header fields, the bulk tree build and the tree walk that dump
// and check use. Kept apart from the engine's block cache so that a damaged file can be read
// and judged by code that does not trust it.
#include "tools/ndx_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace morvautil::ndx {

namespace {

// Converts between an NDX file's raw 512-byte blocks and values in memory, and builds, walks and
// checks the tree those blocks form. The small get and put functions fix the byte order, and
// everything else reads or writes numbers through them. build_tree fills leaves from sorted keys,
// stacks interior levels on top, and sets the root and free block in the header, so the header is
// encoded after it. walk_tree hands the work to Walker, which descends from the header's root
// block and reports through callbacks. Both depend on compare_keys for order and on the header's
// key, entry and capacity fields for every offset.
int16_t get16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
int32_t get32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift, because shifting a byte of 0x80 or more
    // by 24 as an int would run into the sign bit.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) |
                                (static_cast<uint32_t>(p[3]) << 24));
}
void put16(uint8_t* p, int32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

std::string show_key(const Header& h, const uint8_t* key) {
    if (h.key_form != 0) {
        double d;
        // The key is copied out because a key inside a block need not be aligned for a double.
        std::memcpy(&d, key, 8);
        char text[40];
        std::snprintf(text, sizeof text, "%.15g", d);
        return text;
    }
    // Character keys have no terminator in the block, so the length has to come from the header.
    return "\"" + std::string(reinterpret_cast<const char*>(key), h.key_length) + "\"";
}

// One walk over one image. It keeps references to the image, header and callbacks, so all of them
// must outlive it. The marks in seen_, the first leaf's depth and the last key met carry over from
// block to block, so an object serves a single run.
class Walker {
  public:
    Walker(const std::vector<uint8_t>& image, const Header& h,
           const std::function<void(const LeafEntry&)>& entry,
           const std::function<void(const TreeFault&)>& fault)
        : image_(image),
          h_(h),
          entry_(entry),
          fault_(fault),
          blocks_(static_cast<int32_t>(image.size() / kBlock)),
          seen_(static_cast<size_t>(blocks_), 0) {}

    bool run() {
        // These bounds make the later pointer arithmetic stay inside a block: an entry holds 8
        // bytes before its key, and a full block of entries ends by byte 512. They are looser than
        // header_problem, so a header refused there, say with a capacity of 3, can still be
        // walked.
        if (h_.key_length < 1 || h_.entry_length < h_.key_length + 8 || h_.block_capacity < 1 ||
            kEntryArea + h_.block_capacity * h_.entry_length > kBlock ||
            (h_.key_form != 0 && h_.key_length != 8)) {
            return fatal(
                "the header's key length, entry length or block capacity leaves no "
                "tree to read");
        }
        return visit(h_.root_block, 0, nullptr, nullptr);
    }

  private:
    // Returns false so that a caller can report and stop in one statement; each visit above passes
    // the false on, which ends the whole walk.
    bool fatal(const std::string& text) {
        fault_({true, text});
        return false;
    }
    void fault(const std::string& text) { fault_({false, text}); }

    const uint8_t* entry_at(const uint8_t* block, int i) const {
        return block + kEntryArea + i * h_.entry_length;
    }

    // Checks one block and, through recursion, all below it. The bounds are the separators around
    // this subtree, both inclusive; null means no bound on that side, as for the root.
    bool visit(int32_t number, int depth, const uint8_t* lower, const uint8_t* upper) {
        const std::string name = "block " + std::to_string(number);
        if (depth > kMaxDepth) return fatal("the tree is deeper than 32 levels at " + name);
        // Block 0 is the header, so it can't be a node. A partial block at the end of the file
        // isn't counted in blocks_, which keeps every read below within the image.
        if (number < 1 || number >= blocks_) {
            return fatal(name + " lies outside the file (" + std::to_string(blocks_) +
                         " whole blocks)");
        }
        if (number >= h_.free_block) {
            fault(name + " is in use but not below free_block " + std::to_string(h_.free_block) +
                  ": a new block would overwrite it");
        }
        // Besides finding shared blocks, this ends a walk whose child numbers form a loop, before
        // any entry is listed a second time.
        if (seen_[static_cast<size_t>(number)]) return fatal(name + " is reached twice");
        seen_[static_cast<size_t>(number)] = 1;

        const uint8_t* block = image_.data() + static_cast<size_t>(number) * kBlock;
        const int16_t count = get16(block);
        // The child number in entry 0 alone tells the two kinds apart: leaves keep it 0. An empty
        // leaf therefore needs that field zeroed too.
        const bool leaf = get32(block + kEntryArea) == 0;
        if (count < 0 || count > h_.block_capacity) {
            return fatal(name + " holds " + std::to_string(count) + " keys (capacity " +
                         std::to_string(h_.block_capacity) + ")");
        }
        if (leaf) {
            if (leaf_depth_ < 0) leaf_depth_ = depth;
            if (depth != leaf_depth_) {
                fault("leaf " + name + " is at depth " + std::to_string(depth) +
                      ", the first leaf at depth " + std::to_string(leaf_depth_));
            }
            if (count == 0 && depth > 0) fault("leaf " + name + " below the root is empty");
            for (int i = 0; i < count; ++i) {
                const uint8_t* e = entry_at(block, i);
                const uint8_t* key = e + 8;
                // The previous key may belong to an earlier leaf, so order is checked across block
                // borders as well. Equal keys pass, since duplicates are allowed here.
                if (previous_ && compare_keys(h_, key, previous_) < 0) {
                    fault("key " + show_key(h_, key) + " of " + name + " entry " +
                          std::to_string(i) + " stands after the greater key " +
                          show_key(h_, previous_));
                }
                if (lower && compare_keys(h_, key, lower) < 0) {
                    fault("key " + show_key(h_, key) + " of " + name + " is below the separator " +
                          show_key(h_, lower) + " before its subtree");
                }
                if (upper && compare_keys(h_, key, upper) > 0) {
                    fault("key " + show_key(h_, key) + " of " + name + " is above its separator " +
                          show_key(h_, upper));
                }
                previous_ = key;
                entry_({key, get32(e + 4)});
            }
            return true;
        }
        // An interior block: count keys, count + 1 children; the trailing child needs its 4 bytes.
        if (kEntryArea + count * h_.entry_length + 4 > kBlock) {
            return fatal(name + " has no room for its trailing child");
        }
        // Runs one past the key count, because the last child has no separator of its own.
        for (int i = 0; i <= count; ++i) {
            const uint8_t* e = entry_at(block, i);
            const int32_t child = get32(e);
            if (child <= 0) {
                return fatal(name + " entry " + std::to_string(i) + " names no child (" +
                             std::to_string(child) + ")");
            }
            // The entry at count is left out, since its key bytes mean nothing.
            if (i > 0 && i < count && compare_keys(h_, e + 8, entry_at(block, i - 1) + 8) < 0) {
                fault("separators of " + name + " are out of order at entry " + std::to_string(i));
            }
            // With separators 10 and 20 and an upper bound of 30, the three children get the
            // ranges up to 10, 10 to 20, and 20 to 30. The outermost children inherit the bounds
            // of this block.
            const uint8_t* low = i > 0 ? entry_at(block, i - 1) + 8 : lower;
            const uint8_t* high = i < count ? e + 8 : upper;
            // Remembered to tell whether the subtree listed any entry. If it had only empty
            // leaves, previous_ would still be a key from before it, and comparing that with the
            // separator would give a false warning.
            const uint8_t* before = previous_;
            if (!visit(child, depth + 1, low, high)) return false;
            if (i < count && previous_ && previous_ != before && compare_keys(h_, previous_, e + 8) < 0) {
                fault_({false,
                        "separator " + show_key(h_, e + 8) + " of " + name + " entry " +
                            std::to_string(i) + " stands above the greatest key below it, " +
                            show_key(h_, previous_),
                        true});
            }
        }
        return true;
    }

    const std::vector<uint8_t>& image_;
    const Header& h_;
    const std::function<void(const LeafEntry&)>& entry_;
    const std::function<void(const TreeFault&)>& fault_;
    const int32_t blocks_;
    std::vector<uint8_t> seen_;
    int leaf_depth_ = -1;
    // Points into the image, at the last leaf key listed; null until the first one.
    const uint8_t* previous_ = nullptr;
};

}  // namespace

Header decode_header(const uint8_t* b) {
    Header h;
    h.root_block = get32(b + 0);
    h.free_block = get32(b + 4);
    h.reserved = get32(b + 8);
    h.key_length = get16(b + 12);
    h.block_capacity = get16(b + 14);
    h.key_form = get16(b + 16);
    h.entry_length = get16(b + 18);
    h.change_counter = static_cast<uint16_t>(get16(b + 20));
    h.unique = get16(b + 22);
    const char* text = reinterpret_cast<const char*>(b + 24);
    // Stops at the first zero byte or after 255 bytes, so a field without a terminator isn't read
    // past byte 278.
    h.expression.assign(text, strnlen(text, kExpressionBytes - 1));
    return h;
}

void encode_header(const Header& h, uint8_t* b) {
    // Clearing first leaves zeros behind a short expression, and a zero in byte 279 when the text
    // is cut to 255 bytes.
    std::memset(b, 0, kHeaderBytes);
    put32(b + 0, h.root_block);
    put32(b + 4, h.free_block);
    put32(b + 8, h.reserved);
    put16(b + 12, h.key_length);
    put16(b + 14, h.block_capacity);
    put16(b + 16, h.key_form);
    put16(b + 18, h.entry_length);
    put16(b + 20, h.change_counter);
    put16(b + 22, h.unique);
    std::memcpy(
        b + 24, h.expression.data(),
        h.expression.size() < kExpressionBytes - 1 ? h.expression.size() : kExpressionBytes - 1);
}

int32_t reserved_bytes(char key_type, int32_t before) {
    const uint32_t letter = key_type == 'N' ? 'F' : static_cast<uint8_t>(key_type);
    // The mask keeps bytes 8 and 10 of the header. For 'N' and a previous value of 0 the result is
    // 0x1B004600, stored as 00 46 00 1B.
    const uint32_t kept = static_cast<uint32_t>(before) & 0x00FF00FFu;
    return static_cast<int32_t>(kept | (letter << 8) | (0x1Bu << 24));
}

std::string header_problem(const Header& h) {
    if (h.key_length < 1 || h.key_length > 100) return "key length is not 1 to 100";
    if (h.entry_length < h.key_length + 8) return "entry length is below key length + 8";
    if (h.block_capacity < 4 || h.block_capacity > 50) return "block capacity is not 4 to 50";
    if (h.key_form != 0 && h.key_length != 8) return "a numeric key is not 8 bytes long";
    // A full interior block keeps its trailing child's number behind the last key.
    if (kEntryArea + h.block_capacity * h.entry_length + 4 > kBlock)
        return "a full block does not fit 512 bytes";
    return "";
}

int16_t entry_length_for(int16_t key_length) {
    // A key length of 10 gives 21 / 4 * 4 = 20, and a numeric key of 8 gives 16.
    return static_cast<int16_t>((key_length + 8 + 3) / 4 * 4);
}

int16_t default_capacity(int16_t entry_length) {
    // An entry length of 20 gives 508 / 20 = 25. For lengths from entry_length_for with keys of 1
    // to 100 bytes, the division leaves at least 4 bytes over, which an interior block needs for
    // its trailing child.
    return static_cast<int16_t>((kBlock - kEntryArea) / entry_length);
}

int compare_keys(const Header& h, const uint8_t* a, const uint8_t* b) {
    if (h.key_form != 0) {
        double x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        // NaN above every number, so that sorting has an order to follow.
        const bool nx = std::isnan(x), ny = std::isnan(y);
        // Plain comparisons with NaN are all false, which would make it equal to every number. Two
        // NaNs count as equal here.
        if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const int r = std::memcmp(a, b, static_cast<size_t>(h.key_length));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::vector<uint8_t> build_tree(Header* h, const uint8_t* keys, const int32_t* records,
                                size_t count, int32_t first_block) {
    const size_t length = static_cast<size_t>(h->entry_length);
    const size_t key_length = static_cast<size_t>(h->key_length);
    const size_t capacity = static_cast<size_t>(h->block_capacity);
    std::vector<uint8_t> out;
    int32_t next = first_block;
    auto add_block = [&out, &next]() {
        // Growing may move the buffer, so block pointers are fetched only after the block is
        // added. The zero fill also supplies the zero child numbers that mark leaves.
        out.resize(out.size() + kBlock, 0);
        return next++;
    };
    auto block_at = [&out, first_block](int32_t number) {
        return out.data() + static_cast<size_t>(number - first_block) * kBlock;
    };

    struct Child {
        int32_t block;
        // Points into the caller's keys, not into the output, so it stays valid while the output
        // grows.
        const uint8_t* greatest;
    };
    std::vector<Child> level;
    out.reserve((count / capacity + count / (capacity * capacity) + 4) * kBlock);
    if (count == 0) {
        h->root_block = add_block();
        h->free_block = next;
        return out;
    }
    // With 60 entries and a capacity of 25, the leaves get 25, 25 and 10.
    for (size_t first = 0; first < count; first += capacity) {
        const size_t n = count - first < capacity ? count - first : capacity;
        const int32_t number = add_block();
        uint8_t* b = block_at(number);
        put16(b, static_cast<int32_t>(n));
        for (size_t i = 0; i < n; ++i) {
            uint8_t* e = b + kEntryArea + i * length;
            put32(e + 4, records[first + i]);
            std::memcpy(e + 8, keys + (first + i) * key_length, key_length);
        }
        level.push_back({number, keys + (first + n - 1) * key_length});
    }
    while (level.size() > 1) {
        std::vector<Child> up;
        for (size_t first = 0; first < level.size();) {
            const size_t rest = level.size() - first;
            // A block with capacity keys has one more child than keys. With a capacity of 4, six
            // remaining children are split 4 and 2 instead of 5 and 1.
            size_t m = rest < capacity + 1 ? rest : capacity + 1;
            // A block of one child and no key is allowed, but dBASE-style readers take a block
            // without keys for an empty one: the last block gets two children at least.
            if (rest == capacity + 2) m = capacity;
            const int32_t number = add_block();
            uint8_t* b = block_at(number);
            put16(b, static_cast<int32_t>(m - 1));
            for (size_t i = 0; i < m; ++i) {
                uint8_t* e = b + kEntryArea + i * length;
                put32(e, level[first + i].block);
                // The trailing child carries only its block number.
                if (i + 1 < m) std::memcpy(e + 8, level[first + i].greatest, key_length);
            }
            // The last child's greatest key isn't stored in this block, but it is the greatest of
            // the whole subtree, so the level above needs it as separator.
            up.push_back({number, level[first + m - 1].greatest});
            first += m;
        }
        level.swap(up);
    }
    // The root is the last block made. The 60 entries above give leaves 1 to 3, root 4 and
    // free_block 5 when first_block is 1.
    h->root_block = level[0].block;
    h->free_block = next;
    return out;
}

bool walk_tree(const std::vector<uint8_t>& image, const Header& h,
               const std::function<void(const LeafEntry&)>& entry,
               const std::function<void(const TreeFault&)>& fault) {
    Walker w(image, h, entry, fault);
    // True means only that the walk reached its end; faults that aren't fatal may still have been
    // reported.
    return w.run();
}

}  // namespace morvautil::ndx
