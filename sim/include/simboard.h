// Simulated serial relay boards. A SimBoard owns a pseudo-terminal master and
// plays the board's firmware on it from a thread of its own; its slave side is
// a device path that serialib opens like a real port. Everything the board
// receives is recorded with a timestamp, and it can be told to fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillon::sim {

enum class BoardKind { Alder = 1, Birch = 2, Dogwood = 4 };

using Clock = std::chrono::steady_clock;

struct RxByte {
    Clock::time_point at;
    std::uint8_t byte;
};

enum class Fault {
    None,
    Silent,   // receives and records, never answers
    Late,     // answers after lateDelay
    Garbage,  // answers with a wrong byte
};

struct BoardConfig {
    BoardKind kind = BoardKind::Alder;
    int relays = 8;                       // Alder: 2, 4 or 8; Birch: 1..16; Dogwood: 16
    std::uint8_t dogwoodReply = 0x01;     // what a Dogwood answers to 0x0D
    std::string name;                     // readable name, e.g. "alder-8"; derived when empty
};

class SimBoard {
public:
    explicit SimBoard(const BoardConfig& config);
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    const BoardConfig& config() const;
    std::string name() const;
    std::string devicePath() const;     // the pty slave, e.g. /dev/pts/5

    std::vector<RxByte> received() const;
    std::vector<std::uint8_t> receivedBytes() const;
    void clearReceived();
    // Waits until at least n bytes were received in total; false on timeout.
    bool waitForBytes(std::size_t n, std::chrono::milliseconds timeout) const;

    std::vector<int> relays() const;    // 1 on, 0 off; relays() .size() == config().relays
    int badFrames() const;              // Birch frames with a wrong checksum

    void setFault(Fault fault, std::chrono::milliseconds lateDelay = std::chrono::milliseconds(0));
    // Closes the master: the slave sees a hang-up and its path disappears.
    void unplug();
    bool unplugged() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Short readable names: "alder-8", "birch-4", "dogwood-16".
std::string defaultName(const BoardConfig& config);

}  // namespace quillon::sim
