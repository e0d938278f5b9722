// Clean images of index blocks kept below the block pool, so that a block the pool lets go is
// found again without a read. An image is kept only as the file holds it (read, or written
// successfully), under the identity of one open index and its block number; a lookup can only
// spare a read, never change what is read or written. Dropping an index's images (another
// program changed the file, or the cache of that index is given up) takes a new identity, so
// the old images can never be found again and age out. When the store is full, an image not
// used since the clock last passed it gives way (about the least recently used). Its size is
// dos::settings().cache_mb megabytes, counted with the store's own overhead; 0 keeps nothing. It
// grows only as images are kept.
#pragma once

#include <cstdint>

namespace b4images {

// A fresh identity for an open index: none of its blocks is known under it.
uint32_t new_identity();
// Copies the image of `block` of the index known as `identity` into `image`; false when none.
bool find(uint32_t identity, int32_t block, uint8_t* image);
// Starts bringing what find(identity, block) will read into the processor's cache, so that
// the work done before that find overlaps the wait for memory. Changes nothing.
void prefetch(uint32_t identity, int32_t block);
// Keeps a 512-byte image that the file holds at `block`.
void keep(uint32_t identity, int32_t block, const uint8_t* image);
// Forgets one block: the file may no longer hold the image kept for it.
void forget(uint32_t identity, int32_t block);

struct Counters {
    int64_t hits = 0, misses = 0;
    int32_t images = 0;    // kept now
    int32_t capacity = 0;  // images the size allows
};
Counters counters();
// Forgets everything and reads the size from the settings again (tests).
void reset();

}  // namespace b4images
