// Host files for the engine: drives made from the folders named on the command line, the engine
// session, error words, and plain whole-file I/O for what the engine never does (creating).
#include "tools/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/data/d4data.h"
#include "engine/journal/j4journal.h"
#include "engine/journal/j4swap.h"
#include "platform/dos/dos.h"

namespace morvautil {

namespace {

// The engine keeps names of at most 63 characters, drive and backslash included.
constexpr size_t kLongestName = 63 - 3;

// Gives the absolute path with links and dots resolved, so two spellings of one place compare
// equal. An empty result means failure, which callers must test for.
std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return "";
    return buffer;
}

struct EngineWords {
    int16_t number;
    const char* words;
};

constexpr EngineWords kEngineWords[] = {
    {120, "the file cannot be opened"},
    {140, "a read came back short"},
    {160, "a write came back short"},
    {200, "the data file's header cannot be read or is too long"},
    {240, "no data file is selected"},
    {260, "the data file's record is wider than 32,767 bytes"},
    {280, "the data file's length cannot be set to match its record count"},
    {310, "the index is not open"},
    {320, "the index header is not valid"},
    {340, "the key already stands in a unique index for another record"},
    {350, "a logical expression cannot be a key"},
    {360, "the key expression does not suit the index header"},
    {400, "a lock cannot be taken"},
    {450, "a lock cannot be released"},
    {500, "the expression names an alias that is not open"},
    {515, "a date is not a valid date"},
    {520, "the expression has a bad argument list"},
    {530, "the expression is incomplete"},
    {540, "the expression or its value is too long"},
    {550, "the expression has values of the wrong type"},
    {560, "the expression lacks a closing parenthesis"},
    {570, "the expression names an unknown function"},
    {575, "the expression has something that is no operator where one belongs"},
    {580, "the expression has an unknown name or a missing operand"},
    {590, "the expression has a quoted text without its closing quote"},
    {900, "out of memory"},
    {920, "an engine table is full"},
};

}  // namespace

// Checks and collects everything first and sets the drive map at the end, so a rejected path
// leaves the previous map in force. `*dos_names` may then already hold the names of earlier paths.
bool map_drives(const std::vector<std::string>& host_paths, std::vector<std::string>* dos_names,
                std::string* why) {
    std::vector<std::string> folders;
    std::string map;
    dos_names->clear();
    for (const std::string& path : host_paths) {
        const size_t slash = path.find_last_of('/');
        // The slash stays with the folder so that "/a.dbf" gives "/" and not an empty name.
        // "data/a.dbf" gives "data/" and "a.dbf"; a bare "a.dbf" gives ".".
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.empty() || base == "." || base == "..") {
            *why = path + ": not a file name";
            return false;
        }
        if (base.find(' ') != std::string::npos || base.find('\\') != std::string::npos) {
            *why = path + ": the engine cannot use a file name with a blank or a backslash";
            return false;
        }
        if (base.size() > kLongestName) {
            *why = path + ": the engine cannot use a file name longer than 60 characters";
            return false;
        }
        const std::string real = real_path(folder);
        struct stat st;
        // Past this test `real` is not empty, which the calls to real.back() below depend on.
        if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *why = path + ": no such folder";
            return false;
        }
        // The drive map is "C=/dir;D=/dir", blanks trimmed.
        if (real.find(';') != std::string::npos || real.back() == ' ' || real.back() == '\t') {
            *why = path + ": the folder's name cannot be given to the engine as a drive";
            return false;
        }
        // Paths in the same folder share a drive. With x/a.dbf, y/b.dbf and x/c.ndx, x becomes C
        // and y becomes D, and the names are C:\a.dbf, D:\b.dbf and C:\c.ndx.
        size_t drive = 0;
        while (drive < folders.size() && folders[drive] != real) ++drive;
        if (drive == folders.size()) {
            // Drive letters run from C to Z, which is 24.
            if (folders.size() == 24) {
                *why = path + ": too many folders";
                return false;
            }
            folders.push_back(real);
            if (!map.empty()) map += ';';
            map += static_cast<char>('C' + drive);
            map += '=';
            map += real;
        }
        dos_names->push_back(std::string(1, static_cast<char>('C' + drive)) + ":\\" + base);
    }
    ::setenv("MORVA_DRIVES", map.c_str(), 1);
    // Must follow setenv, since the new map is passed on through that environment variable.
    dos::load_drive_map();
    return true;
}

// Takes the name the way the engine would, adding the extension and resolving it through the drive
// map, then compares canonical host paths.
bool engine_reaches(const std::string& dos_name, const char* extension,
                    const std::string& host_path) {
    char normal[80];
    u4name_ext(normal, dos_name.c_str(), extension);
    std::string resolved;
    if (!dos::resolve(normal, &resolved, true)) return false;
    const std::string a = real_path(resolved);
    // A failed lookup gives an empty string, so without the first test two failures would count as
    // a match.
    return !a.empty() && a == real_path(host_path);
}

Outcome open_data_file(const std::string& dbf, const std::vector<std::string>& others,
                       std::vector<std::string>* dos, bool read_only) {
    std::vector<std::string> hosts{dbf};
    hosts.insert(hosts.end(), others.begin(), others.end());
    std::string why;
    // The drives have to be mapped before engine_reaches can resolve a DOS name. The existence
    // test comes in between so that a missing file gets its own message and not the one about
    // names.
    if (!map_drives(hosts, dos, &why)) return failure(why);
    if (!host_exists(dbf)) return failure(dbf + ": no such file");
    if (!engine_reaches((*dos)[0], ".DBF", dbf)) {
        return failure(dbf +
                       ": the engine cannot tell this name from another (it needs an "
                       "extension, and no other file in its folder may differ only in case)");
    }
    // The journal is looked at before the engine opens the file, so an unfinished write is
    // reported as such. The handle serves this check alone and is closed on both outcomes.
    if (read_only) {
        char normal[80];
        u4name_ext(normal, (*dos)[0].c_str(), ".DBF");
        const int16_t handle = dos::open_existing(normal);
        if (handle < 0) return failure(dbf + ": cannot be opened: " + dos::last_error_text());
        J4Report report;
        j4recover(normal, handle, true, &report);
        dos::close(handle);
        if (report.found) {
            return failure(dbf + ": a write was left unfinished (" + j4journal_name(normal) +
                           "); `morvautil recover` rolls it back");
        }
        // Set ahead of d4open_file so that the opening itself already runs read only. It stays set
        // if the opening fails; the EngineSession destructor clears it.
        g4.read_only = 1;
    }
    if (d4open_file((*dos)[0].c_str()) < 0) {
        // An unfinished pack is looked for after the open has failed, to give a more useful reason
        // than the engine's error number. If none is found, the engine's error is reported below.
        if (read_only) {
            char normal[80];
            u4name_ext(normal, (*dos)[0].c_str(), ".DBF");
            J4SwapReport pack;
            j4swap_resolve(normal, true, &pack);
            if (pack.found) {
                return failure(dbf + ": a pack was left unfinished (" + j4swap_marker_name(normal) +
                               "); `morvautil recover` finishes or undoes it");
            }
        }
        return failure(dbf + ": cannot be opened: " + engine_error());
    }
    return {};
}

// Clears any error number left from before, so that engine_error() does not report it for this
// session.
EngineSession::EngineSession() {
    g4.u4last_error = 0;
}

// Files are closed while read_only still holds, so closing is covered by it too. The flag is
// global and would otherwise carry over to the next session.
EngineSession::~EngineSession() {
    if (!g4.uninitialised) d4close_all();
    g4.read_only = 0;
}

// Searches the table from the top, so its order has no bearing on the result. Numbers not listed
// get the general wording.
std::string engine_error_words(int16_t number) {
    for (const EngineWords& w : kEngineWords) {
        if (w.number == number) return w.words;
    }
    return "an engine failure";
}

std::string engine_error() {
    const int16_t n = g4.u4last_error;
    // Covers a call that failed without recording a number. With 120 recorded, the text is "error
    // 120 (the file cannot be opened)".
    if (n == 0) return "the engine refused it";
    return "error " + std::to_string(n) + " (" + engine_error_words(n) + ")";
}

bool host_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link counts as existing even when its target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// `*bytes` is left alone if the file cannot be opened, but after a failed read it holds what was
// read up to then.
bool read_host_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    bytes->clear();
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

bool create_host_file(const std::string& path, const std::vector<uint8_t>& bytes,
                      std::string* why) {
    // O_EXCL makes the existence test and the creation one step, so a file that another process
    // makes at the same moment is not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = path +
               (errno == EEXIST ? ": already exists" : ": " + std::string(std::strerror(errno)));
        return false;
    }
    size_t done = 0;
    // write may take less than it was given. If it takes 4 of 10 bytes, the next call starts at
    // offset 4 with 6 left. With no bytes the loop is skipped and an empty file is made.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a full disk, since retrying could loop forever. The message is built
        // before close and unlink because those may change errno.
        if (n <= 0) {
            *why = path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write as late as close, so success is not claimed until it
    // returns 0.
    if (::close(fd) != 0) {
        *why = path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace morvautil
