// How much the driver adds to what a state write must take, judged at the
// wire: from one write's first byte at a simulated board to the next's, back
// to back, divided by its floor: the pauses its protocol makes (50 ms for
// type 1, 20 ms per relay frame for type 2, 20 ms for type 4) and its bytes'
// time on the wire at 9600 8N1 (1.04 ms a byte), the board's line paced as a
// real one is. The goal is a median ratio of at most 1.01, and no write short
// of its floor (the lowest at least 0.99: a board given less than its pause
// may miss the next command), of the writes whose frames the simulator
// stamped within 1 ms of the driver's write (wire.h); the simulator's
// longest lag is reported beside. Every write counts; the counters give the
// median and the spread (min, max) of all of them, and the caller's own time
// of each setState.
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
    std::vector<std::chrono::steady_clock::time_point> began;
    int written = 0;
    for (auto _ : state) {
        pattern[static_cast<std::size_t>(written % relays)] ^= 1;
        starts.push_back(sim.receivedCount());
        const auto start = std::chrono::steady_clock::now();
        began.push_back(start);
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
    const benchwire::Cycles wire = benchwire::cycles(sim.received(), starts, floorMs, benchwire::paced(sim), began);
    const std::vector<double>& ratios = wire.ratios;
    if (ratios.empty() || wire.onTime.empty()) return;
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    const double shortest = *std::min_element(wire.onTime.begin(), wire.onTime.end());
    const double lag = *std::max_element(wire.lagMs.begin(), wire.lagMs.end());
    state.counters["floor_ms"] = floorMs;
    state.counters["caller_median_ms"] = benchfigure::median(tookMs);
    state.counters["ratio"] = benchfigure::median(ratios);
    state.counters["ratio_min"] = *lo;
    state.counters["ratio_max"] = *hi;
    state.counters["ratio_min_on_time"] = shortest;
    state.counters["simulator_lag_max_ms"] = lag;
    benchfigure::iterations(std::string("state write at the wire / pause + wire floor, ") + name, ratios, "<= 1.01");
    benchfigure::line(std::string("shortest state write at the wire / its floor, ") + name + " (frames stamped on time)",
                      shortest, shortest, shortest, ">= 0.99");
    benchfigure::line(std::string("simulator's longest lag behind a write, ms, ") + name, lag, lag, lag, "-");
}

}  // namespace

BENCHMARK_CAPTURE(stateWrite, alder_8, "alder-8", BoardKind::Alder, 8, 50.0)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stateWrite, birch_4, "birch-4", BoardKind::Birch, 4, 80.0)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stateWrite, birch_16, "birch-16", BoardKind::Birch, 16, 320.0)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stateWrite, dogwood_16, "dogwood-16", BoardKind::Dogwood, 16, 20.0)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
