// What is at a device name (Windows): COM ports are asked for by name, never
// opened for I/O, so a port in use elsewhere is left alone.
#include "platform.h"
#include "win_support.h"

namespace quillon::platform {

namespace {

bool isComName(std::string name)
{
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    if (name.size() < 4 || name.size() > 6 || name[3] == '0') return false;
    for (std::size_t i = 0; i < 3; ++i)
        if ((name[i] & ~0x20) != "COM"[i]) return false;
    for (std::size_t i = 3; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

DeviceNode examineDevice(const std::string& path)
{
    if (isComName(path)) {
        const std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
        char target[1024];
        if (::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) return DeviceNode::Terminal;
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? DeviceNode::Missing
                                                                              : DeviceNode::Unknown;
    }
    const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return DeviceNode::Other;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
               ? DeviceNode::Missing
               : DeviceNode::Unknown;
}

}  // namespace quillon::platform
