// Global atoms and global memory blocks of the Windows stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win16/win16.h"

namespace {

// Tests that take global atoms and memory blocks through their life: add or allocate, read back
// through the Windows calls and the win16 counters, release, then check that the old value no
// longer works. Atoms and blocks belong to the process, not to a test, so SetUp resets the system
// first; otherwise the live counts would include what an earlier test left.
class AtomsMemory : public ::testing::Test {
  protected:
    void SetUp() override { win16::ResetSystem(); }
};

// The 'x' fill means that an empty result can come only from a terminator written by the call.
// size is what the call is told; it may be smaller than the buffer but must not exceed 256.
std::string Name(ATOM atom, int size = 256) {
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    const UINT n = GlobalGetAtomName(atom, buffer, size);
    EXPECT_EQ(n, std::strlen(buffer));
    return buffer;
}

TEST_F(AtomsMemory, AtomLookUpIgnoresCaseAndKeepsTheFirstSpelling) {
    const ATOM first = GlobalAddAtom("morvadbf.exe");
    const ATOM second = GlobalAddAtom("MORVADBF.EXE");
    EXPECT_EQ(first, second);
    EXPECT_GE(first, 0xC000);
    EXPECT_EQ(Name(first), "morvadbf.exe");
    EXPECT_EQ(GlobalFindAtom("MorvaDBF.exe"), first);
    EXPECT_EQ(win16::AtomReferences(first), 2);
    EXPECT_EQ(win16::LiveAtoms(), 1);

    EXPECT_NE(GlobalAddAtom("SALES"), first);
    EXPECT_EQ(win16::LiveAtoms(), 2);
}

TEST_F(AtomsMemory, AtomLivesUntilEveryReferenceIsDeleted) {
    const ATOM atom = GlobalAddAtom("GET_RECORD");
    GlobalAddAtom("get_record");
    // Two adds made two references, so this delete leaves the atom alive and the next one removes
    // it; both return 0 for success.
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    EXPECT_EQ(Name(atom), "GET_RECORD");
    EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    EXPECT_EQ(win16::LiveAtoms(), 0);
    // Gone: no name, no look-up, and a further delete fails.
    EXPECT_EQ(Name(atom), "");
    EXPECT_EQ(GlobalFindAtom("GET_RECORD"), 0);
    EXPECT_EQ(GlobalDeleteAtom(atom), atom);
    // A new atom does not take the dead one's value, so a stale atom stays nameless.
    EXPECT_NE(GlobalAddAtom("OTHER"), atom);
    EXPECT_EQ(Name(atom), "");
}

TEST_F(AtomsMemory, UnknownAndUnusableAtoms) {
    EXPECT_EQ(Name(0), "");
    EXPECT_EQ(Name(0xC123), "");
    EXPECT_EQ(GlobalAddAtom(""), 0);
    EXPECT_EQ(GlobalAddAtom(nullptr), 0);
    // The limit lies between these two lines: 256 characters are refused, 255 accepted.
    EXPECT_EQ(GlobalAddAtom(std::string(256, 'A').c_str()), 0);
    EXPECT_NE(GlobalAddAtom(std::string(255, 'A').c_str()), 0);
}

TEST_F(AtomsMemory, AtomNameIsCutToTheBuffer) {
    const ATOM atom = GlobalAddAtom("GET_TABLE_CELL");
    // The size includes the terminator: 4 leaves room for three characters, 1 for none.
    EXPECT_EQ(Name(atom, 4), "GET");
    EXPECT_EQ(Name(atom, 1), "");
}

TEST_F(AtomsMemory, BlockLockCountsAndSize) {
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, 261);
    ASSERT_NE(block, 0);
    EXPECT_EQ(GlobalSize(block), 261u);
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(GlobalFlags(block) & GMEM_DDESHARE, GMEM_DDESHARE);

    char* first = static_cast<char*>(GlobalLock(block));
    char* second = static_cast<char*>(GlobalLock(block));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first[0], 0);  // handed out clean
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 2u);
    // The count goes 2, 1, 0; the result is true while a lock remains and false once none does.
    EXPECT_TRUE(GlobalUnlock(block));
    EXPECT_FALSE(GlobalUnlock(block));
    EXPECT_FALSE(GlobalUnlock(block));  // never below zero
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);
}

TEST_F(AtomsMemory, FreedBlockIsStale) {
    const HGLOBAL block = GlobalAlloc(GHND, 16);
    EXPECT_EQ(win16::LiveGlobalBlocks(), 1);
    EXPECT_EQ(GlobalFree(block), 0);
    EXPECT_EQ(win16::LiveGlobalBlocks(), 0);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GlobalSize(block), 0u);
    EXPECT_EQ(GlobalFree(block), block);
    EXPECT_NE(GlobalAlloc(GHND, 16), block);
    EXPECT_EQ(GlobalLock(block), nullptr);
}

TEST_F(AtomsMemory, AllocationFailureSeam) {
    // Two more allocations succeed and the third fails; -1 below lifts the limit.
    win16::FailGlobalAllocAfter(2);
    EXPECT_NE(GlobalAlloc(GHND, 8), 0);
    EXPECT_NE(GlobalAlloc(GHND, 8), 0);
    EXPECT_EQ(GlobalAlloc(GHND, 8), 0);
    EXPECT_EQ(win16::LiveGlobalBlocks(), 2);
    win16::FailGlobalAllocAfter(-1);
    EXPECT_NE(GlobalAlloc(GHND, 8), 0);
}

}  // namespace
