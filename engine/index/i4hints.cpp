// The hints of i4hints.h: two arrays per open index, grown as they are filled.
#include "engine/index/i4hints.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/index/i4format.h"
#include "engine/index/i4index.h"

namespace i4hints {
namespace {

struct Hints {
    std::vector<int32_t> leaf;    // by record number
    std::vector<int32_t> parent;  // by block number
};

std::vector<Hints>& all() {
    static std::vector<Hints> hints;
    return hints;
}

Hints* of(int16_t index) {
    if (index < 0) return nullptr;
    std::vector<Hints>& h = all();
    if (h.size() <= static_cast<size_t>(index)) h.resize(static_cast<size_t>(index) + 1);
    return &h[static_cast<size_t>(index)];
}

// Records past this many (and blocks past MAX_BLOCK) have no hints: 64 MB of them at most.
constexpr int32_t kMostRecords = 1 << 24;

void put(std::vector<int32_t>& v, int32_t at, int32_t value, int32_t most) {
    if (at <= 0 || at > most) return;
    if (v.size() <= static_cast<size_t>(at)) {
        if (value == 0) return;
        try {
            v.resize(std::min<size_t>(static_cast<size_t>(at) + 1 + v.size() / 2, static_cast<size_t>(most) + 1), 0);
        } catch (const std::bad_alloc&) {
            return;  // no memory for more hints: removals walk
        }
    }
    v[static_cast<size_t>(at)] = value;
}

int32_t get(const std::vector<int32_t>& v, int32_t at) {
    return at > 0 && static_cast<size_t>(at) < v.size() ? v[static_cast<size_t>(at)] : 0;
}

}  // namespace

bool kept(int16_t index) {
    return i4unique(index) == 0;
}

void forget(int16_t index) {
    if (Hints* h = of(index)) *h = Hints{};
}

void note_entry(int16_t index, int32_t record, int32_t leaf) {
    if (kept(index)) put(of(index)->leaf, record, leaf, kMostRecords);
}

void note_child(int16_t index, int32_t child, int32_t parent) {
    if (kept(index)) put(of(index)->parent, child, parent, MAX_BLOCK);
}

int32_t leaf_of(int16_t index, int32_t record) {
    return get(of(index)->leaf, record);
}

int32_t parent_of(int16_t index, int32_t block) {
    return get(of(index)->parent, block);
}

}  // namespace i4hints
