#include "stopper.h"

namespace quillon {

void Stopper::requestStop()
{
    {
        // Set under the lock, so a worker between its test and its wait
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
    }
    wake.notify_all();
}

bool Stopper::stopRequested() const
{
    return stopped.load();
}

bool Stopper::pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> guard(lock);
    return wake.wait_for(guard, duration, [this] { return stopped.load(); });
}

bool Stopper::pauseUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    return wake.wait_until(guard, deadline, [this] { return stopped.load(); });
}

void Stopper::reset()
{
    std::lock_guard<std::mutex> guard(lock);
    stopped = false;
}

}  // namespace quillon
