// What the scale benchmark checks at each board: the DOGWOOD-BOARD frames
// it received, decoded, against the commands sent to that board in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace servicebench {

// The relay states of every 0x0C frame a DOGWOOD-BOARD receives, bit r for
// relay r + 1, in the order they arrive, and when each was whole at the
// board (its last byte's stamp: the board acts on the frame then).
class FrameLog {
public:
    using Clock = std::chrono::steady_clock;
    void take(std::uint8_t byte, Clock::time_point at = {})
    {
        std::lock_guard<std::mutex> guard(lock);
        if (partial.empty()) {
            if (byte == 0x0C) partial.push_back(byte);
            return;
        }
        partial.push_back(byte);
        if (partial.size() < 3) return;
        frames.push_back(static_cast<std::uint16_t>(partial[1] | partial[2] << 8));
        whole.push_back(at);
        partial.clear();
    }
    std::vector<std::uint16_t> all() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }
    std::vector<Clock::time_point> times() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return whole;
    }

private:
    mutable std::mutex lock;
    std::vector<std::uint8_t> partial;
    std::vector<std::uint16_t> frames;
    std::vector<Clock::time_point> whole;
};

// In `carriedBy`, what framesFollow says of a command no frame carried.
constexpr std::size_t kNotCarried = std::numeric_limits<std::size_t>::max();

struct Command {
    int relay;  // 0 to 15
    bool on;
};

// Whether `frames` are states the board passes through while `commands`
// apply in order, starting from every relay off, ending with all of them
// applied. Matching each frame to the earliest command that gives its state
// is enough: a later match could only leave fewer commands for the frames
// after it. On a fault, `why` says which frame. `carriedBy`, when given,
// gets for each command the frame that first showed it (the one its
// latency ends at), or kNotCarried.
inline bool framesFollow(const std::vector<std::uint16_t>& frames, const std::vector<Command>& commands, std::string& why,
                         std::vector<std::size_t>* carriedBy = nullptr)
{
    std::uint16_t state = 0;
    std::size_t next = 0;
    if (carriedBy) carriedBy->assign(commands.size(), kNotCarried);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        while (state != frames[f] && next < commands.size()) {
            const auto bit = static_cast<std::uint16_t>(1u << commands[next].relay);
            state = static_cast<std::uint16_t>(commands[next].on ? state | bit : state & ~bit);
            if (carriedBy) (*carriedBy)[next] = f;
            ++next;
        }
        if (state != frames[f]) {
            why = "frame " + std::to_string(f + 1) + " of " + std::to_string(frames.size()) +
                  " shows a state no command in order leads to";
            return false;
        }
    }
    std::uint16_t after = state;
    for (; next < commands.size(); ++next) {
        const auto bit = static_cast<std::uint16_t>(1u << commands[next].relay);
        after = static_cast<std::uint16_t>(commands[next].on ? after | bit : after & ~bit);
    }
    if (after != state || frames.empty()) {
        why = "the last frame is not the state after the last command";
        return false;
    }
    return true;
}

}  // namespace servicebench
