// A liveness lock's name and ownership, the same on every system; taking,
// looking and releasing are the system's (src/platform/livenesslock_*.cpp).
#include "livenesslock.h"

#include <filesystem>
#include <utility>

namespace quillon {

std::string livenessLockPath(const std::string& linkPath)
{
    // '/' parts a path everywhere, and a backslash too where it is the system's own.
    constexpr const char* separators = std::filesystem::path::preferred_separator == '/' ? "/" : "/\\";
    const auto slash = linkPath.find_last_of(separators);
    const std::string dir = slash == std::string::npos ? std::string() : linkPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? linkPath : linkPath.substr(slash + 1);
    return dir + "." + name + ".lock";
}

LivenessLock::~LivenessLock() { release(); }

LivenessLock::LivenessLock(LivenessLock&& other) noexcept : fd(other.fd), path(std::move(other.path))
{
    other.fd = -1;
    other.path.clear();
}

LivenessLock& LivenessLock::operator=(LivenessLock&& other) noexcept
{
    if (this != &other) {
        release();
        fd = other.fd;
        path = std::move(other.path);
        other.fd = -1;
        other.path.clear();
    }
    return *this;
}

}  // namespace quillon
