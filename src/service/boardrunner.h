// One bench board inside the service: its state model and the worker thread
// that alone writes to it.
//
// Commands are queued from the MQTT thread and never block it. The worker
// takes every queued command at once, applies them in order to the state it
// wants, and writes the result in one board write, so a burst of commands
// costs one write and none is lost. A pulse switches its relay on and sets a
// deadline; the worker switches it off when the deadline passes, and any
// later command to that relay cancels it.
//
// A failed write, or a device node that vanished, takes the board offline:
// the worker closes it and tries again after a backoff (2 s doubling to
// 30 s), and at once when the node appears again. Once connected it applies
// the power-on policy, goes online and tells the service's bus its state;
// what becomes of that on MQTT or HTTP is the bus's observers' business.
//
// While a relay program runs on the board, the board is busy: commands are
// refused, and the program's own worker drives the board through the driver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "bus.h"
#include "config.h"
#include "log.h"
#include "relaymodel.h"
#include "relayrules.h"

class Serialrelay;

namespace quillon::service {

using quillon::RelayCommand;

class StateKeeper;

// Why a command was not carried out, for a front end to word its own way.
enum class Refusal {
    None,         // carried out
    Offline,      // the board is not connected (or the service stops)
    Busy,         // a program runs on the board
    NoRelay,      // no such relay on the board
    Full,         // too many commands wait for the board
    WriteFailed,  // the board did not take the write; it went offline
    NoAnswer,     // the write was not made in the time allowed
    Rule,         // the board's interlock groups or on-time limits forbid it
    NotKept,      // the state could not be kept on disk: nothing was written
};

// What a board's worker counted since the service started, for the
// metrics. Latency is from a command being queued to the end of the board
// write that carried it.
struct BoardCounters {
    // Upper bounds of the latency buckets, in seconds; a last one is +Inf.
    static constexpr double kBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                          0.05,   0.1,   0.25,   0.5,   1.0,  2.5};
    static constexpr std::size_t kRefusals = 9;  // Refusal's values
    std::uint64_t writes = 0;        // board writes made, a program's included
    std::uint64_t failedWrites = 0;  // board writes the board did not take
    std::uint64_t connects = 0;      // times the board came online
    std::uint64_t refused[kRefusals] = {};  // commands not carried out, by Refusal
    std::uint64_t latency[std::size(kBuckets) + 1] = {};  // per bucket, not cumulative
    double latencySum = 0;  // seconds
    std::uint64_t latencyCount = 0;
};

struct RunnerTiming {
    std::chrono::milliseconds firstRetry{2000};
    std::chrono::milliseconds maxRetry{30000};
    // The device-watch period: how often an idle board whose node is not
    // watched (an HID module, or no device watch) is looked for. A watched
    // node is looked for only when its directories change.
    std::chrono::milliseconds presencePoll{2000};
};

class DeviceWatch;

class BoardRunner {
public:
    BoardRunner(BenchBoard bench, std::unique_ptr<BoardLink> link, PowerOn policy, EventBus& bus, Log& log,
                RunnerTiming timing = {});
    ~BoardRunner();  // shutdown(false) if still running
    BoardRunner(const BoardRunner&) = delete;
    BoardRunner& operator=(const BoardRunner&) = delete;

    // Where the commanded state is kept across restarts (before start()).
    // With a damaged state file the power-on policy is `off` for this start.
    void keepStateIn(StateKeeper* keeper);
    // What tells of the board's device node coming and going (before
    // start()); without one, or for a link with no node, it is polled.
    void watchDevicesWith(DeviceWatch* watch) { devices = watch; }
    void start();
    // Ends the worker after the write under way (never half a board
    // write). Pulses that are still on end off; with allOff every relay
    // goes off. The board is closed and told offline.
    void shutdown(bool allOff);

    const std::string& name() const { return bench.name; }
    // The board as the bench file gives it (set at construction, never changed).
    const BenchBoard& benchBoard() const { return bench; }
    // Relay labels and model, once the relay count is known (at once when
    // the bench gives it, else after the first connect); empty before.
    std::vector<std::string> labels() const;

    // Queue commands; false with `why` when refused (offline, busy, no such relay).
    bool submit(const std::string& relay, const RelayCommand& command, std::string& why);
    bool submitMask(const std::vector<std::optional<bool>>& mask, std::string& why);
    // Queue a command and wait, up to `limit`, until the board write that
    // carries it was made: Refusal::None when the board took it.
    Refusal apply(const std::string& relay, const RelayCommand& command, std::string& why,
                  std::chrono::milliseconds limit);
    Refusal applyMask(const std::vector<std::optional<bool>>& mask, std::string& why, std::chrono::milliseconds limit);
    // Every change of the view (state, status, program) goes to the bus,
    // off the board's lock, from the worker or the thread that takes the
    // board for a program, with the view as it was then.
    BoardView view() const;
    BoardCounters counters() const;
    // Queries the board once more at the next connect, even one the record
    // of started boards holds: for a board that did not answer and has been
    // power-cycled since. Only such a board (offline, waiting for a power
    // cycle) is reinitialised: a query would switch the relays of a started
    // one. False with `why` (and nothing sent) for any other.
    bool reinitialise(std::string& why);
    // The relay labels for parsing a mask; empty when not yet known.
    std::vector<std::string> maskLabels() const { return labels(); }

    // For the program runner: reserve the board for a program. Waits for a
    // write under way, drops queued commands and pulses, and returns the
    // driver; null with `why` when offline or busy.
    Serialrelay* beginProgram(const std::string& program, std::string& why, Refusal* refusal = nullptr);
    void programProgress();      // a program instruction wrote the board
    void programWriteFailed();   // a program write failed: offline once it ends
    // The program's worker switched relays off by the board's rules (why).
    void programNotice(const std::string& why);
    // The board's interlocks and limits, once its relay count is known.
    RelayRules rules() const;
    void endProgram();

    // Snapshots, for tests and the scale benchmark.
    bool online() const;
    bool busy() const;
    // A write is on its way to the board (the worker waits for the link).
    bool writeUnderWay() const;
    std::vector<int> relays() const;
    bool confirmed() const;
    // True once the first connect was tried, whatever its outcome.
    bool attempted() const;

private:
    // One of the flags below, read under the lock.
    bool snapshot(const bool& field) const;

    struct Outcome {
        bool done = false;
        Refusal result = Refusal::None;
        std::string why;
    };
    struct Pending {
        RelayOrder order;
        std::shared_ptr<Outcome> outcome;  // null: nobody waits
        std::chrono::steady_clock::time_point queued{};
    };
    using Clock = std::chrono::steady_clock;

    void work();
    // The worker's loop; `first` connects first.
    void serve(bool first);
    Refusal enqueue(const std::string& relay, Pending pending, std::string& why);
    Refusal check(const std::string& relay, Pending& pending, std::string& why);
    Refusal await(const std::shared_ptr<Outcome>& outcome, std::string& why, std::chrono::milliseconds limit);
    // Settles every waiter of `pending` (under the lock).
    void settle(std::vector<Pending>& pending, Refusal result, const std::string& why);
    // The relays' topic labels for the model's relays; a bench name that cannot
    // be one is logged once, here, and the relay goes by its number.
    std::vector<std::string> labelRelays();
    void tryConnect(std::unique_lock<std::mutex>& guard, std::vector<BoardEvent>& out);
    void goOffline(const std::string& why, std::vector<BoardEvent>& out);
    // Every change of the view passes here (under the lock): it is counted,
    // kept, and told as an event of `what`.
    void tell(std::vector<BoardEvent>& out, BoardEvent::What what);
    BoardView viewLocked() const;
    bool write(std::unique_lock<std::mutex>& guard, const std::vector<int>& target);
    // Whether the board's device is there; an HID module is asked for what
    // it holds (a status read, nothing switched), and a change another
    // program made is taken and told, confirmed, so that what is written
    // next starts from it and never undoes it.
    bool lookAtBoard(std::unique_lock<std::mutex>& guard, std::vector<BoardEvent>& out);
    // Carries out a batch of commands (and due pulses and limits) in one
    // write, or two when an interlock group hands over.
    void applyBatch(std::unique_lock<std::mutex>& guard, std::vector<Pending> batch, std::vector<BoardEvent>& out);
    void flush(std::unique_lock<std::mutex>& guard, std::vector<BoardEvent>& out);
    // What the keeper is to hold of the board; with `written`, as it will
    // be once the board holds that state from `now` on.
    void noteKept(const std::vector<int>* written, Clock::time_point now);
    // Notes it and waits until it is on disk (off the lock, held as a write
    // under way): "" then, else why not.
    std::string keepNow(std::unique_lock<std::mutex>& guard, const std::vector<int>* written, Clock::time_point now);

    BenchBoard bench;
    std::unique_ptr<BoardLink> link;
    PowerOn policy;
    EventBus& bus;
    Log& log;
    RunnerTiming timing;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::condition_variable settled;
    std::thread worker;
    std::uint64_t version = 0;
    bool stopping = false;
    bool allOffAtStop = false;

    std::vector<std::string> relayLabel;
    // The relays' state, commands, pulses and rules (its count 0 until the
    // board's is known); this class only carries out what it plans, and
    // tells it what the board took.
    RelayModel model;
    std::vector<Pending> queue;
    BoardCounters counted;  // under the lock
    bool isOnline = false;
    bool isConfirmed = false;
    bool writing = false;
    bool triedOnce = false;
    StateKeeper* keeper = nullptr;
    bool offThisStart = false;   // the kept state was damaged
    bool reinitRequested = false;
    bool needsReinit = false;
    std::string lastNotKept;  // the last refusal for want of a disk, logged once
    // A started ALDER-BOARD is being written (a command, or a program): kept
    // as such before the write, cleared once its record holds the result.
    bool writingMarked = false;
    bool unknownAtStart = false;  // the last run stopped during such a write
    bool relaysUnknown = false;   // and nothing was written since

    bool isBusy = false;
    std::string program;
    bool programSync = false;
    bool programFailed = false;

    Clock::time_point nextAttempt;
    std::chrono::milliseconds retry;
    bool wasPresent = false;
    std::string lastNode;  // link->node() when wasPresent was last taken
    std::string lastConnectProblem;
    DeviceWatch* devices = nullptr;
    bool watched = false;     // the node's directories are watched: no polling
    bool deviceNews = false;  // they changed since the node was last looked for
};

}  // namespace quillon::service
