// Shared by the memo tests: memo files laid out block by block as dBASE III, dBASE IV and FoxPro
// write them, and the text of a record's memo field as the engine reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/data/d4data.h"
#include "engine/memo/m4memo.h"

namespace memo_test {

enum class Form { dbase3, dbase4, foxpro };

// A memo file of `block` bytes a block: the header block, then each text in the blocks after
// the last, its first block number given back in `numbers`.
inline std::string memo_file(Form form, const std::vector<std::string>& texts,
                             std::vector<uint32_t>* numbers, int block = 512) {
    auto le32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(v >> (8 * k));
        return s;
    };
    auto be32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int k = 0; k < 4; ++k) s[k] = static_cast<char>(v >> (8 * (3 - k)));
        return s;
    };
    const int header = form == Form::foxpro ? 512 : block;
    std::string out(static_cast<size_t>(header), '\0');
    for (const std::string& t : texts) {
        const uint32_t n = static_cast<uint32_t>(out.size() / static_cast<size_t>(block));
        numbers->push_back(n);
        std::string body = form == Form::foxpro  ? be32(1) + be32(static_cast<uint32_t>(t.size())) + t
                           : form == Form::dbase4 ? std::string("\xFF\xFF\x08\x00", 4) +
                                                        le32(static_cast<uint32_t>(t.size() + 8)) + t
                                                  : t + "\x1A\x1A";
        body.resize((body.size() + block - 1) / block * block, '\0');
        out += body;
    }
    const uint32_t next = static_cast<uint32_t>(out.size() / static_cast<size_t>(block));
    if (form == Form::foxpro) {
        out.replace(0, 4, be32(next));
        out[6] = static_cast<char>(block >> 8);
        out[7] = static_cast<char>(block);
    } else {
        out.replace(0, 4, le32(next));
        if (form == Form::dbase4) {
            out[20] = static_cast<char>(block);
            out[21] = static_cast<char>(block >> 8);
        }
    }
    return out;
}

inline std::string memo_file(Form form, const std::vector<std::string>& texts, int block = 512) {
    std::vector<uint32_t> numbers;
    return memo_file(form, texts, &numbers, block);
}

// The memo text field `name` of the selected file's record buffer leads to (or its staged text).
inline std::string memo_text(const char* name) {
    std::string text;
    if (m4text(f4field_by_name(name), &text) != 0) return "<unreadable>";
    return text;
}

}  // namespace memo_test
