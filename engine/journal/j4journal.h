// The write journal: every record write of the engine is whole or absent.
//
// A record write (append or replacement, the index changes it makes and the headers it touches)
// is first made in memory: the record buffer, and dirty blocks and headers of the data file's
// indexes. j4write then
//   1. takes the journal lock (a byte of the journal file, so that no one takes a live writer's
//      journal for a dead one's); a journal found valid under the lock was left by a writer that
//      died, and is rolled back first (the caller then starts its write again). The lock is
//      kept from one write to the next while the data file's index locks are held, and goes
//      with them (index unlock, close) or before this program waits for any other lock; a write
//      that finds it kept skips the look for a hot journal, and takes the header, end mark and
//      index lengths as its own last write left them;
//   2. writes, in one call, the journal: the before-image of every region the write changes
//      (the data file's count and record, each dirty index block, each index header), the old
//      length and the header bytes of every file before and after the write, and with
//      MORVA_SYNC=full a 64-bit sum of every range the write writes, as it will stand;
//   3. with MORVA_SYNC=full syncs the journal; changes the files; syncs them (fdatasync);
//   4. commits by invalidating the journal (its first bytes zeroed). That is not synced: an
//      opener that finds a journal with sums valid, every range summing as after the write and
//      every length as after it, keeps the write (it was synced before it was acknowledged) and
//      only invalidates the journal. Until the journal is next written such an invalidation is
//      marked pending, and a writer that does not sync its journal (MORVA_SYNC=off), a change
//      of an index outside a record write, a reindex and a pack sync it first (j4settle): their changes
//      must never reach the disk beside the journal still valid there.
// An opener that finds the lock held over an invalid journal has nothing to roll back and does
// not wait; over a valid one (a write under way, or a rollback) it waits.
// A write that fails in 3 is rolled back on the spot from the before-images it holds; a line on
// stderr names the file and the host's reason.
//
// The journal is written through a shared mapping of its first 16 KB or more (blocks reserved
// first), so that its write and its invalidation are stores rather than system calls; where the
// host cannot reserve or map it, with write_at.
// The journal is NAME.DBF-journal beside the data file; it stays (empty or invalidated) between
// writes. A journal that no longer fits the files (a length or header byte that neither the
// before nor the after state explains: another program changed them since) is not applied: it
// is kept aside as NAME.DBF-journal-kept and a line on stderr says so.
//
// Index files are named in the journal by their plain name in the data file's folder, so that
// any process (whatever its drive map) finds them; a write that would change an index lying
// elsewhere is refused. A journal that names anything but its data file and index files beside
// it by plain name, or regions no write of these files makes, is no journal of this engine's:
// it is kept aside like one that no longer fits, and nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a record write does to the data file: `length` bytes at `offset` (the record, with the
// end-of-file mark behind it for an append), and for an append the new count.
struct J4DataChange {
    int32_t offset = 0;
    const void* bytes = nullptr;
    int32_t length = 0;
    int32_t new_count = -1;  // -1: the count stays
    int32_t length_before = -1;  // the data file's length under the append's header lock
    // For a replacement, the record as the file holds it (read under the record's lock), or
    // null: it is read.
    const void* before = nullptr;
};

// Called before a record write changes the data file's indexes in memory: an index this
// program holds locked with nothing dirty holds what its file holds, so its header (and each
// block as j4before_change sees it) serves j4write as before-images without reading the file.
void j4note_clean(int16_t df);

// Called before a write changes a block of an index that is not dirty yet: its image is then
// still as the file holds it, and serves j4write as the block's before-image.
struct IndexBlock;
void j4before_change(int16_t index, const IndexBlock* block);

// What one rollback did or would do, for reports.
struct J4Report {
    bool found = false;     // a hot journal was there
    bool applied = false;   // rolled back
    bool kept_aside = false;  // did not fit the files; renamed
    bool complete = false;  // the files held the write whole (a synced one): journal invalidated
    std::vector<std::string> lines;  // one per file: what it restored
};

// Writes the data-file change and every dirty block and header of data file df's indexes as
// one whole-or-absent write. 0 done; 1 a hot journal was rolled back first and nothing of this
// write was made (the indexes' memory was dropped: start the write again); -1 refused (error
// reported, files and memory as before the write).
int16_t j4write(int16_t df, const J4DataChange& change);

// Rolls back a hot journal of the data file named `dos_name` (as the opener names it; `handle`
// its open handle). Called at open, before the header is read. `check_only` tells what a
// rollback would do without doing it. Returns 0 (nothing to do, or done), -1 when a hot journal
// could not be rolled back (reported on stderr; the files are left to the next opener).
int16_t j4recover(const char* dos_name, int16_t handle, bool check_only = false,
                  J4Report* report = nullptr);

// The same for an open data file whose journal another process may have left hot since it was
// opened (an index being opened): its indexes' memory is dropped when something was restored.
int16_t j4recover_open(int16_t df);

// Before a change of the data file's files that no journal holds (an index rebuilt in place):
// makes an invalidation a synced write left to the disk's own time durable, so that the change
// never reaches the disk beside that journal still valid. 0, or -1 (reported by the caller).
int16_t j4settle(int16_t df);

// Lets go of the journal lock a write kept (with the index locks of the data file, or before
// waiting for another lock).
void j4release(int16_t df);
void j4release_all();

// Closes the data file's journal handle (at close of the data file).
void j4close(int16_t df);

// The checksum a journal carries of its bytes from offset 16 to its end (the layout is at the
// top of j4journal.cpp). It guards against torn writes, not against anyone: what an opener
// applies is limited by what the journal may name.
uint32_t j4checksum(const uint8_t* bytes, size_t count);

// Name of the journal of a data file.
std::string j4journal_name(const char* data_dos_name);
