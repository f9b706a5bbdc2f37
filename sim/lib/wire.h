// What a simulated board's firmware reads from and answers on: the master
// side of a pseudo-terminal (pty_unix.cpp), or a line inside this process
// (inprocesswire.cpp) where there are no pseudo-terminals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon::sim::detail {

enum class Wait { Readable, Woken, Timeout, Gone };

class Wire {
public:
    virtual ~Wire() = default;
    // What serialib opens to reach the board: a /dev/pts path, or "sim:<name>".
    virtual std::string devicePath() const = 0;
    // Waits for bytes from the driver, a wake(), or timeoutMs (-1: no limit).
    virtual Wait wait(int timeoutMs) = 0;
    // Bytes the driver wrote: >0 count, 0 none now, -1 the wire is unusable.
    // `arrivals` (`size` entries) gets when each byte arrived: the end of its
    // stop bit on a paced wire, the read itself on one that is not.
    virtual long read(std::uint8_t* buffer, std::size_t size, std::chrono::steady_clock::time_point* arrivals) = 0;
    virtual bool write(const std::uint8_t* bytes, std::size_t size) = 0;
    // Bytes the driver wrote that have not been read yet; 0 when unknown.
    virtual std::size_t pending() = 0;
    // Stops (false) or resumes (true) what the driver writes, as a hung
    // adapter or a board that no longer reads does: its writes wait (or
    // would block) until the wire takes bytes again.
    virtual void takeInput(bool take) = 0;
    virtual void wake() = 0;
    virtual void drainWake() = 0;
    // Unplug: the driver sees a hang-up and the device path disappears.
    virtual void unplug() = 0;
};

// Whether this system gives pseudo-terminals (pty_unix.cpp / pty_win.cpp).
bool terminalsAvailable();
// A pseudo-terminal pair with the slave in raw 8-bit mode. Throws std::system_error.
std::unique_ptr<Wire> openTerminalWire();
// A line published as "sim:<name>" (or with a suffix when that is taken),
// paced at `perByte` both ways (zero: unpaced).
// Throws std::system_error when it cannot be published.
std::unique_ptr<Wire> openInProcessWire(const std::string& name, std::chrono::nanoseconds perByte);
// `inner` with its bytes paced at `perByte` both ways, for a wire that cannot
// pace itself (a pseudo-terminal takes a write at once): the driver's bytes
// arrive one byte time apart from when they were read, and the board's leave
// one byte time after each other.
std::unique_ptr<Wire> pacedWire(std::unique_ptr<Wire> inner, std::chrono::nanoseconds perByte);

}  // namespace quillon::sim::detail
