// Every operation by name, for the single-operation mode and the system-call counts.
#include <iterator>

#include "bench/ops.h"

namespace bench {

// The rows pair a name with the function it runs. FindOperation and OperationName both scan from
// the top, so a name or function entered twice would be found only at its first row. The extern
// declaration in bench/ops.h gives this const array external linkage; without it the array would
// be local to this file.
const OperationEntry kOperations[] = {
    {"seq-engine", SeqEngine},
    {"seq-raw", SeqRaw},
    {"index-engine", IndexEngine},
    {"index-raw", IndexRaw},
    {"index-sqlite", IndexSqlite},
    {"seek-engine", SeekEngine},
    {"seek-per-command-engine", SeekPerCommandEngine},
    {"seek-raw", SeekRaw},
    {"seek-sqlite", SeekSqlite},
    {"append-engine", AppendEngine},
    {"append-per-command-engine", AppendPerCommandEngine},
    {"append-raw", AppendRaw},
    {"append-sqlite", AppendSqlite},
    {"append-sync-engine", AppendSyncEngine},
    {"append-sqlite-full", AppendSqliteFull},
    {"append-sqlite-each-off", AppendSqliteEachOff},
    {"append-few-engine", AppendFewEngine},
    {"append-few-raw", AppendFewRaw},
    {"append-few-sqlite", AppendFewSqlite},
    {"replace-few-engine", ReplaceFewEngine},
    {"replace-two-engine", ReplaceTwoEngine},
    {"replace-two-sqlite", ReplaceTwoSqlite},
    {"find-engine", FindEngine},
    {"memory-ten", MemoryTen},
    {"gateway-one", GatewayOne},
    {"gateway-five", GatewayFive},
    {"gateway-one-per-client", GatewayOnePerClient},
    {"gateway-five-per-client", GatewayFivePerClient},
    {"gateway-seek", GatewaySeek},
    {"gateway-append", GatewayAppend},
    {"pg-seek", PgSeek},
    {"pg-append", PgAppend},
    {"echo-one", EchoOne},
    {"echo-five", EchoFive},
    {"echo-one-spinning", EchoOneSpinning},
    {"seek-held-with-lock-pair", SeekHeldWithLockPair},
    {"append-held-with-lock-pairs", AppendHeldWithLockPairs},
};
// The header declares the array without a size, so the count has to be taken here, where the rows
// are visible; it follows the table as rows are added.
const int kOperationCount = static_cast<int>(std::size(kOperations));

Operation FindOperation(const std::string& name) {
    for (const OperationEntry& e : kOperations) {
        // The comparison is of the text, exact and case-sensitive.
        if (name == e.name) return e.run;
    }
    // An unknown name gives null, which must be tested before calling.
    return nullptr;
}

const char* OperationName(Operation op) {
    for (const OperationEntry& e : kOperations) {
        // An operation not in the table, null included, comes out as "?", so the result can be
        // printed as it is.
        if (e.run == op) return e.name;
    }
    return "?";
}

}  // namespace bench
