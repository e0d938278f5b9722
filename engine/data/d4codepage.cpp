// Code pages: what the header's language-driver byte (29) names, as dBASE and FoxPro number them.
#include <cctype>
#include <cstring>

#include "engine/data/d4data.h"

namespace {

// One row of the table. The name must be in lower case, because d4code_page_byte lowers what it is
// given before comparing. Both texts are string literals, so the pointers the lookups return stay
// valid and are not to be freed.
struct CodePage {
    uint8_t byte;
    const char* name;  // as Python's codecs and iconv both know it
    const char* description;
};

// The first entry of a name is the byte a new file gets for it.
constexpr CodePage kCodePages[] = {
    {0x01, "cp437", "code page 437 (US MS-DOS)"},
    {0x02, "cp850", "code page 850 (international MS-DOS)"},
    {0x03, "cp1252", "code page 1252 (Windows ANSI)"},
    {0x04, "mac_roman", "code page 10000 (standard Macintosh)"},
    {0x57, "cp1252", "code page 1252 (Windows ANSI)"},
    {0x64, "cp852", "code page 852 (Eastern European MS-DOS)"},
    {0x65, "cp866", "code page 866 (Russian MS-DOS)"},
    {0x66, "cp865", "code page 865 (Nordic MS-DOS)"},
    {0x67, "cp861", "code page 861 (Icelandic MS-DOS)"},
    {0x6A, "cp737", "code page 737 (Greek MS-DOS)"},
    {0x6B, "cp857", "code page 857 (Turkish MS-DOS)"},
    {0x78, "cp950", "code page 950 (Chinese Big5, Windows)"},
    {0x79, "cp949", "code page 949 (Korean, Windows)"},
    {0x7A, "cp936", "code page 936 (Chinese GBK, Windows)"},
    {0x7B, "cp932", "code page 932 (Japanese Shift-JIS, Windows)"},
    {0x7C, "cp874", "code page 874 (Thai, Windows)"},
    {0x7D, "cp1255", "code page 1255 (Hebrew Windows)"},
    {0x7E, "cp1256", "code page 1256 (Arabic Windows)"},
    {0xC8, "cp1250", "code page 1250 (Eastern European Windows)"},
    {0xC9, "cp1251", "code page 1251 (Russian Windows)"},
    {0xCA, "cp1254", "code page 1254 (Turkish Windows)"},
    {0xCB, "cp1253", "code page 1253 (Greek Windows)"},
    {0xCC, "cp1257", "code page 1257 (Baltic Windows)"},
};

// Scans the rows for the byte. No byte occurs twice, so row order does not matter here; 0 has no
// row and gives null.
const CodePage* find(uint8_t byte) {
    for (const CodePage& c : kCodePages) {
        if (c.byte == byte) return &c;
    }
    return nullptr;
}

}  // namespace

const char* d4code_page_name(uint8_t byte) {
    const CodePage* c = find(byte);
    return c ? c->name : nullptr;
}

const char* d4code_page_description(uint8_t byte) {
    const CodePage* c = find(byte);
    return c ? c->description : nullptr;
}

uint8_t d4code_page_byte(const char* name) {
    if (!name) return 0;
    // "cp1252", "CP1252" and "1252" name one code page.
    std::string given;
    // The cast to unsigned char is needed because tolower is undefined for a negative char other
    // than EOF.
    for (const char* p = name; *p; ++p) given += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // Only a leading digit gets the prefix: "866" becomes "cp866", while "10000" becomes
    // "cp10000", which no row has, and ends as 0.
    if (!given.empty() && std::isdigit(static_cast<unsigned char>(given[0]))) given = "cp" + given;
    if (given == "macintosh") given = "mac_roman";
    // Here row order decides: "cp1252" stops at 0x03, so a file marked 0x57 does not get its own
    // byte back by way of the name.
    for (const CodePage& c : kCodePages) {
        if (given == c.name) return c.byte;
    }
    return 0;
}
