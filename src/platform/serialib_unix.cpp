// serialib on POSIX terminals (Linux). The port is a file descriptor; the
// Windows-style timeout record is kept in the object and honoured by poll().
#include "serialib.h"

#include <cerrno>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "livenesslock.h"
#include "platform.h"

namespace {

// Speeds with a termios constant. The others the port accepts (14400, 56000,
// 128000, 256000) have none on Linux and are set through termios2 afterwards.
bool standardSpeed(unsigned int bauds, speed_t& speed)
{
    switch (bauds) {
    case 110: speed = B110; return true;
    case 300: speed = B300; return true;
    case 600: speed = B600; return true;
    case 1200: speed = B1200; return true;
    case 2400: speed = B2400; return true;
    case 4800: speed = B4800; return true;
    case 9600: speed = B9600; return true;
    case 19200: speed = B19200; return true;
    case 38400: speed = B38400; return true;
    case 57600: speed = B57600; return true;
    case 115200: speed = B115200; return true;
    default: return false;
    }
}

// poll() takes whole milliseconds; rounding down would wake a read early.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until fd is readable. 1 readable, 0 timed out, -2 hang-up or error.
// timeoutMs 0 waits without limit.
int waitReadable(int fd, unsigned int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int wait = timeoutMs == 0 ? -1 : remainingMs(deadline);
        const int ready = ::poll(&pfd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        if (ready == 0) return 0;
        if (pfd.revents & POLLNVAL) return -2;
        // A vanished device reports a hang-up, often together with POLLIN and
        // a read of 0 bytes; data still queued before it is read first.
        if (pfd.revents & POLLIN) return 1;
        return -2;
    }
}

}  // namespace

namespace {

std::string errnoText(int err)
{
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Opens `device` as a port, locked, or says why it is none: -1 not found,
// -2 refused (with the reason in `why` when asked). Nothing is written.
//
// Only a terminal is a serial port. A regular file or another device would
// "open", fail only its settings, and then take board frames as writes: a
// mistyped path must never be written to. So anything but a character device
// is refused before it is opened, and a character device that is no terminal
// right after.
int openTerminal(const char* device, std::string* why)
{
    auto refuse = [why](int code, std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return code;
    };
    // A link whose publisher has died (its liveness lock is free) names a
    // terminal number the system may have handed to someone's shell since:
    // it is as good as gone.
    if (quillon::deviceLinkState(device) == quillon::LinkState::Dead) {
        return refuse(-1, "a device link whose publisher has gone");
    }
    struct stat info {};
    if (::stat(device, &info) != 0) {
        const int err = errno;
        return refuse((err == ENOENT || err == ENOTDIR) ? -1 : -2, errnoText(err));
    }
    if (!S_ISCHR(info.st_mode)) return refuse(-2, S_ISDIR(info.st_mode) ? "a directory" : "not a terminal");
    // Consoles and the multiplexer are known by their numbers before opening
    // (opening /dev/ptmx makes a new pseudo-terminal); checked again on the
    // descriptor below, which no rename or symlink swap can change.
    if (const char* refusal = quillon::terminalRefusal(major(info.st_rdev), minor(info.st_rdev), false)) {
        return refuse(-2, refusal);
    }

    // O_NONBLOCK: opening a tty without it can wait forever for carrier detect.
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return refuse((err == ENOENT || err == ENODEV || err == ENXIO) ? -1 : -2,
                      err == EBUSY ? "in use by another program" : errnoText(err));
    }
    struct stat opened {};
    const char* refusal = nullptr;
    if (::isatty(fd) == 0 || ::fstat(fd, &opened) != 0) {
        refusal = "not a terminal";
    } else {
        // tcgetsid succeeds only on the caller's own controlling terminal.
        refusal = quillon::terminalRefusal(major(opened.st_rdev), minor(opened.st_rdev), ::tcgetsid(fd) != -1);
    }
    // Exclusive like the Windows share mode 0. TIOCEXCL stops other users'
    // opens but not root's; the flock stops every cooperating opener. Both go
    // with the close. The lock comes first: the exclusive flag belongs to the
    // terminal, so an opener refused by the lock must not touch it, or it
    // would clear the flag of the program that holds the port.
    if (refusal == nullptr && ::flock(fd, LOCK_EX | LOCK_NB) != 0) refusal = "in use by another program";
    if (refusal != nullptr) {
        ::close(fd);
        return refuse(-2, refusal);
    }
    return fd;
}

}  // namespace

namespace quillon::platform {

std::string systemPortProblem(const std::string& device)
{
    std::string why;
    const int fd = openTerminal(device.c_str(), &why);
    if (fd >= 0) ::close(fd);
    return why;
}

}  // namespace quillon::platform

signed char serialib::openSystemPort(const char* Device, unsigned int Bauds, SerialDataBits Databits,
                                 SerialParity Parity, SerialStopBits Stopbits)
{
    const int fd = openTerminal(Device, nullptr);
    if (fd < 0) return static_cast<char>(fd);
    hSerial = fd;
    (void)::ioctl(hSerial, TIOCEXCL);

    // The descriptor stays non-blocking: every read and write waits in
    // poll() with its deadline, never in the call itself, so a board that
    // stops reading (a hung adapter, a full buffer) costs one write timeout.

    termios settings{};
    if (::tcgetattr(hSerial, &settings) != 0) return -3;

    speed_t speed = B9600;
    if (!quillon::supportedSpeed(Bauds)) return -4;
    const bool standard = standardSpeed(Bauds, speed);
    // The custom speeds are set after the rest; until then the line runs at
    // a standard speed close by.
    if (!standard) speed = Bauds < 19200 ? B9600 : B38400;

    bool applicable = true;
    tcflag_t size = CS8;
    switch (Databits) {
    case SERIAL_DATABITS_5: size = CS5; break;
    case SERIAL_DATABITS_6: size = CS6; break;
    case SERIAL_DATABITS_7: size = CS7; break;
    case SERIAL_DATABITS_8: size = CS8; break;
    case SERIAL_DATABITS_16: applicable = false; break;  // no UART here has 16-bit words
    default: return -7;
    }

    bool twoStop = false;
    switch (Stopbits) {
    case SERIAL_STOPBITS_1: break;
    // A UART gives 1.5 stop bits for 5-bit words when asked for two.
    case SERIAL_STOPBITS_1_5: twoStop = true; applicable = applicable && Databits == SERIAL_DATABITS_5; break;
    case SERIAL_STOPBITS_2: twoStop = true; break;
    default: return -8;
    }

    tcflag_t parity = 0;
    switch (Parity) {
    case SERIAL_PARITY_NONE: break;
    case SERIAL_PARITY_EVEN: parity = PARENB; break;
    case SERIAL_PARITY_ODD: parity = PARENB | PARODD; break;
    case SERIAL_PARITY_MARK: parity = PARENB | PARODD | CMSPAR; break;
    case SERIAL_PARITY_SPACE: parity = PARENB | CMSPAR; break;
    default: return -9;
    }
    if (!applicable) return -5;

    // Raw 8-bit line: no echo, no translation of CR/NL, no flow-control
    // characters, so every byte value passes unchanged both ways.
    ::cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    settings.c_cflag |= size | parity | CLOCAL | CREAD | (twoStop ? CSTOPB : 0);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) return -5;
    if (::tcsetattr(hSerial, TCSANOW, &settings) != 0) return -5;
    if (!standard && !quillon::platform::setCustomSpeed(hSerial, Bauds)) return -5;
    // A port opens with an empty input queue, as on Windows and on a tty's
    // first open; a terminal kept alive by someone else may still hold a
    // late answer meant for the previous opener.
    (void)::tcflush(hSerial, TCIFLUSH);
    timeouts = kOpenedPortTimeouts;
    return 1;
}

bool serialib::isSystemPortOpen() { return hSerial >= 0; }

void serialib::closeSystemPort()
{
    if (hSerial < 0) return;
    // Closing a serial line waits for its output to drain, up to 30 s on a
    // UART whose adapter hangs: give it the write timeout, then drop it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts.WriteTotalTimeoutConstant);
    int queued = 0;
    while (::ioctl(hSerial, TIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (queued > 0) (void)::tcflush(hSerial, TCOFLUSH);
    // The exclusive flag belongs to the terminal, not to this descriptor:
    // where another descriptor keeps the terminal alive, clear it ourselves.
    (void)::ioctl(hSerial, TIOCNXCL);
    ::close(hSerial);
    hSerial = -1;
}

int serialib::writeSystemPort(const void* Buffer, unsigned int NbBytes)
{
    if (hSerial < 0) return -1;
    const std::uint64_t limitMs = timeouts.WriteTotalTimeoutConstant == UINT32_MAX
                                      ? 0
                                      : timeouts.WriteTotalTimeoutConstant +
                                            std::uint64_t{timeouts.WriteTotalTimeoutMultiplier} * NbBytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    const auto* next = static_cast<const unsigned char*>(Buffer);
    unsigned int left = NbBytes;
    while (left > 0) {
        const ssize_t written = ::write(hSerial, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<unsigned int>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{hSerial, POLLOUT, 0};
            const int wait = limitMs == 0 ? -1 : remainingMs(deadline);
            const int ready = wait == 0 ? 0 : ::poll(&pfd, 1, wait);
            if (ready < 0 && errno != EINTR) return -1;
            if (ready == 0) {
                // The board takes no more bytes. What it has not taken is
                // dropped, so that no stale half frame reaches it when it
                // reads again; the caller takes it for gone.
                (void)::tcflush(hSerial, TCOFLUSH);
                return -1;
            }
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
            continue;
        }
        return -1;
    }
    return 1;
}

int serialib::systemOutputQueued()
{
    int queued = 0;
    if (hSerial < 0 || ::ioctl(hSerial, TIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

void serialib::dropSystemOutput()
{
    if (hSerial >= 0) (void)::tcflush(hSerial, TCOFLUSH);
}

int serialib::finishSystemDrain()
{
    // With the kernel's queue empty, tcdrain waits only for what the hardware
    // holds (a UART's FIFO and shift register, an adapter's buffer as far as
    // its driver knows), which with flow control off is a few characters.
    // Called earlier it would have no time limit at all.
    if (hSerial < 0) return -1;
    while (::tcdrain(hSerial) != 0) {
        if (errno != EINTR) return -1;
    }
    return 1;
}

int serialib::readSystemChar(char* pByte, unsigned int timeOut_ms)
{
    if (hSerial < 0) return -1;  // no port to apply the timeout to
    timeouts.ReadTotalTimeoutConstant = timeOut_ms;
    for (;;) {
        const int ready = waitReadable(hSerial, timeOut_ms);
        if (ready <= 0) return ready;
        char byte = 0;
        const ssize_t got = ::read(hSerial, &byte, 1);
        if (got == 1) {
            *pByte = byte;
            return 1;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Readable but end of file: the device went away.
        return -2;
    }
}

int serialib::readSystemBytes(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms)
{
    if (hSerial < 0) return -1;
    timeouts.ReadTotalTimeoutConstant = timeOut_ms;
    if (maxNbBytes == 0) return 0;
    for (;;) {
        const int ready = waitReadable(hSerial, timeOut_ms);
        if (ready <= 0) return ready;
        const ssize_t got = ::read(hSerial, buffer, maxNbBytes);
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -2;
    }
}

char serialib::flushSystemReceiver()
{
    if (hSerial < 0) return 0;
    return ::tcflush(hSerial, TCIFLUSH) == 0 ? 1 : 0;
}

int serialib::systemAvailable()
{
    int waiting = 0;
    if (hSerial < 0 || ::ioctl(hSerial, FIONREAD, &waiting) != 0) return 0;
    return waiting;
}

// Modem lines. A pseudo-terminal has none: the ioctls fail and we say false.
namespace quillon::platform {
namespace {
int lineBit(ModemLine line)
{
    switch (line) {
    case ModemLine::Dtr: return TIOCM_DTR;
    case ModemLine::Rts: return TIOCM_RTS;
    case ModemLine::Cts: return TIOCM_CTS;
    case ModemLine::Dsr: return TIOCM_DSR;
    case ModemLine::Dcd: return TIOCM_CAR;
    case ModemLine::Ri: return TIOCM_RNG;
    }
    return 0;
}
}  // namespace

bool driveModemLine(int fd, ModemLine line, bool raise)
{
    if (fd < 0) return false;
    int bits = lineBit(line);
    return ::ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool modemLineUp(int fd, ModemLine line)
{
    int bits = 0;
    if (fd < 0 || ::ioctl(fd, TIOCMGET, &bits) != 0) return false;
    return (bits & lineBit(line)) != 0;
}
}  // namespace quillon::platform
