#include <cerrno>
#include <csignal>
#include <ctime>

#include "../platform.h"

namespace quillon::service::platform {

namespace {

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockStopSignals()
{
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitStopSignal(std::chrono::milliseconds limit)
{
    const sigset_t set = stopSet();
    const auto ms = limit.count() < 0 ? 0 : limit.count();
    timespec wait{static_cast<std::time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    for (;;) {
        const int signal = sigtimedwait(&set, nullptr, &wait);
        if (signal > 0) return signal;
        // Interrupted by another signal (a debugger's): the wait starts over,
        // which at worst delays a watchdog ping that still has half its time.
        if (errno != EINTR) return 0;
    }
}

}  // namespace quillon::service::platform
