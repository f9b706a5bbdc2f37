// Serial lines inside this process: a simulated board on one end, serialib on
// the other, where the system offers no pseudo-terminal to put between them
// (Windows), or where a test wants none.
//
// A line is published under a name with the "sim:" prefix ("sim:alder-8").
// serialib opens such a name here and never hands it to the system: no file,
// device or stream of that name is ever touched, whether or not a line of
// that name exists. The line behaves as a pseudo-terminal with a board on it
// does: one opener at a time, an empty input queue at each open, a board that
// stops reading takes no bytes, and an unplugged line fails reads and writes
// at once and its name is gone.
//
// Unpaced, bytes cross at once, as on a pseudo-terminal. Paced, they travel
// as on a UART at the line's speed: a write hands its bytes over at once,
// each reaches the far end one byte time after the one before it (the end of
// its stop bit), and hostDrain() returns when the last one has arrived, as
// tcdrain does on a UART. Then what a board receives, and when, is what a
// real line would give it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

inline constexpr std::string_view kInProcessPrefix = "sim:";

// Whether `device` is an in-process name (it has the prefix), published or not.
bool isInProcessName(std::string_view device);

class InProcessLine {
public:
    // Use publishInProcessLine.
    InProcessLine(std::string name, std::uint64_t serial);
    InProcessLine(const InProcessLine&) = delete;
    InProcessLine& operator=(const InProcessLine&) = delete;

    const std::string& name() const { return lineName; }
    // Tells this line from an earlier one published under the same name.
    std::uint64_t serial() const { return lineSerial; }

    // The port's side (serialib). attach: false when the line is held by
    // another opener or unplugged; what the board sent before is dropped.
    bool attach();
    void detach();
    // Whether attach() would succeed now; looks without taking the line.
    bool attachable();
    // -1 when the line is gone or the board takes no bytes by `deadline`
    // (time_point::max(): no limit): then none of them reaches it, as a
    // stalled port drops its output.
    int hostWrite(const std::uint8_t* bytes, std::size_t size, std::chrono::steady_clock::time_point deadline);
    // Waits until every byte written has reached the board: 1 then (at once
    // on an unpaced line), -1 when the line is gone or a board that takes no
    // bytes has not taken them by `deadline` (what is left is dropped).
    int hostDrain(std::chrono::steady_clock::time_point deadline);
    // Bytes the board sent, at most `size`: >0 count, 0 on timeout, -2 when
    // the line is gone (bytes that came before the unplug are read first).
    // `timeoutMs` 0 waits without limit.
    int hostRead(std::uint8_t* buffer, std::size_t size, unsigned int timeoutMs);
    void hostFlushInput();
    std::size_t hostAvailable();

    // The board's side (the simulator).
    enum class Wait { Readable, Woken, Timeout, Gone };
    // Waits for bytes from the port, a wake(), or timeoutMs (-1: no limit).
    Wait boardWait(int timeoutMs);
    // The bytes that have arrived, at most `size`, and when each arrived
    // (into `arrivals` when given, `size` entries long).
    std::size_t boardRead(std::uint8_t* buffer, std::size_t size,
                          std::chrono::steady_clock::time_point* arrivals = nullptr);
    bool boardWrite(const std::uint8_t* bytes, std::size_t size);
    std::size_t boardPending();
    // false: the board takes no more bytes (a hung adapter); the port's
    // writes wait, then fail. true: it reads again.
    void takeInput(bool take);
    void wake();
    void drainWake();
    // The board is pulled out: the port's reads and writes fail, the name is
    // free for another line.
    void unplug();
    bool plugged();

    // Paces both directions at `perByte` a byte (zero: unpaced, the default).
    // For 9600 baud 8N1 that is ten bits, about 1.04 ms (quillon::byteTime).
    void pace(std::chrono::nanoseconds perByte);

private:
    using Clock = std::chrono::steady_clock;
    struct Queued {
        std::uint8_t byte;
        Clock::time_point arrives;
    };
    // Queues bytes behind those still travelling the same way.
    void enqueue(std::deque<Queued>& queue, Clock::time_point& lineFree, const std::uint8_t* bytes, std::size_t size);
    // How many at the front of `queue` have arrived by `now`.
    static std::size_t arrived(const std::deque<Queued>& queue, Clock::time_point now);
    // Waits under `guard` until `done`, or until `deadline` (max: no limit),
    // waking also when the front of `queue` arrives. false on timeout.
    template <class Done>
    bool waitFor(std::unique_lock<std::mutex>& guard, const std::deque<Queued>& queue, Clock::time_point deadline,
                 Done done);

    const std::string lineName;
    const std::uint64_t lineSerial;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Queued> toBoard;
    std::deque<Queued> toHost;
    std::chrono::nanoseconds perByte{0};
    // When each direction's last byte arrives: the next one starts after it.
    Clock::time_point toBoardFree;
    Clock::time_point toHostFree;
    bool isPlugged = true;
    bool held = false;
    bool taking = true;
    bool woken = false;
};

// A new line under "sim:<name>", or "sim:<name>-2", "-3", ... when the name
// is taken by a line still plugged in. Null when `name` is empty, has a
// control character or a path separator, or is too long.
std::shared_ptr<InProcessLine> publishInProcessLine(const std::string& name);
// The plugged line of that name, or null.
std::shared_ptr<InProcessLine> findInProcessLine(std::string_view device);
// The names of the plugged lines, in the order they were published.
std::vector<std::string> inProcessLines();

// What identifies this process's lines among those of other processes,
// a random number drawn once: a record kept in a file by an earlier run
// must not take one of this run's boards for its own.
std::uint64_t inProcessRunId();

}  // namespace quillon
