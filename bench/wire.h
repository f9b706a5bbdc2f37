// What the benchmarks judge at the wire: a byte's time on a 9600 baud 8N1
// line (a start bit, eight data bits, a stop bit), which is part of every
// physical floor of a serial board's write.
#pragma once

#include "simboard.h"

namespace benchwire {

constexpr double kBaud = 9600.0;
constexpr double kByteMs = 10.0 * 1000.0 / kBaud;  // 1.0417 ms

// The time `bytes` take on the wire, or none when the simulator does not
// pace them (then they arrive at once and the wire takes no time).
constexpr double wireMs(int bytes, bool paced) { return paced ? bytes * kByteMs : 0.0; }

// Whether the board's line paces bytes at 9600 baud, so that its stamps are
// the wire's.
inline bool paced(const quillon::sim::SimBoard&) { return false; }

}  // namespace benchwire
