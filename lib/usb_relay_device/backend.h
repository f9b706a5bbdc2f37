// What the library's bookkeeping (registry.cpp) needs from a way of reaching
// modules: list them, open one, and move feature reports to and from it.
// Everything a backend does not have to know (handles, channel ranges,
// enumeration lists, report bytes) stays above this line, so the real
// backend is a thin layer over the system's HID calls and tests can stand in
// a fake module.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "report.h"

namespace usbrelay {

struct ModuleInfo {
    std::string serial;
    std::string path;   // backend's own address of the module
    int channels = 0;   // from the product string (or the simulated file)
    // USB port path of the module ("1-1.4": bus, then the hub ports down to
    // it), "" when unknown. Modules that share a serial number stay apart by it.
    std::string port{};
};

class Module {
public:
    virtual ~Module() = default;
    // One set-feature report; true when the whole report went out.
    virtual bool sendReport(const Report& report) = 0;
    // One get-feature report into `report`; the number of bytes the call
    // returned, report ID included (as hid_get_feature_report), or -1.
    virtual int readReport(Report& report) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual bool start() = 0;   // may be called again after stop()
    virtual void stop() = 0;
    virtual std::vector<ModuleInfo> enumerate() = 0;
    virtual std::unique_ptr<Module> open(const ModuleInfo& info) = 0;
};

// The system's HID stack: hidapi over hidraw on Linux (backend_hidapi.cpp),
// the HID class driver through SetupDi and HidD on Windows (backend_win.cpp).
std::shared_ptr<Backend> makeSystemBackend();
std::shared_ptr<Backend> makeSimBackend(const std::string& stateFile);
// The hidapi backend listing the given hidraw paths (with their channel
// counts) instead of asking udev, which no test can stand in for; everything
// from hid_open_path on is the production code. Only tests use it, through
// setBackendForTesting; the shared library's C interface cannot reach it.
std::shared_ptr<Backend> makeHidapiBackendOnPaths(std::vector<std::pair<std::string, int>> paths);

// The seam tests use: while set, this backend serves every call instead of
// the one chosen from the environment. nullptr goes back to the environment.
// Handles opened through the previous backend are closed.
void setBackendForTesting(std::shared_ptr<Backend> backend);

}  // namespace usbrelay
