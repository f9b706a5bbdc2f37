// The real backend on Windows: the HID class driver, reached through SetupDi
// (which interfaces exist) and HidD (attributes, strings, feature reports).
// Where a module sits comes from its USB device's location path.
// Deliberately thin, as backend_hidapi.cpp is: the bytes are report.cpp's
// and the bookkeeping registry.cpp's, both tested without hardware. No USB
// device is reachable where this library is built and tested (Wine has no
// HID modules to show), so what is here was checked against the system's
// documented calls only.
#include "handle_win.h"
// The HID headers need <windows.h> first.
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
// mingw-w64's HID header declares C functions without saying so.
extern "C" {
#include <hidsdi.h>
}

#include <string>
#include <vector>

#include "backend.h"

namespace usbrelay {

namespace {

using win::Handle;

// Shared: the class driver lets several openers reach one module, as hidraw
// does; what each switches is serialised by the module.
HANDLE openInterface(const std::wstring& path, DWORD access)
{
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class WinModule final : public Module {
public:
    explicit WinModule(HANDLE handle) : file_(handle) {}

    bool sendReport(const Report& report) override {
        // Byte 0 is the report ID, as HidD_SetFeature wants it.
        Report copy = report;
        return ::HidD_SetFeature(file_.get(), copy.data(), static_cast<ULONG>(copy.size())) != FALSE;
    }

    int readReport(Report& report) override {
        report.fill(0);  // byte 0 = report ID 0
        if (!::HidD_GetFeature(file_.get(), report.data(), static_cast<ULONG>(report.size()))) return -1;
        return static_cast<int>(report.size());
    }

private:
    Handle file_;
};

// The module's channel count from its product string, 0 when it is none of
// ours. Asked on a handle without read or write access, which the driver
// grants even where another program holds the module.
int channelsOf(const std::wstring& path)
{
    Handle probe(openInterface(path, 0));
    if (!probe.valid()) return 0;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!::HidD_GetAttributes(probe.get(), &attributes)) return 0;
    if (attributes.VendorID != kVendorId || attributes.ProductID != kProductId) return 0;
    wchar_t product[128] = {};
    if (!::HidD_GetProductString(probe.get(), product, sizeof product - sizeof(wchar_t))) return 0;
    return channelCountFromProduct(printableAscii(product));
}

// The first location path of device instance `id` ("PCIROOT(0)#PCI(1400)#
// USBROOT(0)#USB(2)#USB(4)": the socket, down from the root), as the
// registry property or else the unified device property; "" when it has
// none.
std::string locationPathOf(const wchar_t* id)
{
    HDEVINFO one = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (one == INVALID_HANDLE_VALUE) return {};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    std::vector<wchar_t> data;
    if (::SetupDiOpenDeviceInfoW(one, id, nullptr, 0, &device)) {
        DWORD type = 0, size = 0;
        (void)::SetupDiGetDeviceRegistryPropertyW(one, &device, SPDRP_LOCATION_PATHS, &type, nullptr, 0, &size);
        if (size != 0 && type == REG_MULTI_SZ) {
            data.assign(size / sizeof(wchar_t) + 2, L'\0');
            if (!::SetupDiGetDeviceRegistryPropertyW(one, &device, SPDRP_LOCATION_PATHS, &type,
                                                     reinterpret_cast<BYTE*>(data.data()), size, nullptr))
                data.clear();
        }
        if (data.empty()) {
            static constexpr DEVPROPKEY kLocationPaths = {
                {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};
            DEVPROPTYPE kind = 0;
            size = 0;
            (void)::SetupDiGetDevicePropertyW(one, &device, &kLocationPaths, &kind, nullptr, 0, &size, 0);
            if (size != 0 && kind == DEVPROP_TYPE_STRING_LIST) {
                data.assign(size / sizeof(wchar_t) + 2, L'\0');
                if (!::SetupDiGetDevicePropertyW(one, &device, &kLocationPaths, &kind,
                                                 reinterpret_cast<BYTE*>(data.data()), size, nullptr, 0))
                    data.clear();
            }
        }
    }
    ::SetupDiDestroyDeviceInfoList(one);
    return data.empty() ? std::string() : printableAscii(data.data());
}

// Where the module sits: the location path of the nearest device above its
// HID interface that has one (its USB device, or the USB interface of a
// composite one), as Windows names a socket.
std::string socketOf(DEVINST node)
{
    for (int depth = 0; depth < 4; ++depth) {
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return {};
        node = parent;
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
        if (std::wcsncmp(id, L"USB\\", 4) != 0) continue;
        if (std::string path = locationPathOf(id); !path.empty()) return path;
    }
    return {};
}

struct HidInterface {
    std::wstring path;
    std::string socket;
};

// The interface paths of every HID device present now, with their sockets.
std::vector<HidInterface> hidInterfaces()
{
    std::vector<HidInterface> paths;
    GUID hidClass{};
    ::HidD_GetHidGuid(&hidClass);
    HDEVINFO set = ::SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof entry;
    for (DWORD index = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &entry); ++index) {
        DWORD size = 0;
        (void)::SetupDiGetDeviceInterfaceDetailW(set, &entry, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        // The record is a header followed by the path: a buffer of its size,
        // aligned for the header.
        std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (::SetupDiGetDeviceInterfaceDetailW(set, &entry, detail, size, nullptr, &device))
            paths.push_back({detail->DevicePath, socketOf(device.DevInst)});
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return paths;
}

class WinBackend final : public Backend {
public:
    bool start() override { return true; }
    void stop() override {}

    std::vector<ModuleInfo> enumerate() override {
        std::vector<ModuleInfo> out;
        for (const HidInterface& found : hidInterfaces()) {
            const std::wstring& path = found.path;
            const int channels = channelsOf(path);
            if (channels == 0) continue;
            const std::string name = printableAscii(path.c_str());
            if (name.empty()) continue;
            // The USB serial-number string of these modules is empty or
            // meaningless; the module's own serial is in its feature report.
            auto module = open(ModuleInfo{{}, name, channels});
            if (!module) continue;  // held elsewhere or gone
            Report report{};
            const int n = module->readReport(report);
            const auto status = decodeStatus(report.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
            // The socket, in Windows' form of it (Linux's is "1-1.4"): what
            // tells apart modules that share a serial number.
            if (status) out.push_back({status->serial, name, channels, found.socket});
        }
        return out;
    }

    std::unique_ptr<Module> open(const ModuleInfo& info) override {
        HANDLE handle = openInterface(widen(info.path), GENERIC_READ | GENERIC_WRITE);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<WinModule>(handle);
    }
};

}  // namespace

std::shared_ptr<Backend> makeSystemBackend() { return std::make_shared<WinBackend>(); }

}  // namespace usbrelay
