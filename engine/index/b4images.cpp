// The image store: a hash map from (identity, block) to a slot, slots allocated in chunks as
// the store grows, and a least-recently-used list through the slots.
#include "engine/index/b4images.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/index/i4format.h"
#include "platform/dos/dos_settings.h"

namespace b4images {
namespace {

struct Slot {
    uint64_t key;
    int32_t newer, older;  // LRU links, -1 at either end
    uint8_t image[BLOCK_SIZE];
};

constexpr int32_t CHUNK = 256;
// What one image costs besides its slot: the map's node and bucket.
constexpr int64_t MAP_COST = 48;

struct Store {
    bool sized = false;
    int32_t capacity = 0;
    uint32_t last_identity = 0;
    std::vector<std::unique_ptr<Slot[]>> chunks;
    int32_t used = 0;
    int32_t newest = -1, oldest = -1;
    std::unordered_map<uint64_t, int32_t> where;
    Counters counters;

    Slot& at(int32_t i) { return chunks[i / CHUNK][i % CHUNK]; }

    void size_once() {
        if (sized) return;
        sized = true;
        const int64_t bytes = int64_t{dos::settings().cache_mb} * 1024 * 1024;
        capacity = static_cast<int32_t>(bytes / static_cast<int64_t>(sizeof(Slot) + MAP_COST));
    }
    void unlink(int32_t i) {
        Slot& s = at(i);
        if (s.newer >= 0) at(s.newer).older = s.older; else newest = s.older;
        if (s.older >= 0) at(s.older).newer = s.newer; else oldest = s.newer;
    }
    void link_newest(int32_t i) {
        Slot& s = at(i);
        s.newer = -1;
        s.older = newest;
        if (newest >= 0) at(newest).newer = i;
        newest = i;
        if (oldest < 0) oldest = i;
    }
    // A slot for a new image: a fresh one while the store may grow, else the oldest one.
    int32_t take() {
        if (used < capacity) {
            if (used % CHUNK == 0) chunks.push_back(std::make_unique<Slot[]>(CHUNK));
            return used++;
        }
        const int32_t i = oldest;
        unlink(i);
        where.erase(at(i).key);
        return i;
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
    store.unlink(it->second);
    store.link_newest(it->second);
    std::memcpy(image, store.at(it->second).image, BLOCK_SIZE);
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
        store.unlink(i);
    } else {
        i = store.take();
        store.where.emplace(key, i);
    }
    Slot& s = store.at(i);
    s.key = key;
    std::memcpy(s.image, image, BLOCK_SIZE);
    store.link_newest(i);
}

void forget(uint32_t identity, int32_t block) {
    auto it = store.where.find(key_of(identity, block));
    if (it == store.where.end()) return;
    // The slot goes to the old end, the first to be taken again.
    const int32_t i = it->second;
    store.where.erase(it);
    store.unlink(i);
    Slot& s = store.at(i);
    s.key = ~uint64_t{0};
    s.older = -1;
    s.newer = store.oldest;
    if (store.oldest >= 0) store.at(store.oldest).older = i;
    store.oldest = i;
    if (store.newest < 0) store.newest = i;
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
