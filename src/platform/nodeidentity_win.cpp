// The boot id, the identity of a device node, and a lock on a record file
// (Windows).
#include <cstdint>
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

bool identifyNode(const std::string& path, NodeIdentity& identity)
{
    // A COM port is its name and the device object behind it (Serial0 or
    // VCP0 in the system's device tree). Windows gives no sign of a replug in
    // either (the same adapter comes back under both), so a board behind a
    // replugged adapter is taken as still started: it is written to without
    // its query, which a freshly powered board ignores. The other way round
    // (taking a started board for a new one) would send it the query, which
    // a started ALDER-BOARD takes as a relay state.
    const std::string port = win::comPortPath(path);
    if (port.empty()) return false;
    char target[1024] = {};
    if (::QueryDosDeviceA(port.substr(4).c_str(), target, sizeof target) == 0) return false;
    identity = NodeIdentity{};
    identity.target = port;
    // FNV-1a: the same number in every process and every run.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char* c = target; *c != '\0'; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    identity.device = hash;
    return true;
}

FileLock::FileLock(const std::string& path, FileSharing)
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
