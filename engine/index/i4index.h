// The index engine's public contract, as the data-file engine and the command layer use it:
// open, find, select, close and lock NDX indexes; search, locate, skip; build, add and remove
// keys. Indexes are entries of the engine's index_pool, named by entry number. The structures
// of an open index and of a cached block, and the block cache itself, are in i4format.h.
#pragma once

#include <cstdint>

int16_t i4open_file(const char* name);
int16_t i4find_file(const char* name);
int16_t i4select_index(int16_t index);
void i4unselect();
int16_t i4close_file(int16_t index);
// shared: for searching and skipping, which other readers may do at the same time; changes
// take the lock exclusive. A shared lock held where an exclusive one is asked for is given up
// and the exclusive one waited for; the header is read again and a changed counter empties the
// cache, so nothing read under the shared lock is trusted. A lock that cannot be taken (not
// granted in time, a signal, a failure) fails: the index is never used without it.
int16_t i4lock_file(int16_t index, int16_t wait, int16_t shared = 0);
int16_t i4unlock_file(int16_t index);
// Releases the locks of every open index of every open data file (0 or -1): the server gives
// them up when it has answered a command, so that an idle server holds no index.
int16_t i4unlock_all();

int16_t i4search_key(int16_t index, const void* key);
int16_t i4locate_entry(int16_t index, const void* key, int32_t record);
int16_t i4first_key(int16_t index);
int16_t i4last_key(int16_t index);
int32_t i4skip(int16_t index, int32_t n);
int16_t i4compare_keys(int16_t index, const void* a, const void* b);
// On a date index, for the key of a blank date: the other key a blank date's entry may stand
// under (OTHER_BLANK_DATE_DAY). Null for every other key and index.
const void* i4blank_date_alias(int16_t index, const void* key);
char i4key_type(int16_t index);

// Record number of the index's current entry, or 0 when the index stands on no entry.
int32_t i4current_record(int16_t index);
// Key length and unique flag of the index's header.
int16_t i4key_length(int16_t index);
int16_t i4unique(int16_t index);

char* i4record_key(int16_t index);
int16_t i4add_key(int16_t index, const void* key, int32_t record);
// i4add_key for an entry that cannot be in the index yet (a new record, or a record whose old
// key was just removed): the same place and results, without walking the run of equal keys to
// look for the record. A unique index still checks for the key.
int16_t i4insert_key(int16_t index, const void* key, int32_t record);
// i4add_key for a key just searched for on this index (i4search with follow 1 and whole 1,
// result `rc`, i4g.search_followed as `followed`) with nothing moved since: a key found absent
// goes where that search left the path, without searching again. Anything else is i4add_key.
int16_t i4add_searched_key(int16_t index, const void* key, int32_t record, int16_t rc,
                           int16_t followed);
int16_t i3remove(int16_t index, const void* key, int32_t record);
// Drops changes made in memory only (a write given up before it reached the file): every cached
// block goes unwritten and the header is read again.
void i4forget_changes(int16_t index);
