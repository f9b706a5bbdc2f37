// Shared helpers: a simulated board and the pauses between the bytes it saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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
