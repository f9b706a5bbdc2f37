// The wake-up a controlling thread sleeps on: raised from another thread or a
// signal handler, never lost when it comes before the wait.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "wakeup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

quillon::Wakeup* handlerTarget = nullptr;
extern "C" void raiseFromHandler(int) { handlerTarget->raise(); }

TEST(Wakeup, ARaiseBeforeTheWaitIsKeptAndTakenOnce) {
    quillon::Wakeup wake;
    wake.raise();
    wake.raise();
    EXPECT_TRUE(wake.waitUntil(Clock::now() + 5s));
    const auto before = Clock::now();
    EXPECT_FALSE(wake.waitUntil(before + 30ms));
    EXPECT_GE(Clock::now() - before, 30ms);
}

TEST(Wakeup, AnotherThreadOrASignalHandlerWakesASleeperWithoutDeadline) {
    quillon::Wakeup wake;
    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        wake.raise();
    });
    EXPECT_TRUE(wake.waitUntil(Clock::time_point::max()));
    raiser.join();

    // SIGTERM: a signal every system lets a program raise at itself.
    handlerTarget = &wake;
    const auto previous = std::signal(SIGTERM, raiseFromHandler);
    std::thread signaller([] {
        std::this_thread::sleep_for(50ms);
        std::raise(SIGTERM);
    });
    EXPECT_TRUE(wake.waitUntil(Clock::now() + 20s));
    signaller.join();
    std::signal(SIGTERM, previous);
}

}  // namespace
