// Fixture for the command handler tests: a temporary folder mapped as drive C:, data files built
// in it, and short ways to run a command, a request or a poke for one conversation slot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "platform/dos/dos.h"
#include "server/output_text.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/ndx_builder.h"
#include "tests/support/temp_dir.h"

namespace command_test {

// One record of the people file: NAME C 10, AGE N 3, MEMBER L 1.
struct Person {
    const char* name;
    const char* age;
    const char* member;
};

// Ten people; record n is people[n - 1]. No two share a name or an age.
inline const std::vector<Person>& people() {
    static const std::vector<Person> rows = {
        {"SMITH", "42", "T"},  {"JONES", "35", "F"}, {"BROWN", "51", "T"}, {"ADAMS", "28", "F"},
        {"TAYLOR", "60", "T"}, {"CLARK", "19", "F"}, {"LEWIS", "44", "T"}, {"WALKER", "33", "F"},
        {"HALL", "38", "T"},   {"YOUNG", "47", "F"},
    };
    return rows;
}

// NAME as the record buffer holds it: padded with blanks to the width of 10.
inline std::string padded(const std::string& text, size_t width = 10) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

// The data folder and the ways to drive the command layer, for any test fixture.
class CommandHelpers {
  protected:
    // Maps the folder as C: and starts every conversation's work state afresh.
    void prepare() {
        setenv("MORVA_DRIVES", ("C=" + dir_.path()).c_str(), 1);
        dos::load_drive_map();
        output_text[0] = '\0';
        for (int16_t slot = 0; slot < CONVERSATION_SLOTS; ++slot) ResetWorkState(slot);
    }
    // Each case normally runs in its own process; this keeps a run of the whole binary sane.
    void finish() { d4close_all(); }

    // PEOPLE.DBF with the given rows of people() (all ten by default).
    std::string write_people(const std::string& file = "people.dbf", size_t rows = 10) {
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).field("AGE", 'N', 3).field("MEMBER", 'L', 1);
        for (size_t i = 0; i < rows; ++i) {
            b.row({people()[i].name, people()[i].age, people()[i].member});
        }
        b.write(dir_.file(file));
        return dir_.file(file);
    }

    // An index on NAME of the people file (its first `rows` records), as another program wrote it.
    void write_name_index(const std::string& file = "nameidx.ndx", size_t rows = 10,
                          bool unique = false) {
        std::vector<ndxb::Entry> entries;
        for (size_t i = 0; i < rows; ++i) {
            entries.push_back({ndxb::char_key(people()[i].name, 10), static_cast<int32_t>(i + 1)});
        }
        std::sort(entries.begin(), entries.end(),
                  [](const ndxb::Entry& a, const ndxb::Entry& b) { return a.key < b.key; });
        ndxb::Options options;
        options.key_length = 10;
        options.expression = "NAME";
        options.unique = unique ? 1 : 0;
        ASSERT_TRUE(ndxb::write_ndx(dir_.file(file), options, entries));
    }

    void write_dbf(const morva_test::DbfBuilder& b, const std::string& file) {
        b.write(dir_.file(file));
    }

    // Runs op_code with the parameters given; the other slots stay empty.
    int16_t run(int16_t slot, const char* op_code, std::initializer_list<std::string> values = {}) {
        CommandParameters parameters{};
        int i = 0;
        for (const std::string& v : values) {
            std::strncpy(parameters.slot[i], v.c_str(), PARAMETER_SIZE - 1);
            ++i;
        }
        return DispatchCommand(slot, op_code, &parameters);
    }

    // The reply of a request, or "<failed N>" with its result.
    std::string request(int16_t slot, const char* item) {
        char reply[REPLY_SIZE];
        std::strcpy(reply, "untouched");
        const int16_t result = DispatchRequest(slot, item, reply);
        if (result < 0) {
            EXPECT_STREQ(reply, "untouched") << "a failed request changed the reply";
            return "<failed " + std::to_string(static_cast<uint16_t>(result)) + ">";
        }
        return reply;
    }

    // The same for a client that takes replies of up to `limit` characters.
    std::string request_long(int16_t slot, const char* item, size_t limit = 65265) {
        std::string reply = "untouched";
        const int16_t result = DispatchRequest(slot, item, &reply, limit);
        if (result < 0) {
            EXPECT_EQ(reply, "untouched") << "a failed request changed the reply";
            return "<failed " + std::to_string(static_cast<uint16_t>(result)) + ">";
        }
        return reply;
    }

    int16_t poke(int16_t slot, const char* item, const std::string& value) {
        std::vector<char> text(value.begin(), value.end());
        text.push_back('\0');
        char work[PARAMETER_SIZE];
        return PokeItem(slot, item, text.data(), work);
    }

    std::string text() const { return output_text; }
    std::string file_bytes(const std::string& file) const {
        return morva_test::read_file(dir_.file(file));
    }

    morva_test::TempDir dir_;
};

class CommandTest : public ::testing::Test, protected CommandHelpers {
  protected:
    void SetUp() override { prepare(); }
    void TearDown() override { finish(); }
};

// A 16-bit message number as the signed result a handler gives.
constexpr int16_t code(uint16_t number) {
    return static_cast<int16_t>(number);
}

}  // namespace command_test
