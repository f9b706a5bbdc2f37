// Stopper: the stop signal of a worker thread. One side asks for the stop; the
// worker tests it between steps and pauses through it, so that a stop cuts a
// pause short instead of waiting it out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillon {

class Stopper {
public:
    // Any thread. Wakes every pause in progress.
    void requestStop();
    bool stopRequested() const;
    // Waits `duration`, or less when a stop is asked for; true when stopped.
    bool pause(std::chrono::milliseconds duration);
    // Waits until `deadline` on the monotonic clock, or less when a stop is
    // asked for; true when stopped. An absolute deadline keeps a run's
    // pauses from adding up their wake-up delays.
    bool pauseUntil(std::chrono::steady_clock::time_point deadline);
    // Clears the stop for a new run; only while no worker uses the stopper.
    void reset();

private:
    std::mutex lock;
    std::condition_variable wake;
    // Written under `lock`, read without it: workers test it before every
    // step, and a test must not wait behind a pause's lock.
    std::atomic<bool> stopped{false};
};

}  // namespace quillon
