// Global memory blocks: handles, lock counts and flags. A block's bytes never move, so a
// pointer from GlobalLock stays good until the block is freed.
#include <cstring>

#include "platform/win16/system.h"

namespace {

win16::GlobalBlock* Find(HGLOBAL block) {
    auto& blocks = win16::System().blocks;
    auto found = blocks.find(block);
    return found != blocks.end() ? &found->second : nullptr;
}

}  // namespace

namespace win16 {

int LiveGlobalBlocks() {
    return static_cast<int>(System().blocks.size());
}

void FailGlobalAllocAfter(int count) {
    System().alloc_failure_after = count;
}

}  // namespace win16

HGLOBAL GlobalAlloc(UINT flags, DWORD size) {
    win16::SystemState& s = win16::System();
    if (s.alloc_failure_after == 0) return 0;
    // No 16-bit system gave more than 16 MB.
    if (size > 0x00FFFFFFu) return 0;
    const HGLOBAL handle = win16::TakeHandle(s.blocks, &s.next_block, 0x0100, 0xFFFE);
    if (handle == 0) return 0;
    if (s.alloc_failure_after > 0) --s.alloc_failure_after;
    win16::GlobalBlock& b = s.blocks[handle];
    b.size = size;
    b.flags = flags;
    // Zero-filled whatever the flags: the stand-in hands out nothing of an earlier block.
    b.bytes = std::make_unique<char[]>(size > 0 ? size : 1);
    return handle;
}

void* GlobalLock(HGLOBAL block) {
    win16::GlobalBlock* b = Find(block);
    if (b == nullptr) return nullptr;
    if (b->locks < 255) ++b->locks;
    return b->bytes.get();
}

BOOL GlobalUnlock(HGLOBAL block) {
    win16::GlobalBlock* b = Find(block);
    if (b == nullptr || b->locks == 0) return FALSE;
    --b->locks;
    return b->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL block) {
    auto& blocks = win16::System().blocks;
    auto found = blocks.find(block);
    if (found == blocks.end()) return block;
    blocks.erase(found);
    return 0;
}

DWORD GlobalSize(HGLOBAL block) {
    win16::GlobalBlock* b = Find(block);
    return b != nullptr ? b->size : 0;
}

UINT GlobalFlags(HGLOBAL block) {
    win16::GlobalBlock* b = Find(block);
    if (b == nullptr) return 0;
    return static_cast<UINT>((b->flags & ~GMEM_LOCKCOUNT) | (b->locks & GMEM_LOCKCOUNT));
}
