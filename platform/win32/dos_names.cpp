// Drives and names of the DOS interface on Win32: the host's own. A name with a drive letter is
// on that drive of the host (under Wine, Z: reaches the Linux root); a name without one is in
// the process's current directory; the host matches names without regard to case.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "platform/dos/dos.h"

namespace dos {

namespace {

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// MORVA_DRIVES is the Linux build's: here every drive is the host's.
bool load_drive_map(std::string* error) {
    return true;
}

std::string drive_root(char letter) {
    const char upper = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 32 : letter);
    if (upper < 'A' || upper > 'Z' || !(GetLogicalDrives() & (1u << (upper - 'A')))) return "";
    return std::string(1, upper) + ":\\";
}

std::string describe_drive_map() {
    std::string drives;
    const DWORD present = GetLogicalDrives();
    for (int d = 0; d < 26; ++d) {
        if (!(present & (1u << d))) continue;
        if (!drives.empty()) drives += ' ';
        drives += static_cast<char>('A' + d);
        drives += ':';
    }
    return "the host's (" + drives + ")";
}

// A network drive's lengths are the redirector's to keep coherent; nothing is mapped anywhere.
DriveAccess drive_access(char letter) {
    DriveAccess a;
    const std::string root = drive_root(letter);
    if (root.empty()) return a;
    a.mapped = true;
    a.network = GetDriveTypeA(root.c_str()) == DRIVE_REMOTE;
    a.file_system = a.network ? "network" : "local";
    return a;
}

const char* network_file_system(long f_type) {
    return nullptr;  // statfs's kinds are Linux's
}

std::string describe_drive_access() {
    std::string text;
    const DWORD present = GetLogicalDrives();
    for (int d = 0; d < 26; ++d) {
        if (!(present & (1u << d))) continue;
        const DriveAccess a = drive_access(static_cast<char>('A' + d));
        if (!text.empty()) text += "; ";
        text += std::string(1, static_cast<char>('A' + d)) + ": " + a.file_system + ", not mapped";
    }
    return text;
}

bool resolve(const char* dos_path, std::string* host_path, bool must_exist) {
    if (dos_path == nullptr || dos_path[0] == 0) return false;
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(dos_path, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return false;
    std::string path(full, n);
    if (must_exist) {
        if (!exists(path)) return false;
    } else {
        const size_t slash = path.find_last_of("\\/");
        if (slash == std::string::npos || !is_directory(path.substr(0, slash + 1))) return false;
    }
    *host_path = path;
    return true;
}

}  // namespace dos
