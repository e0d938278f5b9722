// The selected data file's records read in large runs into the engine's record buffer, one after
// another, so that field reading and expressions work on each as if the engine had gone to it;
// and a key expression evaluated on the record buffer as the index engine builds a key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvautil {

// Puts records 1 to `count` of the selected data file, in order, into its record buffer (with
// the record number set) and calls `each` for each; `each` returns false to stop. Returns false
// with `why` when a record cannot be read.
bool for_each_record(int32_t count, const std::function<bool(int32_t)>& each, std::string* why);

// Appends the record in the selected data file's record buffer as dump lists it:
// "RECNO|FLAG|FIELD|...", the flag and fields as stored, and a line end; a memo field as its
// text (line ends, bars and backslashes as \n, \r, \| and \\), a binary field as f4text gives it.
void append_dump_line(int32_t record, std::string* text);

// A key expression compiled for the selected data file.
class KeyMaker {
  public:
    KeyMaker() = default;
    ~KeyMaker();
    KeyMaker(const KeyMaker&) = delete;
    KeyMaker& operator=(const KeyMaker&) = delete;

    // Compiles the text and tries it on a blank record, as opening an index does: the key's type
    // (C, N or D) and length come from that value. False with `why` when it cannot be a key.
    bool compile(const std::string& text, std::string* why);
    char type() const { return type_; }
    int16_t length() const { return length_; }
    int16_t key_form() const { return type_ == 'C' ? 0 : 1; }

    // The key of the record in the record buffer: key length bytes, dates as day numbers. Null
    // with `why` when the record gives no key of the index's type and length.
    const uint8_t* key(int32_t record, std::string* why);

  private:
    char* compiled_ = nullptr;
    char type_ = 0;
    int16_t length_ = 0;
    uint8_t key_[256] = {};
};

}  // namespace morvautil
