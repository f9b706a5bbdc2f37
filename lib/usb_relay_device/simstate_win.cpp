// The state file's locking and atomic replacement on Windows (the OS side of
// simstate.h). As on Unix: a lock on the companion file "<state file>.lock",
// here a LockFileEx byte-range lock, and a replacement that readers see
// whole, here MoveFileExW over the old file (readers open it with
// FILE_SHARE_DELETE, so a rename over it never waits for them).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <windows.h>

#include "simstate.h"

namespace usbrelay {

namespace {

namespace fs = std::filesystem;

// Names are UTF-8 throughout the library; the system's wide calls take UTF-16.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() {
        if (ok()) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (ok()) ::CloseHandle(h_);
        h_ = h;
    }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

private:
    HANDLE h_;
};

// A plain file on a disk: no directory, no device (a named pipe would hold
// a reader), no reparse point (a symbolic link or junction put there).
bool isPlainFile(HANDLE h) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// A plain file opened without following a reparse point.
HANDLE openPlain(const std::wstring& path, DWORD access, DWORD disposition) {
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A holder that died or hangs must not freeze every other process for good:
// the lock is only ever held for one read or one small rewrite, so a wait
// this long means something is wrong and the caller gets a failure instead.
// (A lock of a process that died goes with it: the system releases it.)
constexpr auto kLockWait = std::chrono::seconds(5);

class FileLock {
public:
    // `statePath` is resolved (no link in it) and names a plain file, or
    // none yet. The lock file must be a plain file itself.
    FileLock(const std::string& statePath, bool exclusive)
        : file_(openPlain(widen(statePath + ".lock"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS)) {
        if (!file_.ok()) {
            openError_ = ::GetLastError();
            return;
        }
        if (!isPlainFile(file_.get())) return;
        const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        auto pause = std::chrono::microseconds(50);
        for (;;) {
            OVERLAPPED at{};
            if (::LockFileEx(file_.get(), flags, 0, 1, 0, &at)) {
                locked_ = true;
                return;
            }
            if (::GetLastError() != ERROR_LOCK_VIOLATION) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
        }
    }
    ~FileLock() {
        if (!locked_) return;
        OVERLAPPED at{};
        ::UnlockFileEx(file_.get(), 0, 1, 0, &at);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return locked_; }
    // The lock file could not be created (a read-only directory or medium):
    // readers may still go ahead, since writers replace the file atomically.
    bool unavailable() const { return openError_ == ERROR_ACCESS_DENIED || openError_ == ERROR_WRITE_PROTECT; }

private:
    Handle file_;
    DWORD openError_ = 0;
    bool locked_ = false;
};

enum class ReadResult { Ok, Missing, Failed };

// What the state file's name stands for, links resolved once: writes go to
// the file a link points at, and the lock lies beside that file.
struct StatePath {
    std::string path;  // no link in it; empty when it cannot be resolved
    enum Kind { Regular, Missing, Other } kind = Other;
};

StatePath resolveStatePath(const std::string& given) {
    StatePath out;
    if (given.empty()) return out;
    const fs::path name(widen(given));
    if (name.empty()) return out;
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(name, ec);
    if (ec && link.type() != fs::file_type::not_found) return out;
    if (link.type() == fs::file_type::not_found) {
        // No file yet: its directory must exist, the name is kept.
        const fs::path dir = fs::canonical(name.has_parent_path() ? name.parent_path() : fs::path(L"."), ec);
        if (ec) return out;
        out.path = narrow((dir / name.filename()).wstring());
        out.kind = StatePath::Missing;
        return out;
    }
    // A link that leads nowhere is not followed to create a file wherever
    // it points.
    const fs::path real = fs::canonical(name, ec);
    if (ec) return out;
    out.path = narrow(real.wstring());
    const fs::file_status status = fs::status(real, ec);
    if (ec) {
        out.kind = status.type() == fs::file_type::not_found ? StatePath::Missing : StatePath::Other;
    } else {
        out.kind = status.type() == fs::file_type::regular ? StatePath::Regular : StatePath::Other;
    }
    return out;
}

ReadResult readWhole(const std::string& path, std::string& out) {
    Handle file(openPlain(widen(path), GENERIC_READ, OPEN_EXISTING));
    if (!file.ok()) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::Missing
                                                                                : ReadResult::Failed;
    }
    if (!isPlainFile(file.get())) return ReadResult::Failed;
    out.clear();
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return ReadResult::Failed;
        if (got == 0) break;
        out.append(buf, got);
        // A state file is a few hundred bytes; anything huge is not ours.
        if (out.size() > (1u << 20)) return ReadResult::Failed;
    }
    return ReadResult::Ok;
}

bool writeAtomically(const std::string& path, const std::string& text) {
    // A new file beside the old one (so the rename stays on one volume),
    // under a name nobody else picks. It takes the directory's access list,
    // as the file it replaces did.
    std::random_device rd;
    std::wstring tmp;
    Handle file;
    for (int attempt = 0; attempt < 16 && !file.ok(); ++attempt) {
        tmp = widen(path + ".tmp" + std::to_string(rd()));
        file.reset(openPlain(tmp, GENERIC_WRITE, CREATE_NEW));
        if (!file.ok() && ::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (!file.ok()) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        DWORD put = 0;
        ok = ::WriteFile(file.get(), text.data() + done, chunk, &put, nullptr) && put > 0;
        done += put;
    }
    if (ok) ok = ::FlushFileBuffers(file.get()) != 0;
    file.reset();
    if (ok) ok = ::MoveFileExW(tmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) ::DeleteFileW(tmp.c_str());
    return ok;
}

}  // namespace

std::optional<std::vector<SimModule>> readSimState(const std::string& given) {
    const StatePath state = resolveStatePath(given);
    // A missing file is an empty list, and no lock file is made for it.
    if (state.kind == StatePath::Missing) return std::vector<SimModule>{};
    if (state.kind != StatePath::Regular) return std::nullopt;
    FileLock lock(state.path, false);
    if (!lock.locked() && !lock.unavailable()) return std::nullopt;
    std::string text;
    switch (readWhole(state.path, text)) {
    case ReadResult::Missing: return std::vector<SimModule>{};
    case ReadResult::Failed: return std::nullopt;
    case ReadResult::Ok: break;
    }
    return parseSimState(text);
}

bool writeSimState(const std::string& given, const std::vector<SimModule>& modules) {
    for (const auto& m : modules) {
        if (!isValidSimModule(m)) return false;
    }
    const StatePath state = resolveStatePath(given);
    if (state.kind == StatePath::Other) return false;
    FileLock lock(state.path, true);
    return lock.locked() && writeAtomically(state.path, formatSimState(modules));
}

bool updateSimState(const std::string& given,
                    const std::function<bool(std::vector<SimModule>&)>& change) {
    const StatePath state = resolveStatePath(given);
    if (state.kind != StatePath::Regular) return false;
    FileLock lock(state.path, true);
    if (!lock.locked()) return false;
    std::string text;
    if (readWhole(state.path, text) != ReadResult::Ok) return false;
    auto modules = parseSimState(text);
    if (!modules || !change(*modules)) return false;
    for (const auto& m : *modules) {
        if (!isValidSimModule(m)) return false;
    }
    return writeAtomically(state.path, formatSimState(*modules));
}

}  // namespace usbrelay
