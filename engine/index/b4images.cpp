// The image store: a hash map from (identity, block) to a slot, slots allocated in chunks as
// the store grows, and a clock over the slots choosing which gives way.
#include "engine/index/b4images.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/index/i4format.h"
#include "platform/dos/dos_settings.h"

namespace b4images {
namespace {

constexpr uint64_t NO_KEY = ~uint64_t{0};

struct Slot {
    uint64_t key;
    bool referenced;  // found or kept since the clock hand last passed
    uint8_t image[BLOCK_SIZE];
};

constexpr int32_t CHUNK = 256;
// What one image costs besides its slot: the map's node and bucket.
constexpr int64_t MAP_COST = 48;

// Slots are given back in clock order: the hand passes over the ones used since it last came
// by and takes the first that was not, an approximation of least recently used that costs a
// hit nothing but its own slot.
struct Store {
    bool sized = false;
    int32_t capacity = 0;
    uint32_t last_identity = 0;
    std::vector<std::unique_ptr<Slot[]>> chunks;
    int32_t used = 0;
    int32_t hand = 0;
    std::unordered_map<uint64_t, int32_t> where;
    Counters counters;

    Slot& at(int32_t i) { return chunks[i / CHUNK][i % CHUNK]; }

    void size_once() {
        if (sized) return;
        sized = true;
        const int64_t bytes = int64_t{dos::settings().cache_mb} * 1024 * 1024;
        capacity = static_cast<int32_t>(bytes / static_cast<int64_t>(sizeof(Slot) + MAP_COST));
    }
    // A slot for a new image: a fresh one while the store may grow, else the clock's choice.
    int32_t take() {
        if (used < capacity) {
            if (used % CHUNK == 0) chunks.push_back(std::make_unique<Slot[]>(CHUNK));
            return used++;
        }
        for (;;) {
            const int32_t i = hand;
            hand = hand + 1 < used ? hand + 1 : 0;
            Slot& s = at(i);
            if (s.referenced) {
                s.referenced = false;
                continue;
            }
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
    auto it = store.where.find(key_of(identity, block));
    if (it == store.where.end()) {
        ++store.counters.misses;
        return false;
    }
    ++store.counters.hits;
    Slot& s = store.at(it->second);
    s.referenced = true;
    std::memcpy(image, s.image, BLOCK_SIZE);
    return true;
}

void keep(uint32_t identity, int32_t block, const uint8_t* image) {
    store.size_once();
    if (store.capacity <= 0) return;
    const uint64_t key = key_of(identity, block);
    auto it = store.where.find(key);
    int32_t i;
    if (it != store.where.end()) {
        i = it->second;
    } else {
        i = store.take();
        store.where.emplace(key, i);
    }
    Slot& s = store.at(i);
    s.key = key;
    s.referenced = true;
    std::memcpy(s.image, image, BLOCK_SIZE);
}

void forget(uint32_t identity, int32_t block) {
    auto it = store.where.find(key_of(identity, block));
    if (it == store.where.end()) return;
    Slot& s = store.at(it->second);
    store.where.erase(it);
    s.key = NO_KEY;
    s.referenced = false;  // the first the hand takes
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
