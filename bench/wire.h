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
//
// `written`, when given, holds when the driver began each write: a frame the
// simulator stamped late (its thread woke late on a busy machine) makes one
// cycle look long and the next short though the board got its time, so
// `onTime` keeps the cycles whose frames were both stamped within 1 ms of
// their write (less the first byte's own time on the wire), and `lagMs`
// says how late each was.
struct Cycles {
    std::vector<double> ratios, onTime, lagMs;
};

inline Cycles cycles(const std::vector<quillon::sim::RxByte>& received, const std::vector<std::size_t>& starts,
                     double pausesMs, bool paced,
                     const std::vector<quillon::sim::Clock::time_point>& written = {})
{
    const auto ms = [](quillon::sim::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    Cycles out;
    for (std::size_t k = 0; k + 1 < starts.size() && k < written.size() && starts[k] < received.size(); ++k)
        out.lagMs.push_back(ms(received[starts[k]].at - written[k]) - wireMs(1, paced));
    for (std::size_t k = 0; k + 2 < starts.size(); ++k) {
        if (starts[k + 1] >= received.size()) break;
        const double cycle = ms(received[starts[k + 1]].at - received[starts[k]].at);
        const int bytes = static_cast<int>(starts[k + 1] - starts[k]);
        out.ratios.push_back(cycle / (pausesMs + wireMs(bytes, paced)));
        if (k + 1 < out.lagMs.size() && out.lagMs[k] < 1.0 && out.lagMs[k + 1] < 1.0) out.onTime.push_back(out.ratios.back());
    }
    return out;
}

}  // namespace benchwire
