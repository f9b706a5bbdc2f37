// Liveness locks beside device links (see livenesslock.h) on Windows: a
// LockFileEx range on a small file, which the system drops when its holder
// dies, however it ends.
#include "livenesslock.h"

#include <chrono>
#include <thread>

#include "win_support.h"

namespace quillon {

namespace win = platform::win;

namespace {

bool lockWhole(HANDLE file, DWORD flags)
{
    OVERLAPPED whole{};
    return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

void unlockWhole(HANDLE file)
{
    OVERLAPPED whole{};
    (void)::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
}

bool isPlainFile(HANDLE file, BY_HANDLE_FILE_INFORMATION& info)
{
    return ::GetFileInformationByHandle(file, &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// FILE_FLAG_OPEN_REPARSE_POINT: a name planted as a link is opened as the
// link itself, and then refused as no plain file.
HANDLE openLockFile(const std::string& path, DWORD access, DWORD disposition)
{
    return ::CreateFileW(win::widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

LinkState deviceLinkState(const std::string& path)
{
    const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return LinkState::NotALink;
    }
    win::Handle file(openLockFile(livenessLockPath(path), GENERIC_READ, OPEN_EXISTING));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? LinkState::Unmarked : LinkState::Dead;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!isPlainFile(file.get(), info)) return LinkState::Dead;
    if (lockWhole(file.get(), 0)) {
        unlockWhole(file.get());
        return LinkState::Dead;
    }
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? LinkState::Alive : LinkState::Dead;
}

LivenessLock LivenessLock::take(const std::string& linkPath)
{
    LivenessLock lock;
    const std::string lockPath = livenessLockPath(linkPath);
    // Someone only looking (deviceLinkState) holds a shared lock for a few
    // microseconds: try a few times before taking the name for a live one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        win::Handle file(openLockFile(lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
        if (!file.valid()) return lock;
        BY_HANDLE_FILE_INFORMATION held{};
        if (!isPlainFile(file.get(), held)) return lock;
        if (!lockWhole(file.get(), LOCKFILE_EXCLUSIVE_LOCK)) {
            if (::GetLastError() != ERROR_LOCK_VIOLATION) return lock;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The previous holder may have removed the file between our open and
        // our lock: a lock on a file no longer under that name guards nothing.
        win::Handle named(openLockFile(lockPath, 0, OPEN_EXISTING));
        BY_HANDLE_FILE_INFORMATION now{};
        if (!named.valid() || !::GetFileInformationByHandle(named.get(), &now) ||
            now.dwVolumeSerialNumber != held.dwVolumeSerialNumber || now.nFileIndexHigh != held.nFileIndexHigh ||
            now.nFileIndexLow != held.nFileIndexLow) {
            continue;
        }
        lock.fd = win::toInt(file.release());
        lock.path = lockPath;
        return lock;
    }
    return lock;
}

void LivenessLock::release()
{
    if (fd == -1) return;
    // Every opener shares deletion, so the name goes now; the lock goes with
    // the handle right after.
    (void)::DeleteFileW(win::widen(path).c_str());
    ::CloseHandle(win::toHandle(fd));
    fd = -1;
    path.clear();
}

}  // namespace quillon
