// The real backend on Windows: the HID class driver, reached through SetupDi
// (which interfaces exist) and HidD (attributes, strings, feature reports).
// Deliberately thin, as backend_hidapi.cpp is: the bytes are report.cpp's
// and the bookkeeping registry.cpp's, both tested without hardware. No USB
// device is reachable where this library is built and tested (Wine has no
// HID modules to show), so what is here was checked against the system's
// documented calls only.
#include "handle_win.h"
// The HID headers need <windows.h> first.
#include <setupapi.h>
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

// The interface paths of every HID device present now.
std::vector<std::wstring> hidInterfaces()
{
    std::vector<std::wstring> paths;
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
        if (::SetupDiGetDeviceInterfaceDetailW(set, &entry, detail, size, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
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
        for (const std::wstring& path : hidInterfaces()) {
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
            // The USB port path is Linux's name for a socket; Windows has
            // none in that form, so modules sharing a serial are told apart
            // only by the order they are listed in.
            if (status) out.push_back({status->serial, name, channels, {}});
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
