// Wakeup as a self-pipe (Linux): a write is one of the few calls a signal
// handler may make, and poll() sleeps on the read end.
#include "wakeup.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quillon {

Wakeup::Wakeup() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    readEnd = ends[0];
    writeEnd = ends[1];
}

Wakeup::~Wakeup() {
    ::close(readEnd);
    ::close(writeEnd);
}

void Wakeup::raise() noexcept {
    // A handler must leave errno as it found it. A full pipe is raised
    // already: the byte that does not fit is not needed.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(writeEnd, &byte, 1);
    errno = saved;
}

bool Wakeup::waitUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        int timeout = -1;
        if (deadline != steady_clock::time_point::max()) {
            const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        pollfd entry{readEnd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            // A handler that interrupts the poll raises, if it means to wake.
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) {
            if (steady_clock::now() < deadline) continue;
            return false;
        }
        char drained[64];
        while (::read(readEnd, drained, sizeof drained) > 0) {
        }
        return true;
    }
}

}  // namespace quillon
