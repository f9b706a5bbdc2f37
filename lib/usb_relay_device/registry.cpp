// The library's bookkeeping and its C interface: which backend serves the
// process, the enumeration lists, the handle table and the channel checks.
//
// Lifetimes the callers rely on:
// - Enumeration records are never freed, not even by usb_relay_exit(): boards
//   keep borrowing them after later scans. Each call makes a new list.
// - Handles are small positive numbers, never reused within a process, so a
//   stale handle fails instead of reaching another module.
// - Results: 0 success, kBadHandle / kBadChannel / kIoFailed otherwise.
#pragma GCC visibility push(default)
#include "usb_relay_device.h"
#pragma GCC visibility pop

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "backend.h"

namespace usbrelay {

namespace {

constexpr int kBadHandle = 1;   // no module open under that handle
constexpr int kBadChannel = 2;  // index below 1 or above the module's count
constexpr int kIoFailed = 3;    // the module did not take the report

struct OpenModule {
    std::mutex io;  // one report at a time per module
    std::unique_ptr<Module> module;
    int channels = 0;
};

struct RecordNode {
    usb_relay_device_info info{};
    std::string serial;
    std::string path;
    std::string port;
    ModuleInfo module;
    std::shared_ptr<Backend> backend;  // the backend that listed it opens it
};

struct Registry {
    std::mutex m;
    std::shared_ptr<Backend> testBackend;
    std::shared_ptr<Backend> hidapi;
    std::shared_ptr<Backend> current;
    std::string currentKey;
    bool started = false;
    std::map<intptr_t, std::shared_ptr<OpenModule>> handles;
    intptr_t lastHandle = 0;
    std::deque<RecordNode> records;  // a deque never moves its elements
    std::unordered_map<const usb_relay_device_info*, const RecordNode*> known;
};

// Never destroyed: a board closed from a static destructor, or a record read
// after main returned, must still find the registry.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Called with the registry locked. The environment is read on every call, so
// a process (a test) that points USB_RELAY_SIM elsewhere and calls
// usb_relay_init() again gets the new file; records and handles from the old
// one keep their own backend.
bool selectAndStart(Registry& r) {
    std::shared_ptr<Backend> want;
    std::string key;
    if (r.testBackend) {
        want = r.testBackend;
        key = "test";
    } else if (const char* sim = std::getenv("USB_RELAY_SIM"); sim != nullptr && *sim != '\0') {
        key = std::string("sim:") + sim;
        want = key == r.currentKey ? r.current : makeSimBackend(sim);
    } else {
        if (!r.hidapi) r.hidapi = makeSystemBackend();
        want = r.hidapi;
        key = "hidapi";
    }
    if (want != r.current || key != r.currentKey) {
        r.current = want;
        r.currentKey = key;
        r.started = false;
    }
    if (!r.started) r.started = r.current->start();
    return r.started;
}

intptr_t openModule(Registry& r, Backend& backend, const ModuleInfo& info) {
    auto module = backend.open(info);
    if (!module) return 0;
    // The path may belong to another device by now (unplugged, something else
    // plugged in): switch nothing that does not answer with the serial listed.
    Report report{};
    const int n = module->readReport(report);
    const auto status = decodeStatus(report.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
    if (!status || status->serial != info.serial) return 0;
    auto open = std::make_shared<OpenModule>();
    open->module = std::move(module);
    open->channels = info.channels;
    const intptr_t handle = ++r.lastHandle;
    r.handles.emplace(handle, std::move(open));
    return handle;
}

std::shared_ptr<OpenModule> lookup(intptr_t handle) {
    Registry& r = registry();
    std::lock_guard g(r.m);
    auto it = r.handles.find(handle);
    return it == r.handles.end() ? nullptr : it->second;
}

int send(intptr_t handle, int channel, bool needsChannel, Report (*encode)(std::uint8_t)) {
    auto open = lookup(handle);
    if (!open) return kBadHandle;
    if (needsChannel && (channel < 1 || channel > open->channels)) return kBadChannel;
    std::lock_guard g(open->io);
    return open->module->sendReport(encode(static_cast<std::uint8_t>(channel))) ? 0 : kIoFailed;
}

// No exception may cross the C interface; the only ones possible are
// allocation failures, which become the operation's failure result.
template <typename F, typename R>
R guarded(F&& f, R onFailure) noexcept {
    try {
        return f();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace

void setBackendForTesting(std::shared_ptr<Backend> backend) {
    Registry& r = registry();
    std::lock_guard g(r.m);
    r.handles.clear();
    if (r.started && r.current) r.current->stop();
    r.testBackend = std::move(backend);
    r.current.reset();
    r.currentKey.clear();
    r.started = false;
}

}  // namespace usbrelay

using namespace usbrelay;

extern "C" {

int usb_relay_init(void) {
    return guarded([] {
        Registry& r = registry();
        std::lock_guard g(r.m);
        return selectAndStart(r) ? 0 : 1;
    }, 1);
}

int usb_relay_exit(void) {
    return guarded([] {
        Registry& r = registry();
        std::lock_guard g(r.m);
        r.handles.clear();
        if (r.started && r.current) r.current->stop();
        r.started = false;
        return 0;
    }, 0);
}

pusb_relay_device_info_t usb_relay_device_enumerate(void) {
    return guarded([]() -> pusb_relay_device_info_t {
        Registry& r = registry();
        std::lock_guard g(r.m);
        if (!selectAndStart(r)) return nullptr;
        const auto modules = r.current->enumerate();
        usb_relay_device_info* head = nullptr;
        usb_relay_device_info* prev = nullptr;
        for (const auto& m : modules) {
            RecordNode& node = r.records.emplace_back();
            node.serial = m.serial;
            node.path = m.path;
            node.port = m.port;
            node.module = m;
            node.backend = r.current;
            node.info.serial_number = node.serial.data();
            node.info.device_path = node.path.data();
            node.info.type = m.channels;
            node.info.next = nullptr;
            (prev != nullptr ? prev->next : head) = &node.info;
            prev = &node.info;
            r.known.emplace(&node.info, &node);
        }
        return head;
    }, pusb_relay_device_info_t{nullptr});
}

intptr_t usb_relay_device_open(pusb_relay_device_info_t info) {
    return guarded([info]() -> intptr_t {
        Registry& r = registry();
        std::lock_guard g(r.m);
        // Only records this library handed out: their fields are ours, not
        // whatever a caller may have written into the struct since.
        auto it = r.known.find(info);
        if (it == r.known.end()) return 0;
        const RecordNode& node = *it->second;
        if (!selectAndStart(r)) return 0;
        if (node.backend != r.current && !node.backend->start()) return 0;
        return openModule(r, *node.backend, node.module);
    }, intptr_t{0});
}

const char* usb_relay_device_port_path(pusb_relay_device_info_t info) {
    return guarded([info]() -> const char* {
        Registry& r = registry();
        std::lock_guard g(r.m);
        auto it = r.known.find(info);
        return it == r.known.end() ? "" : it->second->port.c_str();
    }, "");
}

intptr_t usb_relay_device_open_with_serial_number(const char* serial_number, unsigned len) {
    return guarded([=]() -> intptr_t {
        if (serial_number == nullptr || len == 0) return 0;
        const std::string_view wanted(serial_number, len);
        Registry& r = registry();
        std::lock_guard g(r.m);
        if (!selectAndStart(r)) return 0;
        // Modules may share a serial number; the first one listed is taken.
        for (const auto& m : r.current->enumerate()) {
            if (m.serial == wanted) return openModule(r, *r.current, m);
        }
        return 0;
    }, intptr_t{0});
}

void usb_relay_device_close(intptr_t hHandle) {
    guarded([hHandle] {
        Registry& r = registry();
        std::shared_ptr<OpenModule> closing;  // closed outside the lock
        {
            std::lock_guard g(r.m);
            auto it = r.handles.find(hHandle);
            if (it == r.handles.end()) return 0;
            closing = std::move(it->second);
            r.handles.erase(it);
        }
        return 0;
    }, 0);
}

int usb_relay_device_open_one_relay_channel(intptr_t hHandle, int index) {
    return guarded([=] { return send(hHandle, index, true, encodeChannelOn); }, kIoFailed);
}

int usb_relay_device_close_one_relay_channel(intptr_t hHandle, int index) {
    return guarded([=] { return send(hHandle, index, true, encodeChannelOff); }, kIoFailed);
}

int usb_relay_device_open_all_relay_channel(intptr_t hHandle) {
    return guarded([=] {
        return send(hHandle, 0, false, [](std::uint8_t) { return encodeAllOn(); });
    }, kIoFailed);
}

int usb_relay_device_close_all_relay_channel(intptr_t hHandle) {
    return guarded([=] {
        return send(hHandle, 0, false, [](std::uint8_t) { return encodeAllOff(); });
    }, kIoFailed);
}

int usb_relay_device_get_status(intptr_t hHandle, unsigned int* status) {
    return guarded([=] {
        if (status == nullptr) return kBadChannel;
        auto open = lookup(hHandle);
        if (!open) return kBadHandle;
        Report report{};
        int n = 0;
        {
            std::lock_guard g(open->io);
            n = open->module->readReport(report);
        }
        const auto decoded = decodeStatus(report.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
        if (!decoded) return kIoFailed;
        // Only the module's own channels: the other bits mean nothing.
        const unsigned int mask = open->channels >= 32 ? ~0u : (1u << open->channels) - 1u;
        *status = decoded->state & mask;
        return 0;
    }, kIoFailed);
}

}  // extern "C"
