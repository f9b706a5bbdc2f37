// One query and its answer between serialib and a simulated DOGWOOD-BOARD
// (0x0D out, its one-byte reply back), over a pseudo-terminal and over a line
// inside the process, in the same run: the in-process line (the only one on
// Windows) must be no slower than the terminal the Linux tests use, so that
// the tests' pauses measure the driver and not the line.
#include <benchmark/benchmark.h>

#include <string>

#include "serialib.h"
#include "simboard.h"

namespace {

using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::Line;
using quillon::sim::SimBoard;

void roundTrip(benchmark::State& state, Line line)
{
    BoardConfig config;
    config.kind = BoardKind::Dogwood;
    config.relays = 16;
    config.line = line;
    config.historyLimit = 64;
    SimBoard sim(config);
    serialib port;
    if (port.openDevice(sim.devicePath().c_str(), 9600) != 1) {
        state.SkipWithError("the simulated board's line did not open");
        return;
    }
    for (auto _ : state) {
        char reply = 0;
        if (port.writeChar(0x0D) != 1 || port.readChar(&reply, 1000) != 1) {
            state.SkipWithError("no answer");
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
}

BENCHMARK_CAPTURE(roundTrip, terminal, Line::Terminal)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK_CAPTURE(roundTrip, in_process, Line::InProcess)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
