// Wakeup: lets one thread sleep until something happens, where the something
// may be raised by another thread or by a signal handler. Raising is
// async-signal-safe, and a raise that comes before the wait is kept, so no
// wake-up is lost between a test and the wait.
#pragma once

#include <chrono>

namespace quillon {

class Wakeup {
public:
    // Throws std::system_error when the system gives no descriptors.
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Any thread, or a signal handler.
    void raise() noexcept;
    // Sleeps until raised or until `deadline` (time_point::max(): no
    // deadline); true when raised. Every raise so far is taken.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    int readEnd = -1;
    int writeEnd = -1;
};

}  // namespace quillon
