// Files replaced whole: new files written beside a data file and its indexes and put in their
// place together, so that a crash at any point leaves every old file or every new one. The writer
// is `morvautil pack`; every opener of the data file finishes or undoes what a writer that died
// left behind.
//
// The writer holds the data file's open lock (OPEN_LOCK) exclusively, so that no other program
// of this product has the file open, and
//   1. makes the marker NAME.DBF-pack, locks its byte 0, writes it "prepared" (the plain name and
//      new length of every file to replace, the data file first) and syncs it and the folder;
//   2. writes each new file as FILE-packed beside the old one, and syncs each and the folder;
//   3. commits: the marker's state byte becomes "committed" (one byte, so it cannot tear), synced;
//   4. renames each new file over its old one, the data file last, and syncs the folder;
//   5. removes the marker and syncs the folder.
// With MORVA_SYNC=off nothing is synced: the order alone keeps a killed writer whole or absent.
//
// An opener (d4open_file, holding the open lock shared) that finds a marker takes its lock,
// waiting while a live writer holds it, and then removes a marker that is not whole (torn in
// step 1: no new file was made yet), rolls a prepared one back (the new files, then the marker,
// removed) and rolls a committed one forward (each new file still there renamed over its old
// one, then the marker removed). Both are idempotent: an opener killed while resolving leaves
// the work to the next. A marker may name only plain names in the data file's folder, the data
// file first, and a committed one only new files of the lengths it gives; one that does not is
// no marker of this engine's (or another program changed the files since) and is kept aside
// unapplied as NAME.DBF-pack-kept.
//
// An opener whose data file was renamed over meanwhile (its handle reaches the old file) opens
// the name again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What resolving a marker did or would do, for reports.
struct J4SwapReport {
    bool found = false;              // a marker was there
    bool applied = false;            // resolved: rolled back or finished
    bool finished = false;           // it was committed: the new files were put in place
    bool kept_aside = false;         // no marker of ours, or it does not fit the files: renamed
    std::vector<std::string> lines;  // one per file: what was (or would be) done to it
};

// Resolves a marker beside the data file `data_dos_name` (as the opener names it). check_only
// tells what would be done, doing nothing. 0 (nothing there, or resolved), -1 when it cannot be
// resolved now (a live writer held the marker past the lock time-out, or a rename or removal
// failed; said on stderr).
int16_t j4swap_resolve(const char* data_dos_name, bool check_only = false,
                       J4SwapReport* report = nullptr);

// Name of the marker of a data file, and of the new file that replaces `file`.
std::string j4swap_marker_name(const char* data_dos_name);
std::string j4swap_new_name(const std::string& file_dos_name);

// The writer's side. The caller holds the data file's open lock exclusively throughout.
class J4Swap {
  public:
    J4Swap() = default;
    // Whatever has not committed is undone: the new files and the marker removed.
    ~J4Swap();
    J4Swap(const J4Swap&) = delete;
    J4Swap& operator=(const J4Swap&) = delete;

    // Step 1, for `targets` (DOS names in the data file's folder, the data file first) and the
    // length each new file will have. 0, or -1 with `why`.
    int16_t begin(const std::string& data_dos_name, const std::vector<std::string>& targets,
                  const std::vector<int32_t>& lengths, std::string* why);
    // New file k, made empty; the caller writes all of it. Its handle, or -1 with `why`.
    int16_t create(size_t k, std::string* why);
    // Steps 2 (the syncs) to 5. 0 done. -1 with `why`: when `committed()`, the new files are
    // decided and the next opener puts the rest in place; otherwise nothing changed.
    int16_t commit(std::string* why);
    bool committed() const { return committed_; }

  private:
    void abandon();
    std::string data_;
    std::string marker_name_;
    int16_t marker_ = -1;
    std::vector<std::string> targets_;
    std::vector<int32_t> lengths_;
    std::vector<int16_t> handles_;
    bool committed_ = false;
};
