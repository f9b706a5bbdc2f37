// What the benchmarks judge at the wire: a byte's time on a 9600 baud 8N1
// line (a start bit, eight data bits, a stop bit), which is part of every
// physical floor of a serial board's write.
#pragma once

#include <cstddef>
#include <vector>

#include "simboard.h"

namespace benchwire {

constexpr double kBaud = 9600.0;
constexpr double kByteMs = 10.0 * 1000.0 / kBaud;  // 1.0417 ms

// The time `bytes` take on the wire, or none when the simulator does not
// pace them (then they arrive at once and the wire takes no time).
constexpr double wireMs(int bytes, bool paced) { return paced ? bytes * kByteMs : 0.0; }

// Whether the board's line paces bytes at 9600 baud, so that its stamps are
// the wire's.
inline bool paced(const quillon::sim::SimBoard& board) { return board.config().paced; }

// A simulated board whose line paces bytes as a real one does, for figures
// judged at its wire.
inline quillon::sim::BoardConfig pacedBoard(quillon::sim::BoardKind kind, int relays)
{
    quillon::sim::BoardConfig config;
    config.kind = kind;
    config.relays = relays;
    config.paced = true;
    return config;
}

// State writes judged at the wire: from each write's first byte at the board
// to the next write's first byte, over the write's floor (the pauses its
// protocol makes, `pausesMs`, and its bytes' time on the wire). `starts`
// holds each write's first byte's place in `received` and, last, where the
// bytes after the last write begin, so n writes give n - 1 cycles. A ratio
// under 1 is a board given less time than it needs.
inline std::vector<double> cycleRatios(const std::vector<quillon::sim::RxByte>& received,
                                       const std::vector<std::size_t>& starts, double pausesMs, bool paced)
{
    std::vector<double> out;
    for (std::size_t k = 0; k + 2 < starts.size(); ++k) {
        if (starts[k + 1] >= received.size()) break;
        const double cycle =
            std::chrono::duration<double, std::milli>(received[starts[k + 1]].at - received[starts[k]].at).count();
        const int bytes = static_cast<int>(starts[k + 1] - starts[k]);
        out.push_back(cycle / (pausesMs + wireMs(bytes, paced)));
    }
    return out;
}

}  // namespace benchwire
