// The serial ports discovery probes on Windows: those in the system's device
// map of serial ports (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), which lists every
// port a driver has made, whatever the driver, as "\\.\COM<n>" in natural
// order (COM2 before COM10).
#include <algorithm>
#include <string>
#include <vector>

#include "platform.h"
#include "win_support.h"

namespace quillon::platform {

namespace {

// Only COM<n>: the map's data is the port's name as programs open it.
unsigned comNumber(const std::wstring& name)
{
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, L"COM") != 0 || name[3] == L'0') return 0;
    unsigned number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < L'0' || name[i] > L'9') return 0;
        number = number * 10 + static_cast<unsigned>(name[i] - L'0');
    }
    return number;
}

}  // namespace

std::vector<std::string> serialPortCandidates()
{
    std::vector<unsigned> numbers;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            wchar_t valueName[256];
            DWORD nameLength = 256;
            wchar_t data[64];
            DWORD dataSize = sizeof data - sizeof(wchar_t);
            DWORD type = 0;
            const LSTATUS status = ::RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                                   reinterpret_cast<BYTE*>(data), &dataSize);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS || type != REG_SZ) continue;
            data[dataSize / sizeof(wchar_t)] = L'\0';
            if (const unsigned number = comNumber(data)) numbers.push_back(number);
        }
        ::RegCloseKey(key);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> ports;
    for (const unsigned number : numbers) ports.push_back("\\\\.\\COM" + std::to_string(number));
    return ports;
}

// A module's serial number could read COM12 too; the port is meant, as
// every other Windows program would take it.
bool isSerialPortName(const std::string& name) { return !win::comPortPath(name).empty(); }

}  // namespace quillon::platform
