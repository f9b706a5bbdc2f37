// A looping program run for a set time on its worker threads, then stopped
// and waited for: how the timing benchmarks let a program loop.
#pragma once

#include <chrono>
#include <thread>

#include "interpreter.h"

namespace benchprogram {

inline void runFor(Interpreter& interp, double seconds)
{
    interp.create_thread();
    interp.start_thread();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    interp.stop_thread();
    interp.wait_threads();
}

}  // namespace benchprogram
