// Field bytes to UTF-8 (see field_text.h).
#include "tools/field_text.h"

#include "tools/values.h"

namespace morvautil {

namespace {

struct CodePage {
    uint8_t byte;
    const char* name;
};

constexpr CodePage kCodePages[] = {
    {0x01, "code page 437 (US MS-DOS)"},
    {0x02, "code page 850 (international MS-DOS)"},
    {0x03, "code page 1252 (Windows ANSI)"},
    {0x04, "code page 10000 (standard Macintosh)"},
    {0x57, "code page 1252 (Windows ANSI)"},
    {0x64, "code page 852 (Eastern European MS-DOS)"},
    {0x65, "code page 866 (Russian MS-DOS)"},
    {0x66, "code page 865 (Nordic MS-DOS)"},
    {0x67, "code page 861 (Icelandic MS-DOS)"},
    {0x6A, "code page 737 (Greek MS-DOS)"},
    {0x6B, "code page 857 (Turkish MS-DOS)"},
    {0x78, "code page 950 (Chinese Big5, Windows)"},
    {0x79, "code page 949 (Korean, Windows)"},
    {0x7A, "code page 936 (Chinese GBK, Windows)"},
    {0x7B, "code page 932 (Japanese Shift-JIS, Windows)"},
    {0x7C, "code page 874 (Thai, Windows)"},
    {0x7D, "code page 1255 (Hebrew Windows)"},
    {0x7E, "code page 1256 (Arabic Windows)"},
    {0xC8, "code page 1250 (Eastern European Windows)"},
    {0xC9, "code page 1251 (Russian Windows)"},
    {0xCA, "code page 1254 (Turkish Windows)"},
    {0xCB, "code page 1253 (Greek Windows)"},
    {0xCC, "code page 1257 (Baltic Windows)"},
};

}  // namespace

const char* code_page_name(uint8_t byte) {
    for (const CodePage& c : kCodePages) {
        if (c.byte == byte) return c.name;
    }
    return nullptr;
}

bool FieldText::append_utf8(const char* bytes, size_t n, std::string* out) const {
    bool whole = true;
    for (size_t i = 0; i < n;) {
        const size_t length = utf8_length_at(bytes + i, n - i);
        if (length == 0) {
            *out += "\xEF\xBF\xBD";
            whole = false;
            ++i;
            continue;
        }
        out->append(bytes + i, length);
        i += length;
    }
    return whole;
}

}  // namespace morvautil
