// How much the driver adds to the pauses a state write must make: the time of
// one setState on a simulated board divided by its pause floor (50 ms for
// type 1, 20 ms per relay frame for type 2, 20 ms for type 4). The goal is a
// median ratio of at most 1.01; every write counts, and the counters give the
// median and the spread (min, max) of all of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "figure.h"
#include "serialrelay.h"
#include "simboard.h"
#include "wire.h"

namespace {

using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;

void stateWrite(benchmark::State& state, const char* name, BoardKind kind, int relays, double floorMs)
{
    SimBoard sim(benchwire::pacedBoard(kind, relays));
    Serialrelay relay(0, static_cast<relayboard>(static_cast<int>(kind)), sim.devicePath(), relays);
    if (relay.openCom() != 1 || relay.initBoard() != 1) {
        state.SkipWithError("simulated board did not come up");
        return;
    }
    sim.clearReceived();
    std::vector<int> pattern(16, 0);
    std::vector<double> tookMs;
    std::vector<std::size_t> starts;
    int written = 0;
    for (auto _ : state) {
        pattern[static_cast<std::size_t>(written % relays)] ^= 1;
        starts.push_back(sim.receivedCount());
        const auto start = std::chrono::steady_clock::now();
        const int result = relay.setState(pattern);
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took / 1000.0);
        if (result != 1) {
            state.SkipWithError("setState failed");
            return;
        }
        tookMs.push_back(took);
        ++written;
    }
    starts.push_back(sim.receivedCount());
    relay.closeCom();
    const std::vector<double> ratios = benchwire::cycleRatios(sim.received(), starts, floorMs, benchwire::paced(sim));
    if (ratios.empty()) return;
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    state.counters["floor_ms"] = floorMs;
    state.counters["caller_median_ms"] = benchfigure::median(tookMs);
    state.counters["ratio"] = benchfigure::median(ratios);
    state.counters["ratio_min"] = *lo;
    state.counters["ratio_max"] = *hi;
    benchfigure::iterations(std::string("state write at the wire / pause + wire floor, ") + name, ratios, "<= 1.01");
    benchfigure::line(std::string("shortest state write at the wire / its floor, ") + name, *lo, *lo, *lo, ">= 0.99");
}

}  // namespace

BENCHMARK_CAPTURE(stateWrite, alder_8, "alder-8", BoardKind::Alder, 8, 50.0)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stateWrite, birch_4, "birch-4", BoardKind::Birch, 4, 80.0)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stateWrite, birch_16, "birch-16", BoardKind::Birch, 16, 320.0)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stateWrite, dogwood_16, "dogwood-16", BoardKind::Dogwood, 16, 20.0)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
