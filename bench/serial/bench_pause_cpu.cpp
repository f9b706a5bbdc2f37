// What a board's pauses cost and how well they keep time, in one run:
//
//  1. CPU per executed instruction of quillon-run running one DOGWOOD-BOARD
//     program looping k1 on and off with 30 ms pauses: the whole process,
//     every thread of it, against a process that runs a bare loop of one
//     write and one absolute-deadline sleep on the same kind of
//     pseudo-terminal. Both are timed the same way: each runs twice, short
//     and long, and the difference of their CPU (user + system, from wait4)
//     over the difference of their instructions leaves out what starting
//     costs. Goal: at most 1.3 times the bare loop.
//  2. One state write of every serial board type at the wire divided by its
//     floor (the pauses its protocol must make and its bytes' time on the
//     wire). Goal: at most 1.01 (median).
//  3. The median overshoot of a 30 ms pause, through my_sleep and through a
//     program's time instruction (past the time it was due on the program's
//     clock). Goal: at most 0.2 ms.
//
// Usage: bench_pause_cpu [SECONDS]   (default 5: the length of each long CPU
// run; the short ones take a fifth of it). Prints one line per figure, each
// with the median and spread of what it measured, and "goals: met" or
// "goals: MISSED".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "figure.h"
#include "interpreter.h"
#include "programclock.h"
#include "serialib.h"
#include "serialrelay.h"
#include "simboard.h"
#include "wire.h"

namespace {

using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "median M (spread LO to HI)"
std::string summary(const std::vector<double>& values, int decimals)
{
    if (values.empty()) return "none";
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    char text[160];
    std::snprintf(text, sizeof text, "median %.*f (spread %.*f to %.*f)", decimals, median(values), decimals, *lo,
                  decimals, *hi);
    return text;
}

double msOf(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }

// Waits for a child; its whole CPU (every thread, user and system) in ms.
double childCpuMs(pid_t pid)
{
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) {
        std::fprintf(stderr, "a measured process did not end normally\n");
        std::exit(1);
    }
    return msOf(usage.ru_utime) + msOf(usage.ru_stime);
}

// A private directory of this run, removed at the end.
class PrivateDir {
public:
    PrivateDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a private directory\n");
            std::exit(1);
        }
        path = pattern;
    }
    ~PrivateDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Paced as a real line is: a write and its pause are then what a board gets.
BoardConfig boardOf(BoardKind kind, int relays) { return benchwire::pacedBoard(kind, relays); }

const char* const kProgram = "config:\n  - board: A\n    relaynumber: 16\n    timebase: ms\n"
                             "    loop: true\nprogram:\n  - board: A\n    instructions:\n"
                             "      - inst: k1\n        state: 1\n"
                             "      - inst: time\n        delay: 30\n"
                             "      - inst: k1\n        state: 0\n"
                             "      - inst: time\n        delay: 30\n";

struct CpuRun {
    double cpuMs = 0;
    long instructions = 0;
};

// quillon-run on a simulated board for `seconds`: its whole CPU, and the
// instructions it ran (each frame the board received is a write and the
// pause after it; the initialising frames are the same in every run).
CpuRun quillonRun(const PrivateDir& dir, double seconds)
{
    SimBoard sim(boardOf(BoardKind::Dogwood, 16));
    const std::string program = dir.path + "/program.yaml";
    std::ofstream(program) << kProgram;
    const std::string output = dir.path + "/output";
    const std::string board = "A=dogwood:" + sim.devicePath();
    const std::string duration = std::to_string(seconds);
    // Its record of started boards in the private directory, never the
    // user's own; made before the fork, after which only exec is safe.
    std::vector<std::string> env = {"XDG_STATE_HOME=" + dir.path + "/state", "XDG_RUNTIME_DIR=" + dir.path,
                                    "QUILLON_SHARED_DIR="};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
            std::strncmp(*e, "QUILLON_SHARED_DIR=", 19) != 0)
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::size_t before = sim.receivedCount();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execle(QUILLON_RUN_PATH, "quillon-run", program.c_str(), "--board", board.c_str(), "--duration",
                duration.c_str(), static_cast<char*>(nullptr), envp.data());
        ::_exit(127);
    }
    CpuRun run;
    run.cpuMs = childCpuMs(pid);
    run.instructions = 2 * static_cast<long>((sim.receivedCount() - before) / 3);
    return run;
}

// One write of a DOGWOOD state frame and one absolute-deadline sleep of 30 ms
// per pass, in a process of its own: the least any loop that switches a
// relay and waits can cost.
CpuRun bareLoop(double seconds)
{
    SimBoard sim(boardOf(BoardKind::Dogwood, 16));
    serialib port;
    if (port.openDevice(sim.devicePath().c_str(), 9600) != 1) {
        std::fprintf(stderr, "cannot open the simulated board\n");
        std::exit(1);
    }
    const long passes = static_cast<long>(seconds * 1000.0 / 30.0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only this thread lives in the child: the port and system calls alone.
        const unsigned char on[3] = {0x0C, 0x01, 0x00}, off[3] = {0x0C, 0x00, 0x00};
        timespec deadline{};
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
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
        ::_exit(0);
    }
    CpuRun run;
    run.cpuMs = childCpuMs(pid);
    run.instructions = passes;
    port.closeDevice();
    return run;
}

// CPU per instruction in us: the long run less the short one, so that the
// cost of starting (loading, connecting) cancels out.
template <typename Run>
double perInstructionUs(Run run, double seconds)
{
    const CpuRun shortRun = run(seconds / 5);
    const CpuRun longRun = run(seconds);
    const long more = longRun.instructions - shortRun.instructions;
    return more > 0 ? (longRun.cpuMs - shortRun.cpuMs) * 1e3 / static_cast<double>(more) : 0;
}

// The DOGWOOD-BOARD program in this process for `seconds`: the overshoot of
// its pauses.
double programPauseOvershootMs(double seconds)
{
    SimBoard sim(boardOf(BoardKind::Dogwood, 16));
    Serialrelay board(0, DOGWOODBOARD, sim.devicePath(), 16);
    if (board.openCom() != 1 || board.initBoard() != 1) {
        std::fprintf(stderr, "simulated board did not come up\n");
        std::exit(1);
    }
    Interpreter interp(Interpreter::FromText{kProgram}, nullptr);
    interp.match_conf_prog();
    interp.match_hardware(&board, "A");
    std::mutex lock;
    std::vector<double> pauses;
    // A pause ends on the program's clock: the same clock kept beside the
    // run says when each was due.
    std::optional<quillon::ProgramClock> due;
    interp.set_observer([&](const InstructionEvent& e) {
        std::lock_guard<std::mutex> guard(lock);
        if (!due) due.emplace(e.started);
        const bool pause = e.instruction.function == "time";
        due->spend(pause ? std::chrono::milliseconds(30) : board.writeTime());
        if (pause) pauses.push_back(std::chrono::duration<double, std::milli>(e.finished - due->due()).count());
        due->ended(e.finished);
    });
    interp.create_thread();
    interp.start_thread();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    interp.stop_thread();
    interp.wait_threads();
    board.closeCom();
    return median(pauses);
}

// Each setState at the wire over its pause and wire floor (wire.h).
std::vector<double> stateWriteRatios(BoardKind kind, int relays, double floorMs, int writes)
{
    SimBoard sim(boardOf(kind, relays));
    Serialrelay relay(0, static_cast<relayboard>(static_cast<int>(kind)), sim.devicePath(), relays);
    if (relay.openCom() != 1 || relay.initBoard() != 1) {
        std::fprintf(stderr, "simulated board did not come up\n");
        std::exit(1);
    }
    sim.clearReceived();
    std::vector<int> pattern(16, 0);
    std::vector<std::size_t> starts;
    for (int k = 0; k <= writes; ++k) {
        pattern[static_cast<std::size_t>(k % relays)] ^= 1;
        starts.push_back(sim.receivedCount());
        if (relay.setState(pattern) != 1) {
            std::fprintf(stderr, "setState failed\n");
            std::exit(1);
        }
    }
    starts.push_back(sim.receivedCount());
    relay.closeCom();
    return benchwire::cycles(sim.received(), starts, floorMs, benchwire::paced(sim)).ratios;
}

std::vector<double> mySleepOvershootsMs(int pauses)
{
    std::vector<double> over;
    for (int k = 0; k < pauses; ++k) {
        const auto start = Clock::now();
        my_sleep(30);
        over.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() - 30.0);
    }
    return over;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    bool met = true;

    // Three of each, alternating, so that a busy moment of the machine
    // falls on both sides.
    const PrivateDir dir;
    std::vector<double> program, bare, ratios;
    for (int k = 0; k < 3; ++k) {
        program.push_back(perInstructionUs([&](double s) { return quillonRun(dir, s); }, seconds));
        bare.push_back(perInstructionUs(bareLoop, seconds));
        ratios.push_back(bare.back() > 0 ? program.back() / bare.back() : 0);
    }
    std::printf("cpu per instruction, whole quillon-run process (dogwood k1 on/off, 30 ms pauses): %s us\n",
                summary(program, 1).c_str());
    std::printf("cpu per pass, whole process of a bare write + absolute sleep:                     %s us\n",
                summary(bare, 1).c_str());
    std::printf("ratio: %s (goal <= 1.3)\n", summary(ratios, 2).c_str());
    met = met && median(ratios) <= 1.3;
    benchfigure::iterations("CPU per instruction, quillon-run / bare loop", ratios, "<= 1.3");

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
        const std::vector<double> writes = stateWriteRatios(t.kind, t.relays, t.floorMs, t.writes);
        std::printf("state write at the wire / pause + wire floor, %-10s: %s over %d writes (goal: median <= 1.01)\n",
                    t.name, summary(writes, 4).c_str(), t.writes);
        met = met && median(writes) <= 1.01;
        benchfigure::iterations(std::string("state write at the wire / pause + wire floor, ") + t.name, writes,
                                "<= 1.01");
    }

    const std::vector<double> sleepOver = mySleepOvershootsMs(100);
    const double programOver = programPauseOvershootMs(seconds);
    std::printf("overshoot of my_sleep(30): %s ms over 100 pauses (goal: median <= 0.2)\n",
                summary(sleepOver, 3).c_str());
    std::printf("median overshoot of a program's 30 ms pause past its due time: %.3f ms (goal <= 0.2)\n",
                programOver);
    met = met && median(sleepOver) <= 0.2 && programOver <= 0.2;
    benchfigure::iterations("overshoot of my_sleep(30), ms", sleepOver, "<= 0.2");
    benchfigure::line("overshoot of a program's 30 ms pause, ms", programOver, programOver, programOver, "<= 0.2");

    std::printf("goals: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
