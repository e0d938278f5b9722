// Builds dBASE .DBF files for tests: a field list and rows in, the file's bytes out. It also
// makes deliberately damaged files (short header, oversized header length, missing descriptor
// terminator, wrong record count, extra or missing bytes) so the engine's checks can be proved.
//
//   DbfBuilder b;
//   b.field("NAME", 'C', 10).field("QTY", 'N', 5, 2).row({"Smith", "3.14"});
//   b.write(dir.file("cust.dbf"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva_test {

struct DbfField {
    std::string name;  // up to 11 bytes are stored, NUL-padded
    char type;
    int width;  // a 'C' field may be up to 65535 wide (decimals byte holds the high byte)
    int decimals;
    uint8_t flags = 0;  // descriptor byte 18 (Visual FoxPro: 0x02 may be null)
};

class DbfBuilder {
  public:
    DbfBuilder& field(const std::string& name, char type, int width, int decimals = 0);
    // The flags byte of the last field added.
    DbfBuilder& flags(uint8_t flags);
    // The code page byte (29).
    DbfBuilder& code_page(uint8_t byte);
    // One value per field: 'N' and 'F' right-aligned, everything else left-aligned, blank-padded
    // and cut at the width. Fewer values than fields leave the rest blank.
    DbfBuilder& row(const std::vector<std::string>& values, bool deleted = false);
    // A record given byte for byte (deletion flag included); it is not padded.
    DbfBuilder& raw_row(const std::string& bytes);

    DbfBuilder& version(uint8_t v);
    DbfBuilder& date(int year, int month, int day);  // date of last update (year 1900-2155)

    // Damage.
    DbfBuilder& record_count(uint32_t count);            // header count other than the rows given
    DbfBuilder& header_length(uint16_t length);          // header length field; the layout stays
    DbfBuilder& no_terminator();                         // no 0x0D after the descriptors
    DbfBuilder& no_eof_marker();                         // no 0x1A after the records
    DbfBuilder& append_bytes(const std::string& bytes);  // after everything else
    DbfBuilder& truncate(size_t size);                   // cut the finished file

    int record_width() const;            // 1 + the field widths
    int real_header_length() const;      // 32 + 32 per field + the terminator
    std::string record(size_t n) const;  // bytes of row n (from 1)
    std::string bytes() const;
    void write(const std::string& path) const;

  private:
    std::vector<DbfField> fields_;
    std::vector<std::string> rows_;
    uint8_t version_ = 0x03;
    uint8_t code_page_ = 0;
    int year_ = 2024, month_ = 5, day_ = 17;
    std::optional<uint32_t> count_;
    std::optional<uint16_t> header_length_;
    bool terminator_ = true;
    bool eof_marker_ = true;
    std::string tail_;
    std::optional<size_t> truncate_;
};

}  // namespace morva_test
