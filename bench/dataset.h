// The benchmark's data: the same rows, derived from the record number alone, written straight
// into a DBF file, into NDX files built bottom-up from the sorted keys, and into an SQLite table
// with the same indexes. Record n (from 1) has a unique 20-character CODE, an AMOUNT of 100
// distinct values and a SOLDON date shared by a few records each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr int kCodeWidth = 20;
constexpr int kAmountWidth = 10;
constexpr int kDateWidth = 8;
constexpr int kRecordWidth = 1 + kCodeWidth + kAmountWidth + kDateWidth;
constexpr int kHeaderLength = 32 + 3 * 32 + 1;
constexpr int32_t kLockBase = 1000000000;

// File names inside a data folder (the DOS names are the upper-case forms).
constexpr const char* kDbf = "sales.dbf";
constexpr const char* kCodeNdx = "code.ndx";      // CODE, unique
constexpr const char* kDateNdx = "soldon.ndx";    // SOLDON, a few records per key
constexpr const char* kAmountNdx = "amount.ndx";  // AMOUNT, 100 distinct keys
constexpr const char* kSqlite = "sales.db";
constexpr const char* kSqliteAmount = "amount.db";  // the same table with only the AMOUNT index

std::string CodeOf(int64_t record);
int AmountOf(int64_t record);
std::string DateOf(int64_t record);  // CCYYMMDD
// The record as the DBF holds it: deletion flag, CODE, AMOUNT right-aligned, SOLDON.
std::string RecordOf(int64_t record);

// Writes records 1 to `count`. False (with a line on stderr) when a file cannot be written.
bool WriteDbf(const std::string& path, int32_t count);
bool WriteCodeNdx(const std::string& path, int32_t count);
bool WriteDateNdx(const std::string& path, int32_t count);
bool WriteAmountNdx(const std::string& path, int32_t count);
// Table t(code, amount, soldon) with rowid = record number, a unique index on code and an index
// on amount (or, with `amount_only`, the index on amount alone), in SQLite's default rollback
// journal mode.
bool WriteSqlite(const std::string& path, int32_t count, bool amount_only = false);

// Every file of a data folder of `count` records.
bool WriteDataFolder(const std::string& dir, int32_t count);

// The people folder, for replacements that change two keys: people.dbf with a unique NAME
// (C 20) and an AGE (N 3) of 73 values, name.ndx (unique) and age.ndx built bottom-up, and
// people.db, SQLite's table p(name, age) with rowid = record number and an index on each column.
constexpr int kNameWidth = 20;
constexpr int kAgeWidth = 3;
constexpr int kPeopleWidth = 1 + kNameWidth + kAgeWidth;
constexpr const char* kPeopleDbf = "people.dbf";
constexpr const char* kNameNdx = "name.ndx";
constexpr const char* kAgeNdx = "age.ndx";
constexpr const char* kPeopleDb = "people.db";
std::string NameOf(int64_t record);
int AgeOf(int64_t record);
// What a replacement gives record r: a name no record holds, another of the 73 ages.
std::string NewNameOf(int64_t record);
int NewAgeOf(int64_t record);
bool WritePeopleFolder(const std::string& dir, int32_t count);

// `count` distinct record numbers from 1 to `records`, in a fixed pseudo-random order.
std::vector<int32_t> RandomRecords(int32_t records, int32_t count, uint64_t seed);

bool CopyFile(const std::string& from, const std::string& to);

}  // namespace bench
