#include "events.h"

#include <nlohmann/json.hpp>

#include "textsafety.h"

namespace quillon::service {

// Names and errors come from files and devices: a byte that is no UTF-8
// must not make the JSON library throw on a board worker or the program
// supervisor (it ended the service); it shows as U+FFFD.
std::string jsonText(const nlohmann::ordered_json& doc)
{
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string boardJson(const BoardView& board) { return jsonText(boardDoc(board)); }

std::string programJson(const ProgramView& program) { return jsonText(programDoc(program)); }

nlohmann::ordered_json boardDoc(const BoardView& board)
{
    nlohmann::ordered_json doc;
    doc["name"] = escapeNonUtf8(board.name);
    doc["type"] = board.type;
    doc["status"] = board.online ? "online" : "offline";
    doc["program"] = board.program.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(escapeNonUtf8(board.program));
    doc["confirmed"] = board.confirmed;
    // Why it is offline, else why Quillon last switched a relay by itself.
    const std::string& reason = board.problem.empty() ? board.reason : board.problem;
    if (!reason.empty()) doc["reason"] = reason;
    if (board.needsReinitialise) doc["needs_reinitialise"] = true;
    nlohmann::ordered_json relays = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < board.labels.size(); ++i) {
        nlohmann::ordered_json relay;
        relay["number"] = i + 1;
        relay["name"] = escapeNonUtf8(board.labels[i]);
        relay["state"] = !board.relaysKnown                                  ? "unknown"
                         : i < board.relays.size() && board.relays[i] != 0 ? "on"
                                                                          : "off";
        relay["confirmed"] = board.confirmed;
        // A cycle under way: off now, on again by itself in this long.
        if (i < board.cycleOnInMs.size() && board.cycleOnInMs[i] >= 0) relay["cycle_on_in_ms"] = board.cycleOnInMs[i];
        relays.push_back(std::move(relay));
    }
    doc["relays"] = std::move(relays);
    return doc;
}

nlohmann::ordered_json programDoc(const ProgramView& program)
{
    nlohmann::ordered_json doc;
    doc["name"] = escapeNonUtf8(program.name);
    doc["state"] = program.state;
    doc["error"] = escapeNonUtf8(program.error);
    nlohmann::ordered_json boards = nlohmann::ordered_json::array();
    for (const auto& board : program.boards) boards.push_back(escapeNonUtf8(board));
    doc["boards"] = std::move(boards);
    return doc;
}

// A capacity of 0 is raised to 1, so the newest change stays in the queue.
EventHub::EventHub(std::size_t k) : keep(k == 0 ? 1 : k) {}

void EventHub::follow(bool on)
{
    followers.fetch_add(on ? 1 : -1);
}

void EventHub::board(const BoardView& view)
{
    if (followers.load() == 0) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto& seen = boardVersions[view.name];
        if (view.version <= seen && seen != 0) return;
        seen = view.version;
    }
    add("board", boardJson(view));
}

void EventHub::program(const ProgramView& view)
{
    if (followers.load() == 0) return;
    add("program", programJson(view));
}

void EventHub::add(const char* kind, std::string data)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        changes.push_back({++newest, kind, std::move(data)});
        while (changes.size() > keep) changes.pop_front();
    }
    changed.notify_all();
    // Runs after `lock` is released, so the callback may call poll() or latest().
    notify();
}

void EventHub::notify()
{
    std::lock_guard<std::mutex> guard(wakeLock);
    // Running under `wakeLock` makes onChange() wait for a call in progress. The callback must not
    // itself call onChange(), board() or program(): the mutex is not recursive.
    if (wake) wake();
}

void EventHub::onChange(std::function<void()> w)
{
    std::lock_guard<std::mutex> guard(wakeLock);
    wake = std::move(w);
}

std::uint64_t EventHub::latest() const
{
    std::lock_guard<std::mutex> guard(lock);
    return newest;
}

EventHub::Wait EventHub::next(std::uint64_t& after, std::vector<Change>& out,
                              std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_until(guard, until, [&] { return closed || newest > after; })) return Wait::Timeout;
    return take(after, out);
}

EventHub::Wait EventHub::poll(std::uint64_t& after, std::vector<Change>& out)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!closed && newest <= after) return Wait::Timeout;
    return take(after, out);
}

// Under the lock, with something to tell.
EventHub::Wait EventHub::take(std::uint64_t& after, std::vector<Change>& out)
{
    if (closed) return Wait::Closed;
    // With changes 5 to 8 queued, a reader at 4 still gets 5, while a reader at 3 has missed 4 and
    // is moved on to 8.
    if (changes.empty() || changes.front().number > after + 1) {
        after = newest;
        return Wait::Lost;
    }
    // Numbers in the queue have no gaps, so the index is a subtraction: at 6 with 5 in front it is
    // 2, which is change 7.
    for (auto i = static_cast<std::size_t>(after + 1 - changes.front().number); i < changes.size(); ++i)
        out.push_back(changes[i]);
    after = newest;
    return Wait::Changes;
}

void EventHub::close()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    changed.notify_all();
    notify();
}

}  // namespace quillon::service
