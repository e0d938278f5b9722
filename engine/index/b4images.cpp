// The image store: an open-addressing hash table from (identity, block) to a slot, slots
// allocated in chunks as the store grows, and a clock over the slots choosing which gives way.
#include "engine/index/b4images.h"

#include <cstring>
#include <memory>
#include <vector>

#include "engine/index/i4format.h"
#include "platform/dos/dos_settings.h"

namespace b4images {
namespace {

constexpr uint64_t NO_KEY = ~uint64_t{0};

struct Slot {
    uint64_t key;
    uint8_t image[BLOCK_SIZE];
};

constexpr int32_t CHUNK = 256;
// What one image costs besides its slot: its share of the table, kept at most half full.
constexpr int64_t MAP_COST = 48;

// Keys to slots, linear probing in a power-of-two table; a removal shifts the entries behind it
// back, so no probe ever runs over a hole it should not.
class Table {
  public:
    // Where the search for `key` starts.
    const void* home_of(uint64_t key) const {
        return entries_.empty() ? nullptr : &entries_[home(key)];
    }
    int32_t find(uint64_t key) const {
        if (entries_.empty()) return -1;
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            if (entries_[i].key == key) return entries_[i].slot;
            if (entries_[i].key == NO_KEY) return -1;
        }
    }
    void insert(uint64_t key, int32_t slot) {
        if ((count_ + 1) * 2 > entries_.size()) grow();
        size_t i = home(key);
        while (entries_[i].key != NO_KEY && entries_[i].key != key) i = (i + 1) & mask();
        if (entries_[i].key == NO_KEY) ++count_;
        entries_[i] = Entry{key, slot};
    }
    void erase(uint64_t key) {
        if (entries_.empty()) return;
        size_t i = home(key);
        while (entries_[i].key != key) {
            if (entries_[i].key == NO_KEY) return;
            i = (i + 1) & mask();
        }
        --count_;
        for (size_t j = (i + 1) & mask(); entries_[j].key != NO_KEY; j = (j + 1) & mask()) {
            // An entry whose home lies cyclically in (i, j] is still found with i empty.
            const size_t h = home(entries_[j].key);
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (stays) continue;
            entries_[i] = entries_[j];
            i = j;
        }
        entries_[i] = Entry{};
    }
    size_t size() const { return count_; }

  private:
    struct Entry {
        uint64_t key = NO_KEY;
        int32_t slot = -1;
    };
    size_t mask() const { return entries_.size() - 1; }
    size_t home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask();
    }
    void grow() {
        std::vector<Entry> old = std::move(entries_);
        entries_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
        count_ = 0;
        for (const Entry& e : old)
            if (e.key != NO_KEY) insert(e.key, e.slot);
    }
    std::vector<Entry> entries_;
    size_t count_ = 0;
};

// Slots are given back in clock order: the hand passes over the ones used since it last came
// by and takes the first that was not, an approximation of least recently used. Whether a slot
// was used lies in an array of its own, a byte a slot, so that the hand's walk and a hit's mark
// touch a few cache lines rather than a line in every slot passed.
struct Store {
    bool sized = false;
    int32_t capacity = 0;
    uint32_t last_identity = 0;
    std::vector<std::unique_ptr<Slot[]>> chunks;
    std::vector<uint8_t> referenced;  // found or kept since the clock hand last passed
    int32_t used = 0;
    int32_t hand = 0;
    Table where;
    Counters counters;

    Slot& at(int32_t i) { return chunks[i / CHUNK][i % CHUNK]; }

    void size_once() {
        if (sized) return;
        sized = true;
        const int64_t bytes = int64_t{dos::settings().cache_mb} * 1024 * 1024;
        capacity = static_cast<int32_t>(bytes / static_cast<int64_t>(sizeof(Slot) + 1 + MAP_COST));
    }
    // A slot for a new image: a fresh one while the store may grow, else the clock's choice.
    int32_t take() {
        if (used < capacity) {
            if (used % CHUNK == 0) {
                chunks.push_back(std::make_unique<Slot[]>(CHUNK));
                referenced.resize(referenced.size() + CHUNK, 0);
            }
            return used++;
        }
        for (;;) {
            const int32_t i = hand;
            hand = hand + 1 < used ? hand + 1 : 0;
            if (referenced[i]) {
                referenced[i] = 0;
                continue;
            }
            Slot& s = at(i);
            if (s.key != NO_KEY) where.erase(s.key);
            return i;
        }
    }
};

Store store;

uint64_t key_of(uint32_t identity, int32_t block) {
    return (uint64_t{identity} << 32) | static_cast<uint32_t>(block);
}

}  // namespace

uint32_t new_identity() {
    return ++store.last_identity;
}

bool find(uint32_t identity, int32_t block, uint8_t* image) {
    store.size_once();
    if (store.capacity <= 0) return false;
    const int32_t i = store.where.find(key_of(identity, block));
    if (i < 0) {
        ++store.counters.misses;
        return false;
    }
    ++store.counters.hits;
    store.referenced[i] = 1;
    std::memcpy(image, store.at(i).image, BLOCK_SIZE);
    return true;
}

void prefetch(uint32_t identity, int32_t block) {
    if (store.capacity <= 0) return;
    const uint64_t key = key_of(identity, block);
    if (const void* home = store.where.home_of(key)) __builtin_prefetch(home);
}

void keep(uint32_t identity, int32_t block, const uint8_t* image) {
    store.size_once();
    if (store.capacity <= 0) return;
    const uint64_t key = key_of(identity, block);
    int32_t i = store.where.find(key);
    if (i < 0) {
        i = store.take();
        store.where.insert(key, i);
    }
    Slot& s = store.at(i);
    s.key = key;
    store.referenced[i] = 1;
    std::memcpy(s.image, image, BLOCK_SIZE);
}

void forget(uint32_t identity, int32_t block) {
    const uint64_t key = key_of(identity, block);
    const int32_t i = store.where.find(key);
    if (i < 0) return;
    store.where.erase(key);
    store.at(i).key = NO_KEY;
    store.referenced[i] = 0;  // the first the hand takes
}

Counters counters() {
    store.size_once();
    Counters c = store.counters;
    c.images = static_cast<int32_t>(store.where.size());
    c.capacity = store.capacity;
    return c;
}

void reset() {
    const uint32_t identity = store.last_identity;
    store = Store{};
    store.last_identity = identity;  // identities stay unique for the process's lifetime
}

}  // namespace b4images
