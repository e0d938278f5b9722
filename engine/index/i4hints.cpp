// The hints of i4hints.h: two sparse tables per open index, filled as hints are learnt.
#include "engine/index/i4hints.h"

#include <memory>
#include <new>
#include <vector>

#include "engine/index/i4format.h"
#include "engine/index/i4index.h"

namespace i4hints {
namespace {

// Numbers to hints, in chunks made as they are first noted: a file appended to learns the hints
// of its last records only, and pays no memory for the records before them.
class Sparse {
  public:
    void put(int32_t at, int32_t value, int32_t most) {
        if (at <= 0 || at > most) return;
        const size_t chunk = static_cast<size_t>(at) >> kShift;
        if (chunks_.size() <= chunk) {
            if (value == 0) return;
            try {
                chunks_.resize(chunk + 1);
            } catch (const std::bad_alloc&) {
                return;  // no memory for more hints: removals walk
            }
        }
        std::unique_ptr<int32_t[]>& c = chunks_[chunk];
        if (!c) {
            if (value == 0) return;
            c.reset(new (std::nothrow) int32_t[kChunk]());
            if (!c) return;
        }
        c[static_cast<size_t>(at) & (kChunk - 1)] = value;
    }
    int32_t get(int32_t at) const {
        const size_t chunk = static_cast<size_t>(at) >> kShift;
        if (at <= 0 || chunk >= chunks_.size() || !chunks_[chunk]) return 0;
        return chunks_[chunk][static_cast<size_t>(at) & (kChunk - 1)];
    }

  private:
    static constexpr int kShift = 10;
    static constexpr size_t kChunk = size_t{1} << kShift;  // 4 KB of hints
    std::vector<std::unique_ptr<int32_t[]>> chunks_;
};

struct Hints {
    Sparse leaf;    // by record number
    Sparse parent;  // by block number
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

}  // namespace

bool kept(int16_t index) {
    return i4unique(index) == 0;
}

void forget(int16_t index) {
    if (Hints* h = of(index)) *h = Hints{};
}

void note_entry(int16_t index, int32_t record, int32_t leaf) {
    if (kept(index)) of(index)->leaf.put(record, leaf, kMostRecords);
}

void note_child(int16_t index, int32_t child, int32_t parent) {
    if (kept(index)) of(index)->parent.put(child, parent, MAX_BLOCK);
}

int32_t leaf_of(int16_t index, int32_t record) {
    return of(index)->leaf.get(record);
}

int32_t parent_of(int16_t index, int32_t block) {
    return of(index)->parent.get(block);
}

}  // namespace i4hints
