#include "usbport.h"

#include <filesystem>
#include <system_error>

#include "simstate.h"

namespace usbrelay {

std::string usbPortOfHidraw(const std::string& sysRoot, const std::string& hidrawPath) {
    namespace fs = std::filesystem;
    const std::string node = fs::path(hidrawPath).filename().string();
    if (node.rfind("hidraw", 0) != 0) return {};
    std::error_code ec;
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec) return {};
    fs::path p = fs::canonical(root / "class" / "hidraw" / node, ec);
    if (ec) return {};
    // The nearest ancestor named like a USB device; interfaces ("1-1.4:1.0")
    // and the root hub ("usb1") do not match.
    while (p != root && p.has_relative_path()) {
        const std::string name = p.filename().string();
        if (isValidUsbPort(name)) return name;
        p = p.parent_path();
    }
    return {};
}

}  // namespace usbrelay
