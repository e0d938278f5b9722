// morvautil's view of the write journal: `check` tells what rolling back a hot journal would do
// (and then checks nothing: it only reads, so the files stay as they are until `recover`, or
// the open of any command that writes, rolls it back), and `recover` rolls it back and says what
// it restored.
#include <ostream>

#include "engine/data/d4data.h"
#include "engine/journal/j4journal.h"
#include "engine/journal/j4swap.h"
#include "platform/dos/dos.h"
#include "tools/host_files.h"
#include "tools/morvautil.h"

namespace morvautil {

Outcome journal_report(const std::string& dbf, bool roll_back, std::ostream& out) {
    std::vector<std::string> dos;
    std::string why;
    if (!map_drives({dbf}, &dos, &why)) return failure(why);
    if (!host_exists(dbf)) return failure(dbf + ": no such file");
    char normal[80];
    u4name_ext(normal, dos[0].c_str(), ".DBF");
    const int16_t handle = dos::open_existing(normal);
    if (handle < 0) return failure(dbf + ": cannot be opened: " + dos::last_error_text());
    // Open as every opener has it open, waiting out a pack under way; then a pack that one left
    // unfinished is finished or undone (or told), before the write journal is looked at: the
    // files a journal names are those the pack left in place.
    if (u4lock(handle, OPEN_LOCK, 1, 1, 1) != 0) {
        dos::close(handle);
        return failure(dbf + ": the open lock cannot be taken: " + engine_error());
    }
    J4SwapReport pack;
    const int16_t packed = j4swap_resolve(normal, !roll_back, &pack);
    if (pack.found) {
        out << dbf << ": a pack was left unfinished (" << j4swap_marker_name(normal) << ")";
        if (pack.kept_aside) {
            out << "; its marker does not fit the files and was kept aside:\n";
        } else if (roll_back) {
            out << (!pack.applied   ? "; not resolved:\n"
                    : pack.finished ? "; finished:\n"
                                    : "; rolled back:\n");
        } else {
            out << "; recovering it would do this:\n";
        }
        for (const std::string& line : pack.lines) out << "  " << line << '\n';
    }
    if (packed < 0) {
        dos::close(handle);
        return failure(dbf + ": the unfinished pack cannot be resolved");
    }
    if (pack.applied || !dos::still_named(handle)) {
        // The pack put a new data file in place: its journal is looked at through it.
        dos::close(handle);
        return journal_report(dbf, roll_back, out);
    }
    // The header lock, as an opener holds it: no append of another process runs meanwhile.
    const dos::Lock held = dos::lock(handle, LOCK_BASE, 1, true);
    J4Report report;
    const int16_t rc = j4recover(normal, handle, !roll_back, &report);
    if (held == dos::Lock::granted) dos::unlock(handle, LOCK_BASE, 1);
    dos::close(handle);
    if (report.found) {
        out << dbf << ": a write was left unfinished (" << j4journal_name(normal) << ")";
        if (report.kept_aside) {
            out << "; its journal does not fit the files and was kept aside:\n";
        } else if (report.complete) {
            out << (roll_back ? "; it had finished, its journal is invalidated:\n"
                              : "; it had finished, recovering invalidates its journal:\n");
        } else if (roll_back) {
            out << (report.applied ? "; rolled back, restored:\n" : "; not rolled back:\n");
        } else {
            out << "; rolling it back restores:\n";
        }
        for (const std::string& line : report.lines) out << "  " << line << '\n';
    } else if (roll_back) {
        out << dbf << ": no unfinished write to roll back\n";
    }
    if (rc < 0) return failure(dbf + ": the unfinished write cannot be rolled back");
    return {};
}

}  // namespace morvautil
