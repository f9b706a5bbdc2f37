// Simulated serial relay boards. A SimBoard owns a pseudo-terminal master and
// plays the board's firmware on it from a thread of its own; its slave side is
// a device path that serialib opens like a real port. Where there are no
// pseudo-terminals (Windows), the board sits on a line inside the process
// instead, which serialib opens by its "sim:" name (inprocessport.h); only
// this process reaches it. Everything the board receives is recorded with a
// timestamp, and it can be told to fail.
//
// The board keeps the slave side open itself, so the terminal lives on while
// drivers open and close it; only unplug() (or destruction) makes it vanish.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boardtypes.h"
#include "livenesslock.h"

namespace quillon::sim {

enum class BoardKind { Alder = 1, Birch = 2, Dogwood = 4 };

using Clock = std::chrono::steady_clock;

struct RxByte {
    Clock::time_point at;  // when it had arrived: its read, or on a paced line the end of its stop bit
    std::uint8_t byte;
};

enum class Fault {
    None,
    Silent,   // receives and records, never answers
    Late,     // answers after lateDelay
    Garbage,  // answers every query with config().garbageByte, even where the
              // firmware would stay silent (a Birch then answers its probes)
    Stalled,  // stops reading, as a hung adapter: the driver's writes wait
              // until another fault (or None) lets the bytes through
};

enum class Line {
    Terminal,   // a pseudo-terminal: any program can open it
    InProcess,  // "sim:<name>": only serialib in this process reaches it
};

// A pseudo-terminal where the system has them, else an in-process line. The
// variable QUILLON_SIM_LINE=in-process chooses the in-process line anyway.
Line defaultLine();

struct BoardConfig {
    BoardKind kind = BoardKind::Alder;
    int relays = 8;                       // Alder: 2, 4 or 8; Birch: 1..16; Dogwood: 16
    std::uint8_t dogwoodReply = 0x01;     // what a Dogwood answers to 0x0D
    std::uint8_t garbageByte = 0x00;      // the answer under Fault::Garbage
    std::string name;                     // readable name, e.g. "alder-8"; derived when empty
    // How many received bytes received() keeps, the newest; 0 keeps them all.
    // A board that runs for days must not keep every byte it ever saw.
    std::size_t historyLimit = 65536;
    Line line = defaultLine();
    // Bytes travel at the board's line speed, both ways, as on a real serial
    // line (9600 baud 8N1: about 1.04 ms a byte), where a pseudo-terminal or
    // an unpaced in-process line passes them at once; what the board
    // received is then timed as on the wire, each byte at the end of its
    // stop bit. On an in-process line the port's drain waits for them too,
    // as a UART's does; a pseudo-terminal's drain still returns at once.
    bool paced = false;
};

class SimBoard {
public:
    // Throws std::system_error when no pseudo-terminal (or in-process line)
    // can be had, and
    // std::invalid_argument for a relay count the kind cannot have.
    explicit SimBoard(const BoardConfig& config);
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    const BoardConfig& config() const;
    std::string name() const;
    std::string devicePath() const;     // the pty slave, e.g. /dev/pts/5, or "sim:alder-8"

    // The bytes kept (at most config().historyLimit, the newest).
    std::vector<RxByte> received() const;
    std::vector<std::uint8_t> receivedBytes() const;
    // Every byte received since construction or clearReceived(), kept or not.
    std::size_t receivedCount() const;
    void clearReceived();
    // Waits until at least n bytes were received in total (receivedCount);
    // false on timeout.
    bool waitForBytes(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until the board has answered at least n bytes in total.
    bool waitForSent(std::size_t n, std::chrono::milliseconds timeout) const;

    std::vector<int> relays() const;    // 1 on, 0 off; relays() .size() == config().relays
    int badFrames() const;              // Birch frames with a wrong checksum
    bool commandMode() const;           // Alder: 0x51 seen

    // Switches the board off and on again: its firmware starts over (a type-1
    // board leaves command mode and answers 0x50 again) with every relay off.
    // The terminal and the recorded bytes stay.
    void powerCycle();

    void setFault(Fault fault, std::chrono::milliseconds lateDelay = std::chrono::milliseconds(0));
    // Closes the master: the slave sees a hang-up and its path disappears
    // (on an in-process line: the port's calls fail and its name is gone).
    void unplug();
    // Unplugs from the firmware thread as soon as `moreBytes` further bytes
    // have arrived, before the driver can send anything else: the way to make
    // exactly the next write after a given frame fail.
    void unplugAfter(std::size_t moreBytes);
    bool unplugged() const;

    // Called on the firmware thread for every byte received, in order.
    // Set it before driving the board; nullptr removes it.
    void setObserver(std::function<void(const RxByte&)> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The board type of the profile table that a kind plays.
relayboard boardType(BoardKind kind);

// Short readable names: "alder-8", "birch-4", "dogwood-16".
std::string defaultName(const BoardConfig& config);

// Parses such a name ("alder-4", "birch-16", "dogwood-16", "dogwood") into a
// config; false when it names no board the simulator can play.
bool parseBoardName(const std::string& text, BoardConfig& config);

// A symlink dir/name -> target that is removed again when this object goes
// (if it still points at target). While it exists, its liveness lock is held
// (livenesslock.h), so a link left behind by a simulator that was killed is
// known as dead. A link of that name left by a process that is gone (its lock
// free, or its target no longer exists) is replaced; a live one is kept and
// the name gets a suffix: alder-8-2, alder-8-3, ...
class DeviceLink {
public:
    DeviceLink() = default;
    ~DeviceLink();
    DeviceLink(DeviceLink&& other) noexcept;
    DeviceLink& operator=(DeviceLink&& other) noexcept;
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Empty (valid() false) when the link cannot be made; `error` says why.
    static DeviceLink publish(const std::string& dir, const std::string& name,
                              const std::string& target, std::string* error = nullptr);
    bool valid() const { return !linkPath.empty(); }
    const std::string& path() const { return linkPath; }
    void remove();

private:
    std::string linkPath;
    std::string linkTarget;
    LivenessLock alive;
};

}  // namespace quillon::sim

namespace quillon {
// Where the simulator publishes its boards' device links for this user: the
// extra device directory that discovery lists (userDeviceDir()).
std::string simulatedPortDir();
}  // namespace quillon
