// Execute strings: the parser takes commands off the front until the text is used up or a
// command is malformed. Every command handed out must parse again, the same, when written back
// with every parameter quoted; a refused command must leave the text as it was.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_support.h"
#include "server/output_text.h"
#include "server/parser.h"

namespace morva_fuzz {

namespace {

constexpr size_t kMaxText = 8192;  // far more than any block a client sends here

struct Parsed {
    int16_t result = 0;
    std::string op_code;
    std::vector<std::string> parameters;  // up to the first empty slot
};

// One call on a copy of `text`; the text as the call left it comes back in `text`.
std::string parse_once(std::string* text, Parsed* out) {
    std::vector<char> buffer(text->begin(), text->end());
    buffer.push_back('\0');
    char op_code[OP_CODE_SIZE + 16];
    std::memset(op_code, 0x55, sizeof op_code);
    CommandParameters parameters;
    std::memset(&parameters, 0x55, sizeof parameters);
    output_text[0] = '\0';

    int16_t result = ParseCommand(buffer.data(), op_code, &parameters);
    out->result = result;
    std::string after(buffer.data());

    if (result < 0) {
        uint16_t code = static_cast<uint16_t>(result);
        if (code < 62501 || code > 62540) return "failure code " + std::to_string(code);
        if (after != *text) return "a refused command changed the text";
        if (output_text[0] == '\0') return "failure " + std::to_string(code) + " without a text";
        if (std::strlen(output_text) > 255) return "output_text over 255 characters";
        return "";
    }
    if (std::memchr(op_code, '\0', OP_CODE_SIZE) == nullptr) return "op code not terminated";
    out->op_code = op_code;
    bool ended = false;
    for (int i = 0; i < PARAMETER_COUNT; ++i) {
        const char* slot = parameters.slot[i];
        if (std::memchr(slot, '\0', PARAMETER_SIZE) == nullptr) return "parameter not terminated";
        if (slot[0] == '\0') {
            ended = true;
        } else if (ended) {
            return "a parameter after an empty slot";
        } else {
            out->parameters.push_back(slot);
        }
    }
    if (after.size() != buffer.size() - 1 && after.size() >= text->size())
        return "a command was read but the text did not get shorter";
    if (static_cast<size_t>(result) != (after.size() > 32767 ? 32767 : after.size()))
        return "result " + std::to_string(result) + " for a rest of " +
               std::to_string(after.size());
    // The rest must be the tail of the text as it was.
    if (after.size() > text->size() ||
        text->compare(text->size() - after.size(), after.size(), after) != 0)
        return "the rest is not the tail of the text";
    *text = after;
    return "";
}

// The command written back with every parameter quoted.
std::string rewrite(const Parsed& p) {
    std::string s = "[" + p.op_code;
    if (!p.parameters.empty()) {
        s += "(";
        for (size_t i = 0; i < p.parameters.size(); ++i) {
            if (i) s += ",";
            s += "\"" + p.parameters[i] + "\"";
        }
        s += ")";
    }
    return s + "]";
}

}  // namespace

std::string parser(const uint8_t* data, size_t size) {
    if (size > kMaxText) size = kMaxText;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));  // the block is read as a C string

    // Each successful call shortens the text, so this ends.
    for (int round = 0; round < 10000; ++round) {
        std::string before = text;
        Parsed p;
        std::string fault = parse_once(&text, &p);
        if (!fault.empty()) return fault + " in: " + before.substr(0, 200);
        if (p.result < 0) return "";
        if (!p.op_code.empty()) {
            for (const std::string& parameter : p.parameters) {
                if (parameter.find('"') != std::string::npos)
                    return "a parameter holds a quote: " + before.substr(0, 200);
            }
            std::string again = rewrite(p);
            Parsed q;
            fault = parse_once(&again, &q);
            if (!fault.empty()) return "rewritten: " + fault;
            if (q.result != 0 || q.op_code != p.op_code || q.parameters != p.parameters)
                return "written back as " + rewrite(p) + " it parses otherwise (result " +
                       std::to_string(q.result) + ")";
        } else if (!p.parameters.empty()) {
            return "parameters without an op code";
        }
        if (text.empty() || (p.result == 0 && p.op_code.empty())) return "";
        if (p.result == 0) return "result 0 but text is left: " + text.substr(0, 100);
        if (text.size() >= before.size()) return "no progress on: " + before.substr(0, 200);
    }
    return "";
}

}  // namespace morva_fuzz
