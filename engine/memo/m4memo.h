// Memo fields: texts kept in a file of blocks beside the data file, the record holding only the
// number of the text's first block.
//
// Files read and written:
//   NAME.DBT of dBASE III: 512-byte blocks; block 0 the header, its first 4 bytes (little-endian)
//     the next free block; a text runs from its first block to the first 0x1A (it is written
//     ended by 0x1A 0x1A).
//   NAME.DBT of dBASE IV: the block size at header bytes 20-21 (little-endian); a text stands
//     behind FF FF 08 00 and a 4-byte little-endian length that counts those 8 bytes.
//   NAME.FPT of FoxPro and Visual FoxPro: big-endian; the next free block at 0, the block size at
//     6; a text stands behind a 4-byte type (1 text) and a 4-byte length.
// The data file's version byte says which: FoxPro's (0x30 to 0x32, 0xF5, 0xFB) has an .FPT, any
// other a .DBT; a .DBT is dBASE III's for version 0x83 (and for a header that gives no block
// size), else dBASE IV's. A text is read in either .DBT form, by what its block begins with, and
// written in the form of its file.
//
// The pointer in the record: in an M field 10 wide, the block number in decimal digits (blank or
// 0: no text); in one 4 wide (Visual FoxPro), a 32-bit little-endian block number (0: no text).
//
// Writing is whole or absent by order, without the journal: a new text always goes into new
// blocks past the last the file holds, never over another text. Under the memo lock (byte
// LOCK_BASE of the memo file, exclusive, held for nothing but these steps, so that two writers
// never take the same blocks) the blocks are written, the header's next free block is advanced,
// and with MORVA_SYNC=full the file is synced; only then does the journalled record write put
// the new block number into the record. A crash before the record write leaves the record with
// its old number and old text, and at most blocks that no record reaches. Reading needs no lock:
// this engine never changes a block once written.
//
// A block number, block size or length read from a file is never trusted: nothing is read
// outside the memo file, nothing longer than the file is allocated, and a text that does not lie
// whole within the file is reported (error 140), not guessed.
//
// New texts for a record are staged with the record buffer (m4stage) and written when the record
// is: d4write_record calls m4write_staged. Reading the buffer again (d4goto of another record, or
// of record 0 to blank it) drops them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/data/d4data.h"

// A text memo field (type M, 10 or 4 wide), whose text this engine reads and writes.
bool m4is_memo(const FieldInfo& fi);

// The text of memo field `field` (0-based) of data file df as the record image `record` (the
// file's record width) points to it: 0 with the text (empty for none), -1 after reporting (the
// memo file cannot be opened or read, or the pointer leads outside it).
int16_t m4read(int16_t df, const char* record, int16_t field, std::string* text);

// The field's text as the record buffer would have it written: a text staged for it, else what
// the buffer points to.
int16_t m4text(FieldRef ref, std::string* text);

// Stages a new text for a memo field of the record buffer, written with the record. 0 staged;
// -1 not a memo field; -2 the text cannot be stored in this file (a 0x1A in a dBASE III memo,
// which would end it there, or one too long for a 32-bit length), with why in `why`.
int16_t m4stage(FieldRef ref, const std::string& text, std::string* why = nullptr);

// The texts staged for data file df's record buffer (field index to text), to be put back with
// m4restage (a command that reads the buffer again but keeps its edits).
std::map<int16_t, std::string> m4staged(int16_t df);
void m4restage(int16_t df, const std::map<int16_t, std::string>& staged);
bool m4has_staged(int16_t df);
void m4drop_staged(int16_t df);

// Writes the staged texts of df's record buffer into new blocks (see above) and puts their block
// numbers into the record buffer. Called by the record write with the record's locks held. 0
// done (the staged texts stay until m4written); -1 after reporting, the buffer as it was.
int16_t m4write_staged(int16_t df);
// The record write went through: the staged texts are the file's now.
void m4written(int16_t df);
// It did not: the buffer's memo fields get their old block numbers back (the texts stay staged).
void m4unwritten(int16_t df);

// Name of the memo lock of a handle, for the time-out line; empty for a handle that is no memo
// file's.
std::string m4lock_name(int16_t handle);

// Closes df's memo file and forgets its staged texts (at close of the data file).
void m4close(int16_t df);
// Forgets every data file's (the engine starting again).
void m4forget_all();

// The memo file a data file of this name and version byte has: "C:\CUST.DBT", "C:\CUST.FPT".
std::string m4file_name(const char* data_name, uint8_t version);
