// Device discovery. Every candidate port is opened once with the probe
// settings and closed again; only a port that takes them is listed. Modules
// follow, named "<serial>_<index>" (so two modules with the same serial number
// still get different names), the index counting modules only.
#include "discovery.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "connect.h"
#include "livenesslock.h"
#include "platform.h"
#include "serialib.h"

namespace quillon {

namespace {

namespace fs = std::filesystem;

// Serial device families under /dev, in the order they are listed.
constexpr std::array<std::string_view, 5> kSerialFamilies = {"ttyUSB", "ttyACM", "ttyS", "ttyAMA",
                                                             "rfcomm"};

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "ttyUSB2" < "ttyUSB10": runs of digits compare by value, the rest by byte.
bool naturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            auto da = a.substr(i, ie - i), db = b.substr(j, je - j);
            const auto za = da.find_first_not_of('0'), zb = db.find_first_not_of('0');
            const auto va = za == std::string_view::npos ? std::string_view{} : da.substr(za);
            const auto vb = zb == std::string_view::npos ? std::string_view{} : db.substr(zb);
            if (va.size() != vb.size()) return va.size() < vb.size();
            if (va != vb) return va < vb;
            if (da.size() != db.size()) return da.size() < db.size();
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// Names in `dir` that `keep` accepts, in natural order. An unreadable or
// missing directory gives none.
template <typename Keep>
std::vector<std::string> listDir(const fs::path& dir, Keep keep) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (keep(*it, name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

bool isFamilyMember(std::string_view name, std::string_view family) {
    if (name.size() <= family.size() || name.substr(0, family.size()) != family) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(family.size()), name.end(),
                       isDigit);
}

// The index of each module in this process's discoveries. A module keeps its
// index for as long as every discovery lists it, so its name does not change
// when serial ports (a connected board's port is not listed: it is held) or
// other modules come and go; the window's board list and its device box keep
// showing one name for it. A module that a discovery misses frees its index;
// new modules take the lowest free ones, in listing order. The first
// discovery of a process therefore numbers the modules 0, 1, 2, ... as they
// are listed, as a tool that looks once sees them.
class ModuleIndexes {
public:
    // `keys`: the moduleKey of each module listed, in order. Modules that
    // share a key (no device path, one serial number) keep their indexes in
    // the order they are listed.
    std::vector<std::size_t> assign(const std::vector<std::string>& keys) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::optional<std::size_t>> kept(keys.size());
        std::set<std::size_t> taken;
        std::map<std::string, std::size_t> seen;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::size_t nth = seen[keys[k]]++;
            const auto before = current.find(keys[k]);
            if (before != current.end() && nth < before->second.size()) {
                kept[k] = before->second[nth];
                taken.insert(*kept[k]);
            }
        }
        std::map<std::string, std::vector<std::size_t>> next;
        std::vector<std::size_t> out;
        std::size_t free = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            std::size_t index = 0;
            if (kept[k]) {
                index = *kept[k];
            } else {
                while (taken.count(free) != 0) ++free;
                index = free;
                taken.insert(free);
            }
            out.push_back(index);
            next[keys[k]].push_back(index);
        }
        current = std::move(next);
        return out;
    }

private:
    std::mutex lock;
    std::map<std::string, std::vector<std::size_t>> current;
};

ModuleIndexes& moduleIndexes() {
    static ModuleIndexes indexes;
    return indexes;
}

// The serial core's port type of tty `name` (0 is PORT_UNKNOWN: the 8250
// driver keeps a slot for a UART it did not find). A missing or unreadable
// attribute (USB adapters have none) says nothing.
bool reportsNoUart(const std::string& sysRoot, const std::string& name) {
    if (sysRoot.empty()) return false;
    std::ifstream in(fs::path(sysRoot) / "class" / "tty" / name / "type");
    long type = -1;
    return static_cast<bool>(in >> type) && type == 0;
}

}  // namespace

std::vector<std::string> serialPortCandidates(const std::string& devDir, const std::string& extraDir,
                                              const std::string& sysRoot) {
    std::vector<std::string> out;
    const auto devNames = listDir(devDir, [](const fs::directory_entry&, const std::string&) {
        return true;
    });
    for (const auto family : kSerialFamilies) {
        for (const auto& name : devNames) {
            if (isFamilyMember(name, family) && !reportsNoUart(sysRoot, name)) out.push_back(devDir + "/" + name);
        }
    }
    if (!extraDir.empty()) {
        // One symlink per published board; anything else there (a stray
        // file, a directory) is not a board, and a link whose publisher has
        // died is none any more.
        const auto extraNames = listDir(extraDir, [](const fs::directory_entry& e, const std::string&) {
            std::error_code ec;
            return e.is_symlink(ec) && deviceLinkState(e.path().string()) != LinkState::Dead;
        });
        for (const auto& name : extraNames) out.push_back(extraDir + "/" + name);
    }
    return out;
}

ScanSources defaultScanSources() {
    ScanSources sources;
    sources.candidates = platform::serialPortCandidates();
    sources.enumerate = usb_relay_device_enumerate;
    return sources;
}

onlinedev scanBoard(const ScanSources& sources) {
    onlinedev found;
    serialib probe;
    const auto identities = sources.candidates.empty() ? std::vector<SerialPortIdentity>{} : serialPortIdentities();
    for (const auto& name : sources.candidates) {
        if (probe.openDevice(name.c_str(), 115200, SERIAL_DATABITS_8, SERIAL_PARITY_NONE,
                             SERIAL_STOPBITS_1) == 1) {
            const SerialPortIdentity* identity = findPortNamed(identities, name);
            found.devices.push_back({name, nullptr, identity != nullptr ? portLabel(*identity) : std::string()});
        }
        if (probe.isDeviceOpen()) probe.closeDevice();
    }

    if (sources.enumerate == nullptr) return found;
    (void)usb_relay_init();
    std::vector<pusb_relay_device_info_t> modules;
    std::vector<std::string> keys;
    for (pusb_relay_device_info_t info = sources.enumerate(); info != nullptr; info = info->next) {
        modules.push_back(info);
        keys.push_back(moduleKey(*info));
    }
    const std::vector<std::size_t> indexes = moduleIndexes().assign(keys);
    for (std::size_t k = 0; k < modules.size(); ++k) {
        const char* serial = modules[k]->serial_number != nullptr ? modules[k]->serial_number : "";
        found.devices.push_back({serial + ("_" + std::to_string(indexes[k])), modules[k]});
    }
    return found;
}

std::vector<std::string> stableSerialLinks(const std::string& devRoot, const std::string& device) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path target = fs::canonical(device, ec);
    if (ec) return out;
    for (const char* kind : {"by-id", "by-path"}) {
        const fs::path dir = fs::path(devRoot) / "serial" / kind;
        const auto names = listDir(dir, [&](const fs::directory_entry& e, const std::string&) {
            std::error_code linkError;
            if (!e.is_symlink(linkError)) return false;
            const fs::path resolved = fs::canonical(e.path(), linkError);
            return !linkError && resolved == target;
        });
        for (const auto& name : names) out.push_back((dir / name).string());
    }
    return out;
}

std::string moduleUsbPort(pusb_relay_device_info_t module) {
    if (module == nullptr) return {};
    const char* port = usb_relay_device_port_path(module);
    return port != nullptr ? port : "";
}

std::vector<DeviceListing> listDevices(const onlinedev& found, const std::string& devRoot) {
    std::vector<DeviceListing> out;
    const auto identities = serialPortIdentities();
    for (const FoundDevice& device : found) {
        DeviceListing d;
        d.name = device.name;
        const pusb_relay_device_info_t module = device.module;
        if (module != nullptr) {
            d.kind = DeviceListing::Kind::Hid;
            d.serial = module->serial_number != nullptr ? module->serial_number : "";
            d.usbPort = moduleUsbPort(module);
            d.channels = static_cast<int>(module->type);
        } else {
            d.links = stableSerialLinks(devRoot, d.name);
            if (const SerialPortIdentity* identity = findPortNamed(identities, d.name)) d.identity = *identity;
        }
        out.push_back(std::move(d));
    }
    return out;
}

onlinedev scanModules() {
    // No serial candidates: listing them reads the device and sysfs trees.
    return scanBoard(ScanSources{{}, usb_relay_device_enumerate});
}

}  // namespace quillon

onlinedev scanBoard() { return quillon::scanBoard(quillon::defaultScanSources()); }

const FoundDevice* onlinedev::find(std::string_view name) const
{
    for (const FoundDevice& d : devices)
        if (d.name == name) return &d;
    return nullptr;
}

std::vector<std::string> onlinedev::names() const
{
    std::vector<std::string> out;
    out.reserve(devices.size());
    for (const FoundDevice& d : devices) out.push_back(d.name);
    return out;
}
