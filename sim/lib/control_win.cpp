// quillon-sim's control channel is a FIFO other programs write to; Windows
// has none, and quillon-sim is not built there. The channel says so.
#include <chrono>
#include <thread>

#include "simfaults.h"

namespace quillon::sim {

ControlChannel::~ControlChannel() = default;

bool ControlChannel::open(const std::string& path, std::string& why)
{
    why = "no control channel at " + path + ": this system has no FIFOs";
    return false;
}

std::vector<std::string> ControlChannel::readLines(int timeoutMs)
{
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return {};
}

}  // namespace quillon::sim
