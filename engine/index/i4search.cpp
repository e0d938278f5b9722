// Moving the position of an index: search from the root for a key (whole or partial), find one
// record's entry among equal keys, go to the first or last key, and skip over keys across block
// boundaries. Every step reads the tree only through the block cache.
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/index/i4format.h"
#include "engine/index/i4index.h"

namespace {

const uint8_t* entry_key(const IndexFile* f, const IndexBlock* b, int16_t i) {
    return b->image + ENTRY_AREA + i * i4entry_length(f) + ndx::KEY;
}

// True when some block above the deepest one has a child after the one followed, that is when
// leaves follow the current one.
bool later_leaf_exists(int16_t index) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return false;
    for (int16_t b = b4ptr(f->path)->prev; b >= 0; b = b4ptr(b)->prev) {
        if (b4ptr(b)->position < b4key_count(b4ptr(b))) return true;
    }
    return false;
}

// From a leaf, moves the path onto the first entry of the next leaf. -1 on failure.
int16_t enter_next_leaf(int16_t index) {
    for (;;) {
        if (b4ascend(index) < 0) return -1;
        IndexBlock* b = b4ptr(i4ptr(index)->path);
        if (b->position < b4key_count(b)) {
            ++b->position;
            break;
        }
    }
    int16_t rc;
    while ((rc = b4descend(index, -1)) >= 0) {
    }
    return rc == -1 ? 0 : -1;
}

}  // namespace

const uint8_t* i4current_key(int16_t index) {
    IndexFile* f = i4ptr(index);
    IndexBlock* b = f->path >= 0 ? b4ptr(f->path) : nullptr;
    if (!b || !b4leaf_image(b) || b->position < 0 || b->position >= b4key_count(b)) {
        u4error(140);  // only a damaged tree leaves a skip off a leaf key
        return nullptr;
    }
    return entry_key(f, b, b->position);
}

int16_t i4compare_keys(int16_t index, const void* a, const void* b) {
    IndexFile* f = i4ptr(index);
    if (i4key_form(f) != 0) {
        double x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    int r = std::memcmp(a, b, i4hdr_key_length(f));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int16_t b4find_in_block(int16_t index, const void* key, int16_t whole) {
    ++i4g.leaf_searches;
    IndexFile* f = i4ptr(index);
    if (f->path < 0 && b4descend(index, -1) < 0) return -1;
    f = i4ptr(index);
    IndexBlock* b = b4ptr(f->path);
    const int16_t key_length = i4hdr_key_length(f);
    const bool numeric = i4key_form(f) != 0;
    int16_t length = key_length;
    if (!numeric && !whole) {
        size_t n = strnlen(static_cast<const char*>(key), key_length);
        length = static_cast<int16_t>(n);
    }
    const int16_t count = b4key_count(b);
    int16_t lo = -1, hi = count;
    if (count == 0) {
        b->position = 0;
        return 3;
    }
    // The first entry not below the key; of several equal entries the first.
    do {
        int16_t mid = static_cast<int16_t>((lo + hi) / 2);
        int c = numeric ? i4compare_keys(index, key, entry_key(f, b, mid))
                        : std::memcmp(key, entry_key(f, b, mid), length);
        if (c == 0) {
            if (lo + 1 >= mid) {
                b->position = mid;
                return length == key_length ? 0 : 1;
            }
            hi = static_cast<int16_t>(mid + 1);
        } else if (c < 0) {
            hi = mid;
        } else {
            lo = mid;
        }
    } while (hi - 1 > lo);
    if (lo >= count - 1) {
        b->position = count;
        return 3;
    }
    b->position = hi;
    return 2;
}

int16_t i4search(int16_t index, const void* key, int16_t follow, int16_t whole) {
    if (i4lock_file(index, 1, 1) < 0) return -1;
    while (b4ascend(index) >= 0) {
    }
    int16_t rc;
    for (;;) {
        rc = b4find_in_block(index, key, whole);
        if (rc < 0) return -1;
        if (b4is_leaf(index)) break;
        if (b4descend(index, -1) < 0) return -1;
    }
    // Separators are upper bounds that removals do not lower, so a leaf can hold only keys
    // below the search key while later leaves hold greater ones: go on into them.
    i4g.search_followed = 0;
    for (int32_t leaves = 0; rc == 3 && follow && later_leaf_exists(index); ++leaves) {
        i4g.search_followed = 1;
        if (leaves >= i4free_block(i4ptr(index))) {
            u4error(140);
            return -1;
        }
        if (enter_next_leaf(index) < 0) return -1;
        rc = b4find_in_block(index, key, whole);
        if (rc < 0) return -1;
    }
    if (rc == 3) {
        IndexBlock* b = b4ptr(i4ptr(index)->path);
        b->position = static_cast<int16_t>(b4key_count(b) + 1);
    }
    return rc;
}

int16_t i4upper_bound(int16_t index, const void* key) {
    if (i4lock_file(index, 1) < 0) return -1;
    while (b4ascend(index) >= 0) {
    }
    if (i4ptr(index)->path < 0 && b4descend(index, -1) < 0) return -1;
    for (;;) {
        IndexFile* f = i4ptr(index);
        IndexBlock* b = b4ptr(f->path);
        // The first entry whose key is greater; an interior block's trailing child has no key
        // and takes whatever no separator stands above.
        int16_t lo = 0, hi = b4key_count(b);
        while (lo < hi) {
            const int16_t mid = static_cast<int16_t>((lo + hi) / 2);
            if (i4compare_keys(index, key, entry_key(f, b, mid)) < 0) {
                hi = mid;
            } else {
                lo = static_cast<int16_t>(mid + 1);
            }
        }
        b->position = lo;
        if (b4leaf_image(b)) return 0;
        if (b4descend(index, -1) < 0) return -1;
    }
}

int16_t i4search_key(int16_t index, const void* key) {
    return i4search(index, key, 1);
}

const void* i4blank_date_alias(int16_t index, const void* key) {
    static const double other = OTHER_BLANK_DATE_DAY;
    if (i4ptr(index)->key_type != 'D') return nullptr;
    double day;
    std::memcpy(&day, key, sizeof day);
    return day == BLANK_DATE_DAY ? &other : nullptr;
}

int16_t i4locate_entry(int16_t index, const void* key, int32_t record) {
    return i4locate(index, key, record, 0);
}

static int16_t locate_in_run(int16_t index, const void* key, int32_t record, int16_t whole);

int16_t i4locate(int16_t index, const void* key, int32_t record, int16_t whole) {
    const int16_t rc = locate_in_run(index, key, record, whole);
    const void* alias = rc > 0 ? i4blank_date_alias(index, key) : nullptr;
    if (!alias) return rc;
    // A blank date's entry written by another library stands under that library's key.
    if (locate_in_run(index, alias, record, whole) == 0) return 0;
    // Not there either: the position is where this engine's key goes.
    return locate_in_run(index, key, record, whole);
}

static int16_t locate_in_run(int16_t index, const void* key, int32_t record, int16_t whole) {
    IndexFile* f = i4ptr(index);
    int16_t length = i4hdr_key_length(f);
    int16_t rc = i4search(index, key, 1, whole);
    if (rc < 0) return -1;
    if (rc == 2 || rc == 3) return rc;
    if (rc == 1) length = static_cast<int16_t>(strnlen(static_cast<const char*>(key), length));
    // Equal keys stand in arrival order: walk the run one entry at a time.
    for (int32_t steps = 0;; ++steps) {
        if (i4current_record(index) == record) return 0;
        if (steps >= i4entry_limit(i4ptr(index))) {
            u4error(140);
            return -1;
        }
        int32_t moved = i4skip(index, 1);
        if (moved < 0) return -1;
        if (moved == 0) return 4;
        const uint8_t* current = i4current_key(index);
        if (!current) return -1;
        if (std::memcmp(current, key, length) != 0) return 1;
    }
}

int16_t i4first_key(int16_t index) {
    if (i4lock_file(index, 1, 1) < 0) return -1;
    if (i4ptr(index)->path >= 0) {
        while (b4ascend(index) >= 0) {
        }
        b4move(index, -9999);
    }
    int16_t rc;
    while ((rc = b4descend(index, -1)) >= 0) {
    }
    if (rc != -1) return -1;
    return b4key_count(b4ptr(i4ptr(index)->path)) == 0 ? 3 : 0;
}

int16_t i4last_key(int16_t index) {
    if (i4lock_file(index, 1, 1) < 0) return -1;
    if (i4ptr(index)->path >= 0) {
        while (b4ascend(index) >= 0) {
        }
        b4move(index, 9999);
    }
    int16_t rc;
    while ((rc = b4descend(index, 1)) >= 0) {
    }
    if (rc != -1) return -1;
    IndexBlock* b = b4ptr(i4ptr(index)->path);
    if (b4key_count(b) == 0) return 3;
    b->position = static_cast<int16_t>(b4key_count(b) - 1);
    return 0;
}

int32_t b4move(int16_t index, int32_t n) {
    IndexFile* f = i4ptr(index);
    if (f->path < 0) return -n;
    IndexBlock* b = b4ptr(f->path);
    // The room may be negative (a position after the end): moving then goes back onto the
    // block's last entry, which is how going to the last key leaves the after-the-end mark.
    int32_t room;
    if (n > 0) {
        room = b4key_count(b) - b->position;
        if (b4leaf_image(b) && room != 0) --room;
        if (n <= room) room = n;
    } else {
        room = -b->position;
        if (n >= room) room = n;
    }
    b->position = static_cast<int16_t>(b->position + room);
    return room;
}

int32_t i4skip(int16_t index, int32_t n) {
    if (i4lock_file(index, 1, 1) < 0) return -n;
    const int32_t direction = n >= 0 ? 1 : -1;
    int32_t remainder = n;
    IndexFile* f = i4ptr(index);
    int16_t rc = 0;
    if (f->path >= 0 && b4ptr(f->path)->position >= b4key_count(b4ptr(f->path))) {
        rc = i4last_key(index);
    } else if (f->path < 0 || !b4is_leaf(index)) {
        rc = i4first_key(index);
    }
    if (rc < 0) return -n;
    if (rc == 3) return 0;
    for (;;) {
        int16_t d;
        while ((d = b4descend(index, static_cast<int16_t>(-direction))) >= 0) {
        }
        if (d != -1) return -n;
        remainder -= b4move(index, remainder);
        if (remainder == 0) return n;
        for (;;) {
            int16_t a = b4ascend(index);
            if (a == -2) {
                u4error(950);
                return -n;
            }
            if (a == -1) {
                if (n > 0) ++b4ptr(i4ptr(index)->path)->position;
                return n - remainder;
            }
            if (b4move(index, direction) == direction) {
                remainder -= direction;
                break;
            }
        }
    }
}
