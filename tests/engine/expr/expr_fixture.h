// Shared fixture of the expression tests: the engine's work buffer, data files built in a
// temporary folder mapped as drive C:, and small helpers that run an expression and give its
// type, its bytes and the error it reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/data/d4data.h"
#include "engine/expr/e4expr.h"
#include "platform/dos/dos.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/temp_dir.h"

namespace expr_test {

// What one evaluation gave.
struct Outcome {
    bool ok = false;
    char type = 0;
    std::string bytes;  // e4length bytes from the result
    int16_t error = 0;  // u4last_error after the call (0 when nothing was reported)

    double number() const {
        double d = 0;
        if (bytes.size() == 8) std::memcpy(&d, bytes.data(), 8);
        return d;
    }
    int16_t logical() const {
        int16_t v = -1;
        if (bytes.size() == 2) std::memcpy(&v, bytes.data(), 2);
        return v;
    }
};

class ExprTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("MORVA_DRIVES", ("C=" + dir.path()).c_str(), 1);
        dos::load_drive_map();
        // Where drives are the host's own (Windows), a name without one is in the current
        // directory.
        previous_directory = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        dos::reset_faults();
        if (g4.expression_buffer == nullptr) {
            ASSERT_EQ(d4init(10, 10, 12, 3000), 0);
        }
        g4.u4last_error = 0;
    }
    void TearDown() override {
        d4close_all();
        dos::reset_faults();
        std::filesystem::current_path(previous_directory);
    }

    // Writes NAME.DBF into drive C: and opens it (which selects it); gives its number.
    int16_t open(const std::string& name, const morva_test::DbfBuilder& b) {
        b.write(dir.file(name + ".dbf"));
        return d4open_file(name.c_str());
    }

    static Outcome run(const char* text) {
        g4.u4last_error = 0;
        Outcome o;
        char* r = e4exec(text);
        o.error = g4.u4last_error;
        o.type = e4type();
        if (r != nullptr) {
            o.ok = true;
            o.bytes.assign(r, static_cast<size_t>(e4length()));
        }
        return o;
    }

    // The error an expression reports, or 0 when it evaluates.
    static int16_t error_of(const char* text) {
        Outcome o = run(text);
        return o.ok ? 0 : o.error;
    }

    morva_test::TempDir dir;
    std::filesystem::path previous_directory;
};

inline std::string to_bytes(double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);
    return s;
}

}  // namespace expr_test
