// The boot id, the identity of a device node, and a lock on a record file
// (Windows).
#include <string>

#include "platform.h"
#include "win_support.h"

namespace quillon::platform {

std::string bootId()
{
    // The system counts its boots here (Windows 8 and later). A boot time
    // computed from the clock would move with every clock adjustment and
    // make a board of this boot look like one of an earlier one.
    DWORD count = 0;
    DWORD size = sizeof count;
    const LSTATUS status = ::RegGetValueW(
        HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters",
        L"BootId", RRF_RT_REG_DWORD, nullptr, &count, &size);
    return status == ERROR_SUCCESS ? "windows-boot-" + std::to_string(count) : std::string();
}

bool identifyNode(const std::string&, NodeIdentity&)
{
    // A COM port has no node whose identity changes with a replug: the same
    // adapter in the same socket comes back under the same name and device
    // object. Without a way to tell the two apart, no port is identified,
    // so nothing is recorded as started and every board is set up afresh,
    // never taken for one still running from before an unplug.
    return false;
}

FileLock::FileLock(const std::string& path)
{
    if (path.empty()) return;
    win::Handle file(::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return;
    OVERLAPPED whole{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return;
    fd = win::toInt(file.release());
}

FileLock::~FileLock()
{
    // Closing the handle releases its lock.
    if (fd != -1) ::CloseHandle(win::toHandle(fd));
}

}  // namespace quillon::platform
