// ProgramClock: the time a running relay program keeps. Each instruction is
// due when the one before it was due plus what that one costs on the clock
// (a pause its length, a write its board's protocol time), not when the one
// before happened to end; so the timer's small overshoots do not add up over
// a long run.
//
// An instruction that ends later than it should by at most `makeUpLimit` is
// made up by the pauses that follow (they end on their due time and so are
// that much shorter). One that ends later than that (a slow board, a write
// that waited for room, a machine too busy to wake the worker) moves the
// clock to its end: the program loses that time and does not rush to catch
// up, so no relay is left on for less than its program says by more than
// the limit.
//
// Pure: every time is given by the caller.
#pragma once

#include <algorithm>
#include <chrono>

namespace quillon {

class ProgramClock {
public:
    using Clock = std::chrono::steady_clock;

    // A fraction of the ~10 ms a relay takes to switch, and many times the
    // timer's usual overshoot (about 0.1 ms).
    static constexpr std::chrono::milliseconds kMakeUpLimit{5};

    explicit ProgramClock(Clock::time_point start, Clock::duration makeUpLimit = kMakeUpLimit)
        : dueTime(start), limit(makeUpLimit) {}

    // When the next instruction is due.
    Clock::time_point due() const { return dueTime; }

    // The next instruction costs `cost` on the clock; returns when it ends
    // on time (a pause sleeps until then).
    Clock::time_point spend(Clock::duration cost) {
        dueTime += std::max(cost, Clock::duration::zero());
        return dueTime;
    }

    // The instruction ended at `end`: a lateness beyond the limit is given up.
    void ended(Clock::time_point end) {
        if (end - dueTime > limit) dueTime = end;
    }

    // Nothing is due before `earliest` (an extra pause the program did not ask for).
    void notBefore(Clock::time_point earliest) { dueTime = std::max(dueTime, earliest); }

private:
    Clock::time_point dueTime;
    Clock::duration limit;
};

}  // namespace quillon
