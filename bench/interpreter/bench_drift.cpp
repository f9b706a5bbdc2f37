// Drift of a looping relay program, at the wire: how far the last frame a
// simulated DOGWOOD-BOARD receives from a run of passes of a program (k1 on,
// 10 ms, k1 off, 10 ms) comes from where the first frame and the nominal
// time put it. Each frame is stamped whole at the board; between two of them
// the board must get the protocol's 20 ms pause after the first, the
// program's 10 ms and the second frame's bytes on the wire (60 ms a pass,
// plus the wire's 6.25 ms when the simulator paces bytes at 9600 baud).
// Against the overshoot of one 10 ms pause measured in the same run. Goal:
// drift at most 1 ms + one overshoot, either way.
//
// Beside it, how much of the drift a busy machine made the program give up
// (instructions held up beyond the make-up limit move its clock by design,
// found by keeping the same clock beside the run); that part is not taken
// off the figure.
//
// Usage: bench_drift [SECONDS] [RUNS]   (default 20 s, 3 runs; 600 1 for the
// ten-minute figure). Prints each run, the median and spread, and
// "goals: met" or "goals: MISSED".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figure.h"
#include "framecheck.h"
#include "interpreter.h"
#include "runfor.h"
#include "programclock.h"
#include "serialrelay.h"
#include "simboard.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kProtocolPauseMs = 20.0;
constexpr double kProgramPauseMs = 10.0;
constexpr int kFrameBytes = 3;

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The baseline: one 10 ms pause timed from its own start, as a program's
// pauses were.
double pauseOvershootMs(int pauses)
{
    std::vector<double> over;
    for (int k = 0; k < pauses; ++k) {
        const auto start = Clock::now();
        my_sleep(10);
        over.push_back(Ms(Clock::now() - start).count() - 10.0);
    }
    return median(over);
}

struct Drift {
    long passes = 0;
    double nominalMs = 0;
    double driftMs = 0;
    // Instructions that ended more than the make-up limit after they were
    // due: each moves the program's clock by design (a busy machine), and
    // that time is given up. Found by keeping the same clock beside the run.
    long late = 0;
    double givenUpMs = 0;
};

Drift loopFor(double seconds)
{
    quillon::sim::SimBoard sim(benchwire::pacedBoard(quillon::sim::BoardKind::Dogwood, 16));
    Serialrelay board(0, DOGWOODBOARD, sim.devicePath(), 16);
    if (board.openCom() != 1 || board.initBoard() != 1) {
        std::fprintf(stderr, "simulated board did not come up\n");
        std::exit(1);
    }
    Interpreter interp(Interpreter::FromText{"config:\n  - board: A\n    relaynumber: 16\n    timebase: ms\n"
                                             "    loop: true\nprogram:\n  - board: A\n    instructions:\n"
                                             "      - inst: k1\n        state: 1\n"
                                             "      - inst: time\n        delay: 10\n"
                                             "      - inst: k1\n        state: 0\n"
                                             "      - inst: time\n        delay: 10\n"},
                       nullptr);
    interp.match_conf_prog();
    interp.match_hardware(&board, "A");
    servicebench::FrameLog frames;
    sim.setObserver([&](const quillon::sim::RxByte& in) { frames.take(in.byte, in.at); });
    std::mutex lock;
    bool first = true;
    bool failed = false;
    Clock::time_point start;
    long passes = 0, late = 0;
    double givenUpMs = 0;
    std::optional<quillon::ProgramClock> mirror;
    interp.set_observer([&](const InstructionEvent& e) {
        std::lock_guard<std::mutex> guard(lock);
        if (e.result != 1) failed = true;
        if (first) {
            start = e.started;
            mirror.emplace(start);
            first = false;
        }
        mirror->spend(e.instruction.function == "time" ? std::chrono::milliseconds(10) : board.writeTime());
        const auto lateness = e.finished - mirror->due();
        if (lateness > quillon::ProgramClock::kMakeUpLimit) {
            ++late;
            givenUpMs += Ms(lateness).count();
        }
        mirror->ended(e.finished);
        if (e.index == 3) ++passes;
    });
    benchprogram::runFor(interp, seconds);
    sim.setObserver(nullptr);
    board.closeCom();
    const auto stamps = frames.times();
    if (failed || passes == 0 || stamps.size() < 2) {
        std::fprintf(stderr, "the program did not run cleanly\n");
        std::exit(1);
    }
    Drift d;
    d.passes = passes;
    d.late = late;
    d.givenUpMs = givenUpMs;
    const double gapMs = kProtocolPauseMs + kProgramPauseMs + benchwire::wireMs(kFrameBytes, benchwire::paced(sim));
    d.nominalMs = static_cast<double>(stamps.size() - 1) * gapMs;
    d.driftMs = Ms(stamps.back() - stamps.front()).count() - d.nominalMs;
    return d;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const double overshoot = pauseOvershootMs(200);
    const double goalMs = 1.0 + overshoot;
    std::vector<double> drifts, ratios, own;
    for (int r = 0; r < runs; ++r) {
        const Drift d = loopFor(seconds);
        const double ratio = (d.nominalMs + d.driftMs) / d.nominalMs;
        drifts.push_back(std::abs(d.driftMs));
        own.push_back(std::abs(d.driftMs - d.givenUpMs));
        ratios.push_back(ratio);
        std::printf("run %d: %ld passes, nominal %.1f s at the wire, drift %+.3f ms, elapsed/nominal %.7f, "
                    "%ld instruction(s) held up beyond the make-up limit (%.3f ms given up)\n",
                    r + 1, d.passes, d.nominalMs / 1000.0, d.driftMs, ratio, d.late, d.givenUpMs);
    }
    const auto [lo, hi] = std::minmax_element(drifts.begin(), drifts.end());
    const double med = median(drifts);
    const auto [ownLo, ownHi] = std::minmax_element(own.begin(), own.end());
    std::printf("median overshoot of one 10 ms pause (baseline): %.3f ms\n", overshoot);
    std::printf("drift at the wire after %.0f s, either way: median %.3f ms (spread %.3f to %.3f), elapsed/nominal %.7f "
                "(goal <= 1 ms + one overshoot = %.3f ms)\n",
                seconds, med, *lo, *hi, median(ratios), goalMs);
    std::printf("drift less the time given up: median %.3f ms (spread %.3f to %.3f)\n", median(own), *ownLo,
                *ownHi);
    // The goal is the drift itself, all of it; the line above shows how much
    // of it a busy machine made the program give up.
    const bool met = *hi <= goalMs;
    char goal[32];
    std::snprintf(goal, sizeof goal, "<= %.3f", goalMs);
    const std::string length = std::to_string(static_cast<int>(seconds)) + " s";
    benchfigure::iterations("drift at the wire of a 10 ms-pause loop after " + length + ", ms", drifts, goal);
    benchfigure::iterations("drift at the wire after " + length + " less the time given up, ms", own, "-");
    std::printf("goals: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
