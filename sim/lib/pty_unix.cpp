// Pseudo-terminals for the simulated boards.
#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace quillon::sim::detail {

namespace {
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void closeFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

Pty openPty()
{
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0) fail("posix_openpt");
    char name[128] = {};
    if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 ||
        ::ptsname_r(pty.master, name, sizeof name) != 0) {
        const int err = errno;
        closeAll(pty);
        errno = err;
        fail("pseudo-terminal slave");
    }
    pty.slavePath = name;
    ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);

    // Raw before anyone else opens it: a cooked slave would turn 0x0D into
    // 0x0A, swallow 0x11/0x13/0x7F and echo the driver's bytes back to it.
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (pty.slave < 0 || ::tcgetattr(pty.slave, &raw) != 0) {
        const int err = errno;
        closeAll(pty);
        errno = err;
        fail("pseudo-terminal slave");
    }
    ::cfmakeraw(&raw);
    raw.c_cflag |= CS8 | CLOCAL | CREAD;
    raw.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::cfsetispeed(&raw, B9600);
    ::cfsetospeed(&raw, B9600);
    if (::tcsetattr(pty.slave, TCSANOW, &raw) != 0) {
        const int err = errno;
        closeAll(pty);
        errno = err;
        fail("tcsetattr");
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        closeAll(pty);
        errno = err;
        fail("pipe2");
    }
    pty.wakeRead = fds[0];
    pty.wakeWrite = fds[1];
    return pty;
}

void takeInput(const Pty& pty, bool take)
{
    // Output flow control of the terminal the driver writes to: a stopped
    // terminal has no room, so the driver's poll never says writable.
    if (pty.slave >= 0) (void)::tcflow(pty.slave, take ? TCOON : TCOOFF);
}

Wait waitMaster(const Pty& pty, int timeoutMs)
{
    if (pty.master < 0) return Wait::Gone;
    pollfd fds[2] = {{pty.master, POLLIN, 0}, {pty.wakeRead, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) return errno == EINTR ? Wait::Woken : Wait::Gone;
    if (ready == 0) return Wait::Timeout;
    if (fds[1].revents & POLLIN) return Wait::Woken;
    if (fds[0].revents & POLLIN) return Wait::Readable;
    // POLLHUP on a master means no slave is open: cannot happen while we
    // hold one, so treat it as the terminal being gone.
    return Wait::Gone;
}

long readMaster(const Pty& pty, std::uint8_t* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(pty.master, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

std::size_t pendingInput(const Pty& pty)
{
    int count = 0;
    if (pty.master < 0 || ::ioctl(pty.master, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

bool writeMaster(const Pty& pty, const std::uint8_t* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(pty.master, bytes, size);
        if (put > 0) {
            bytes += put;
            size -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{pty.master, POLLOUT, 0};
            if (::poll(&pfd, 1, 100) <= 0) return false;  // nobody drains the line
            continue;
        }
        return false;
    }
    return true;
}

void wake(const Pty& pty)
{
    if (pty.wakeWrite < 0) return;
    const char byte = 1;
    (void)!::write(pty.wakeWrite, &byte, 1);
}

void drainWake(const Pty& pty)
{
    char sink[64];
    while (pty.wakeRead >= 0 && ::read(pty.wakeRead, sink, sizeof sink) > 0) {
    }
}

void closeTerminal(Pty& pty)
{
    closeFd(pty.master);
    closeFd(pty.slave);
}

void closeAll(Pty& pty)
{
    closeTerminal(pty);
    closeFd(pty.wakeRead);
    closeFd(pty.wakeWrite);
}

}  // namespace quillon::sim::detail
