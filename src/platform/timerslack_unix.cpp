// Timer slack and absolute-deadline sleeps of the calling thread (Linux).
#include <cerrno>
#include <ctime>

#include <sys/prctl.h>

#include "platform.h"

namespace quillon::platform {

void tightenTimerSlack() {
    // 1 ns: the smallest slack; 0 would mean "back to the default".
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void sleepUntil(std::chrono::steady_clock::time_point deadline) {
    // Slack is per thread; a thread that paces a board sets it once.
    thread_local const bool tightened = (tightenTimerSlack(), true);
    (void)tightened;
    // steady_clock is CLOCK_MONOTONIC here. An absolute deadline does not
    // drift when a signal interrupts the sleep: it is simply slept again.
    const auto since = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec when{};
    when.tv_sec = static_cast<time_t>(secs.count());
    when.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    if (when.tv_sec < 0) return;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

}  // namespace quillon::platform
