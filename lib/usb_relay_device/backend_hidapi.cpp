// The real backend: hidapi over Linux hidraw. Deliberately thin; whatever can
// go wrong in the bytes is in report.cpp and the bookkeeping in registry.cpp,
// both tested without hardware. Nothing here could be run on the machines
// this library was written on (no HID devices), see docs/decisions.md.
#include <hidapi.h>

#include <cwchar>
#include <utility>

#include "backend.h"
#include "usbport.h"

namespace usbrelay {

namespace {

class HidapiModule final : public Module {
public:
    explicit HidapiModule(hid_device* dev) : dev_(dev) {}
    ~HidapiModule() override { hid_close(dev_); }
    HidapiModule(const HidapiModule&) = delete;
    HidapiModule& operator=(const HidapiModule&) = delete;

    bool sendReport(const Report& report) override {
        // hidapi wants the report ID in byte 0 and counts it in the length.
        return hid_send_feature_report(dev_, report.data(), report.size()) ==
               static_cast<int>(report.size());
    }

    int readReport(Report& report) override {
        report.fill(0);  // byte 0 = report ID 0
        return hid_get_feature_report(dev_, report.data(), report.size());
    }

private:
    hid_device* dev_;
};

// The USB serial-number string of these modules is empty or meaningless; the
// module's own serial lives in its feature report.
void describe(const char* path, int channels, std::vector<ModuleInfo>& out) {
    hid_device* dev = hid_open_path(path);
    if (dev == nullptr) return;  // no access (see the udev rule) or gone
    HidapiModule module(dev);
    Report r{};
    const int n = module.readReport(r);
    auto status = decodeStatus(r.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
    if (status) out.push_back({status->serial, path, channels, usbPortOfHidraw("/sys", path)});
}

class HidapiBackend final : public Backend {
public:
    HidapiBackend() = default;
    explicit HidapiBackend(std::vector<std::pair<std::string, int>> paths)
        : fixed_(std::move(paths)), useFixed_(true) {}

    bool start() override { return hid_init() == 0; }
    void stop() override { hid_exit(); }

    std::vector<ModuleInfo> enumerate() override {
        std::vector<ModuleInfo> out;
        if (useFixed_) {
            for (const auto& [path, channels] : fixed_) describe(path.c_str(), channels, out);
            return out;
        }
        hid_device_info* list = hid_enumerate(kVendorId, kProductId);
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            const int channels = channelCountFromProduct(printableAscii(d->product_string));
            if (channels == 0 || d->path == nullptr) continue;
            describe(d->path, channels, out);
        }
        hid_free_enumeration(list);
        return out;
    }

    std::unique_ptr<Module> open(const ModuleInfo& info) override {
        hid_device* dev = hid_open_path(info.path.c_str());
        if (dev == nullptr) return nullptr;
        return std::make_unique<HidapiModule>(dev);
    }

private:
    std::vector<std::pair<std::string, int>> fixed_;
    bool useFixed_ = false;
};

}  // namespace

std::shared_ptr<Backend> makeSystemBackend() { return std::make_shared<HidapiBackend>(); }

std::shared_ptr<Backend> makeHidapiBackendOnPaths(std::vector<std::pair<std::string, int>> paths) {
    return std::make_shared<HidapiBackend>(std::move(paths));
}

}  // namespace usbrelay
