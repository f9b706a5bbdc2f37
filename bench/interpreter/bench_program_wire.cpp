// A looping program judged at the wire: how long each relay of a simulated
// DOGWOOD-BOARD really stays on and off, from the frame that switches it to
// the frame that switches it back, both stamped whole at the board, against
// what the program and the protocol ask for. The program walks two relays
// through on-times and pauses of their own:
//
//   k1 on, 30 ms; k2 on, 50 ms; k1 off, 20 ms; k2 off, 40 ms; (loop)
//
// Between two frames the board must get the protocol's pause after the
// first (20 ms from its last byte), the program's pause, and the second
// frame's bytes on the wire; a relay's on-time or pause is the sum of those
// between its two frames. The figure is the longest shortfall of any of
// them over the whole run (goal: never more than 5 ms short), with the
// longest excess beside it.
//
// A short one could be the simulator reading a frame late rather than the
// program switching early: each frame is also stamped where the driver
// started writing it, and the simulator's lag (its stamp less that start
// and the frame's wire time) is reported. The goal is judged on the
// intervals whose frames both came in within 1 ms of the driver's write;
// the longest shortfall of all of them is reported beside it.
//
// Usage: bench_program_wire [SECONDS]   (default 20; 300 for five minutes)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figure.h"
#include "framecheck.h"
#include "interpreter.h"
#include "runfor.h"
#include "serialrelay.h"
#include "simboard.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kPauseMs = 20.0;  // the protocol's, after every frame
constexpr int kFrameBytes = 3;

const char* const kProgram = "config:\n  - board: A\n    relaynumber: 16\n    timebase: ms\n"
                             "    loop: true\nprogram:\n  - board: A\n    instructions:\n"
                             "      - {inst: k1, state: 1}\n      - {inst: time, delay: 30}\n"
                             "      - {inst: k2, state: 1}\n      - {inst: time, delay: 50}\n"
                             "      - {inst: k1, state: 0}\n      - {inst: time, delay: 20}\n"
                             "      - {inst: k2, state: 0}\n      - {inst: time, delay: 40}\n";
// The program's pause after each of its four writes, in order.
constexpr double kProgramPauseMs[4] = {30, 50, 20, 40};

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }
    quillon::sim::SimBoard sim(benchwire::pacedBoard(quillon::sim::BoardKind::Dogwood, 16));
    Serialrelay board(0, DOGWOODBOARD, sim.devicePath(), 16);
    if (board.openCom() != 1 || board.initBoard() != 1) {
        std::fprintf(stderr, "simulated board did not come up\n");
        return 1;
    }
    const double wireMs = benchwire::wireMs(kFrameBytes, benchwire::paced(sim));
    servicebench::FrameLog frames;
    sim.setObserver([&](const quillon::sim::RxByte& in) { frames.take(in.byte, in.at); });

    Interpreter interp(Interpreter::FromText{kProgram}, nullptr);
    interp.match_conf_prog();
    interp.match_hardware(&board, "A");
    std::mutex lock;
    std::vector<Clock::time_point> writeStarted;
    bool failed = false;
    interp.set_observer([&](const InstructionEvent& e) {
        std::lock_guard<std::mutex> guard(lock);
        if (e.result != 1) failed = true;
        if (e.instruction.function != "time") writeStarted.push_back(e.started);
    });
    benchprogram::runFor(interp, seconds);
    sim.setObserver(nullptr);
    board.closeCom();

    const auto states = frames.all();
    const auto stamps = frames.times();
    std::vector<Clock::time_point> started;
    {
        std::lock_guard<std::mutex> guard(lock);
        started = writeStarted;
    }
    // Frame k is the program's k-th write; the last may have been cut by the stop.
    const std::size_t n = std::min(states.size(), started.size());
    if (failed || n < 8) {
        std::fprintf(stderr, "the program did not run cleanly (%zu frames)\n", n);
        return 1;
    }
    std::vector<double> lagMs(n);
    for (std::size_t k = 0; k < n; ++k) lagMs[k] = Ms(stamps[k] - started[k]).count() - wireMs;

    // Each relay's intervals between the frames that switch it.
    struct Interval {
        double measured, nominal;
        bool onTime;  // both frames read within 1 ms of the write
    };
    std::vector<Interval> intervals;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    for (int relay = 0; relay < 2; ++relay) {
        const auto bit = static_cast<std::uint16_t>(1u << relay);
        // Every relay is off before the first frame (the board was started).
        std::size_t from = none;
        double nominal = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k > 0) nominal += kPauseMs + kProgramPauseMs[(k - 1) % 4] + wireMs;
            const bool before = k > 0 && (states[k - 1] & bit) != 0;
            if (((states[k] & bit) != 0) == before) continue;
            if (from != none)
                intervals.push_back({Ms(stamps[k] - stamps[from]).count(), nominal, lagMs[k] < 1.0 && lagMs[from] < 1.0});
            from = k;
            nominal = 0;
        }
    }
    double longestShort = 0, longestOver = 0, longestShortOnTime = 0;
    for (const Interval& i : intervals) {
        const double shortBy = i.nominal - i.measured;
        longestShort = std::max(longestShort, shortBy);
        longestOver = std::max(longestOver, -shortBy);
        if (i.onTime) longestShortOnTime = std::max(longestShortOnTime, shortBy);
    }
    const double longestLag = *std::max_element(lagMs.begin(), lagMs.end());
    std::printf("%.0f s, %zu frames, %zu on-times and pauses of k1 and k2 at the wire%s\n", seconds, n,
                intervals.size(), wireMs > 0 ? " (bytes paced at 9600 baud)" : " (bytes not paced: no wire time)");
    std::printf("longest shortfall %.3f ms, longest excess %.3f ms (goal: never more than 5 ms short)\n", longestShort,
                longestOver);
    std::printf("simulator's lag behind the driver's write: median %.3f ms, longest %.3f ms; longest shortfall "
                "where both frames came within 1 ms: %.3f ms\n",
                benchfigure::median(lagMs), longestLag, longestShortOnTime);
    benchfigure::line("program at the wire: longest shortfall of an on-time or pause, ms", longestShort, longestShort,
                      longestShort, "-");
    benchfigure::line("program at the wire: longest shortfall, frames stamped on time, ms", longestShortOnTime,
                      longestShortOnTime, longestShortOnTime, "<= 5");
    benchfigure::line("program at the wire: longest excess, ms", longestOver, longestOver, longestOver, "-");
    benchfigure::samples("program at the wire: simulator's lag behind the write, ms", lagMs, "-");
    const bool met = longestShortOnTime <= 5.0;
    std::printf("goals: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
