// Temporary directories and whole-file helpers for test fixtures.
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace morva_test {

// Claims a fresh directory by creating it, deletes the tree along with the object, and moves whole
// files to and from byte strings. The path is the object's only state, so the destructor removes
// whatever stands under that path by then. Failing to make the directory or to write a file
// throws; removal, existence and size go through error codes instead.
TempDir::TempDir() {
    // $TMPDIR, else /tmp (on Windows the user's temporary folder); a name nobody else has.
    const char* base = std::getenv("TMPDIR");
    const std::filesystem::path folder =
        base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::random_device random;
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // create_directory gives false both for a name already taken and for an error, so either one
    // draws a new name; after 100 tries the constructor gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "morva-test-";
        // The array's size counts its closing NUL, so the -1 keeps the index within 0 to 35.
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        std::error_code ec;
        if (std::filesystem::create_directory(folder / name, ec)) {
            // Closed to others, as mkdtemp makes it: a socket's folder must be.
            std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = (folder / name).string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory in " + folder.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor, which would end
    // the test process.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

long file_size(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long>(size);
}

}  // namespace morva_test
