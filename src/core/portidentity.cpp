// Serial ports named by what Windows' device manager knows of them. Only the
// listing itself (serialports_win.cpp) talks to the system; the rest is here,
// so that it is the same, and tested, everywhere.
#include "portidentity.h"

#include <algorithm>
#include <cctype>

namespace quillon {

namespace {

std::string upper(std::string text)
{
    // Going through unsigned char matters: toupper is undefined for negative values, which bytes
    // above 0x7F become where char is signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// An empty name equals nothing, not even another empty one, so a port that lacks an identity field
// cannot match through it.
bool sameName(const std::string& a, const std::string& b) { return !a.empty() && upper(a) == upper(b); }

// The four hex digits after `key` ("VID_"), in lower case; "" when absent.
std::string hexAfter(const std::string& id, const std::string& key)
{
    // The key is sought in an upper-case copy, but the digits are cut from the original at the
    // same offset, which holds because upper keeps the length.
    const std::string up = upper(id);
    const auto at = up.find(key);
    if (at == std::string::npos || at + key.size() + 4 > up.size()) return {};
    std::string digits = id.substr(at + key.size(), 4);
    for (char& c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}

// "COM3" of "\\.\COM3".
std::string comName(const std::string& port) { return port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port; }

}  // namespace

// Overwrites the vendor, product and serial fields from the identifiers already in the record, so
// those must be filled in first.
void deriveUsbIdentity(SerialPortIdentity& identity)
{
    const std::string& source = !identity.usbInstanceId.empty() ? identity.usbInstanceId
                                : !identity.hardwareIds.empty() ? identity.hardwareIds.front()
                                                                : identity.instanceId;
    identity.usbVendor = hexAfter(source, "VID_");
    identity.usbProduct = hexAfter(source, "PID_");
    // Vendor and product count only as a pair: when one cannot be read, both end up empty.
    if (identity.usbVendor.empty() || identity.usbProduct.empty()) {
        identity.usbVendor.clear();
        identity.usbProduct.clear();
    }
    identity.usbSerial.clear();
    const std::string& usb = identity.usbInstanceId;
    // Only a USB instance id can yield a serial. USB\VID_0403&PID_6001\AB12 gives AB12, while a
    // last part such as 5&2C3F&0&3 is made up by Windows for a device without a serial, and the &
    // gives it away.
    if (upper(usb).rfind("USB\\", 0) != 0) return;
    const auto last = usb.rfind('\\');
    if (last == std::string::npos || last < 4) return;
    const std::string tail = usb.substr(last + 1);
    if (!tail.empty() && tail.find('&') == std::string::npos) identity.usbSerial = tail;
}

std::string portLabel(const SerialPortIdentity& identity)
{
    const std::string com = comName(identity.port);
    if (identity.friendlyName.empty()) return com;
    // The parentheses are part of the search, so COM1 is not found in a friendly name ending in
    // (COM10).
    if (upper(identity.friendlyName).find("(" + upper(com) + ")") != std::string::npos) return identity.friendlyName;
    return identity.friendlyName + " (" + com + ")";
}

// With a serial the name follows the device to another socket; otherwise the location path names
// the socket. The last resort, the COM name, is matched by findPortNamed, not by
// findPortByIdentity.
std::string stablePortName(const SerialPortIdentity& identity)
{
    if (!identity.usbSerial.empty() && !identity.usbInstanceId.empty()) return identity.usbInstanceId;
    if (!identity.locationPath.empty()) return identity.locationPath;
    return comName(identity.port);
}

bool isPortIdentityName(const std::string& name)
{
    if (name.empty() || name.size() > 512) return false;
    // Without the cast, bytes above 0x7F could be negative and pass for control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return false;
    const auto first = name.find('\\');
    if (first != std::string::npos) {
        // ENUMERATOR\DEVICE\INSTANCE, each part non-empty.
        const auto second = name.find('\\', first + 1);
        // No file path (C:\dir\file, /dev/...) has the shape.
        return first > 0 && second != std::string::npos && second > first + 1 && second + 1 < name.size() &&
               name.find_first_of("/:") == std::string::npos;
    }
    // NAME(...)#NAME(...)...
    std::size_t at = 0;
    // PCIROOT(0)#USB(3) closes its first part at index 9, steps over the # at 10 and ends exactly
    // at its length, 17. A trailing # leaves the loop instead and is refused.
    while (at < name.size()) {
        const auto open = name.find('(', at);
        if (open == std::string::npos || open == at) return false;
        const auto close = name.find(')', open);
        if (close == std::string::npos) return false;
        at = close + 1;
        if (at == name.size()) return true;
        if (name[at] != '#') return false;
        ++at;
    }
    return false;
}

// The pointer leads into the caller's vector and lasts only as long as that stays unchanged; null
// means no match.
const SerialPortIdentity* findPortNamed(const std::vector<SerialPortIdentity>& ports, const std::string& device)
{
    for (const SerialPortIdentity& p : ports)
        if (sameName(comName(p.port), comName(device))) return &p;
    return nullptr;
}

PortLookup findPortByIdentity(const std::vector<SerialPortIdentity>& ports, const std::string& name)
{
    PortLookup result;
    std::vector<const SerialPortIdentity*> fits;
    for (const SerialPortIdentity& p : ports)
        if (sameName(p.instanceId, name) || sameName(p.usbInstanceId, name) || sameName(p.locationPath, name))
            fits.push_back(&p);
    // Only a single fit is taken. When several ports share the identity, the error lists them all
    // instead of one being picked.
    if (fits.size() == 1) {
        result.port = fits.front()->port;
        return result;
    }
    std::string listed;
    if (!fits.empty()) {
        for (const auto* p : fits) listed += (listed.empty() ? "" : " and ") + portLabel(*p);
        result.error = std::to_string(fits.size()) + " serial ports are " + name + ": " + listed;
        return result;
    }
    for (const SerialPortIdentity& p : ports) listed += (listed.empty() ? "" : ", ") + portLabel(p);
    result.error = "no serial port is " + name + " (" + (listed.empty() ? std::string("no port found") : "found: " + listed) + ")";
    return result;
}

}  // namespace quillon
