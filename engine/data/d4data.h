// The data-file engine's public contract: memory pools, error reporting, file names and locks,
// the DBF data files, record positioning, fields, record writing and seek by key.
//
// Conventions: functions return a signed 16-bit status (0 success, negative failure, small
// positive values for defined outcomes); counts and record numbers are -1 on failure; pointer
// results are null on failure. Every failure is reported once, where it is found, through
// u4error. Nothing here throws. Data files, indexes and cached index blocks live in three pools
// and are addressed by 16-bit entry number, never by address: growing a pool moves it.
#pragma once

#include <cstdint>
#include <string>

// ---- memory pools -------------------------------------------------------------------------

// Every pool entry begins with these two links; the owner's record follows them.
struct PoolLinks {
    int16_t next;
    int16_t prev;
};

// The four words that stand directly in front of entry 0 of a pool.
struct PoolHeader {
    int16_t first_free;
    int16_t entry_count;
    int16_t entry_size;
    int16_t growth;
};

constexpr int32_t POOL_LIMIT = 65504;  // largest pool block, header included

void* h4alloc(uint32_t size);   // zero-filled block, or null after error 900
void h4free_memory(void* block);
int16_t h4create(void** pool, int16_t count, int16_t size, int16_t growth);
int16_t h4get(void** pool, int16_t after);
int16_t h4free(void** pool, int16_t entry);
int16_t h4link(void** pool, int16_t anchor, int16_t entry, int16_t before);
int16_t h4unlink(void** pool, int16_t entry);

// Address of entry n of a pool (valid until the next h4get on that pool).
inline void* h4entry(void* pool, int16_t n) {
    const PoolHeader* h = static_cast<const PoolHeader*>(pool) - 1;
    return static_cast<char*>(pool) + static_cast<int32_t>(n) * h->entry_size;
}
inline const PoolHeader* h4header(const void* pool) {
    return static_cast<const PoolHeader*>(pool) - 1;
}

// ---- data files ---------------------------------------------------------------------------

struct FieldInfo {
    char name[11];  // as in the descriptor, NUL-padded
    char type;      // type letter
    int16_t width;
    int16_t decimals;  // 0 for type C
    int16_t offset;    // first byte in the record, counted from 1 (byte 0 is the deletion flag)
    uint8_t flags;     // descriptor byte 18: Visual FoxPro's 0x02 says the field may be null
    int16_t null_bit;  // its bit in the _NullFlags field, -1 none
};

struct DataFile {
    int16_t next, prev;     // pool links; prev leads to the file opened before this one
    char name[64];          // normalised, upper case
    int16_t handle;         // platform file handle
    int32_t locked_record;  // record whose lock byte is held; 0 = none
    int16_t header_locked;  // non-zero while the header lock byte is held
    int16_t record_shared;  // the record lock is held shared (for reading), not exclusive
    int32_t record_number;  // 0 not positioned, -1 past the end
    int16_t record_width;   // deletion flag included
    char* old_record;       // block of 2 x width + 1 bytes; first width bytes
    char* record;           // the record buffer: the second width bytes, then a NUL
    int16_t field_count;
    FieldInfo* fields;
    int16_t index_list;      // most recently opened index of this file, -1 = none
    int16_t selected_index;  // index ordering this file, -1 = record-number order
    uint8_t header[10];      // version, year, month, day, record count (32), header length (16)
    int32_t known_count;     // records seen to exist (records are never removed); 0 = none yet
    int16_t journal;         // handle of the write journal, 0 = not open yet
    int16_t journal_locked;  // the journal lock is kept from one write to the next
    uint8_t* journal_map;    // the journal mapped for writing (journal_map_size bytes), or null
    int32_t journal_map_size;
    int32_t kept_length;     // with it, the length this program's last append left; 0 = unknown
    uint8_t kept_mark[12];   // and the header bytes it left (version to record width)
    uint8_t code_page;       // header byte 29, the language driver (0 none given)
    int16_t null_flags;      // field index of the _NullFlags field, -1 none
};

constexpr int32_t LOCK_BASE = 1000000000;
// Held shared by every program of this product while it has the data file open (the byte below
// the header lock, which no record lock reaches), so that `morvautil pack`, which replaces the
// file, can tell by taking it exclusively that no one has it open. Every build (Linux, Windows)
// and every engine process must use this same byte.
constexpr int32_t OPEN_LOCK = LOCK_BASE - 1;

// Engine-wide state, in one place.
struct DataEngineState {
    int16_t uninitialised = 1;  // cleared by the first d4init
    void* data_file_pool = nullptr;
    void* index_pool = nullptr;
    void* block_pool = nullptr;
    int16_t selected_file = -1;
    int16_t last_opened_file = -1;
    int16_t u4last_error = 0;
    char* expression_buffer = nullptr;      // start
    char* expression_buffer_end = nullptr;  // start + size
    // Set by programs that only read: opening rolls back no write left unfinished (the caller
    // looks for one first) and refuses a file whose replacement (a pack) was left unfinished,
    // so that nothing reaches the files.
    int16_t read_only = 0;
};
extern DataEngineState g4;

int16_t d4init(int16_t data_files, int16_t index_files, int16_t blocks, int16_t buffer_size);

// Entry n of data_file_pool (no check), and the selected file (null when none).
DataFile* d4ptr(int16_t n);
DataFile* d4selected();

int16_t d4open_file(const char* name);
int16_t d4find_file(const char* name);
int16_t d4select_file(int16_t n);
int16_t d4close_file();
int16_t d4close_all();

// ---- positioning ----------------------------------------------------------------------------
int16_t d4goto(int32_t record);
int32_t d4record_count();
int32_t d4record_number();
int16_t d4top();
int16_t d4bottom();
int16_t d4skip(int32_t n);
int16_t d4seek(const char* key);

// ---- writing and locks ----------------------------------------------------------------------
int16_t d4write_record(int32_t record);
// shared: a record lock for reading, which other readers may hold too; a record read is locked
// shared and a record written exclusive (the header lock is always exclusive). A shared lock
// held where an exclusive one is asked for is given up and the exclusive one waited for: two
// readers becoming writers at once must not wait on each other. Whatever was read under the
// shared lock must be read again. A record lock that must be waited for first gives up the
// index locks held, so that no process waits for a record while holding an index.
int16_t d4lock(int32_t what, int16_t wait, int16_t shared = 0);
int16_t d4unlock(int32_t what);

// ---- fields ---------------------------------------------------------------------------------
using FieldRef = int32_t;  // data-file number in the high 16 bits, field index in the low 16

int16_t f4field_count();
FieldRef f4field_ref(int16_t n);
// The selected file's field of that name (up to its first blank, at most 10 characters): the
// field whose stored name is the name as given, or else in capitals; failing both, the one
// field whose name equals it without regard to case. -1 when none does, or more than one.
FieldRef f4field_by_name(const char* name);
const char* f4field_name(FieldRef ref);
char f4field_type(FieldRef ref);
int16_t f4field_width(FieldRef ref);
int16_t f4field_decimals(FieldRef ref);
char* f4field_ptr(FieldRef ref);
const char* f4field_string(FieldRef ref);
const double* f4field_value(FieldRef ref);
int16_t f4field_true(FieldRef ref);
int16_t f4field_replace(FieldRef ref, const void* value);
// A numeric field's value given as decimal text, stored digit for digit (c4decimal_to_text):
// 0 stored; 1 stored, digits past the field's decimals rounded off; -1 not a number; -3 it does
// not fit; -4 no text; -5 not a numeric field. The field is changed only when stored.
int16_t f4field_replace_decimal(FieldRef ref, const char* text);

// ---- fields as text; binary fields of other dialects; nulls ------------------------------------
// Whether a field holds a binary value rather than text: Visual FoxPro's I (4 bytes), Y, T and B
// (8), the 4-byte block numbers of its M, G and P fields, and _NullFlags (type 0).
bool f4binary(const FieldInfo& fi);
// Whether field k of the record image is null: it may be null (flags 0x02) and its bit in the
// file's _NullFlags field is set.
bool f4is_null(const DataFile* f, const char* record, int16_t k);
// Field k of a record image (record width bytes) as text: a text field's bytes up to the first
// NUL (other writers pad with them); a binary one's value: I a whole number, Y a number with four
// decimals, B the shortest decimal that reads back as the same double, T "YYYY-MM-DD HH:MM:SS"
// (".mmm" behind it when it has milliseconds), a 4-byte block number in decimal, _NullFlags its
// bytes in hexadecimal. Empty for a null field and for an empty date-time or block number. A
// memo field gives its block number, as stored: its text is m4text's.
std::string f4text(const DataFile* f, const char* record, int16_t k);
// Stores a client's text into a binary field of the record buffer, exactly or not at all (the
// field is changed only when stored): 0 stored; 1 stored, digits past a currency's four decimals
// rounded half away from zero; -1 refused, `why` saying why ("is not a whole number", "does not
// fit I(4)"...); -5 no binary field. A blank text stores the empty value (binary zeros). The
// texts taken are those f4text gives; a date-time also as YYYY-MM-DDTHH:MM:SS or YYYY-MM-DD.
// A memo's block number, a general field's and _NullFlags are not a client's to set: only a
// blank is taken there.
int16_t f4store_binary(FieldRef ref, const char* text, std::string* why);
// Sets or clears a field's null flag in the record buffer; nothing for a field that may not be
// null.
void f4set_null(FieldRef ref, bool null);
// A blank record image as other writers of the file make one: blanks, binary fields zeros, and
// every field that may be null null.
void f4blank_record(const DataFile* f, char* record);

// ---- code pages -------------------------------------------------------------------------------
// What a header's code page byte (29, the language driver, as dBASE and FoxPro number them)
// names: the code page's name as Python's codecs and iconv both know it ("cp1252"), and a
// description ("code page 1252 (Windows ANSI)"). Null for 0 (none given) and for a byte not
// known here. d4code_page_byte gives the byte of a name ("cp1252", "CP1252", "1252"), 0 for none.
const char* d4code_page_name(uint8_t byte);
const char* d4code_page_description(uint8_t byte);
uint8_t d4code_page_byte(const char* name);

// ---- utilities ------------------------------------------------------------------------------
void* u4error(int16_t number);
void u4name_ext(char* destination, const char* name, const char* extension);
int16_t u4name_char(char c);
int16_t u4open(const char* name);
// shared: a lock that other readers may hold at the same time; a writer's lock is exclusive.
// A waiting lock gives up after the lock time-out (MORVA_LOCK_TIMEOUT) with error 400 and one
// line on stderr naming the lock, the file and the time waited.
int16_t u4lock(int16_t handle, int32_t offset, int32_t length, int16_t wait, int16_t shared = 0);
int16_t u4unlock(int16_t handle, int32_t offset, int32_t length);
