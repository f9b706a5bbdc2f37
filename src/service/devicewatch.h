// Tells board workers when a device node may have come or gone, so an idle
// worker sleeps instead of looking for its node over and over. The events
// come from the directories the node's name passes through (its own
// directory and, for a link such as /dev/serial/by-id/... or a simulator's
// link, each target's directory); the worker then looks whether its node is
// there, as before.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quillon::service {

class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
    // Calls `changed` (on the watch's own thread; it must not block) after
    // any entry of those directories is added, removed or changed. False
    // when they cannot be watched (a directory that is not there yet): the
    // caller then looks for the node at its polling period.
    virtual bool watch(const std::string& path, std::function<void()> changed) = 0;
};

// The machine's watch (inotify); null when the system offers none, and
// then every board is polled.
std::unique_ptr<DeviceWatch> makeDeviceWatch();

}  // namespace quillon::service
