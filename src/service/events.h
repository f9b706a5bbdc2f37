// The change hub: every change of a board (state, status, program) and of a
// program, as the JSON the HTTP side shows, in one numbered sequence that
// any number of readers follow. It keeps the newest changes only (a fixed
// count); a reader that fell further behind is told so and starts again
// from a snapshot, so a slow reader costs no memory and never sees a stale
// state last.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus.h"

namespace quillon::service {

// The JSON objects of the HTTP API, and the same as text.
nlohmann::ordered_json boardDoc(const BoardView& board);
nlohmann::ordered_json programDoc(const ProgramView& program);
std::string boardJson(const BoardView& board);
std::string programJson(const ProgramView& program);
// A document as the API sends it: a byte that is no UTF-8 shows as U+FFFD.
std::string jsonText(const nlohmann::ordered_json& doc);

struct Change {
    std::uint64_t number = 0;
    std::string kind;  // "board" or "program"
    std::string data;  // its JSON object
};

class EventHub {
public:
    explicit EventHub(std::size_t keep = 4096);

    // A board's view; one older than the last taken for that board is
    // dropped (views are taken on several threads).
    void board(const BoardView& view);
    void program(const ProgramView& view);

    // The number of the newest change; a reader starts after it.
    std::uint64_t latest() const;

    enum class Wait { Changes, Timeout, Lost, Closed };
    // Waits until there are changes after `after` (appended to `out`, and
    // `after` moved on), `until` passes, or the hub closes. Lost: changes
    // after `after` were dropped already.
    Wait next(std::uint64_t& after, std::vector<Change>& out, std::chrono::steady_clock::time_point until);

    // The same without waiting: Timeout when there is nothing new.
    Wait poll(std::uint64_t& after, std::vector<Change>& out);

    // Called (from the thread that made it) after every change and at
    // close, for readers that do not wait in next(); never after it was
    // set again (or to nothing) and this returned.
    void onChange(std::function<void()> wake);

    // Wakes every reader for good: the service stops.
    void close();

    // A reader begins (true) or ends (false) following the changes. With
    // none, a change costs nothing: no JSON is made, nobody is woken (a
    // reader that begins takes a snapshot first). Call it before latest().
    void follow(bool on);

private:
    void add(const char* kind, std::string data);
    Wait take(std::uint64_t& after, std::vector<Change>& out);
    void notify();

    const std::size_t keep;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<Change> changes;
    std::uint64_t newest = 0;
    std::map<std::string, std::uint64_t> boardVersions;
    bool closed = false;
    std::mutex wakeLock;  // held while `wake` runs
    std::function<void()> wake;
    std::atomic<int> followers{0};
};

}  // namespace quillon::service
