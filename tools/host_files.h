// How morvautil reaches host files through the engine: the folder of every file named on the
// command line becomes a drive (C:, D:, ...) in the DOS stand-in's drive map, and the engine is
// handed the DOS name of the file on that drive. Also the engine session that closes everything
// on the way out, words for the engine's error numbers, and whole-file host I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/morvautil.h"

namespace morvautil {

inline Outcome failure(const std::string& message) {
    return {1, message};
}
inline Outcome usage_error(const std::string& message) {
    return {2, message};
}

// Maps the folders of the data file and of `others`, and opens the data file through the engine
// (selected). `dos` receives the DOS names, the data file's first. Read only, nothing is written
// for the rest of the session: a write another process left unfinished is not rolled back but
// refused, naming `morvautil recover`.
Outcome open_data_file(const std::string& dbf, const std::vector<std::string>& others,
                       std::vector<std::string>* dos, bool read_only = false);

// The DOS name of each host path, in the same order. The folders must exist; the files need not
// (create and index make them). Returns false with `why` when a name cannot be given to the
// engine.
bool map_drives(const std::vector<std::string>& host_paths, std::vector<std::string>* dos_names,
                std::string* why);

// True when the engine, given `dos_name` with the default extension, opens exactly the host
// file `host_path` (which must exist). Catches names the engine would change: no extension, a
// blank, or another file in the folder that differs only in case.
bool engine_reaches(const std::string& dos_name, const char* extension,
                    const std::string& host_path);

// Closes every data file (and with them their indexes) when it goes, and ends a read-only
// session.
class EngineSession {
  public:
    EngineSession();
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
};

// "error N (what it means)" for the engine's last reported error.
std::string engine_error();
std::string engine_error_words(int16_t number);

bool host_exists(const std::string& path);
// Reads a whole file; false with `why` on failure.
bool read_host_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* why);
// Creates a new file (never replacing one) with the bytes; false with `why` on failure, and
// then no file is left behind.
bool create_host_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* why);

}  // namespace morvautil
