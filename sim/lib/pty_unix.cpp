// Pseudo-terminals for the simulated boards.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "wire.h"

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

class PtyWire final : public Wire {
public:
    PtyWire();
    ~PtyWire() override { closeAll(); }
    PtyWire(const PtyWire&) = delete;
    PtyWire& operator=(const PtyWire&) = delete;

    std::string devicePath() const override { return slavePath; }
    Wait wait(int timeoutMs) override;
    long read(std::uint8_t* buffer, std::size_t size, std::chrono::steady_clock::time_point* arrivals) override;
    bool write(const std::uint8_t* bytes, std::size_t size) override;
    std::size_t pending() override;
    void takeInput(bool take) override;
    void wake() override;
    void drainWake() override;
    // The slave stays open until the wire is destroyed. Its node goes with the
    // master, but its number stays taken: no other terminal can appear under
    // this board's name while the board lives, so a driver retrying the name
    // finds nothing rather than some other board.
    void unplug() override { closeFd(master); }

private:
    // Closes what is open and throws, keeping the errno of the failure.
    [[noreturn]] void abandon(const char* what)
    {
        const int err = errno;
        closeAll();
        errno = err;
        fail(what);
    }
    void closeAll()
    {
        closeFd(master);
        closeFd(slave);
        closeFd(wakeRead);
        closeFd(wakeWrite);
    }

    int master = -1;
    int slave = -1;     // held open so the terminal outlives every driver's open
    int wakeRead = -1;  // a pipe that interrupts wait()
    int wakeWrite = -1;
    std::string slavePath;
};

PtyWire::PtyWire()
{
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail("posix_openpt");
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0)
        abandon("pseudo-terminal slave");
    slavePath = name;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // Raw before anyone else opens it: a cooked slave would turn 0x0D into
    // 0x0A, swallow 0x11/0x13/0x7F and echo the driver's bytes back to it.
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave < 0 || ::tcgetattr(slave, &raw) != 0) abandon("pseudo-terminal slave");
    ::cfmakeraw(&raw);
    raw.c_cflag |= CS8 | CLOCAL | CREAD;
    raw.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::cfsetispeed(&raw, B9600);
    ::cfsetospeed(&raw, B9600);
    if (::tcsetattr(slave, TCSANOW, &raw) != 0) abandon("tcsetattr");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) abandon("pipe2");
    wakeRead = fds[0];
    wakeWrite = fds[1];
}

void PtyWire::takeInput(bool take)
{
    // Output flow control of the terminal the driver writes to: a stopped
    // terminal has no room, so the driver's poll never says writable.
    if (slave >= 0) (void)::tcflow(slave, take ? TCOON : TCOOFF);
}

Wait PtyWire::wait(int timeoutMs)
{
    if (master < 0) return Wait::Gone;
    pollfd fds[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) return errno == EINTR ? Wait::Woken : Wait::Gone;
    if (ready == 0) return Wait::Timeout;
    if (fds[1].revents & POLLIN) return Wait::Woken;
    if (fds[0].revents & POLLIN) return Wait::Readable;
    // POLLHUP on a master means no slave is open: cannot happen while we
    // hold one, so treat it as the terminal being gone.
    return Wait::Gone;
}

long PtyWire::read(std::uint8_t* buffer, std::size_t size, std::chrono::steady_clock::time_point* arrivals)
{
    for (;;) {
        const ssize_t got = ::read(master, buffer, size);
        if (got >= 0) {
            std::fill_n(arrivals, got, std::chrono::steady_clock::now());
            return static_cast<long>(got);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

std::size_t PtyWire::pending()
{
    int count = 0;
    if (master < 0 || ::ioctl(master, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

bool PtyWire::write(const std::uint8_t* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(master, bytes, size);
        if (put > 0) {
            bytes += put;
            size -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{master, POLLOUT, 0};
            if (::poll(&pfd, 1, 100) <= 0) return false;  // nobody drains the line
            continue;
        }
        return false;
    }
    return true;
}

void PtyWire::wake()
{
    if (wakeWrite < 0) return;
    const char byte = 1;
    (void)!::write(wakeWrite, &byte, 1);
}

void PtyWire::drainWake()
{
    char sink[64];
    while (wakeRead >= 0 && ::read(wakeRead, sink, sizeof sink) > 0) {
    }
}

}  // namespace

bool terminalsAvailable() { return true; }

std::unique_ptr<Wire> openTerminalWire() { return std::make_unique<PtyWire>(); }

}  // namespace quillon::sim::detail
