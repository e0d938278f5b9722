// The Windows tests' fixture: a temporary folder holding the customer file CUST.DBF and its
// name index NAMES.NDX, and morvadbf.exe started on it as a real Windows program would be,
// its stderr kept in a file. Every wait is bounded.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/dbf_builder.h"
#include "tests/support/ndx_builder.h"
#include "tests/support/temp_dir.h"

namespace windows_test {

inline constexpr const char* kApplication = "MORVADBF.EXE";

struct Customer {
    const char* name;
    int age;
};
inline const std::vector<Customer> kCustomers = {{"Ann", 30}, {"Bob", 41}, {"Cy", 52}};

// A record as GET_RECORD shows it: the fields' texts as stored, joined by ", ".
inline std::string RecordText(const std::string& name, int age) {
    char age_text[8];
    std::snprintf(age_text, sizeof age_text, "%3d", age);
    std::string padded = name;
    padded.resize(10, ' ');
    return padded + ", " + age_text;
}

class ServedFolder {
  public:
    ServedFolder() {
        morva_test::DbfBuilder b;
        b.field("NAME", 'C', 10).field("AGE", 'N', 3);
        std::vector<ndxb::Entry> entries;
        for (size_t i = 0; i < kCustomers.size(); ++i) {
            b.row({kCustomers[i].name, std::to_string(kCustomers[i].age)});
            entries.push_back({ndxb::char_key(kCustomers[i].name, 10), static_cast<int32_t>(i + 1)});
        }
        b.write(dir.file("CUST.DBF"));
        ndxb::Options o;
        o.key_length = 10;
        o.expression = "NAME";
        ndxb::write_ndx(dir.file("NAMES.NDX"), o, entries);
    }
    ~ServedFolder() { Stop(); }

    // Starts morvadbf.exe in the folder, with `arguments` and the settings given (NAME=VALUE);
    // MORVA_SYNC=off and a short MORVA_LOCK_TIMEOUT unless they are among them.
    bool Start(const std::string& arguments = "", std::vector<std::string> settings = {}) {
        for (const char* fallback : {"MORVA_SYNC=off", "MORVA_LOCK_TIMEOUT=2"}) {
            const std::string name = std::string(fallback).substr(0, std::strchr(fallback, '=') - fallback + 1);
            bool given = false;
            for (const std::string& s : settings) given = given || s.rfind(name, 0) == 0;
            if (!given) settings.push_back(fallback);
        }
        std::string environment;
        for (char* e = GetEnvironmentStringsA(), *p = e; *p; p += std::strlen(p) + 1) {
            const std::string entry = p;
            bool replaced = false;
            for (const std::string& s : settings)
                if (_strnicmp(entry.c_str(), s.c_str(), s.find('=') + 1) == 0) replaced = true;
            if (!replaced) environment += entry + '\0';
        }
        for (const std::string& s : settings) environment += s + '\0';
        environment += '\0';

        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        err_ = CreateFileA(dir.file("server.err").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = err_;
        si.hStdError = err_;
        std::string command = "morvadbf.exe " + arguments;
        const std::string program = std::string(MORVA_BIN_DIR) + "/morvadbf.exe";
        if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                            environment.data(), dir.path().c_str(), &si, &process_))
            return false;
        CloseHandle(process_.hThread);
        return true;
    }

    // The exit code once the server has ended within `ms`, or -1 (it is then ended).
    int WaitForExit(DWORD ms = 10000) {
        if (process_.hProcess == nullptr) return -1;
        DWORD code = 0;
        const bool ended = WaitForSingleObject(process_.hProcess, ms) == WAIT_OBJECT_0 &&
                           GetExitCodeProcess(process_.hProcess, &code);
        if (!ended) TerminateProcess(process_.hProcess, 99);
        CloseHandle(process_.hProcess);
        process_.hProcess = nullptr;
        return ended ? static_cast<int>(code) : -1;
    }

    void Stop() {
        if (process_.hProcess != nullptr) {
            TerminateProcess(process_.hProcess, 99);
            WaitForSingleObject(process_.hProcess, 5000);
            CloseHandle(process_.hProcess);
            process_.hProcess = nullptr;
        }
        if (err_ != INVALID_HANDLE_VALUE) CloseHandle(err_);
        err_ = INVALID_HANDLE_VALUE;
    }

    // What the server wrote on stderr and stdout so far.
    std::string Output() const { return morva_test::read_file(dir.file("server.err")); }

    // The record count in the data file's header, as any other program reads it.
    uint32_t RecordCount() const {
        const std::string bytes = morva_test::read_file(dir.file("CUST.DBF"));
        if (bytes.size() < 8) return 0;
        return static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8 |
               static_cast<uint8_t>(bytes[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[7])) << 24;
    }

    morva_test::TempDir dir;

  private:
    PROCESS_INFORMATION process_{};
    HANDLE err_ = INVALID_HANDLE_VALUE;
};

}  // namespace windows_test
