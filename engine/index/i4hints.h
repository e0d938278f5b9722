// Where each record's entry was last seen in an index whose keys repeat: the leaf block that held
// it, and the parent of each block, learnt as entries are placed, as blocks split and as runs of
// equal keys are walked. A removal builds the path to the record's leaf from them instead of
// walking the run from its first entry (which at a million records and a hundred distinct keys
// reads hundreds of leaves). Only hints: every block of such a path is checked under the index
// lock (the root is the header's, each block names the next as its child, the leaf holds the
// entry), and anything that does not match is found by the walk, which corrects the hints.
// Kept from open to close of the index, so that another program's change, which empties the
// block cache, costs a walk only where it moved entries.
#pragma once

#include <cstdint>

namespace i4hints {

// Whether hints are kept for the index: not for a unique one, whose search lands on the entry.
bool kept(int16_t index);
// Forgets every hint of the index (opened, closed).
void forget(int16_t index);
void note_entry(int16_t index, int32_t record, int32_t leaf);
void note_child(int16_t index, int32_t child, int32_t parent);
// 0 when not known.
int32_t leaf_of(int16_t index, int32_t record);
int32_t parent_of(int16_t index, int32_t block);

}  // namespace i4hints
