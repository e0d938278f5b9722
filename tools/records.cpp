// Reading a data file's records in bulk for the engine's field and expression operations, and
// building index keys from them.
#include "tools/records.h"

#include <cstring>
#include <vector>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "engine/memo/m4memo.h"
#include "platform/dos/dos.h"
#include "tools/host_files.h"

namespace morvautil {

namespace {

// One mebibyte per read, so that a single read serves many records: at 200 bytes each, a run holds
// 1048576 / 200 = 5242 of them.
constexpr int32_t kRunBytes = 1 << 20;

}  // namespace

// Fills the record buffer from its own run of bytes instead of having the engine go to each
// record. Neither the buffer nor the record number is put back afterwards, so the last record
// visited stays in place. A count of zero or less reads nothing and succeeds.
bool for_each_record(int32_t count, const std::function<bool(int32_t)>& each, std::string* why) {
    DataFile* f = d4selected();
    if (!f) {
        *why = "no data file is open";
        return false;
    }
    const int32_t width = f->record_width;
    // The header length is stored low byte first in bytes 8 and 9; record 1 begins right after
    // that many bytes.
    const int64_t header_length = f->header[8] | (f->header[9] << 8);
    // A record wider than a run makes the quotient 0; raising it to 1 keeps the loop below
    // advancing.
    const int32_t per_run = kRunBytes / width > 0 ? kRunBytes / width : 1;
    std::vector<char> run(static_cast<size_t>(per_run) * static_cast<size_t>(width));
    for (int32_t first = 1; first <= count; first += per_run) {
        // The last run may be shorter: 2500 records in runs of 1000 are read as 1000, 1000 and
        // 500.
        const int32_t n = count - first + 1 < per_run ? count - first + 1 : per_run;
        const int64_t offset = header_length + static_cast<int64_t>(first - 1) * width;
        const int32_t bytes = n * width;
        f = d4selected();
        // The offset is computed in 64 bits and checked before it is narrowed for read_at. A short
        // read refuses the whole run, though records of earlier runs have already been handed to
        // `each`.
        if (offset + bytes > INT32_MAX ||
            dos::read_at(f->handle, static_cast<int32_t>(offset), run.data(), bytes) != bytes) {
            *why = "records " + std::to_string(first) + " to " + std::to_string(first + n - 1) +
                   " cannot be read";
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            // The selected file is looked up again for each record, since the callback has run in
            // between.
            f = d4selected();
            std::memcpy(f->record, run.data() + static_cast<size_t>(i) * width,
                        static_cast<size_t>(width));
            f->record_number = first + i;
            // Stopping early counts as success, so `why` is left alone.
            if (!each(first + i)) return true;
        }
    }
    return true;
}

// Works from the record buffer alone, so the record must already be there; `record` is only the
// number printed.
void append_dump_line(int32_t record, std::string* text) {
    const DataFile* f = d4selected();
    *text += std::to_string(record);
    *text += '|';
    *text += f->record[0];
    for (int16_t k = 0; k < f->field_count; ++k) {
        *text += '|';
        const FieldInfo& fi = f->fields[k];
        if (m4is_memo(fi)) {
            // A memo's text, on the record's line: line ends, bars and backslashes escaped.
            std::string memo;
            // An unreadable memo leaves a marker in its place, so the line keeps its number of
            // fields and the dump goes on.
            if (m4read(d4select_file(-1), f->record, k, &memo) != 0) {
                *text += "<memo unreadable>";
                continue;
            }
            // Escaping the backslash too keeps the text reversible: a line end becomes \n, while a
            // stored backslash followed by n becomes \\n.
            for (char c : memo) {
                *text += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '|' ? "\\|" : c == '\\' ? "\\\\" : std::string(1, c);
            }
        } else if (f4binary(fi)) {
            *text += f4text(f, f->record, k);
        } else {
            text->append(f->record + fi.offset, static_cast<size_t>(static_cast<uint16_t>(fi.width)));
        }
    }
    *text += '\n';
}

// The compiled expression belongs to this object; copying is deleted in the class, so it is freed
// once.
KeyMaker::~KeyMaker() {
    if (compiled_) h4free_memory(compiled_);
}

bool KeyMaker::compile(const std::string& text, std::string* why) {
    DataFile* f = d4selected();
    if (!f) {
        *why = "no data file is open";
        return false;
    }
    if (e4compile(text.c_str(), &compiled_) < 0) {
        // With the pointer cleared, the destructor has nothing to free after a failed compile.
        compiled_ = nullptr;
        *why = "the key expression \"" + text + "\" does not compile: " + engine_error();
        return false;
    }
    // Try it on a blank record, keeping the record buffer as it was.
    f = d4selected();
    std::vector<char> saved(f->record, f->record + f->record_width);
    std::memset(f->record, ' ', static_cast<size_t>(f->record_width));
    const char* value = e4eval(compiled_);
    // Type and length describe the evaluation just made, so they are taken before anything else is
    // evaluated.
    const char type = e4type();
    const int16_t length = e4length();
    f = d4selected();
    // The buffer is restored ahead of the checks, so every refusal below leaves it as it was. From
    // here on `value` is only tested for null, not read.
    std::memcpy(f->record, saved.data(), saved.size());
    if (!value) {
        *why = "the key expression \"" + text + "\" cannot be evaluated: " + engine_error();
        return false;
    }
    if (type == 'L') {
        *why = "the key expression \"" + text + "\" is logical, and a logical value is no key";
        return false;
    }
    if (type == 'C' && (length < 1 || length > 100)) {
        *why = "the key expression \"" + text + "\" gives " + std::to_string(length) +
               " characters; a character key has 1 to 100";
        return false;
    }
    if (type != 'C' && type != 'N' && type != 'D') {
        *why = "the key expression \"" + text + "\" gives no character, number or date";
        return false;
    }
    type_ = type;
    // Number and date keys are 8 bytes, the size of a double.
    length_ = type == 'C' ? length : 8;
    return true;
}

// Needs a successful compile first, and the record in the buffer. The result points into this
// object and is overwritten by the next call.
const uint8_t* KeyMaker::key(int32_t record, std::string* why) {
    const char* value = e4eval(compiled_);
    const std::string which = "record " + std::to_string(record);
    if (!value) {
        *why = which + ": the key expression cannot be evaluated: " + engine_error();
        return nullptr;
    }
    // Length is compared for character keys only: for numbers and dates `length_` is the 8 bytes
    // of the key, not the length of the value.
    if (e4type() != type_ || (type_ == 'C' && e4length() != length_)) {
        *why = which +
               ": the key expression gives a value of another type or length than on a "
               "blank record";
        return nullptr;
    }
    if (type_ == 'D') {
        double day;
        if (c4date_to_day(value, &day) == -1) {
            *why = which + ": \"" + std::string(value, 8) + "\" is not a valid date";
            return nullptr;
        }
        std::memcpy(key_, &day, 8);
    } else {
        // A character key has at most 100 bytes and a number 8, so both fit in `key_`.
        std::memcpy(key_, value, static_cast<size_t>(length_));
    }
    return key_;
}

}  // namespace morvautil
