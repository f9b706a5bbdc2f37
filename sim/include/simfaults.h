// Faults of simulated boards as text, for quillon-sim's command line and its
// control channel, so that failures can be rehearsed without writing C++.
//
// On the command line a board may carry faults after its name, separated by
// commas:
//
//     alder-8,silent            receives, never answers
//     alder-8,stalled           stops reading: the driver's writes wait
//     dogwood-16,late=300       answers 300 ms late
//     birch-4,garbage=0x55      answers every query with 0x55 (default 0x00)
//     alder-4,unplug-after=12   vanishes as soon as 12 more bytes arrived
//     birch-8,unplug=5          vanishes 5 seconds after it was published
//
// On the control channel, one command a line, naming a board by its
// published name (alder-8-2) or "all":
//
//     unplug NAME | silent NAME | stall NAME | late NAME MS | garbage NAME
//     normal NAME | unplug-after NAME N | replug NAME
//
// `replug` puts a freshly powered board in place of an unplugged (or
// plugged) one: a new pseudo-terminal behind the same link name.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "simboard.h"

namespace quillon::sim {

struct FaultPlan {
    Fault fault = Fault::None;
    std::chrono::milliseconds lateDelay{0};
    std::optional<std::size_t> unplugAfterBytes;
    std::optional<std::chrono::milliseconds> unplugAfterTime;  // the caller keeps the clock
};

// "alder-8,late=300,unplug=5": the board (parseBoardName) and its faults.
// false with `why` set on anything it does not know.
bool parseBoardSpec(const std::string& text, BoardConfig& config, FaultPlan& plan, std::string& why);

// Sets the fault and the byte count of `plan` on a board (not the timed unplug).
void applyFaults(SimBoard& board, const FaultPlan& plan);

struct ControlCommand {
    enum class Action { Unplug, Silent, Late, Garbage, Normal, UnplugAfter, Replug, Stall } action = Action::Unplug;
    std::string board;   // a published name, or "all"
    long value = 0;      // milliseconds for Late, bytes for UnplugAfter
};

// One line of the control channel; nullopt with `why` set when it is wrong.
std::optional<ControlCommand> parseControlLine(const std::string& line, std::string& why);

// Carries a command out on one board; Replug is the caller's (sim::Lab).
void applyControl(SimBoard& board, const ControlCommand& command);

}  // namespace quillon::sim

namespace quillon::sim {

// The control channel: a FIFO made at a path of the user's choice, read a
// line at a time. Removed again with this object.
class ControlChannel {
public:
    ControlChannel() = default;
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Makes the FIFO (mode 0600; nothing may be at the path yet) and opens it.
    // false with `why` set when it cannot.
    bool open(const std::string& path, std::string& why);
    bool isOpen() const { return fd >= 0; }
    // Waits up to timeoutMs for input, then returns the whole lines read.
    std::vector<std::string> readLines(int timeoutMs);

private:
    int fd = -1;
    std::string fifoPath;
    std::string partial;
};

}  // namespace quillon::sim
