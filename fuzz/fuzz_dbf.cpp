// Data files of arbitrary bytes: open, count, position in every way, read every field of the
// records visited, replace the fields of one record and append it. Opening writes nothing; a file
// that does not open leaves nothing behind; one that opens reads back, record for record, the
// bytes it holds; the append lands after the last record with the end marker and the new count.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/data/d4data.h"
#include "engine/data/d4internal.h"
#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_support.h"
#include "platform/dos/dos.h"

namespace morva_fuzz {

namespace {

constexpr int32_t kMaxVisits = 64;                    // records read from each end
constexpr int16_t kMaxFields = 64;                    // fields read of each record
constexpr int32_t kLockable = INT32_MAX - LOCK_BASE;  // last record whose lock byte exists

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

std::string read_range(const std::string& path, int64_t offset, int64_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), size);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

bool open_error(int16_t e) {
    return e == 200 || e == 260 || e == 280 || e == 900;
}

struct Run {
    std::string input;  // the file as given
    int32_t header_length = 0;
    int32_t width = 0;
    int32_t count = 0;

    // Record r as the file holds it: the given bytes.
    std::string expected_record(int32_t r) const {
        std::string s(static_cast<size_t>(width), '\0');
        int64_t at = header_length + static_cast<int64_t>(r - 1) * width;
        for (int32_t i = 0; i < width; ++i) {
            int64_t p = at + i;
            if (p >= 0 && p < static_cast<int64_t>(input.size())) s[i] = input[p];
        }
        return s;
    }

    std::string buffer() const {
        const DataFile* f = d4selected();
        return std::string(f->record, static_cast<size_t>(f->record_width));
    }

    // Reads every field of the current record through every accessor.
    std::string read_fields() const {
        const DataFile* f = d4selected();
        const char* begin = f->record;
        const char* end = f->record + f->record_width;
        int16_t fields = std::min(f4field_count(), kMaxFields);
        for (int16_t k = 1; k <= fields; ++k) {
            FieldRef ref = f4field_ref(k);
            if (ref < 0) return "field " + std::to_string(k) + " has no reference";
            const char* p = f4field_ptr(ref);
            int16_t w = f4field_width(ref);
            if (!p || p < begin + 1 || p + static_cast<uint16_t>(w) > end)
                return "field " + std::to_string(k) + " lies outside the record";
            const char* text = f4field_string(ref);
            if (!text || std::strlen(text) > FIELD_TEXT_SIZE - 1) return "field text too long";
            if (!f4field_value(ref)) return "no value for field " + std::to_string(k);
            f4field_true(ref);
            if (!f4field_name(ref) || std::strlen(f4field_name(ref)) > 10) return "field name";
            f4field_type(ref);
            f4field_decimals(ref);
        }
        return "";
    }

    // Positioned on r: the buffer holds the record's bytes.
    std::string check_on(int32_t r, const char* how) const {
        if (d4record_number() != r)
            return std::string(how) + ": on record " + std::to_string(d4record_number()) +
                   ", not " + std::to_string(r);
        if (buffer() != expected_record(r))
            return std::string(how) + ": record " + std::to_string(r) + " reads otherwise";
        return read_fields();
    }

    // Blank: spaces, but binary fields (integers, doubles, date-times, binary block numbers,
    // null flags) hold zeros, as their own programs blank them.
    std::string check_blank(const char* how) const {
        const DataFile* f = d4selected();
        std::string blank(static_cast<size_t>(width), ' ');
        for (int16_t k = 0; k < f->field_count; ++k) {
            const FieldInfo& fi = f->fields[k];
            if (f4binary(fi) && fi.offset + fi.width <= width)
                blank.replace(static_cast<size_t>(fi.offset), static_cast<size_t>(fi.width),
                              static_cast<size_t>(fi.width), '\0');
        }
        if (buffer() != blank)
            return std::string(how) + ": buffer not blank";
        return "";
    }

    std::string positions() const {
        std::string fault;
        int16_t rc = d4top();
        if (count == 0) {
            if (rc != 3 || d4selected()->record_number != -1) return "top of an empty file";
            if (!(fault = check_blank("top")).empty()) return fault;
        } else {
            if (rc != 0) return "top gave " + std::to_string(rc);
            if (!(fault = check_on(1, "top")).empty()) return fault;
            for (int32_t r = 2; r <= std::min(count, kMaxVisits); ++r) {
                if ((rc = d4skip(1)) != 0) return "skip gave " + std::to_string(rc);
                if (!(fault = check_on(r, "skip")).empty()) return fault;
            }
        }
        rc = d4bottom();
        if (count > kLockable) {
            // Its lock byte lies past what a 32-bit offset reaches: the record cannot be read.
            if (rc != -1 || g4.u4last_error != 400) return "bottom beyond the lock range";
        } else if (count > 0) {
            if (rc != 0) return "bottom gave " + std::to_string(rc);
            if (!(fault = check_on(count, "bottom")).empty()) return fault;
            for (int32_t r = count - 1; r >= std::max(1, count - kMaxVisits); --r) {
                if ((rc = d4skip(-1)) != 0) return "skip back gave " + std::to_string(rc);
                if (!(fault = check_on(r, "skip back")).empty()) return fault;
            }
            if ((rc = d4skip(INT32_MIN)) != 1)
                return "skip before the start gave " + std::to_string(rc);
            if (!(fault = check_on(1, "skip before the start")).empty()) return fault;
            if ((rc = d4skip(INT32_MAX)) != 3)
                return "skip past the end gave " + std::to_string(rc);
            if (!(fault = check_blank("skip past the end")).empty()) return fault;
            if ((rc = d4skip(-1)) != 0) return "skip back from the end gave " + std::to_string(rc);
            if (!(fault = check_on(count, "skip back from the end")).empty()) return fault;
            int32_t middle = count / 2 + 1;
            if ((rc = d4goto(middle)) != 0) return "goto gave " + std::to_string(rc);
            if (!(fault = check_on(middle, "goto")).empty()) return fault;
        } else if (rc != 3) {
            return "bottom of an empty file gave " + std::to_string(rc);
        }
        for (int32_t r : {0, -1, count < INT32_MAX ? count + 1 : INT32_MAX, INT32_MAX, INT32_MIN}) {
            if (r >= 1 && r <= count) continue;  // a file of 2 GB may hold that many
            int32_t before = d4selected()->record_number;
            if ((rc = d4goto(r)) != 1)
                return "goto " + std::to_string(r) + " gave " + std::to_string(rc);
            if (d4selected()->record_number != before) return "goto out of range moved";
            if (!(fault = check_blank("goto out of range")).empty()) return fault;
        }
        return "";
    }

    // Replaces every field of the first record (or a blank one) and appends it.
    std::string append() const {
        if (count > 0 && d4goto(1) != 0) return "goto 1 before the append";
        int16_t fields = std::min(f4field_count(), kMaxFields);
        for (int16_t k = 1; k <= fields; ++k) {
            FieldRef ref = f4field_ref(k);
            const char* text = "20240517";
            double number = -12.5;
            int16_t truth = 1;
            const void* value = text;
            switch (f4field_type(ref)) {
                case 'N':
                case 'F':
                    value = &number;
                    break;
                case 'L':
                    value = &truth;
                    break;
                default:
                    break;
            }
            f4field_replace(ref, value);
        }
        std::string record = buffer();
        // The new record and its end mark must end where a 32-bit offset reaches, or the file
        // could not be counted or opened again: such an append is refused.
        const int64_t end = header_length + (static_cast<int64_t>(count) + 1) * width + 1;
        if (end > INT32_MAX) {
            if (!checking("append-limit")) return "";
            int16_t rc = d4write_record(0);
            if (rc == 0) return "an append past 2 GiB was accepted";
            if (dos::length(d4selected()->handle) < 0) return "an append left the file past 2 GiB";
            if (d4record_count() != count) return "a refused append changed the count";
            return "";
        }
        // Fields of the dBASE and FoxPro dialects are written: text fields, block numbers as
        // ten digits, and FoxPro's binary integers, currency, doubles, date-times, block numbers
        // and null flags of their own widths. A file with a field of any other type or width
        // is read, never written.
        bool unknown = false;
        for (int16_t k = 1; k <= f4field_count(); ++k) {
            const FieldRef ref = f4field_ref(k);
            const char t = f4field_type(ref);
            const int16_t w = f4field_width(ref);
            const bool text = t != 0 && std::strchr("CNFDL", t);
            const bool pointer = (t == 'M' || t == 'G' || t == 'B') && w == 10;
            const bool foxpro = (t == 'I' && w == 4) || ((t == 'Y' || t == 'T' || t == 'B') && w == 8) ||
                                ((t == 'M' || t == 'G' || t == 'P') && w == 4) || t == '0';
            if (!text && !pointer && !foxpro) unknown = true;
        }
        int16_t rc = d4write_record(0);
        if (unknown) {
            if (rc != -1) return "an append to a file with a field of an unknown kind was accepted";
            if (d4record_count() != count) return "a refused append changed the count";
            return "";
        }
        if (rc != 0) {
            // The new record's lock byte is not needed for an append.
            return "append gave " + std::to_string(rc) + " error " +
                   std::to_string(g4.u4last_error);
        }
        if (d4record_count() != count + 1 && width > 1)
            return "after the append the count is " + std::to_string(d4record_count());
        if (d4selected()->record_number != count + 1)
            return "append did not stand on the new record";
        // The file may be a sparse one of 2 GB: read only what the append wrote.
        const std::string path = scratch_dir() + "/fuzz.dbf";
        int64_t at = header_length + static_cast<int64_t>(count) * width;
        std::string written = read_range(path, at, width + 1);
        if (written.size() != static_cast<size_t>(width) + 1) return "appended record missing";
        if (written.compare(0, width, record) != 0) return "appended record differs";
        if (written[width] != 0x1A) return "no end marker after the appended record";
        if (le32(read_range(path, 4, 4), 0) != static_cast<uint32_t>(count + 1))
            return "header count not updated";
        return "";
    }
};

}  // namespace

std::string dbf(const uint8_t* data, size_t size) {
    fresh_engine();
    write_scratch("fuzz.dbf", data, size);
    Run run;
    run.input.assign(reinterpret_cast<const char*>(data), size);

    std::string fault;
    int16_t n = d4open_file("FUZZ");
    if (n < 0) {
        if (!open_error(g4.u4last_error))
            fault = "open failed with error " + std::to_string(g4.u4last_error);
        else if (read_range(scratch_dir() + "/fuzz.dbf", 0, static_cast<int64_t>(size) + 1) != run.input)
            fault = "a refused open changed the file";
    } else {
        const DataFile* f = d4ptr(n);
        run.header_length = f->header[8] | (f->header[9] << 8);
        run.width = f->record_width;
        run.count = d4record_count();
        // The whole records present count, whatever the header said; opening writes nothing.
        const int64_t body = static_cast<int64_t>(run.input.size()) - run.header_length;
        const int64_t present = body > 0 ? body / run.width : 0;
        // (A record of the deletion flag alone cannot be told from the end marker.)
        if (run.width > 1 && run.count != present)
            fault = "opened with " + std::to_string(run.count) + " records, the file holds " +
                    std::to_string(present);
        if (fault.empty() && read_range(scratch_dir() + "/fuzz.dbf", 0,
                                        static_cast<int64_t>(run.input.size()) + 1) != run.input)
            fault = "the open changed the file";
        if (fault.empty()) fault = run.positions();
        if (fault.empty()) fault = run.append();
        if (fault.empty() && !known_engine_error(g4.u4last_error))
            fault = "error " + std::to_string(g4.u4last_error);
        if (fault.empty() && d4close_all() != 0) fault = "close failed";
    }
    if (fatal_calls() != 0) fault += " error 950 (fatal)";
    if (fault.empty()) fault = leftovers();
    return fault;
}

}  // namespace morva_fuzz
