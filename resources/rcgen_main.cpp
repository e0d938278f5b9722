// Build-time tool: compiles the string tables in .rc text into the C++ table that LoadString
// reads. Usage: morva_rcgen OUTPUT.cpp INPUT.rc...
//
// Accepted input, one item a line: blank lines, // comments, STRINGTABLE, BEGIN and END (or
// braces), and entries `NUMBER, "TEXT"` (the comma may be left out). Inside a text, "" stands for
// one quote and \\ \" \n \t \r for what they do in C. A number used twice, a number over 65535
// or a malformed line stops the build.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

struct Entry {
    std::string text;
    std::string where;  // file:line of its definition, for the duplicate message
};

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool is_keyword(const std::string& line) {
    return line == "BEGIN" || line == "END" || line == "{" || line == "}" ||
           line.rfind("STRINGTABLE", 0) == 0;
}

// Reads the quoted text that starts at line[pos] (the opening quote). Gives false on a
// malformed text; pos ends behind the closing quote.
bool parse_text(const std::string& line, size_t& pos, std::string& out, std::string& error) {
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') {
            if (pos < line.size() && line[pos] == '"') {
                out += '"';
                ++pos;
                continue;
            }
            return true;
        }
        if (c == '\\') {
            if (pos >= line.size()) break;
            char e = line[pos++];
            switch (e) {
                case '\\':
                    out += '\\';
                    break;
                case '"':
                    out += '"';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                default:
                    error = std::string("unknown escape \\") + e;
                    return false;
            }
            continue;
        }
        out += c;
    }
    error = "text without its closing quote";
    return false;
}

bool parse_file(const std::string& path, std::map<unsigned, Entry>& table) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << path << ": cannot read\n";
        return false;
    }
    std::string raw;
    int number = 0;
    bool ok = true;
    while (std::getline(in, raw)) {
        ++number;
        std::string where = path + ":" + std::to_string(number);
        std::string line = trim(raw);
        if (line.empty() || line.rfind("//", 0) == 0 || is_keyword(line)) continue;

        size_t pos = 0;
        unsigned long id = 0;
        while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) {
            id = id * 10 + static_cast<unsigned long>(line[pos] - '0');
            if (id > 65535) break;
            ++pos;
        }
        std::string error;
        if (pos == 0) {
            error = "expected a string number";
        } else if (id > 65535) {
            error = "string number over 65535";
        } else {
            while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
            if (pos < line.size() && line[pos] == ',') ++pos;
            while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
            if (pos >= line.size() || line[pos] != '"') error = "expected a quoted text";
        }
        std::string text;
        if (error.empty() && parse_text(line, pos, text, error)) {
            std::string rest = trim(line.substr(pos));
            if (!rest.empty() && rest.rfind("//", 0) != 0)
                error = "unexpected text after the string";
        }
        if (error.empty()) {
            auto [it, inserted] = table.emplace(static_cast<unsigned>(id), Entry{text, where});
            if (!inserted)
                error = "string " + std::to_string(id) + " already defined at " + it->second.where;
        }
        if (!error.empty()) {
            std::cerr << where << ": " << error << "\n";
            ok = false;
        }
    }
    return ok;
}

// A C literal for any 8-bit text. Octal escapes take three digits so a following digit can
// never join them.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: morva_rcgen OUTPUT.cpp INPUT.rc...\n";
        return 2;
    }
    std::map<unsigned, Entry> table;
    bool ok = true;
    for (int i = 2; i < argc; ++i) ok = parse_file(argv[i], table) && ok;
    if (!ok) return 1;

    std::ostringstream out;
    out << "// Generated by morva_rcgen from the .rc files of resources/; do not edit.\n"
        << "#include \"resources/string_table.h\"\n\n"
        << "const StringResource string_resources[] = {\n";
    for (const auto& [id, entry] : table)
        out << "    {" << id << ", " << literal(entry.text) << "},\n";
    if (table.empty()) out << "    {0, nullptr},\n";
    out << "};\n\n"
        << "const int string_resource_count = " << table.size() << ";\n";

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
        std::cerr << argv[1] << ": cannot write\n";
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
