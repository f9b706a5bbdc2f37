// Accurate sleeps of the calling thread (Windows): a high-resolution
// waitable timer where the system has one (Windows 10 1803 and later), else
// a plain waitable timer with the system timer at its finest period. A
// plain sleep ends on the next 15.6 ms tick, which would stretch a program's
// 10 ms pause to 16 ms.
#include "platform.h"
#include "win_support.h"

#include <mmsystem.h>  // after <windows.h>, which it needs

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace quillon::platform {

namespace {

win::Handle makeTimer()
{
    win::Handle timer(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                               TIMER_ALL_ACCESS));
    if (timer.valid()) return timer;
    // Older systems refuse the flag. A 1 ms system timer period is process
    // wide and stays for the rest of the run, as for any program that paces
    // hardware.
    static const bool finest = (::timeBeginPeriod(1), true);
    (void)finest;
    return win::Handle(::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
}

// One timer per thread, made on its first sleep and closed with the thread.
HANDLE threadTimer()
{
    thread_local const win::Handle timer = makeTimer();
    return timer.get();
}

}  // namespace

void tightenTimerSlack()
{
    // The first pause of a program must not pay for making the timer.
    (void)threadTimer();
}

void sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    HANDLE timer = threadTimer();
    for (;;) {
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return;
        // Relative due times are negative, in 100 ns units; rounded up, so
        // that the wait never ends before the deadline.
        const long long ticks = duration_cast<nanoseconds>(left).count() / 100 + 1;
        if (timer == nullptr) {
            ::Sleep(static_cast<DWORD>(ceil<milliseconds>(left).count()));
            continue;
        }
        LARGE_INTEGER due{};
        due.QuadPart = -ticks;
        if (!::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            ::Sleep(static_cast<DWORD>(ceil<milliseconds>(left).count()));
            continue;
        }
        (void)::WaitForSingleObject(timer, INFINITE);
    }
}

}  // namespace quillon::platform
