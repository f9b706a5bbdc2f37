// Relay program benchmarks.
//   Load:    load + validate + parse of 100 boards x 1,000 instructions,
//            against yaml-cpp's plain LoadFile of the same file, timed the
//            same way in the same iterations (goal <= 1.3x).
//   Timing:  at the wire of a simulated type-4 board: N relay instructions
//            (each frame's floor is its 20 ms pause and its bytes' time on the
//            wire) and N writes with a 10 ms pause after each (floor: the
//            same plus 10 ms), from the first frame whole at the board to the
//            last, against their floor (goal <= 1.01); the shortest gap
//            between two relay frames against its floor (goal >= 0.99: the
//            protocol's pause is never cut short), and the longest shortfall
//            of a gap with a pause (goal: never more than 5 ms, the make-up
//            of a late instruction included). Every iteration counts: the counters give the
//            median and the spread (min, max) of all of them.
//   Idle:    16 looping workers that only pause 1 s: CPU time used over 10 s
//            of wall time (goal: effectively zero).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "figure.h"
#include "framecheck.h"
#include "interpreter.h"
#include "platform.h"
#include "programclock.h"
#include "serialrelay.h"
#include "simboard.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string generatedProgram(int boards, int instructions) {
    std::string text = "config:\n";
    for (int b = 0; b < boards; ++b)
        text += "  - board: B" + std::to_string(b) + "\n    relaynumber: 16\n    timebase: ms\n    loop: " +
                (b % 2 ? "true" : "false") + "\n";
    text += "program:\n";
    std::mt19937 random(42);
    for (int b = 0; b < boards; ++b) {
        text += "  - board: B" + std::to_string(b) + "\n    instructions:\n";
        for (int i = 0; i < instructions; ++i) {
            switch (random() % 4) {
            case 0: text += "      - inst: all\n        state: " + std::to_string(random() % 2) + "\n"; break;
            case 1:
                text += "      - inst: k" + std::to_string(random() % 16 + 1) + "\n        state: " +
                        std::to_string(random() % 2) + "\n";
                break;
            case 2: text += "      - inst: time\n        delay: " + std::to_string(random() % 1000) + "\n"; break;
            default: {
                text += "      - inst: mask\n        commandarray: [";
                for (int r = 0; r < 16; ++r) text += (r ? ", " : "") + std::to_string(random() % 2);
                text += "]\n";
            }
            }
        }
    }
    return text;
}

// In a private directory of this run's own: concurrent runs must not read
// each other's half-written program.
class ProgramFile {
public:
    ProgramFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a private directory");
        dir = pattern;
        path = dir + "/program.yaml";
        std::ofstream(path) << generatedProgram(100, 1000);
    }
    ~ProgramFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string path;
};

const std::string& programFile() {
    static const ProgramFile file;
    return file.path;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of every iteration's figure, and their spread.
void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
    if (values.empty()) return;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    state.counters[name] = median(values);
    state.counters[name + "_min"] = *lo;
    state.counters[name + "_max"] = *hi;
}

// Each iteration times yaml-cpp's LoadFile of the program and then the
// Interpreter's load of it, one after the other in the same process. Both
// start from scratch: the freed heap goes back to the system before each
// (untimed), as the load itself hands it back when it ends, so neither finds
// pages the other left (bench_program_size does the same in fresh processes).
// The iteration's time is the load's; the ratio of every iteration counts.
void BM_ProgramLoad(benchmark::State& state) {
    const std::string& path = programFile();
    std::vector<double> ratios, baselineMs;
    for (auto _ : state) {
        quillon::platform::releaseFreeMemory();
        const auto t0 = Clock::now();
        {
            const YAML::Node document = YAML::LoadFile(path);
            benchmark::DoNotOptimize(document.IsMap());
        }
        const auto freed = Clock::now();
        quillon::platform::releaseFreeMemory();
        const auto t1 = Clock::now();
        {
            Interpreter interp(path, nullptr);
            if (!interp.get_errorString().empty()) state.SkipWithError("load failed");
            benchmark::DoNotOptimize(interp.match_conf_prog());
        }
        const auto t2 = Clock::now();
        const double yaml = std::chrono::duration<double>(freed - t0).count();
        const double load = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(load);
        ratios.push_back(load / yaml);
        baselineMs.push_back(yaml * 1000.0);
    }
    report(state, "vs_yaml", ratios);
    report(state, "yaml_ms", baselineMs);
    benchfigure::iterations("program load / yaml-cpp parse of the same file", ratios, "<= 1.3");
}
BENCHMARK(BM_ProgramLoad)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Runs `instructions` once on a simulated Dogwood; returns the wall time and
// how late each instruction ended past the time it was due on the program's
// clock (kept beside the run the way the worker keeps it).
struct RunTiming {
    double seconds = 0;
    std::vector<double> lateMs;
    std::vector<Clock::time_point> frames;  // each frame whole at the board
    double wireMs = 0;                      // one frame's bytes on the wire
};

RunTiming timedRun(const std::string& instructions) {
    quillon::sim::SimBoard sim(benchwire::pacedBoard(quillon::sim::BoardKind::Dogwood, 16));
    Serialrelay board(0, DOGWOODBOARD, sim.devicePath(), 16);
    board.openCom();
    board.initBoard();
    Interpreter interp(Interpreter::FromText{"config:\n  - board: A\n    relaynumber: 16\n    timebase: ms\n"
                                             "    loop: false\nprogram:\n  - board: A\n    instructions:\n" +
                                             instructions},
                       nullptr);
    interp.match_conf_prog();
    interp.match_hardware(&board, "A");
    servicebench::FrameLog frames;
    sim.setObserver([&](const quillon::sim::RxByte& in) { frames.take(in.byte, in.at); });
    RunTiming timing;
    timing.wireMs = benchwire::wireMs(3, benchwire::paced(sim));
    std::mutex lock;
    std::optional<quillon::ProgramClock> due;
    interp.set_observer([&](const InstructionEvent& e) {
        std::lock_guard<std::mutex> guard(lock);
        if (!due) due.emplace(e.started);
        due->spend(e.instruction.function == "time" ? std::chrono::milliseconds(e.instruction.intparameter)
                                                    : board.writeTime());
        timing.lateMs.push_back(std::chrono::duration<double, std::milli>(e.finished - due->due()).count());
        due->ended(e.finished);
    });
    const auto start = Clock::now();
    interp.create_thread();
    interp.start_thread();
    interp.wait_threads();
    timing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sim.setObserver(nullptr);
    board.closeCom();
    timing.frames = frames.times();
    return timing;
}

// From the first frame to the last at the wire over its floor, and the
// shortest gap between two frames over a gap's floor.
struct AtTheWire {
    double span = 0, shortest = 0;
};
AtTheWire atTheWire(const RunTiming& t, double gapFloorMs) {
    AtTheWire out;
    if (t.frames.size() < 2) return out;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    out.span = ms(t.frames.back() - t.frames.front()) / (static_cast<double>(t.frames.size() - 1) * gapFloorMs);
    out.shortest = ms(t.frames[1] - t.frames[0]);
    for (std::size_t k = 2; k < t.frames.size(); ++k) out.shortest = std::min(out.shortest, ms(t.frames[k] - t.frames[k - 1]));
    out.shortest /= gapFloorMs;
    return out;
}

void BM_RelayInstructions(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string body;
    for (int i = 0; i < n; ++i) body += "      - inst: k1\n        state: " + std::to_string(i % 2) + "\n";
    std::vector<double> ratios, shortest;
    for (auto _ : state) {
        const RunTiming t = timedRun(body);
        state.SetIterationTime(t.seconds);
        const AtTheWire wire = atTheWire(t, 20.0 + t.wireMs);
        ratios.push_back(wire.span);
        shortest.push_back(wire.shortest);
    }
    report(state, "vs_floor", ratios);
    benchfigure::iterations("relay instructions at the wire / pause + wire floor", ratios, "<= 1.01");
    benchfigure::iterations("shortest write at the wire / its floor", shortest, ">= 0.99");
}
BENCHMARK(BM_RelayInstructions)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Pauses(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string body;
    for (int i = 0; i < n; ++i)
        body += "      - inst: k1\n        state: " + std::to_string(i % 2) + "\n      - inst: time\n        delay: 10\n";
    std::vector<double> ratios, shortest, overshootsUs;
    for (auto _ : state) {
        const RunTiming t = timedRun(body);
        state.SetIterationTime(t.seconds);
        const double floorMs = 20.0 + 10.0 + t.wireMs;
        const AtTheWire wire = atTheWire(t, floorMs);
        ratios.push_back(wire.span);
        shortest.push_back((1.0 - wire.shortest) * floorMs);
        for (double ms : t.lateMs) overshootsUs.push_back(ms * 1000.0);
    }
    report(state, "vs_floor", ratios);
    report(state, "overshoot_us", overshootsUs);
    benchfigure::iterations("writes with 10 ms pauses at the wire / floor", ratios, "<= 1.01");
    // A late instruction's time is made up by the pauses after it, within the
    // make-up limit: the most any pause at the wire came short, as for a
    // program's on-times.
    benchfigure::iterations("longest shortfall of a write + 10 ms pause at the wire, ms", shortest, "<= 5");
}
BENCHMARK(BM_Pauses)->Arg(200)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleWorkers(benchmark::State& state) {
    constexpr int workers = 16;
    std::string text = "config:\n";
    for (int w = 0; w < workers; ++w)
        text += "  - board: W" + std::to_string(w) + "\n    relaynumber: 4\n    timebase: s\n    loop: true\n";
    text += "program:\n";
    for (int w = 0; w < workers; ++w)
        text += "  - board: W" + std::to_string(w) + "\n    instructions:\n      - inst: time\n        delay: 1\n";
    // Boards that are bound but never written: the workers only pause.
    std::vector<std::unique_ptr<Serialrelay>> boards;
    Interpreter interp(Interpreter::FromText{text}, nullptr);
    interp.match_conf_prog();
    for (int w = 0; w < workers; ++w) {
        boards.push_back(std::make_unique<Serialrelay>(w, BIRCHBOARD, "/nonexistent", 4));
        interp.match_hardware(boards.back().get(), "W" + std::to_string(w));
    }
    double cpuMs = 0;
    for (auto _ : state) {
        interp.create_thread();
        interp.start_thread();
        const std::clock_t before = std::clock();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        cpuMs = 1000.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
        interp.stop_thread();
        interp.wait_threads();
    }
    state.counters["cpu_ms_per_10s"] = cpuMs;
    benchfigure::line("16 idle program workers, CPU ms per 10 s", cpuMs, cpuMs, cpuMs, "-");
}
BENCHMARK(BM_IdleWorkers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
