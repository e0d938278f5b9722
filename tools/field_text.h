// A field's bytes as UTF-8 text, for what morvautil writes out: the one place where a data
// file's bytes become text. For now bytes that are well-formed UTF-8 pass as they are and every
// other byte becomes U+FFFD; the file's code page (header byte 29) is kept for the conversion
// that will take its place here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvautil {

// What a header's code page byte (29, the language driver) names, as dBASE and FoxPro number
// them: "code page 1252 (Windows ANSI)"; null for 0 (none given) and for a byte not known here.
const char* code_page_name(uint8_t byte);

class FieldText {
  public:
    explicit FieldText(uint8_t code_page) : code_page_(code_page) {}
    uint8_t code_page() const { return code_page_; }

    // Appends the n bytes to `out` as UTF-8. False when some of them are not text as the file
    // holds it (each such byte became U+FFFD).
    bool append_utf8(const char* bytes, size_t n, std::string* out) const;

  private:
    uint8_t code_page_;
};

}  // namespace morvautil
