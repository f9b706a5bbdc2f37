// What is at a device name (Windows): COM ports are asked for by name, never
// opened for I/O, so a port in use elsewhere is left alone.
#include "platform.h"
#include "win_support.h"

namespace quillon::platform {

DeviceNode examineDevice(const std::string& path)
{
    if (const std::string port = win::comPortPath(path); !port.empty()) {
        const std::string name = port.substr(4);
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
