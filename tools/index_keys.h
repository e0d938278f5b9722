// Index headers and key sets as index, reindex and pack build them: the header of a new index
// over a key expression, the header an existing index is rebuilt with, and keys sorted into
// index order with a unique index's doubled key refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/morvautil.h"
#include "tools/ndx_format.h"
#include "tools/records.h"

namespace morvautil {

// Reads a whole index file and its header. Refuses a file too short to hold one.
Outcome read_index_file(const std::string& ndx, std::vector<uint8_t>* image, ndx::Header* h);

// Header of a new index over the key expression, bytes 8 to 11 and the unique flag as other
// dBASE writers set them.
ndx::Header new_index_header(const KeyMaker& keys, const std::string& expression, bool unique,
                             int capacity, int32_t reserved = 0);

// The header an existing index (its file image) is rebuilt with: its expression (compiled into
// `maker` for the selected data file), unique flag, capacity (unless it no longer fits the key),
// bytes 8 and 10 and change counter kept; key length and form and the key type taken afresh.
Outcome rebuilt_index_header(const std::string& ndx, const std::vector<uint8_t>& image,
                             KeyMaker* maker, ndx::Header* h);

// Keys in index order (equal keys in record order) with their record numbers.
struct SortedKeys {
    std::vector<uint8_t> keys;
    std::vector<int32_t> records;
};

// Sorts `keys` (key length bytes for each of records 1, 2, ... in turn) into index order. A
// unique index refuses two records with one key, naming both (`type` is the key's, for the text)
// by the numbers `shown` gives them (record n is shown[n - 1]; by default n).
Outcome sort_keys(const std::string& dbf, const ndx::Header& h, char type,
                  const std::vector<uint8_t>& keys, SortedKeys* out,
                  const std::vector<int32_t>& shown = {});

}  // namespace morvautil
