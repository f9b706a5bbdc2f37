// The service's event bus: what happened to a board or a program, told once
// by whoever made it happen, to every outward concern that observes it. The
// board workers and the program supervisor know nothing of MQTT topics or
// HTTP streams; the MQTT adapter (retained states, discovery) and the change
// hub that the HTTP side reads are two observers among equals.
//
// Events are delivered on the thread that made them, in order, off every
// lock of the emitter; an observer must not block for long, and a fault in
// one is logged and kept from the emitter and the observers after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "log.h"

namespace quillon::service {

// What a board is and has, at one moment.
struct BoardView {
    std::string name;
    std::string type;                 // "DOGWOOD-BOARD"
    bool online = false;
    bool confirmed = false;
    std::string problem;              // why it is offline; empty when online or unknown
    bool needsReinitialise = false;   // offline until power-cycled and reinitialised
    std::string program;              // the program running on it; empty: none
    std::vector<std::string> labels;  // relay labels; empty until the count is known
    std::vector<int> relays;
    // False when what the relays hold is not known at all (a started board
    // under `keep` whose last write may or may not have been made): `relays`
    // is then no state to show, only the record's last.
    bool relaysKnown = true;
    // Why Quillon last switched a relay by itself (an on-time limit); empty
    // once a command has been carried out since.
    std::string reason;
    // Per relay, how long until a cycle's off time ends (when the view was
    // taken); -1 for a relay in no cycle. Empty: none anywhere.
    std::vector<long long> cycleOnInMs;
    std::uint64_t version = 0;        // grows with every change
};

// A program as the front ends show it.
struct ProgramView {
    std::string name;
    std::string state = "idle";  // idle (not run since start), running, ended, stopped, refused
    std::string error;
    std::vector<std::string> boards;
};

struct BoardEvent {
    enum class What {
        Relays,   // the relays were written or read back: their states are news, and the status with them
        Status,   // it went online or offline, or why it is offline changed; the relays are as they were
        Program,  // a program took the board
        Labels,   // its relay count became known: it can be described now
    };
    What what = What::Status;
    BoardView view;  // as it was when the event was made
};

class EventBus {
public:
    // A worker's events of one step, in the order they happened.
    using BoardObserver = std::function<void(const std::vector<BoardEvent>&)>;
    using ProgramObserver = std::function<void(const ProgramView&)>;

    explicit EventBus(Log& l) : log(l) {}
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Observers are added before anything emits, and called in the order
    // they were added. `role` names one in the log ("publishing").
    void observeBoards(std::string role, BoardObserver observer)
    {
        boardObservers.push_back({std::move(role), std::move(observer)});
    }
    void observePrograms(std::string role, ProgramObserver observer)
    {
        programObservers.push_back({std::move(role), std::move(observer)});
    }

    void boards(const std::vector<BoardEvent>& events);
    void program(const ProgramView& view);

private:
    Log& log;
    template <class Observer>
    struct Named {
        std::string role;
        Observer observer;
    };
    std::vector<Named<BoardObserver>> boardObservers;
    std::vector<Named<ProgramObserver>> programObservers;
};

}  // namespace quillon::service
