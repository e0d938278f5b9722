// The measured operations. Each runs `count` operations of one kind on the data folder `dir`
// (made by WriteDataFolder) and times only the operations themselves; opening files, copying
// the files an append changes and preparing the keys come before the clock starts. Operations
// that change files work on copies in `dir`/work, so the folder stays as generated.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct Outcome {
    int64_t ops = 0;                            // operations done
    double seconds = 0;                         // for all of them
    int64_t block_reads = 0, block_writes = 0;  // index blocks the engine read and wrote
    int64_t block_copies = 0;  // of the blocks read, those copied from the file's mapping
    std::string error;                          // empty when every operation did what it should
    int64_t rss_kb = 0;                         // resident memory at the end, when measured
    double per_op_us() const { return ops > 0 ? seconds * 1e6 / static_cast<double>(ops) : 0; }
};

// What an operation needs to know of its folder.
struct Job {
    std::string dir;
    int32_t records = 0;  // records in the folder's files
    int32_t count = 0;    // operations to run
};

using Operation = Outcome (*)(const Job& job);

// In record order: d4top, then d4skip(1) until `count` records are read.
Outcome SeqEngine(const Job& job);
// The same lock changes (release record n-1, lock record n) and one pread per record.
Outcome SeqRaw(const Job& job);

// In the order of the CODE index: the same loop with the index selected.
Outcome IndexEngine(const Job& job);
// One pread per leaf, then the lock change and pread of each record the leaf names.
Outcome IndexRaw(const Job& job);
// SELECT ... ORDER BY code, stepping `count` rows and reading their columns.
Outcome IndexSqlite(const Job& job);

// d4seek of `count` random existing codes.
Outcome SeekEngine(const Job& job);
// The same with every index lock given up after each seek, as the server gives them up once it
// has answered a command (i4unlock_all).
Outcome SeekPerCommandEngine(const Job& job);
// Per code: pread of its leaf, the lock change, pread of the record.
Outcome SeekRaw(const Job& job);
// SELECT ... WHERE code = ? with a prepared statement.
Outcome SeekSqlite(const Job& job);

// d4write_record(0) of `count` new records into the file with its CODE (unique) and AMOUNT
// (100 keys) indexes, the close that writes the indexes back included.
Outcome AppendEngine(const Job& job);
// The same with every index lock given up after each append (i4unlock_all), as the server does.
Outcome AppendPerCommandEngine(const Job& job);
// The same with MORVA_SYNC=full: each append durable when it returns.
Outcome AppendSyncEngine(const Job& job);
// Per record: header lock, file length, pwrite of record and end mark, pwrite of the count,
// header unlock, and per index one pread and one pwrite of the leaf the key goes to.
Outcome AppendRaw(const Job& job);
// INSERT of the same rows into the table with both indexes, in one transaction (commit and
// close included).
Outcome AppendSqlite(const Job& job);
// The same with synchronous=FULL, each row in a transaction of its own.
Outcome AppendSqliteFull(const Job& job);
// The same with synchronous=OFF, each row in a transaction of its own: whole or absent per row
// against a killed process, as the engine's append with MORVA_SYNC=off.
Outcome AppendSqliteEachOff(const Job& job);

// The same appends into a file whose only index is AMOUNT (100 distinct keys).
Outcome AppendFewEngine(const Job& job);
// As AppendRaw, with the one index.
Outcome AppendFewRaw(const Job& job);
// INSERT of the same rows into the table that has only the index on amount.
Outcome AppendFewSqlite(const Job& job);
// `count` records given another AMOUNT (d4write_record of the record): the entry is found in
// its run of equal keys and removed, and added behind the run of its new key.
Outcome ReplaceFewEngine(const Job& job);

// `count` random records of the people folder (WritePeopleFolder, in `dir`/people) each given a new unique NAME
// and another AGE (d4write_record of the record, both indexes open): each index loses the
// record's entry and gains one, the AGE entry found in a run of about records / 73 equal keys.
Outcome ReplaceTwoEngine(const Job& job);
// UPDATE of the same records to the same values, each in a transaction of its own
// (synchronous=OFF, rollback journal), on the table with an index on each column.
Outcome ReplaceTwoSqlite(const Job& job);

// Ten copies of the folder's data file, each with its AMOUNT index, open together and read
// through in index order one after another (`count` records of each): the resident memory
// with ten files and ten indexes open and the block caches filled. Run it in a process of its
// own (morva_bench op memory-ten) for a figure of the engine alone.
Outcome MemoryTen(const Job& job);

// The Find command through DispatchCommand with a two-condition expression no record meets,
// from record records - count + 1 to the end: `count` records tested.
Outcome FindEngine(const Job& job);
constexpr const char* kFindExpression = "AMOUNT = 100 .AND. CODE = \"NONE\"";

// GET_RECORD requests through the gateway: a morvadbf process (from the folder SetBinDir names)
// serving the folder, the client library on one connection, or on five at once (`count`
// requests in all, shared out).
void SetBinDir(const std::string& dir);
Outcome GatewayOne(const Job& job);
Outcome GatewayFive(const Job& job);
// The same against morvadbf --per-client: each connection has an engine (a process) of its own.
Outcome GatewayOnePerClient(const Job& job);
Outcome GatewayFivePerClient(const Job& job);
// A client's Seek of a random existing CODE through the gateway and its GET_RECORD, sent together
// (one round trip), `count` of them; and its append of one record: the three fields and
// WriteNewRecord in one execute, the server running with MORVA_SYNC=off, on copies of the files
// with the CODE and AMOUNT indexes open.
Outcome GatewaySeek(const Job& job);
Outcome GatewayAppend(const Job& job);
// PostgreSQL's: a prepared SELECT of one row by primary key, and an INSERT of one row in its own
// transaction with synchronous_commit off, over its Unix socket (libpq), one client. Why there is
// no cluster to measure, or empty.
Outcome PgSeek(const Job& job);
Outcome PgAppend(const Job& job);
std::string PgUnavailable();
// A bare Unix-socket echo moving frames of the same sizes, one process polling its connections.
Outcome EchoOne(const Job& job);
Outcome EchoFive(const Job& job);
Outcome SeekHeldWithLockPair(const Job& job);
Outcome AppendHeldWithLockPairs(const Job& job);
Outcome EchoOneSpinning(const Job& job);

// SQLite's statements for the scan in index order and the point look-up, and the plan SQLite
// chose for a statement (EXPLAIN QUERY PLAN), for the results.
extern const char* const kScanSql;
extern const char* const kLookupSql;
std::string SqlitePlan(const std::string& path, const char* sql);

struct OperationEntry {
    const char* name;
    Operation run;
};
// Every operation by name, for the single-operation mode the system-call counts use.
extern const OperationEntry kOperations[];
extern const int kOperationCount;
Operation FindOperation(const std::string& name);
const char* OperationName(Operation op);

}  // namespace bench
