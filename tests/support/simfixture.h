// Shared helpers: a simulated board, a driver on one, and the pauses between
// the bytes a board saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "serialrelay.h"
#include "simboard.h"

namespace serialtest {

using namespace std::chrono_literals;
using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::RxByte;
using quillon::sim::SimBoard;

inline BoardConfig board(BoardKind kind, int relays)
{
    BoardConfig config;
    config.kind = kind;
    config.relays = relays;
    return config;
}

inline relayboard typeOf(BoardKind kind) { return static_cast<relayboard>(static_cast<int>(kind)); }

// A 16-relay state with the given relays (1-based) on.
inline std::vector<int> relaysOn(std::initializer_list<int> on)
{
    std::vector<int> state(16, 0);
    for (int relay : on) state[static_cast<std::size_t>(relay - 1)] = 1;
    return state;
}

// A simulated board and a driver opened on it.
struct BoardRig {
    BoardRig(BoardConfig config, int relaynumber, int id = 0)
        : sim(config), relay(id, typeOf(config.kind), sim.devicePath(), relaynumber)
    {
        EXPECT_EQ(relay.openCom(), 1);
    }
    SimBoard sim;
    Serialrelay relay;
};

inline double msBetween(const RxByte& a, const RxByte& b)
{
    return std::chrono::duration<double, std::milli>(b.at - a.at).count();
}

// Timestamps are taken when the simulator reads, which may lag a write by a
// few milliseconds on a busy machine; a pause is checked against its length
// less 10 %, and less at least 5 ms. A missing pause still shows as ~0 ms.
inline double floorOf(double pauseMs) { return pauseMs - std::max(pauseMs * 0.1, 5.0); }

// The simulator's clock sees a pause only as well as its thread is scheduled:
// on a loaded machine it may read a byte late, and the gap before the next one
// looks short. A scenario whose pauses are checked runs up to three times
// until they hold; a pause the driver does not make fails every time.
// `attempt` reports misses through checkPause and returns nothing.
template <class Attempt>
void withTimingRetries(Attempt attempt)
{
    std::string misses;
    for (int round = 0; round < 3; ++round) {
        misses.clear();
        attempt(misses);
        if (misses.empty() || ::testing::Test::HasFailure()) return;
    }
    ADD_FAILURE() << "pauses too short in every attempt:\n" << misses;
}

inline void checkPause(std::string& misses, double actualMs, double pauseMs, const std::string& what)
{
    if (actualMs < floorOf(pauseMs)) {
        misses += what + ": " + std::to_string(actualMs) + " ms, expected at least " +
                  std::to_string(floorOf(pauseMs)) + " ms\n";
    }
}

inline double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace serialtest
