// Shared helpers: a simulated board and the pauses between the bytes it saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

inline double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace serialtest
