// What a board's pauses cost and how well they keep time, in one run:
//
//  1. CPU per executed instruction of one DOGWOOD-BOARD program looping k1 on
//     and off with 30 ms pauses (the worker thread's CPU time), against a bare
//     loop of one write and one absolute-deadline sleep on the same kind of
//     pseudo-terminal. Goal: at most 3 times the bare loop.
//  2. One state write of every serial board type divided by its pause floor
//     (the pauses its protocol must make). Goal: at most 1.01 (median).
//  3. The median overshoot of a 30 ms pause, through my_sleep and through a
//     program's time instruction. Goal: at most 0.2 ms.
//
// Usage: bench_pause_cpu [SECONDS]   (default 5: the length of each CPU run)
// Prints one line per figure and "goals: met" or "goals: MISSED".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "interpreter.h"
#include "serialib.h"
#include "serialrelay.h"
#include "simboard.h"

namespace {

using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;
using Clock = std::chrono::steady_clock;

double threadCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

BoardConfig boardOf(BoardKind kind, int relays)
{
    BoardConfig config;
    config.kind = kind;
    config.relays = relays;
    return config;
}

struct ProgramFigures {
    double cpuPerInstructionUs = 0;
    long instructions = 0;
    double pauseOvershootMs = 0;
};

// The DOGWOOD-BOARD program, for `seconds`; CPU from the worker thread's own
// clock, read in the observer (which runs on that thread).
ProgramFigures programLoop(double seconds)
{
    SimBoard sim(boardOf(BoardKind::Dogwood, 16));
    Serialrelay board(0, DOGWOODBOARD, sim.devicePath(), 16);
    if (board.openCom() != 1 || board.initBoard() != 1) {
        std::fprintf(stderr, "simulated board did not come up\n");
        std::exit(1);
    }
    Interpreter interp(Interpreter::FromText{"config:\n  - board: A\n    relaynumber: 16\n    timebase: ms\n"
                                             "    loop: true\nprogram:\n  - board: A\n    instructions:\n"
                                             "      - inst: k1\n        state: 1\n"
                                             "      - inst: time\n        delay: 30\n"
                                             "      - inst: k1\n        state: 0\n"
                                             "      - inst: time\n        delay: 30\n"},
                       nullptr);
    interp.match_conf_prog();
    interp.match_hardware(&board, "A");
    std::mutex lock;
    long count = 0;
    double firstCpu = -1, lastCpu = 0;
    std::vector<double> pauses;
    interp.set_observer([&](const InstructionEvent& e) {
        const double cpu = threadCpuMs();
        std::lock_guard<std::mutex> guard(lock);
        if (firstCpu < 0) {
            firstCpu = cpu;  // the first instruction's own cost is not counted
        } else {
            ++count;
            lastCpu = cpu;
        }
        if (e.instruction.function == "time") {
            pauses.push_back(std::chrono::duration<double, std::milli>(e.finished - e.started).count() - 30.0);
        }
    });
    interp.create_thread();
    interp.start_thread();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    interp.stop_thread();
    interp.wait_threads();
    board.closeCom();
    ProgramFigures figures;
    figures.instructions = count;
    figures.cpuPerInstructionUs = count > 0 ? (lastCpu - firstCpu) * 1e3 / static_cast<double>(count) : 0;
    figures.pauseOvershootMs = median(pauses);
    return figures;
}

// One write of a DOGWOOD state frame and one absolute-deadline sleep of 30 ms
// per pass: the least any loop that switches a relay and waits can cost.
double bareLoopCpuPerPassUs(double seconds)
{
    SimBoard sim(boardOf(BoardKind::Dogwood, 16));
    serialib port;
    if (port.openDevice(sim.devicePath().c_str(), 9600) != 1) {
        std::fprintf(stderr, "cannot open the simulated board\n");
        std::exit(1);
    }
    double result = 0;
    std::thread loop([&] {
        const unsigned char on[3] = {0x0C, 0x01, 0x00}, off[3] = {0x0C, 0x00, 0x00};
        timespec deadline{};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        const long passes = static_cast<long>(seconds * 1000.0 / 30.0);
        const double start = threadCpuMs();
        for (long k = 0; k < passes; ++k) {
            port.writeBytes((k & 1) ? off : on, 3);
            deadline.tv_nsec += 30'000'000;
            if (deadline.tv_nsec >= 1'000'000'000) {
                deadline.tv_nsec -= 1'000'000'000;
                ++deadline.tv_sec;
            }
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
            }
        }
        result = (threadCpuMs() - start) * 1e3 / static_cast<double>(passes);
    });
    loop.join();
    return result;
}

// Median time of one setState over its pause floor.
double stateWriteRatio(BoardKind kind, int relays, double floorMs, int writes)
{
    SimBoard sim(boardOf(kind, relays));
    Serialrelay relay(0, static_cast<relayboard>(static_cast<int>(kind)), sim.devicePath(), relays);
    if (relay.openCom() != 1 || relay.initBoard() != 1) {
        std::fprintf(stderr, "simulated board did not come up\n");
        std::exit(1);
    }
    std::vector<int> pattern(16, 0);
    std::vector<double> ratios;
    for (int k = 0; k < writes; ++k) {
        pattern[static_cast<std::size_t>(k % relays)] ^= 1;
        const auto start = Clock::now();
        if (relay.setState(pattern) != 1) {
            std::fprintf(stderr, "setState failed\n");
            std::exit(1);
        }
        ratios.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / floorMs);
    }
    relay.closeCom();
    return median(ratios);
}

double mySleepOvershootMs(int pauses)
{
    std::vector<double> over;
    for (int k = 0; k < pauses; ++k) {
        const auto start = Clock::now();
        my_sleep(30);
        over.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() - 30.0);
    }
    return median(over);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    bool met = true;

    const ProgramFigures program = programLoop(seconds);
    const double bare = bareLoopCpuPerPassUs(seconds);
    const double factor = bare > 0 ? program.cpuPerInstructionUs / bare : 0;
    std::printf("cpu per instruction (dogwood k1 on/off, 30 ms pauses): %.1f us over %ld instructions\n",
                program.cpuPerInstructionUs, program.instructions);
    std::printf("cpu per pass of a bare write + absolute sleep:          %.1f us\n", bare);
    std::printf("ratio: %.2f (goal <= 3)\n", factor);
    met = met && factor <= 3.0;

    struct Type {
        const char* name;
        BoardKind kind;
        int relays;
        double floorMs;
        int writes;
    };
    const Type types[] = {{"alder-8", BoardKind::Alder, 8, 50.0, 40},
                          {"birch-4", BoardKind::Birch, 4, 80.0, 25},
                          {"birch-16", BoardKind::Birch, 16, 320.0, 8},
                          {"dogwood-16", BoardKind::Dogwood, 16, 20.0, 100}};
    for (const Type& t : types) {
        const double ratio = stateWriteRatio(t.kind, t.relays, t.floorMs, t.writes);
        std::printf("state write / pause floor, %-10s: %.4f (goal <= 1.01)\n", t.name, ratio);
        met = met && ratio <= 1.01;
    }

    const double sleepOver = mySleepOvershootMs(100);
    std::printf("median overshoot of my_sleep(30):            %.3f ms (goal <= 0.2)\n", sleepOver);
    std::printf("median overshoot of a program's 30 ms pause: %.3f ms (goal <= 0.2)\n", program.pauseOvershootMs);
    met = met && sleepOver <= 0.2 && program.pauseOvershootMs <= 0.2;

    std::printf("goals: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
