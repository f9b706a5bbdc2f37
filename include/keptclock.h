// Moments of the relay clock written down so that a later process, after a
// restart or a reboot, reads them back as the same moments: the deadlines of
// on-time limits and pulses outlive the process that set them.
//
// Within one boot the relay clock is the system's monotonic clock, shared by
// every process and never stepped: a moment is kept as its count with the
// boot's id. Across a reboot that count means nothing, and only the wall
// clock links the two boots; a wall time that lies ahead of the clock now
// (the clock was set back) tells nothing, and is read as long ago.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "relayrules.h"

namespace quillon {

struct KeptMoment {
    std::string boot;
    std::int64_t steadyNs = 0;  // the relay clock's count, in this boot
    std::int64_t wallMs = 0;    // milliseconds since 1970 (UTC)
};

// What a program reads the clocks as, now: given to the pure functions below.
struct ClockReading {
    std::string boot;
    RelayClock::time_point steady;
    std::chrono::system_clock::time_point wall;
};
ClockReading readClocks();

KeptMoment keepMoment(RelayClock::time_point moment, const ClockReading& now);
RelayClock::time_point restoreMoment(const KeptMoment& kept, const ClockReading& now);

}  // namespace quillon
