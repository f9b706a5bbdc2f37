// The pseudo-terminal under a simulated board. OS calls live in pty_unix.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::sim::detail {

struct Pty {
    int master = -1;
    int slave = -1;     // held open so the terminal outlives every driver's open
    int wakeRead = -1;  // a pipe that interrupts waitMaster
    int wakeWrite = -1;
    std::string slavePath;
};

// A master/slave pair with the slave in raw 8-bit mode. Throws std::system_error.
Pty openPty();

enum class Wait { Readable, Woken, Timeout, Gone };

// Waits for bytes from the driver, a wake-up, or timeoutMs (-1: no limit).
Wait waitMaster(const Pty& pty, int timeoutMs);
// Bytes the driver wrote: >0 count, 0 none now, -1 the master is unusable.
long readMaster(const Pty& pty, std::uint8_t* buffer, std::size_t size);
bool writeMaster(const Pty& pty, const std::uint8_t* bytes, std::size_t size);
// Bytes the driver wrote that have not been read yet; 0 when unknown.
std::size_t pendingInput(const Pty& pty);
// Stops (false) or resumes (true) what the driver writes, as a hung adapter
// or a board that no longer reads does: its writes wait (or would block)
// until the terminal takes bytes again. Nothing it wrote before is lost.
void takeInput(const Pty& pty, bool take);
void wake(const Pty& pty);
void drainWake(const Pty& pty);
// Unplug: the slave sees a hang-up and its /dev/pts path disappears.
void closeTerminal(Pty& pty);
void closeAll(Pty& pty);

}  // namespace quillon::sim::detail
