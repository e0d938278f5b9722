// Engine memory and the pools: zero-filled blocks from the ordinary allocator, and growable
// tables of fixed-size entries addressed by number, each entry starting with its list links.
//
// Pool invariants: the four header words stand in front of entry 0; the free chain runs through
// the next words of free entries and always ends with the value entry_count, so growing the pool
// extends the chain without relinking; no pool block exceeds POOL_LIMIT bytes.
#include <cstdlib>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "platform/dos/dos.h"

namespace {

constexpr int32_t kHeaderSize = static_cast<int32_t>(sizeof(PoolHeader));
// An entry must at least hold its two links.
constexpr int16_t kMinEntrySize = static_cast<int16_t>(sizeof(PoolLinks));

PoolHeader* header_of(void* pool) {
    return static_cast<PoolHeader*>(pool) - 1;
}

PoolLinks* links(void* pool, int16_t n) {
    return static_cast<PoolLinks*>(h4entry(pool, n));
}

bool is_entry(void* pool, int16_t n) {
    return n >= 0 && n < header_of(pool)->entry_count;
}

}  // namespace

void* h4alloc(uint32_t size) {
    if (dos::take_fault(dos::faults().fail_alloc)) return u4error(900);
    if (g4x.alloc_countdown >= 0 && g4x.alloc_countdown-- == 0) return u4error(900);
    void* block = std::calloc(size ? size : 1, 1);
    if (!block) return u4error(900);
    g4x.live_blocks.insert(block);
    return block;
}

void h4free_memory(void* block) {
    if (!block) return;
    // A block the engine did not make, or freed twice, is refused as the local heap would.
    if (g4x.live_blocks.erase(block) == 0) {
        u4error(950);
        return;
    }
    std::free(block);
}

int32_t h4live_blocks() {
    return static_cast<int32_t>(g4x.live_blocks.size());
}

int16_t h4create(void** pool, int16_t count, int16_t size, int16_t growth) {
    if (count <= 0) count = 1;
    if (size < kMinEntrySize) size = kMinEntrySize;
    if (growth <= 0) growth = 1;
    int32_t bytes = static_cast<int32_t>(size) * count + kHeaderSize;
    if (bytes > POOL_LIMIT) {
        u4error(920);
        return -1;
    }
    char* block = static_cast<char*>(h4alloc(static_cast<uint32_t>(bytes)));
    if (!block) return -1;
    *pool = block + kHeaderSize;
    PoolHeader* h = header_of(*pool);
    h->first_free = 0;
    h->entry_count = count;
    h->entry_size = size;
    h->growth = growth;
    for (int16_t i = 0; i < count; ++i) links(*pool, i)->next = static_cast<int16_t>(i + 1);
    return 0;
}

int16_t h4get(void** pool, int16_t after) {
    PoolHeader* h = header_of(*pool);
    if (h->first_free >= h->entry_count) {
        int32_t count = static_cast<int32_t>(h->entry_count) + h->growth;
        int32_t bytes = static_cast<int32_t>(h->entry_size) * count + kHeaderSize;
        if (bytes > POOL_LIMIT) {
            u4error(920);
            return -1;
        }
        char* block = static_cast<char*>(h4alloc(static_cast<uint32_t>(bytes)));
        if (!block) return -1;
        int32_t old_bytes = static_cast<int32_t>(h->entry_size) * h->entry_count + kHeaderSize;
        std::memcpy(block, h, static_cast<size_t>(old_bytes));
        int16_t old_count = h->entry_count;
        h4free_memory(h);
        *pool = block + kHeaderSize;
        h = header_of(*pool);
        for (int32_t n = old_count; n < count; ++n)
            links(*pool, static_cast<int16_t>(n))->next = static_cast<int16_t>(n + 1);
        h->entry_count = static_cast<int16_t>(count);
    }
    int16_t e = h->first_free;
    PoolLinks* el = links(*pool, e);
    h->first_free = el->next;
    if (after < 0) {
        el->next = -1;
        el->prev = -1;
    } else {
        PoolLinks* al = links(*pool, after);
        el->prev = after;
        el->next = al->next;
        al->next = e;
        if (el->next >= 0) links(*pool, el->next)->prev = e;
    }
    std::memset(reinterpret_cast<char*>(el) + sizeof(PoolLinks), 0,
                static_cast<size_t>(h->entry_size) - sizeof(PoolLinks));
    return e;
}

int16_t h4free(void** pool, int16_t e) {
    if (!is_entry(*pool, e)) {
        u4error(950);
        return -2;
    }
    PoolLinks* el = links(*pool, e);
    int16_t result = el->next;
    if (el->next >= 0) links(*pool, el->next)->prev = el->prev;
    if (el->prev >= 0) {
        links(*pool, el->prev)->next = el->next;
        result = el->prev;
    }
    PoolHeader* h = header_of(*pool);
    el->next = h->first_free;
    h->first_free = e;
    return result;
}

namespace {

int16_t link_behind(void* pool, int16_t anchor, int16_t e) {
    PoolLinks* el = links(pool, e);
    el->prev = anchor;
    if (anchor < 0) {
        el->next = -1;
        return e;
    }
    PoolLinks* al = links(pool, anchor);
    el->next = al->next;
    al->next = e;
    if (el->next >= 0) links(pool, el->next)->prev = e;
    return e;
}

}  // namespace

int16_t h4link(void** pool, int16_t anchor, int16_t e, int16_t before) {
    if (e == anchor || e < 0) return e;
    link_behind(*pool, anchor, e);
    if (before != 0 && anchor >= 0) {
        h4unlink(pool, anchor);
        link_behind(*pool, e, anchor);
    }
    return e;
}

int16_t h4unlink(void** pool, int16_t e) {
    if (e < 0) return -1;
    PoolLinks* el = links(*pool, e);
    int16_t result = -1;
    if (el->next >= 0) {
        links(*pool, el->next)->prev = el->prev;
        result = el->next;
    }
    if (el->prev >= 0) {
        links(*pool, el->prev)->next = el->next;
        result = el->prev;
    }
    el->next = -1;
    el->prev = -1;
    return result;
}
