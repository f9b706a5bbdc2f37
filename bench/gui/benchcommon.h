// Shared by the window benchmarks: time since the launcher's stamp, and the
// process's peak resident memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace guibench {

// Milliseconds since QB_T0 (nanoseconds since the epoch, set by run.sh just
// before it starts the program), or -1 when it is not set.
inline double msSinceLaunch()
{
    const char* t0 = std::getenv("QB_T0");
    if (!t0 || !*t0)
        return -1;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<double>(now - std::strtoll(t0, nullptr, 10)) / 1e6;
}

// Peak resident set size in KiB (VmHWM), or -1.
inline long peakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return -1;
}

}  // namespace guibench
