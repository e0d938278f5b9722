// pack: a data file without its deleted records, and the indexes named rebuilt for the records
// that stay, put in place of the old files whole or not at all (engine/journal/j4swap.h). It runs
// only while no other program of this product has the data file open: it takes the file's open
// lock exclusively, without waiting.
#include <cstring>
#include <ostream>

#include "engine/data/d4data.h"
#include "engine/journal/j4journal.h"
#include "engine/journal/j4swap.h"
#include "platform/dos/dos.h"
#include "tools/host_files.h"
#include "tools/index_keys.h"
#include "tools/morvautil.h"
#include "tools/ndx_format.h"
#include "tools/records.h"

namespace morvautil {

namespace {

constexpr int32_t kRunBytes = 1 << 20;

// One index to rebuild: its file, its header rebuilt, its key maker and the keys of the records
// that stay, in their new order.
struct Rebuilt {
    std::string path;
    std::string dos_name;
    std::vector<uint8_t> block0;  // the old header block, bytes past the header kept
    ndx::Header header;
    KeyMaker maker;
    std::vector<uint8_t> keys;
    std::vector<uint8_t> image;  // the new file
};

int32_t header_length(const DataFile* f) {
    return f->header[8] | (f->header[9] << 8);
}

// Whether two DOS names (as map_drives gives them) lie in one folder: each folder is a drive.
bool same_folder(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && a[0] == b[0];
}

bool same_dos_name(const std::string& a, const std::string& b) {
    char x[80], y[80];
    u4name_ext(x, a.c_str(), ".NDX");
    u4name_ext(y, b.c_str(), ".NDX");
    return std::strcmp(x, y) == 0;
}

// The records that stay, written to the new data file's handle: the old header with the new
// count and today's date, each record that is not deleted in turn, the end-of-file mark.
Outcome write_data(const std::string& dbf, int16_t handle, int32_t count, int32_t kept) {
    DataFile* f = d4selected();
    const int32_t width = f->record_width;
    const int32_t length = header_length(f);
    std::vector<char> out(static_cast<size_t>(length));
    if (dos::read_at(f->handle, 0, out.data(), length) != length) {
        return failure(dbf + ": its header cannot be read again");
    }
    const dos::LocalTime today = dos::now();
    out[1] = static_cast<char>(today.year - 1900);
    out[2] = static_cast<char>(today.month);
    out[3] = static_cast<char>(today.day);
    for (int k = 0; k < 4; ++k)
        out[4 + k] = static_cast<char>(static_cast<uint32_t>(kept) >> (8 * k));
    int32_t at = 0;
    std::string why;
    bool written = true;
    auto flush = [&] {
        const int32_t n = static_cast<int32_t>(out.size());
        written = written && dos::write_at(handle, at, out.data(), n) == n;
        at += n;
        out.clear();
        return written;
    };
    const bool read = for_each_record(
        count,
        [&](int32_t) {
            const DataFile* d = d4selected();
            if (d->record[0] == '*') return true;
            out.insert(out.end(), d->record, d->record + width);
            return out.size() < static_cast<size_t>(kRunBytes) || flush();
        },
        &why);
    if (!read) return failure(dbf + ": " + why);
    out.push_back(0x1A);
    if (!flush())
        return failure(dbf + ": the new file cannot be written: " + dos::last_error_text());
    return {};
}

}  // namespace

Outcome pack_dbf(const std::string& dbf, const std::vector<std::string>& indexes,
                 std::ostream& out) {
    EngineSession session;
    std::vector<std::string> dos;
    Outcome o = open_data_file(dbf, indexes, &dos);
    if (!o.ok()) return o;
    const int16_t df = d4select_file(-1);
    std::vector<Rebuilt> rebuilt(indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
        Rebuilt& r = rebuilt[i];
        r.path = indexes[i];
        r.dos_name = dos[i + 1];
        if (!host_exists(r.path)) return failure(r.path + ": no such file");
        if (!same_folder(r.dos_name, dos[0])) {
            return failure(r.path + ": an index that pack rebuilds must lie beside its data file " +
                           dbf + "; nothing was packed");
        }
        if (!engine_reaches(r.dos_name, ".NDX", r.path)) {
            return failure(r.path +
                           ": the engine cannot tell this name from another (it needs an "
                           "extension, and no other file in its folder may differ only in case)");
        }
        if (same_dos_name(r.dos_name, dos[0])) return failure(r.path + ": is the data file");
        for (size_t j = 0; j < i; ++j) {
            if (same_dos_name(r.dos_name, rebuilt[j].dos_name)) {
                return failure(r.path + ": is named twice");
            }
        }
        std::string why;
        std::vector<uint8_t> image;
        if (!read_host_file(r.path, &image, &why)) return failure(why);
        o = rebuilt_index_header(r.path, image, &r.maker, &r.header);
        if (!o.ok()) return failure(o.message + "; nothing was packed");
        r.block0.assign(image.begin(), image.begin() + std::min<size_t>(image.size(), ndx::kBlock));
        r.block0.resize(ndx::kBlock, 0);
    }

    // No other program of ours may have the file open: they would go on in the old one.
    {
        const dos::Lock got =
            dos::lock(d4ptr(df)->handle, OPEN_LOCK, 1, false, dos::LockMode::exclusive);
        if (got == dos::Lock::refused) {
            return failure(dbf +
                           ": another program of this product has it open (a server, or "
                           "morvautil); nothing was packed");
        }
        if (got == dos::Lock::no_service) {
            return failure(dbf +
                           ": its file system offers no locks, so pack cannot tell whether "
                           "another program has it open; nothing was packed");
        }
        if (got != dos::Lock::granted) {
            return failure(dbf + ": its open lock cannot be taken; nothing was packed");
        }
    }
    // Other dBASE programs that take the same header lock append nothing meanwhile.
    if (d4lock(0, 1) != 0) {
        return failure(dbf + ": the header lock cannot be taken: " + engine_error() +
                       "; nothing was packed");
    }

    const int32_t count = d4record_count();
    if (count < 0) return failure(dbf + ": the record count cannot be had: " + engine_error());
    std::string removed;
    int32_t kept = 0;
    std::vector<int32_t> old_numbers;  // of the records that stay, by their new numbers
    std::string why;
    bool bad = false;
    const bool read = for_each_record(
        count,
        [&](int32_t r) {
            DataFile* f = d4ptr(df);
            if (f->record[0] == '*') {
                append_dump_line(r, &removed);
                return true;
            }
            // Keys are made as the record will stand: RECNO() gives its new number.
            f->record_number = ++kept;
            old_numbers.push_back(r);
            for (Rebuilt& x : rebuilt) {
                const uint8_t* key = x.maker.key(r, &why);
                if (!key) {
                    bad = true;
                    return false;
                }
                x.keys.insert(x.keys.end(), key, key + x.header.key_length);
            }
            return true;
        },
        &why);
    if (!read || bad) return failure(dbf + ": " + why + "; nothing was packed");
    if (kept == count) {
        out << dbf << ": no deleted records; nothing was changed\n";
        return {};
    }

    for (Rebuilt& x : rebuilt) {
        SortedKeys sorted;
        o = sort_keys(dbf, x.header, x.maker.type(), x.keys, &sorted, old_numbers);
        if (!o.ok()) return failure(o.message + " (" + x.path + "); nothing was packed");
        x.keys.clear();
        x.header.change_counter = static_cast<uint16_t>(x.header.change_counter + 1);
        const std::vector<uint8_t> tree = ndx::build_tree(
            &x.header, sorted.keys.data(), sorted.records.data(), sorted.records.size());
        x.image = x.block0;
        ndx::encode_header(x.header, x.image.data());
        x.image.insert(x.image.end(), tree.begin(), tree.end());
    }

    char data_name[80];
    u4name_ext(data_name, dos[0].c_str(), ".DBF");
    std::vector<std::string> targets{data_name};
    const DataFile* f = d4ptr(df);
    std::vector<int32_t> lengths{
        static_cast<int32_t>(header_length(f) + static_cast<int64_t>(kept) * f->record_width + 1)};
    for (const Rebuilt& x : rebuilt) {
        char name[80];
        u4name_ext(name, x.dos_name.c_str(), ".NDX");
        targets.push_back(name);
        lengths.push_back(static_cast<int32_t>(x.image.size()));
    }
    // No journal holds the new files: a synced write's journal must not stay valid on the disk
    // beside them.
    if (j4settle(df) != 0) {
        return failure(dbf + ": its journal cannot be synced (" + dos::last_error_text() +
                       "); nothing was packed");
    }
    J4Swap swap;
    if (swap.begin(data_name, targets, lengths, &why) != 0) {
        return failure(dbf + ": " + why + "; nothing was packed");
    }
    const int16_t data = swap.create(0, &why);
    if (data < 0) return failure(dbf + ": " + why + "; nothing was packed");
    o = write_data(dbf, data, count, kept);
    if (!o.ok()) return failure(o.message + "; nothing was packed");
    for (size_t i = 0; i < rebuilt.size(); ++i) {
        const int16_t h = swap.create(i + 1, &why);
        const int32_t n = static_cast<int32_t>(rebuilt[i].image.size());
        if (h < 0) return failure(rebuilt[i].path + ": " + why + "; nothing was packed");
        if (dos::write_at(h, 0, rebuilt[i].image.data(), n) != n) {
            return failure(rebuilt[i].path + ": the new file cannot be written: " +
                           dos::last_error_text() + "; nothing was packed");
        }
    }
    if (swap.commit(&why) != 0) {
        if (swap.committed()) return failure(dbf + ": packed, but " + why);
        return failure(dbf + ": " + why + "; nothing was packed");
    }
    out << removed;
    out << dbf << ": " << count - kept
        << (count - kept == 1 ? " deleted record" : " deleted records") << " removed, " << kept
        << " remain\n";
    for (const Rebuilt& x : rebuilt) {
        out << x.path << ": " << kept << " entries\n";
    }
    return {};
}

}  // namespace morvautil
