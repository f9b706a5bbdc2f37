// What quillond keeps across restarts, in its state directory: each board's
// commanded state (for power-on policy `last`) and the record of the
// ALDER-BOARDs it started (startedboards.h).
//
// Commands may come a thousand a second; the disk sees at most a few writes
// a second: note() only remembers, and a thread of its own writes what
// changed, atomically, then waits `spacing` before the next write. Stopping
// writes what is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "startedboards.h"

namespace quillon::service {

class StateKeeper {
public:
    // `dir` empty: kept in memory only, nothing survives the process.
    StateKeeper(std::string dir, Log& log, std::chrono::milliseconds spacing = std::chrono::milliseconds(250));
    ~StateKeeper();  // stop()
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    // True when the commanded states could not be read (reported in the log):
    // every board starts as if its policy were `off`.
    bool damaged() const { return isDamaged; }
    // The commanded state read at start, if any.
    std::optional<std::vector<int>> commanded(const std::string& board) const;
    void note(const std::string& board, const std::vector<int>& state);
    // An ALDER-BOARD's state as written, for the record; coalesced as note().
    void wrote(const std::string& device, const std::vector<int>& state);
    StartedBoards& started() { return record; }

    void start();
    void stop();

    // The file's text and back (pure). parse: false with `error`.
    static std::string format(const std::map<std::string, std::vector<int>>& states);
    static bool parse(const std::string& text, std::map<std::string, std::vector<int>>& states, std::string& error);

private:
    void run();
    void writeNow(std::unique_lock<std::mutex>& guard);

    std::string file;
    Log& log;
    std::chrono::milliseconds spacing;
    StartedBoards record;
    bool isDamaged = false;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::map<std::string, std::vector<int>> states;
    bool dirty = false;
    bool recordDirty = false;
    bool stopping = false;
    std::string lastFailure;
    std::thread writer;
};

}  // namespace quillon::service
