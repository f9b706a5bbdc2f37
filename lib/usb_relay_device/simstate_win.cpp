// The state file's locking and atomic replacement on Windows (the OS side of
// simstate.h). As on Unix: a lock on the companion file "<state file>.lock",
// here a LockFileEx byte-range lock, and a replacement that readers see
// whole, here MoveFileExW over the old file (readers open it with
// FILE_SHARE_DELETE, so a rename over it never waits for them).
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "handle_win.h"
#include "statefile.h"

namespace usbrelay::statefile {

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

using win::Handle;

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

}  // namespace

FileLock::FileLock(const std::string& statePath, bool exclusive) {
    Handle file(openPlain(widen(statePath + ".lock"), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
    if (!file.valid()) {
        openError_ = ::GetLastError();
        return;
    }
    if (!isPlainFile(file.get())) return;
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    locked_ = waitForLock([&] {
        OVERLAPPED at{};
        if (::LockFileEx(file.get(), flags, 0, 1, 0, &at)) return LockTry::Taken;
        return ::GetLastError() == ERROR_LOCK_VIOLATION ? LockTry::Busy : LockTry::Failed;
    });
    if (locked_) handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

// (A lock of a process that died goes with it: the system releases it.)
FileLock::~FileLock() {
    if (!locked_) return;
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED at{};
    ::UnlockFileEx(file, 0, 1, 0, &at);
    ::CloseHandle(file);
}

bool FileLock::unavailable() const { return openError_ == ERROR_ACCESS_DENIED || openError_ == ERROR_WRITE_PROTECT; }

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
    if (!file.valid()) {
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
    for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
        tmp = widen(path + ".tmp" + std::to_string(rd()));
        file.reset(openPlain(tmp, GENERIC_WRITE, CREATE_NEW));
        if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (!file.valid()) return false;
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

}  // namespace usbrelay::statefile
