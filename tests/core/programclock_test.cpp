// The running program's clock: when each instruction is due, and what it does
// with an instruction that ends late.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "programclock.h"

namespace {

using namespace std::chrono_literals;
using quillon::ProgramClock;
using Us = std::chrono::microseconds;

struct Step {
    Us cost;  // what the instruction costs on the clock
    Us end;   // when it really ended, from the start
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    Us due;  // when the next instruction is due afterwards
};

const Case kCases[] = {
    {"pauses that wake late do not add up", {{10ms, 10'100us}, {10ms, 20'150us}, {10ms, 30'090us}}, 30ms},
    {"a write late within the limit is made up by the next pause", {{20ms, 24ms}, {10ms, 30'100us}}, 30ms},
    {"lateness of exactly the limit is still made up", {{20ms, 25ms}}, 20ms},
    {"a write late beyond the limit moves the clock to its end", {{20ms, 320ms}, {100ms, 420'100us}}, 420ms},
    {"small lateness builds up to the limit, then moves the clock", {{1ms, 3ms}, {1ms, 5ms}, {1ms, 9ms}}, 9ms},
    {"a write that ends early still costs its protocol time", {{20ms, 1ms}, {10ms, 30'050us}}, 30ms},
    {"a negative cost costs nothing", {{-5ms, 0ms}, {10ms, 10'050us}}, 10ms},
};

TEST(ProgramClock, DueTimesFollowTheRule) {
    for (const Case& c : kCases) {
        const ProgramClock::Clock::time_point start{std::chrono::seconds(1000)};
        ProgramClock clock(start);
        for (const Step& s : c.steps) {
            clock.spend(s.cost);
            clock.ended(start + s.end);
        }
        EXPECT_EQ(std::chrono::duration_cast<Us>(clock.due() - start).count(), c.due.count()) << c.name;
    }
}

TEST(ProgramClock, SpendReturnsTheDueTimeAndAStretchOnlyDelays) {
    const ProgramClock::Clock::time_point start{std::chrono::seconds(5)};
    ProgramClock clock(start);
    EXPECT_EQ(clock.spend(30ms), start + 30ms);
    clock.notBefore(start + 10ms);  // already later: unchanged
    EXPECT_EQ(clock.due(), start + 30ms);
    clock.notBefore(start + 31ms);
    EXPECT_EQ(clock.spend(1s), start + 31ms + 1s);
}

}  // namespace
