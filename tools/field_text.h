// A field's bytes as UTF-8 text and back, for what morvautil writes out and reads in: the one
// place where a data file's bytes become text and text becomes its bytes. The bytes are in the
// file's code page: the one named with --encoding, else the one its header's byte 29 names.
// Without either, bytes that are well-formed UTF-8 pass as they are and every other byte becomes
// U+FFFD on the way out; text goes in as it is. Conversions are glibc's iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvautil {

// What a header's code page byte names, described: "code page 1252 (Windows ANSI)"; null for 0
// (none given) and for a byte not known here.
const char* code_page_name(uint8_t byte);

class FieldText {
  public:
    // `encoding` (an iconv name, "cp850"), when not empty, is the code page in place of the
    // header's.
    explicit FieldText(uint8_t code_page, const std::string& encoding = "");
    ~FieldText();
    FieldText(const FieldText&) = delete;
    FieldText& operator=(const FieldText&) = delete;

    uint8_t code_page() const { return code_page_; }
    // The code page the bytes are taken in ("cp1252"), empty when none is known.
    const std::string& encoding() const { return encoding_; }
    // False when the encoding given is one iconv does not know (`encoding()` then names it).
    bool usable() const { return usable_; }

    // Appends the n bytes to `out` as UTF-8. False when some of them are not text in the code
    // page (each such byte became U+FFFD).
    bool append_utf8(const char* bytes, size_t n, std::string* out) const;
    // The UTF-8 text as the file's bytes. False when it is not UTF-8 or holds a character the
    // code page does not have (`*bytes` is then unusable).
    bool from_utf8(const std::string& utf8, std::string* bytes) const;

  private:
    uint8_t code_page_;
    std::string encoding_;
    bool usable_ = true;
    void* out_ = nullptr;  // iconv from the code page to UTF-8
    void* in_ = nullptr;   // and back
};

}  // namespace morvautil
