// DBF fixture builder: lays out the 32-byte header, the 32-byte field descriptors, the 0x0D
// terminator, fixed-width records and the 0x1A end marker, each of which can be spoilt on demand.
#include "tests/support/dbf_builder.h"

#include "tests/support/temp_dir.h"

namespace morva_test {

namespace {

// Low byte first, so 0x0141 is stored as 41 01. Bits above the low 16 are dropped, and the string
// must already reach at + 1.
void put16(std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

}  // namespace

// Applies to the field added last, so it must follow its field() call; before any field it does
// nothing.
DbfBuilder& DbfBuilder::flags(uint8_t flags) {
    if (!fields_.empty()) fields_.back().flags = flags;
    return *this;
}

DbfBuilder& DbfBuilder::code_page(uint8_t byte) {
    code_page_ = byte;
    return *this;
}

DbfBuilder& DbfBuilder::field(const std::string& name, char type, int width, int decimals) {
    fields_.push_back({name, type, width, decimals});
    return *this;
}

// Lays the record out by the fields declared so far, so every field() call must come first.
// Missing values become blanks and surplus ones are ignored.
DbfBuilder& DbfBuilder::row(const std::vector<std::string>& values, bool deleted) {
    std::string rec(1, deleted ? '*' : ' ');
    for (size_t k = 0; k < fields_.size(); ++k) {
        const DbfField& f = fields_[k];
        std::string v = k < values.size() ? values[k] : "";
        // Cutting first keeps the unsigned subtraction below from wrapping round.
        if (v.size() > static_cast<size_t>(f.width)) v.resize(f.width);
        std::string pad(f.width - v.size(), ' ');
        // Numbers are right-aligned, the rest left-aligned: "7" in an N field of width 3 becomes
        // two blanks and 7.
        rec += (f.type == 'N' || f.type == 'F') ? pad + v : v + pad;
    }
    rows_.push_back(rec);
    return *this;
}

// Stored as given, without deletion mark or padding, so its length may differ from record_width().
DbfBuilder& DbfBuilder::raw_row(const std::string& bytes) {
    rows_.push_back(bytes);
    return *this;
}

DbfBuilder& DbfBuilder::version(uint8_t v) {
    version_ = v;
    return *this;
}

DbfBuilder& DbfBuilder::date(int year, int month, int day) {
    year_ = year;
    month_ = month;
    day_ = day;
    return *this;
}

// Changes only the number in the header; the rows written stay the same.
DbfBuilder& DbfBuilder::record_count(uint32_t count) {
    count_ = count;
    return *this;
}

DbfBuilder& DbfBuilder::header_length(uint16_t length) {
    header_length_ = length;
    return *this;
}

DbfBuilder& DbfBuilder::no_terminator() {
    terminator_ = false;
    return *this;
}

DbfBuilder& DbfBuilder::no_eof_marker() {
    eof_marker_ = false;
    return *this;
}

DbfBuilder& DbfBuilder::append_bytes(const std::string& bytes) {
    tail_ += bytes;
    return *this;
}

DbfBuilder& DbfBuilder::truncate(size_t size) {
    truncate_ = size;
    return *this;
}

int DbfBuilder::record_width() const {
    // The 1 is the deletion mark: widths 10, 3 and 1 give 15.
    int w = 1;
    for (const DbfField& f : fields_) w += f.width;
    return w;
}

int DbfBuilder::real_header_length() const {
    return 32 + 32 * static_cast<int>(fields_.size()) + (terminator_ ? 1 : 0);
}

// Records count from 1; 0 wraps to a huge index, so at() throws for it as for one past the end.
std::string DbfBuilder::record(size_t n) const {
    return rows_.at(n - 1);
}

std::string DbfBuilder::bytes() const {
    std::string out(32, '\0');
    out[0] = static_cast<char>(version_);
    out[1] = static_cast<char>(year_ - 1900);
    out[2] = static_cast<char>(month_);
    out[3] = static_cast<char>(day_);
    put32(out, 4, count_ ? *count_ : static_cast<uint32_t>(rows_.size()));
    put16(out, 8, header_length_ ? *header_length_ : real_header_length());
    put16(out, 10, static_cast<uint32_t>(record_width()));
    out[29] = static_cast<char>(code_page_);
    for (const DbfField& f : fields_) {
        std::string d(32, '\0');
        for (size_t k = 0; k < f.name.size() && k < 11; ++k) d[k] = f.name[k];
        d[11] = f.type;
        // A C field's width takes both bytes, so 300 is stored as 2C 01; other types keep their
        // decimals in the second.
        if (f.type == 'C') {
            put16(d, 16, static_cast<uint32_t>(f.width));
        } else {
            d[16] = static_cast<char>(f.width);
            d[17] = static_cast<char>(f.decimals);
        }
        d[18] = static_cast<char>(f.flags);
        out += d;
    }
    if (terminator_) out += '\x0D';
    for (const std::string& r : rows_) out += r;
    if (eof_marker_) out += '\x1A';
    out += tail_;
    // Comes last so that the cut can fall anywhere, and never lengthens the file.
    if (truncate_ && *truncate_ < out.size()) out.resize(*truncate_);
    return out;
}

void DbfBuilder::write(const std::string& path) const {
    write_file(path, bytes());
}

}  // namespace morva_test
