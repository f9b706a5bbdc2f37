// A liveness lock's ownership, the same on every system; taking, looking and
// releasing are the system's (src/platform/livenesslock_*.cpp).
#include "livenesslock.h"

#include <utility>

namespace quillon {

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
