// What quillond keeps across restarts, in its state directory: each board's
// commanded state (for power-on policy `last`) with the deadlines of its
// limits and pulses, and the record of the ALDER-BOARDs it started
// (startedboards.h).
//
// A command is acknowledged only once what it changed is on disk: the board
// worker notes the change, then commit() waits for the write that carries
// it. One write at a time for every board: while one is under way, what
// other boards note waits for the next, which carries all of it, so a burst
// costs few flushes (group commit). Changes nobody commits are written by a
// thread of the keeper's within `spacing`. Stopping writes what is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keptclock.h"
#include "log.h"
#include "relaymodel.h"
#include "startedboards.h"

namespace quillon::service {

namespace platform {
class InstanceLock;
}

class StateKeeper {
public:
    // What is kept of one board.
    struct Board {
        std::vector<int> commanded;
        RelayModel::Timers timers;
        // A write to a started ALDER-BOARD (or a program on it) was under
        // way: the record may hold the state before it or the one after.
        bool writing = false;
        bool operator==(const Board& other) const = default;
    };

    // `dir` empty: kept in memory only, nothing survives the process.
    StateKeeper(std::string dir, Log& log, std::chrono::milliseconds spacing = std::chrono::milliseconds(250));
    ~StateKeeper();  // stop()
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    // One instance per state directory: takes the directory's lock for this
    // process on `host` (held until this keeper ends). "" when taken (or
    // there is no directory); else who holds it ("pid 812 on host rack-3"),
    // also in `holder`, or why the lock cannot be had.
    std::string claim(const std::string& host, std::string& holder);

    // True when the commanded states could not be read (reported in the log):
    // every board starts as if its policy were `off`.
    bool damaged() const { return isDamaged; }
    // What was kept of `board` at start, if anything.
    std::optional<Board> kept(const std::string& board) const;
    // Remembers a board's state; on disk at the next commit() or within
    // `spacing`.
    void note(const std::string& board, const Board& state);
    // An ALDER-BOARD's state as written, for the record; as note().
    void wrote(const std::string& device, const std::vector<int>& state);
    // Waits until everything noted so far is on disk: "" then, else why
    // not ("state not kept: <file> cannot be written (Read-only file system)").
    std::string commit();
    StartedBoards& started() { return record; }
    // The writes made so far (each one file replaced, or both), for the
    // benchmark of what a burst costs.
    std::uint64_t writes() const;

    void start();
    void stop();

    // The file's text and back (pure): times as told by `clocks`. parse:
    // false with `error`.
    static std::string format(const std::map<std::string, Board>& states, const ClockReading& clocks);
    static bool parse(const std::string& text, const ClockReading& clocks, std::map<std::string, Board>& states,
                      std::string& error);

private:
    void run();
    void writeNow(std::unique_lock<std::mutex>& guard);

    std::string dir;
    std::string file;
    Log& log;
    std::chrono::milliseconds spacing;
    StartedBoards record;
    bool isDamaged = false;
    std::unique_ptr<platform::InstanceLock> instance;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::condition_variable written;
    std::map<std::string, Board> states;
    std::map<std::string, Board> atStart;
    bool dirty = false;
    bool recordDirty = false;
    // Each change noted gets the next number; a write carries every change
    // up to the number it took, and commit() waits for its own.
    std::uint64_t noted = 0;
    std::uint64_t attempted = 0;  // covered by the last write, kept or not
    std::uint64_t durable = 0;    // covered by the last write that was kept
    bool writing = false;  // a write under way, off the lock
    std::uint64_t writesMade = 0;
    bool stopping = false;
    std::string lastFailure;
    std::thread writer;
};

}  // namespace quillon::service
