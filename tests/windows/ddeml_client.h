// A DDEML client application with one conversation, as a Windows program holds one: the Windows
// tests' and the step tool's (dde_steps.exe). Every transaction waits at most 5 s.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <ddeml.h>

#include <optional>
#include <string>

namespace windows_test {

// DdeInitialize requires a callback, but this client takes every result from the return value of a
// synchronous transaction, so there is nothing to handle here.
inline HDDEDATA CALLBACK NoCallbacks(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    return nullptr;
}

// One DDEML client application with one conversation.
class DdemlClient {
  public:
    // instance_ must be 0 going in, since DdeInitialize takes any other value as an instance to
    // initialize again. The instance belongs to the calling thread, so the later calls must come
    // from that thread too.
    DdemlClient() { DdeInitializeA(&instance_, NoCallbacks, APPCMD_CLIENTONLY, 0); }
    // The conversation is ended first, while the instance it belongs to still exists.
    ~DdemlClient() {
        Disconnect();
        DdeUninitialize(instance_);
    }

    // Connects to the application on `topic`, trying again while the server starts (200 tries
    // are 10 s).
    bool Connect(const char* topic, const char* application = "MORVADBF.EXE", int tries = 200) {
        const HSZ app = DdeCreateStringHandleA(instance_, application, CP_WINANSI);
        const HSZ top = DdeCreateStringHandleA(instance_, topic, CP_WINANSI);
        // With a conversation already open no attempt is made and Connect returns true; call
        // Disconnect first to change topic.
        for (int i = 0; i < tries && conversation_ == nullptr; ++i) {
            conversation_ = DdeConnect(instance_, app, top, nullptr);
            if (conversation_ == nullptr) Sleep(50);
        }
        DdeFreeStringHandle(instance_, app);
        DdeFreeStringHandle(instance_, top);
        return conversation_ != nullptr;
    }
    // Clearing the handle makes a second call do nothing, as when the destructor runs after an
    // explicit Disconnect.
    void Disconnect() {
        if (conversation_ != nullptr) DdeDisconnect(conversation_);
        conversation_ = nullptr;
    }

    // The terminating zero is sent with the text, hence size() + 1. An execute has no item or
    // format, so those are null and 0.
    bool Execute(const std::string& text) {
        DWORD result = 0;
        return DdeClientTransaction(reinterpret_cast<LPBYTE>(const_cast<char*>(text.c_str())),
                                    static_cast<DWORD>(text.size() + 1), conversation_, nullptr, 0,
                                    XTYP_EXECUTE, kTimeoutMs, &result) != nullptr;
    }

    // No value means a refusal or a timeout, which LastError tells apart; an empty reply is an
    // empty string.
    std::optional<std::string> Request(const char* item) {
        const HSZ name = DdeCreateStringHandleA(instance_, item, CP_WINANSI);
        DWORD result = 0;
        const HDDEDATA data = DdeClientTransaction(nullptr, 0, conversation_, name, CF_TEXT,
                                                   XTYP_REQUEST, kTimeoutMs, &result);
        DdeFreeStringHandle(instance_, name);
        if (data == nullptr) return std::nullopt;
        // Zero-filled and read one byte short, so the text is always terminated; at most 511 bytes
        // of a reply are returned.
        char text[512] = {};
        DdeGetData(data, reinterpret_cast<LPBYTE>(text), sizeof text - 1, 0);
        // The handle from a synchronous request is the client's to free, once the bytes are copied
        // out.
        DdeFreeDataHandle(data);
        return std::string(text);
    }

    bool Poke(const char* item, const std::string& value) {
        const HSZ name = DdeCreateStringHandleA(instance_, item, CP_WINANSI);
        DWORD result = 0;
        const HDDEDATA done = DdeClientTransaction(
            reinterpret_cast<LPBYTE>(const_cast<char*>(value.c_str())),
            static_cast<DWORD>(value.size() + 1), conversation_, name, CF_TEXT, XTYP_POKE,
            kTimeoutMs, &result);
        DdeFreeStringHandle(instance_, name);
        // A poke returns only success or failure here, not a data handle, so nothing is freed.
        return done != nullptr;
    }

    // DdeGetLastError also resets the error, so read it once, before the next transaction.
    UINT LastError() const { return DdeGetLastError(instance_); }

  private:
    static constexpr DWORD kTimeoutMs = 5000;
    DWORD instance_ = 0;
    HCONV conversation_ = nullptr;
};

}  // namespace windows_test
