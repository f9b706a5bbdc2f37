// The simulator's control channel: a FIFO, opened read-write so that it never
// reports end of file between two writers (echo ... > fifo, one after the
// other) and the poll does not spin.
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simfaults.h"

namespace quillon::sim {

ControlChannel::~ControlChannel()
{
    if (fd < 0) return;
    ::close(fd);
    ::unlink(fifoPath.c_str());
}

bool ControlChannel::open(const std::string& path, std::string& why)
{
    if (::mkfifo(path.c_str(), 0600) != 0) {
        why = errno == EEXIST ? "something is already at " + path : "cannot make the FIFO " + path;
        return false;
    }
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        why = "cannot open the FIFO " + path;
        return false;
    }
    fifoPath = path;
    return true;
}

std::vector<std::string> ControlChannel::readLines(int timeoutMs)
{
    std::vector<std::string> lines;
    if (fd < 0) {
        if (timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
        return lines;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return lines;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        partial.append(buffer, static_cast<std::size_t>(got));
    }
    // A writer that never ends its line must not grow this without bound.
    if (partial.size() > 4096) partial.clear();
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        lines.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
    }
    return lines;
}

}  // namespace quillon::sim
