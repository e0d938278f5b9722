// morvadbf.exe's command line and settings: the same options as on Linux, a bad setting stops it
// with one line naming it, and a second copy in the session ends at once.
#include "tests/windows/ddeml_client.h"
#include "tests/windows/served_folder.h"

namespace windows_test {
namespace {

struct Invocation {
    const char* what;
    const char* arguments;
    const char* setting;  // NAME=VALUE, or null
    int exit_code;
    const char* output;   // a part of what it prints
};

TEST(CommandLine, OptionsAndBadSettings) {
    const Invocation runs[] = {
        {"version", "--version", nullptr, 0, "morvadbf 1.0.0"},
        {"help", "--help", nullptr, 0, "MORVA_LOCK_TIMEOUT"},
        {"unknown argument", "--frobnicate", nullptr, 2, "unknown argument --frobnicate"},
        {"bad sync", "", "MORVA_SYNC=maybe", 2, "MORVA_SYNC=maybe"},
        {"bad lock timeout", "", "MORVA_LOCK_TIMEOUT=soon", 2, "MORVA_LOCK_TIMEOUT=soon"},
    };
    for (const Invocation& r : runs) {
        SCOPED_TRACE(r.what);
        ServedFolder folder;
        std::vector<std::string> settings;
        if (r.setting != nullptr) settings.push_back(r.setting);
        ASSERT_TRUE(folder.Start(r.arguments, settings));
        EXPECT_EQ(folder.WaitForExit(), r.exit_code);
        EXPECT_NE(folder.Output().find(r.output), std::string::npos) << folder.Output();
    }
}

TEST(CommandLine, ASecondCopyEndsAtOnceAndTheFirstServesOn) {
    ServedFolder first;
    ASSERT_TRUE(first.Start("--keep-running"));
    DdemlClient client;
    ASSERT_TRUE(client.Connect("KEPT")) << first.Output();
    EXPECT_NE(first.Output().find("keeps running"), std::string::npos) << first.Output();

    ServedFolder second;
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.WaitForExit(), 0);
    EXPECT_NE(second.Output().find("another copy"), std::string::npos) << second.Output();

    ASSERT_TRUE(client.Execute("[OpenFile(CUST)]"));
    EXPECT_EQ(client.Request("GET_RECORD_COUNT"), "3");
    // Kept running, the server outlives its last conversation and ends on WM_CLOSE, as
    // taskkill without /F asks a program to end.
    client.Disconnect();
    const HWND frame = FindWindowA("DDE_SERVER_MAIN", "MORVA DBF Server");
    ASSERT_NE(frame, nullptr);
    PostMessageA(frame, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.WaitForExit(), 0) << first.Output();
}

TEST(CommandLine, TheTraceShowsEveryDdeMessageDecodedOnStderr) {
    ServedFolder folder;
    ASSERT_TRUE(folder.Start("", {"MORVA_TRACE=1"}));
    DdemlClient client;
    ASSERT_TRUE(client.Connect("TRACED")) << folder.Output();
    ASSERT_TRUE(client.Execute("[OpenFile(CUST)]"));
    ASSERT_EQ(client.Request("GET_RECORD_COUNT"), "3");
    client.Disconnect();
    EXPECT_EQ(folder.WaitForExit(), 0);
    const std::string trace = folder.Output();
    // The words as the server holds them, in its own bit order.
    for (const char* line : {
             "dde \"TRACED\": send WM_DDE_INITIATE",
             "application \"MORVADBF.EXE\" topic \"TRACED\"",
             "post WM_DDE_EXECUTE", "text \"[OpenFile(CUST)]\"",
             "status 0x0001 execute block",
             "post WM_DDE_DATA", "flags 0x0009 format 1 item \"GET_RECORD_COUNT\" text \"3\"",
             "post WM_DDE_TERMINATE"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

}  // namespace
}  // namespace windows_test
