// Indexes: index builds a new file (a bulk build from sorted keys, or the engine's own key
// insertion record by record), reindex writes a fresh tree into an existing file under its lock,
// dump lists the tree's entries and check judges the tree against the data file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <ostream>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/index/i4index.h"
#include "engine/journal/j4journal.h"
#include "platform/dos/dos.h"
#include "tools/host_files.h"
#include "tools/index_keys.h"
#include "tools/morvautil.h"
#include "tools/ndx_format.h"
#include "tools/records.h"
#include "tools/values.h"

namespace morvautil {

namespace {

// Faults and warnings are each counted past this limit but printed up to it: 103 faults give 100
// lines and then "... and 3 more", while the closing message still says 103.
constexpr int kReportLimit = 100;

// A key as dump shows it: character keys as stored, numbers %.15g, dates CCYYMMDD.
std::string key_text(const ndx::Header& h, char type, const uint8_t* key) {
    // A character key has no terminator, so its length comes from the header and trailing blanks
    // are kept.
    if (h.key_form == 0) return std::string(reinterpret_cast<const char*>(key), h.key_length);
    double d;
    // Copied out rather than cast, because the key lies in a byte buffer that gives no alignment
    // for a double.
    std::memcpy(&d, key, 8);
    char text[40];
    // A day number that day_to_date refuses falls through and is shown as a plain number, so a
    // damaged date key can still be read.
    if (type == 'D' && day_to_date(d, text)) return text;
    std::snprintf(text, sizeof text, "%.15g", d);
    return text;
}

// A record's blank date standing under the key another dBASE library writes for it.
bool other_blank_date(char type, const uint8_t* key, const uint8_t* stored) {
    if (type != 'D') return false;
    double day, entry;
    std::memcpy(&day, key, 8);
    std::memcpy(&entry, stored, 8);
    // The match goes one way: the record must give BLANK_DATE_DAY and the index must hold
    // OTHER_BLANK_DATE_DAY. The reverse pair still counts as a difference.
    return day == BLANK_DATE_DAY && entry == OTHER_BLANK_DATE_DAY;
}

std::string quoted(const ndx::Header& h, char type, const uint8_t* key) {
    return "\"" + key_text(h, type, key) + "\"";
}

// Builds one flat array of keys in record order and hands it to sort_keys. The caller must hold a
// HeaderLock, because the array is sized from a record count read once at the start.
Outcome collect_keys(const std::string& dbf, const ndx::Header& h, KeyMaker* maker,
                     SortedKeys* out) {
    const int32_t count = d4record_count();
    if (count < 0) return failure(dbf + ": the record count cannot be had: " + engine_error());
    const size_t length = static_cast<size_t>(h.key_length);
    // Record r owns the slot at (r - 1) * length: with 8-byte keys, record 3 fills bytes 16 to 23.
    std::vector<uint8_t> keys(static_cast<size_t>(count) * length);
    std::string why;
    bool bad = false;
    const bool read = for_each_record(
        count,
        [&](int32_t r) {
            const uint8_t* k = maker->key(r, &why);
            if (!k) {
                // Set so that a record without a key fails the whole collection, whatever
                // for_each_record returns after an early stop.
                bad = true;
                return false;
            }
            std::memcpy(&keys[static_cast<size_t>(r - 1) * length], k, length);
            return true;
        },
        &why);
    if (!read || bad) return failure(dbf + ": " + why);
    return sort_keys(dbf, h, maker->type(), keys, out);
}

// Why the keys are not read: records could be appended meanwhile, unseen.
std::string header_lock_refused() {
    return "the header lock cannot be taken (another program holds it): " + engine_error();
}

// Holds the data file's header lock, so no record is appended while keys are read.
class HeaderLock {
  public:
    // A refused lock raises nothing here, so whoever creates the object must ask held() before
    // reading keys.
    HeaderLock() { held_ = d4lock(0, 1) == 0; }
    bool held() const { return held_; }
    ~HeaderLock() {
        // A refused attempt has nothing to give back, so the unlock is skipped for it.
        if (held_) d4unlock(0);
    }
    // A copy would release the same lock a second time, possibly while the first holder still
    // reads.
    HeaderLock(const HeaderLock&) = delete;
    HeaderLock& operator=(const HeaderLock&) = delete;

  private:
    bool held_;
};

// Creates the file with its header and an empty leaf, opens it through the engine, then adds the
// records' keys one at a time. Once the file exists, each failure goes through give_up, which
// removes it. The keys come from the engine; `maker` serves here just to tell the key's type for
// the message.
Outcome build_by_insertion(const std::string& dbf, const std::string& ndx,
                           const std::string& dos_name, ndx::Header h, const KeyMaker& maker,
                           int32_t* entries) {
    // The header with an empty root leaf; the engine then adds every key.
    h.root_block = 1;
    // Block 0 is the header and block 1 the root leaf, so the next block to hand out is 2, which
    // is also the length of the image in blocks.
    h.free_block = 2;
    std::vector<uint8_t> image(2 * ndx::kBlock, 0);
    ndx::encode_header(h, image.data());
    std::string why;
    if (!create_host_file(ndx, image, &why)) return failure(why);
    // Callers put engine_error() into the message, and that argument is evaluated before the call,
    // so the reason is taken before d4close_all runs. The files are closed before the new index is
    // unlinked.
    auto give_up = [&](const std::string& message) {
        d4close_all();
        ::unlink(ndx.c_str());
        return failure(message);
    };
    if (!engine_reaches(dos_name, ".NDX", ndx)) {
        return give_up(ndx +
                       ": the engine cannot tell this name from another (it needs an "
                       "extension, and no other file in its folder may differ only in "
                       "case)");
    }
    const int16_t index = i4open_file(dos_name.c_str());
    if (index < 0) return give_up(ndx + ": the engine refuses the new index: " + engine_error());
    const int32_t count = d4record_count();
    std::string message;
    bool read;
    {
        HeaderLock lock;
        if (!lock.held()) return give_up(dbf + ": " + header_lock_refused());
        read = for_each_record(
            count,
            [&](int32_t r) {
                // i4record_key is given no record number: it works on the current record, which
                // for_each_record must have set to r.
                const char* key = i4record_key(index);
                if (!key) {
                    message =
                        dbf + ": record " + std::to_string(r) + " gives no key: " + engine_error();
                    return false;
                }
                // Kept before the insertion because the key belongs to the engine, and the
                // duplicate case below still needs its bytes for a search and for the message.
                std::vector<uint8_t> copy(key, key + h.key_length);
                const int16_t rc = i4add_key(index, key, r);
                // A result of 1 is a key the unique index already holds. The search finds the
                // record that holds it, so the message can name both; if the search does not
                // match, the holder is given as 0.
                if (rc == 1) {
                    const int32_t holder =
                        i4search_key(index, copy.data()) == 0 ? i4current_record(index) : 0;
                    message = dbf + ": records " + std::to_string(holder) + " and " +
                              std::to_string(r) + " both have the key " +
                              quoted(h, maker.type(), copy.data()) +
                              ", and a unique index holds each key once";
                    return false;
                }
                if (rc < 0) {
                    message = ndx + ": the key of record " + std::to_string(r) +
                              " cannot be added: " + engine_error();
                    return false;
                }
                return true;
            },
            &why);
    }
    if (!read) return give_up(dbf + ": " + why);
    // A refusal inside the loop leaves its text in `message`, separate from a failure to read the
    // records, which is told from `why` just above.
    if (!message.empty()) return give_up(message);
    // Closing can fail as well, and an index that did not close properly is removed like any other
    // failed build.
    if (i4close_file(index) < 0) return give_up(ndx + ": cannot be written: " + engine_error());
    // One key was added for each record, since a record that could not be added has already ended
    // the build; the record count is therefore the entry count.
    if (entries) *entries = count;
    return {};
}

// The names come back in the order given, the data file first, so callers find the index's DOS
// name in dos[1].
Outcome open_index_files(const std::string& dbf, const std::string& ndx,
                         std::vector<std::string>* dos, bool read_only = false) {
    Outcome o = open_data_file(dbf, {ndx}, dos, read_only);
    if (!o.ok()) return o;
    return {};
}

// Writes a fresh tree into an existing index file under its lock, then the header with the
// change counter moved on, so that other programs drop what they cached of the old tree.
Outcome write_in_place(const std::string& ndx, const std::string& dos_name, ndx::Header h,
                       const std::vector<uint8_t>& tree) {
    const int16_t handle = dos::open_existing(dos_name.c_str());
    if (handle < 0) return failure(ndx + ": cannot be opened for writing");
    // Waits as long as MORVA_LOCK_TIMEOUT allows for another program to give the lock up.
    const dos::Lock got = dos::lock(handle, LOCK_BASE, 1, true);
    // Where there is no locking service the write goes on without a lock; a timeout or any other
    // refusal stops it before a byte is changed.
    if (got != dos::Lock::granted && got != dos::Lock::no_service) {
        dos::close(handle);
        return failure(ndx + (got == dos::Lock::timed_out
                                  ? ": another program holds the index lock; nothing was written"
                                  : ": the index lock cannot be taken; nothing was written"));
    }
    uint8_t block0[ndx::kBlock] = {};
    Outcome result;
    const int32_t header_bytes = dos::read_at(handle, 0, block0, ndx::kBlock);
    // No journal holds the new tree: a synced write's journal must not stay valid on the disk
    // beside it.
    if (j4settle(g4.selected_file) != 0) {
        result = failure(ndx + ": the data file's journal cannot be synced (" + dos::last_error_text() +
                         "); nothing was written");
    } else if (header_bytes < ndx::kHeaderBytes) {
        result = failure(ndx + ": the header cannot be read; nothing was written");
    } else {
        // The counter is read again under the lock instead of taken from `h`, whose copy dates
        // from before the lock and may be behind. It wraps, so 65535 is followed by 0.
        h.change_counter = static_cast<uint16_t>(ndx::decode_header(block0).change_counter + 1);
        ndx::encode_header(h, block0);
        const int32_t tree_bytes = static_cast<int32_t>(tree.size());
        // free_block counts the header block too: a tree of 3 blocks ends with free_block 4 and a
        // file 4 blocks long.
        const int32_t length = h.free_block * ndx::kBlock;
        // The tree is written first and the header after it, so the new root and counter are not
        // put out before the blocks they refer to. The cut comes last and drops what a longer old
        // tree left behind. The first step that fails stops the rest.
        if (dos::write_at(handle, ndx::kBlock, tree.data(), tree_bytes) != tree_bytes ||
            dos::write_at(handle, 0, block0, ndx::kBlock) != ndx::kBlock ||
            dos::set_length(handle, length) != 0) {
            // By now old blocks may be overwritten, so the index can be a mix of both trees.
            // Another reindex can mend that, as it needs just the header and the data file, not
            // the old tree.
            result = failure(ndx + ": the new tree cannot be written whole; run reindex again");
        }
    }
    dos::unlock(handle, LOCK_BASE, 1);
    dos::close(handle);
    return result;
}

}  // namespace

Outcome read_index_file(const std::string& ndx, std::vector<uint8_t>* image, ndx::Header* h) {
    std::string why;
    if (!read_host_file(ndx, image, &why)) return failure(why);
    // Checked before decoding, because decode_header gets a bare pointer and cannot tell how many
    // bytes stand behind it.
    if (image->size() < static_cast<size_t>(ndx::kHeaderBytes)) {
        return failure(ndx + ": too short to hold an index header");
    }
    *h = ndx::decode_header(image->data());
    return {};
}

// Fills in what follows from the key and the options. Root and free block are left for build_tree
// or build_by_insertion to set, and the result is not judged here: callers pass it to
// header_problem.
ndx::Header new_index_header(const KeyMaker& keys, const std::string& expression, bool unique,
                             int capacity, int32_t reserved) {
    ndx::Header h;
    h.reserved = ndx::reserved_bytes(keys.type(), reserved);
    h.key_length = keys.length();
    h.key_form = keys.key_form();
    h.entry_length = ndx::entry_length_for(h.key_length);
    // With capacity 0 the usual one is taken, 508 divided by the entry length: entries of 16 bytes
    // give 31 keys per block.
    h.block_capacity =
        static_cast<int16_t>(capacity > 0 ? capacity : ndx::default_capacity(h.entry_length));
    h.unique = unique ? ndx::kUniqueFlag : 0;
    h.expression = expression;
    return h;
}

Outcome rebuilt_index_header(const std::string& ndx, const std::vector<uint8_t>& image,
                             KeyMaker* maker, ndx::Header* h) {
    if (image.size() < static_cast<size_t>(ndx::kHeaderBytes)) {
        return failure(ndx + ": too short to hold an index header");
    }
    const ndx::Header old = ndx::decode_header(image.data());
    if (old.expression.empty()) return failure(ndx + ": the header holds no key expression");
    std::string why;
    // The expression is compiled again because the fields may have changed since the index was
    // made; `*h` is not touched until this succeeds.
    if (!maker->compile(old.expression, &why)) return failure(ndx + ": " + why);
    *h =
        new_index_header(*maker, old.expression, old.unique != 0, old.block_capacity, old.reserved);
    // A capacity that no longer fits the key gives way to the usual one.
    if (!ndx::header_problem(*h).empty()) {
        // If a wider field takes the entry from 16 to 24 bytes, the old 31 keys would need 744
        // bytes, so the capacity becomes 508 / 24 = 21.
        h->block_capacity = ndx::default_capacity(h->entry_length);
    }
    // Carried over so a caller that writes this header itself can count on from it; write_in_place
    // replaces it with the file's current value plus one.
    h->change_counter = old.change_counter;
    return {};
}

// Sorts positions rather than the keys themselves, then copies keys and record numbers out in that
// order. On a doubled key `out` is already filled, so its content is of use just when the outcome
// is ok.
Outcome sort_keys(const std::string& dbf, const ndx::Header& h, char type,
                  const std::vector<uint8_t>& keys, SortedKeys* out,
                  const std::vector<int32_t>& shown) {
    auto number = [&](int32_t r) {
        // With `shown` holding 4 and 7, record 2 is named as 7; a record past the end of `shown`
        // keeps its own number.
        return std::to_string(static_cast<size_t>(r) <= shown.size() ? shown[r - 1] : r);
    };
    const size_t length = static_cast<size_t>(h.key_length);
    // A key length of 0 gives no keys instead of a division by zero.
    const size_t count = length > 0 ? keys.size() / length : 0;
    std::vector<int32_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    // The sort must be stable, as that is what keeps equal keys in record order: keys B, A, A of
    // records 1 to 3 come out as records 2, 3, 1.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return ndx::compare_keys(h, &keys[static_cast<size_t>(a) * length],
                                 &keys[static_cast<size_t>(b) * length]) < 0;
    });
    out->keys.resize(keys.size());
    out->records.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        std::memcpy(&out->keys[i * length], &keys[static_cast<size_t>(order[i]) * length], length);
        // Positions count from 0 and records from 1.
        out->records[i] = order[i] + 1;
    }
    // Sorting has brought equal keys together, so comparing neighbours finds any double. The pair
    // named is the first in index order; when three records share a key, the two lowest are told.
    if (h.unique) {
        for (size_t i = 1; i < order.size(); ++i) {
            const uint8_t* a = &out->keys[(i - 1) * length];
            if (ndx::compare_keys(h, a, &out->keys[i * length]) == 0) {
                return failure(dbf + ": records " + number(out->records[i - 1]) + " and " +
                               number(out->records[i]) + " both have the key " +
                               quoted(h, type, a) + ", and a unique index holds each key once");
            }
        }
    }
    return {};
}

// The bulk way collects and sorts the keys under the header lock, builds the tree in memory and
// writes the file in one go, then has the engine open it as a test. With by_insertion the engine
// does the work from an empty index instead.
Outcome build_index(const std::string& dbf, const std::string& ndx, const std::string& expression,
                    const IndexOptions& options, int32_t* entries) {
    if (entries) *entries = 0;
    if (options.capacity != 0 && (options.capacity < 4 || options.capacity > 50)) {
        return usage_error("index: --capacity is 4 to 50");
    }
    EngineSession session;
    std::vector<std::string> dos;
    Outcome o = open_index_files(dbf, ndx, &dos);
    if (!o.ok()) return o;
    // Later failures unlink this path, so an index that was there before must be turned away here
    // or it would be deleted.
    if (host_exists(ndx)) return failure(ndx + ": already exists (reindex rebuilds an index)");
    KeyMaker maker;
    std::string why;
    if (!maker.compile(expression, &why)) return failure(dbf + ": " + why);
    ndx::Header h = new_index_header(maker, expression, options.unique, options.capacity);
    // Told as a usage error because the expression and the capacity both come from the command
    // line.
    const std::string problem = ndx::header_problem(h);
    if (!problem.empty()) return usage_error(ndx + ": " + problem);

    if (options.by_insertion) return build_by_insertion(dbf, ndx, dos[1], h, maker, entries);

    SortedKeys sorted;
    {
        HeaderLock lock;
        // The lock covers reading and sorting and is given up before the tree is built.
        o = lock.held() ? collect_keys(dbf, h, &maker, &sorted)
                        : failure(dbf + ": " + header_lock_refused());
    }
    if (!o.ok()) return o;
    // build_tree is handed the header by pointer and works on it, so the header must be encoded
    // after this call, not before.
    const std::vector<uint8_t> tree =
        ndx::build_tree(&h, sorted.keys.data(), sorted.records.data(), sorted.records.size());
    std::vector<uint8_t> image(ndx::kBlock, 0);
    ndx::encode_header(h, image.data());
    image.insert(image.end(), tree.begin(), tree.end());
    if (!create_host_file(ndx, image, &why)) return failure(why);
    // What was written must be what the engine accepts.
    const int16_t index = engine_reaches(dos[1], ".NDX", ndx) ? i4open_file(dos[1].c_str()) : -1;
    // A name the engine cannot reach gives -1 and ends here too. The close is tested as well as
    // the open.
    if (index < 0 || i4close_file(index) < 0) {
        // Taken before d4close_all, which could replace the engine's last error.
        const std::string reason = engine_error();
        d4close_all();
        ::unlink(ndx.c_str());
        return failure(ndx + ": the engine cannot open the new index (" + reason +
                       "); nothing was kept");
    }
    if (entries) *entries = static_cast<int32_t>(sorted.records.size());
    return {};
}

// Takes the settings from the old header, builds the whole new tree in memory and touches the
// index file last, in write_in_place. A failure before that leaves the old index as it was.
Outcome reindex(const std::string& dbf, const std::string& ndx, int32_t* entries) {
    if (entries) *entries = 0;
    EngineSession session;
    std::vector<std::string> dos;
    Outcome o = open_index_files(dbf, ndx, &dos);
    if (!o.ok()) return o;
    std::vector<uint8_t> image;
    std::string why;
    if (!read_host_file(ndx, &image, &why)) return failure(why);
    // Must come before any writing: write_in_place opens the file by its DOS name, and a name that
    // leads to another file would have that one overwritten.
    if (!engine_reaches(dos[1], ".NDX", ndx)) {
        return failure(ndx +
                       ": the engine cannot tell this name from another (it needs an "
                       "extension, and no other file in its folder may differ only in "
                       "case)");
    }
    KeyMaker maker;
    ndx::Header h;
    o = rebuilt_index_header(ndx, image, &maker, &h);
    if (!o.ok()) return o;
    SortedKeys sorted;
    {
        HeaderLock lock;
        o = lock.held() ? collect_keys(dbf, h, &maker, &sorted)
                        : failure(dbf + ": " + header_lock_refused());
    }
    if (!o.ok()) return failure(o.message + "; the index was left as it was");
    const std::vector<uint8_t> tree =
        ndx::build_tree(&h, sorted.keys.data(), sorted.records.data(), sorted.records.size());
    o = write_in_place(ndx, dos[1], h, tree);
    if (!o.ok()) return o;
    if (entries) *entries = static_cast<int32_t>(sorted.records.size());
    return {};
}

// Reads the index as raw bytes and walks the tree itself, so an index the engine would refuse can
// still be listed.
Outcome dump_index(const std::string& dbf, const std::string& ndx, std::ostream& out) {
    EngineSession session;
    std::vector<std::string> dos;
    Outcome o = open_index_files(dbf, ndx, &dos, true);
    if (!o.ok()) return o;
    std::vector<uint8_t> image;
    ndx::Header h;
    o = read_index_file(ndx, &image, &h);
    if (!o.ok()) return o;
    std::string why;
    // Numbers and dates share one key form; the expression tells them apart.
    char type = h.key_form == 0 ? 'C' : 'N';
    {
        KeyMaker maker;
        // A failure to compile is not fatal: the type guessed from the key form stays, and date
        // keys then show as day numbers.
        if (maker.compile(h.expression, &why)) type = maker.type();
    }
    std::string text;
    std::string fatal;
    ndx::walk_tree(
        image, h,
        [&](const ndx::LeafEntry& e) {
            text += key_text(h, type, e.key);
            text += '|';
            text += std::to_string(e.record);
            text += '\n';
            // Output is handed on in pieces of about 64 KB, so a large index is not held in memory
            // as text; the rest follows after the walk.
            if (text.size() > (1 << 16)) {
                out << text;
                text.clear();
            }
        },
        [&](const ndx::TreeFault& f) {
            // Lesser faults are passed over here, as check_index is the one to tell them. After a
            // fatal one, the entries gathered so far are still written before the failure is
            // returned.
            if (f.fatal) fatal = f.text;
        });
    out << text;
    if (!fatal.empty()) return failure(ndx + ": " + fatal);
    return {};
}

// Gathers faults instead of stopping at the first: header, then tree, then doubled keys, then
// entries against records. Each stage goes on with what the earlier ones could still establish.
Outcome check_index(const std::string& dbf, const std::string& ndx, std::ostream& report) {
    EngineSession session;
    std::vector<std::string> dos;
    Outcome o = open_index_files(dbf, ndx, &dos, true);
    if (!o.ok()) return o;
    std::vector<uint8_t> image;
    std::string why;
    if (!read_host_file(ndx, &image, &why)) return failure(why);

    int64_t faults = 0, warnings = 0;
    auto fault = [&](const std::string& text) {
        if (++faults <= kReportLimit) report << ndx << ": " << text << '\n';
    };
    auto finish = [&]() {
        if (faults > kReportLimit) {
            report << ndx << ": ... and " << faults - kReportLimit << " more\n";
        }
        return failure(ndx + ": " + std::to_string(faults) + (faults == 1 ? " fault" : " faults") +
                       " found");
    };
    // Nothing further can be judged without a full header block, so this fault ends the check at
    // once.
    if (image.size() < static_cast<size_t>(ndx::kBlock)) {
        fault("the file is shorter than one block");
        return finish();
    }
    const ndx::Header h = ndx::decode_header(image.data());
    const std::string problem = ndx::header_problem(h);
    if (!problem.empty()) fault("header: " + problem);

    // The keys the engine builds for each record, through the index as the engine opens it.
    // When the engine refuses the index, the expression is evaluated here as it would build
    // keys, so the entries are still judged.
    int16_t index = -1;
    if (!engine_reaches(dos[1], ".NDX", ndx)) {
        fault("the engine cannot tell this name from another");
    } else {
        index = i4open_file(dos[1].c_str());
        if (index < 0) fault("the engine refuses the index: " + engine_error());
    }
    KeyMaker maker;
    bool keys_known = index >= 0;
    // The engine's key type is used when it opened the index; otherwise the key form gives a first
    // guess, which a fitting expression corrects below.
    char type = index >= 0 ? i4key_type(index) : (h.key_form == 0 ? 'C' : 'N');
    if (index < 0 && maker.compile(h.expression, &why)) {
        // The header's form is brought to 0 or 1 before comparing, since any nonzero value means a
        // numeric key. Keys of another length or form cannot be compared with the stored ones, so
        // keys_known then stays false.
        if (maker.length() == h.key_length && maker.key_form() == (h.key_form != 0 ? 1 : 0)) {
            keys_known = true;
            type = maker.type();
        } else {
            fault("the key expression gives keys of another type or length than the header's");
        }
    } else if (index < 0) {
        fault(why);
    }

    struct Found {
        // Points into `image`, which must therefore stay unchanged for as long as `found` is used.
        const uint8_t* key;
        int32_t record;
    };
    std::vector<Found> found;
    const bool whole = ndx::walk_tree(
        image, h,
        [&](const ndx::LeafEntry& e) {
            found.push_back({e.key, e.record});
        },
        [&](const ndx::TreeFault& f) {
            if (!f.warning) {
                fault(f.text);
            } else if (++warnings <= kReportLimit) {
                // Warnings are printed but not counted as faults, so an index with warnings alone
                // still ends as sound.
                report << ndx << ": warning: " << f.text << '\n';
            }
        });
    if (!whole) fault("the rest of the tree cannot be read");
    if (warnings > kReportLimit)
        report << ndx << ": warning: ... and " << warnings - kReportLimit << " more\n";

    const int32_t count = d4record_count();
    // Skipped when the header has a problem, since comparing keys relies on its key length and
    // form. Neighbours are enough here because equal keys stand together in an ordered tree.
    if (h.unique && problem.empty()) {
        for (size_t i = 1; i < found.size(); ++i) {
            if (ndx::compare_keys(h, found[i - 1].key, found[i].key) == 0) {
                fault("the unique index holds the key " + quoted(h, type, found[i].key) +
                      " for records " + std::to_string(found[i - 1].record) + " and " +
                      std::to_string(found[i].record));
            }
        }
    }
    // Where each record stands: its first entry and how many it has.
    std::vector<int32_t> first(static_cast<size_t>(count > 0 ? count : 0) + 1, -1);
    // Indexed by record number, with slot 0 unused; count + 1 slots let record `count` be reached.
    std::vector<int32_t> times(first.size(), 0);
    for (size_t i = 0; i < found.size(); ++i) {
        const int32_t r = found[i].record;
        // Must come before the tables are indexed, as a damaged entry can name any number.
        if (r < 1 || r > count) {
            fault("an entry under " + quoted(h, type, found[i].key) + " names record " +
                  std::to_string(r) + ", which the data file (" + std::to_string(count) +
                  " records) does not have");
            continue;
        }
        // The count is tested before it goes up, so entries 2 and 9 for one record leave its first
        // at 2 and its count at 2.
        if (times[static_cast<size_t>(r)]++ == 0)
            first[static_cast<size_t>(r)] = static_cast<int32_t>(i);
    }
    {
        HeaderLock lock;
        // Returned directly and not as a fault: the check could not be carried out, which says
        // nothing about the index.
        if (!lock.held()) return failure(dbf + ": " + header_lock_refused());
        const bool read = for_each_record(
            count,
            [&](int32_t r) {
                const uint8_t* key = nullptr;
                std::string why_not;
                // Without known keys the loop still finds records that are missing or entered more
                // than once; just the comparison of keys is left out.
                if (keys_known) {
                    key = index >= 0 ? reinterpret_cast<const uint8_t*>(i4record_key(index))
                                     : maker.key(r, &why_not);
                    if (!key) {
                        fault("record " + std::to_string(r) +
                              " gives no key: " + (index >= 0 ? engine_error() : why_not));
                    }
                }
                const int32_t n = times[static_cast<size_t>(r)];
                if (n == 0) {
                    fault("record " + std::to_string(r) + " has no entry" +
                          (key ? " (its key is " + quoted(h, type, key) + ")" : ""));
                    // Returns true to go on to the next record; with no entry there is no stored
                    // key to compare.
                    return true;
                }
                if (n > 1) {
                    fault("record " + std::to_string(r) + " has " + std::to_string(n) + " entries");
                }
                // Of a record with several entries, the first in index order is the one whose key
                // is judged; the doubling itself is already told.
                const uint8_t* stored =
                    found[static_cast<size_t>(first[static_cast<size_t>(r)])].key;
                // The engine's own comparison is used when it opened the index, so the verdict
                // matches how it would search. A blank date in the other library's form is let
                // through.
                if (key &&
                    (index >= 0 ? i4compare_keys(index, key, stored)
                                : ndx::compare_keys(h, key, stored)) != 0 &&
                    !other_blank_date(type, key, stored)) {
                    fault("record " + std::to_string(r) + " stands under " +
                          quoted(h, type, stored) + ", but its key is " + quoted(h, type, key));
                }
                return true;
            },
            &why);
        if (!read) fault(dbf + ": " + why);
    }
    if (faults > 0) return finish();
    report << ndx << ": sound: " << found.size() << " entries for " << count << " records\n";
    return {};
}

}  // namespace morvautil
