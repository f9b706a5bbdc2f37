// A wire whose bytes travel at the line's speed, laid over one that delivers
// them at once (a pseudo-terminal takes a whole write in one go). The board
// sees each of the driver's bytes one byte time after the one before it, as
// from a UART, and its own answers leave one byte time apart.
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "wire.h"

namespace quillon::sim::detail {

namespace {

using Clock = std::chrono::steady_clock;

class PacedWire final : public Wire {
public:
    PacedWire(std::unique_ptr<Wire> wrapped, std::chrono::nanoseconds each) : inner(std::move(wrapped)), perByte(each) {}

    std::string devicePath() const override { return inner->devicePath(); }

    Wait wait(int timeoutMs) override
    {
        const auto deadline = timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto until = deadline;
            const auto now = Clock::now();
            {
                std::lock_guard<std::mutex> guard(lock);
                if (!travelling.empty() && travelling.front().arrives <= now) return Wait::Readable;
                // Until the next byte arrives or the caller's time is up,
                // whichever is first; new bytes from the driver wake it too.
                if (!travelling.empty()) until = std::min(until, travelling.front().arrives);
            }
            if (now >= deadline) return Wait::Timeout;
            const int waitMs = until == Clock::time_point::max()
                                   ? -1
                                   : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
            const Wait woke = inner->wait(waitMs);
            if (woke == Wait::Woken || woke == Wait::Gone) return woke;
            if (woke == Wait::Readable && !takeIn()) return Wait::Gone;
        }
    }

    long read(std::uint8_t* buffer, std::size_t size, Clock::time_point* arrivals) override
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(lock);
        std::size_t n = 0;
        for (; n < size && !travelling.empty() && travelling.front().arrives <= now; ++n) {
            buffer[n] = travelling.front().byte;
            arrivals[n] = travelling.front().arrives;
            travelling.pop_front();
        }
        return static_cast<long>(n);
    }

    bool write(const std::uint8_t* bytes, std::size_t size) override
    {
        for (std::size_t k = 0; k < size; ++k) {
            // Handed over at the end of its stop bit: the driver has the
            // whole byte one byte time after the line was free.
            outFree = std::max(outFree, Clock::now()) + perByte;
            std::this_thread::sleep_until(outFree);
            if (!inner->write(bytes + k, 1)) return false;
        }
        return true;
    }

    std::size_t pending() override
    {
        std::lock_guard<std::mutex> guard(lock);
        return travelling.size() + inner->pending();
    }
    void takeInput(bool take) override { inner->takeInput(take); }
    void wake() override { inner->wake(); }
    void drainWake() override { inner->drainWake(); }
    void unplug() override { inner->unplug(); }

private:
    struct Travelling {
        std::uint8_t byte;
        Clock::time_point arrives;
    };

    // Moves what the driver wrote onto the paced queue, each byte one byte
    // time after the one before it (or after its read, on an idle line).
    bool takeIn()
    {
        std::uint8_t chunk[256];
        Clock::time_point readAt[256];
        const long got = inner->read(chunk, sizeof chunk, readAt);
        if (got < 0) return false;
        std::lock_guard<std::mutex> guard(lock);
        for (long k = 0; k < got; ++k) {
            inFree = std::max(inFree, readAt[k]) + perByte;
            travelling.push_back({chunk[k], inFree});
        }
        return true;
    }

    std::unique_ptr<Wire> inner;
    const std::chrono::nanoseconds perByte;
    // The board's thread waits and reads; pending() is asked from others.
    std::mutex lock;
    std::deque<Travelling> travelling;
    Clock::time_point inFree;
    Clock::time_point outFree;  // only the board's thread writes
};

}  // namespace

std::unique_ptr<Wire> pacedWire(std::unique_ptr<Wire> inner, std::chrono::nanoseconds perByte)
{
    return std::make_unique<PacedWire>(std::move(inner), perByte);
}

}  // namespace quillon::sim::detail
