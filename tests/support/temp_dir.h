// A temporary directory for one test, removed with everything in it when the object goes, and
// small whole-file helpers for fixtures.
#pragma once

#include <string>

namespace morva_test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Host path of a name inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Whole-file helpers: write replaces the file; read gives "" for a missing file.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
long file_size(const std::string& path);  // -1 when missing

}  // namespace morva_test
