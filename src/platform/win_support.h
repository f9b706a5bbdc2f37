// What the Windows platform files share: a closing handle, UTF-8 paths for
// the wide file functions, and the system's error text in our words. Only
// *_win.cpp files include this header.
#pragma once

#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace quillon::platform::win {

// Owns one kernel handle. Both "no handle" values of the system (NULL from
// most creators, INVALID_HANDLE_VALUE from CreateFile) read as not valid.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// The headers keep handles in an int, as file descriptors are kept on Unix.
// Kernel handles carry 32 significant bits on 64-bit Windows (the system
// itself relies on that between 32- and 64-bit processes), so this is
// lossless; INVALID_HANDLE_VALUE becomes -1, the "none" of those fields.
inline int toInt(HANDLE handle) { return static_cast<int>(::HandleToLong(handle)); }
inline HANDLE toHandle(int value) { return ::LongToHandle(value); }

// Paths are UTF-8 in our strings; the wide functions take any user's name.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

// "COM<n>" or "\\.\COM<n>" (any case, n from 1 to 999) as "\\.\COM<n>", or "" for
// any other name. Only COM ports are serial ports here: any other name would
// open a file, a console (CON) or another device, whose settings would fail
// and which would then take board frames as writes. The "\\.\" form is the
// only one that reaches COM10 and above.
std::string comPortPath(const std::string& name);

// The system's message for `error`, first letter in lower case, no trailing
// full stop or line end ("the system cannot find the file specified").
std::string errorText(DWORD error);

}  // namespace quillon::platform::win
