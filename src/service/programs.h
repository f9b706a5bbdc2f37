// Relay programs started and stopped by topic. A program is a file in the
// programs directory, named by one topic level; it runs on the bench boards
// its items name (item `board: A` on bench board A). While it runs, its
// boards refuse other commands.
//
// Requests are queued from the MQTT thread; one supervisor thread loads,
// binds, starts, watches and stops the programs, and tells the service's bus
// each one's state (running, ended, stopped, refused), last error and boards.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boardrunner.h"
#include "bus.h"
#include "log.h"

namespace quillon::service {

// The program file a topic level names inside `dir`, or nullopt with `why`:
// a name with '/', NUL, "." or "..", a leading '.', or one that resolves
// (through links) outside the directory is refused. `<name>` or
// `<name>.yaml` must be a regular file.
std::optional<std::string> programFile(const std::string& dir, const std::string& name, std::string& why);

// What became of a run or stop asked for by a caller that waits.
enum class ProgramResult {
    Done,         // started (run) or handled (stop)
    NotFound,     // no such program file
    Busy,         // running already, or a board of it runs another program
    Offline,      // a board of it is offline
    DoesNotLoad,  // the file is no program for this bench (error says why)
    NoAnswer,     // not handled in the time allowed
};

class Programs {
public:
    Programs(std::string dir, std::map<std::string, BoardRunner*> boards, EventBus& bus, Log& log);
    ~Programs();  // shutdown()
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;

    void start();
    void requestRun(const std::string& name);
    void requestStop(const std::string& name);
    // The same, waiting (up to `limit`) until it was handled; `why` says
    // what went wrong.
    ProgramResult run(const std::string& name, std::string& why, std::chrono::milliseconds limit);
    ProgramResult stop(const std::string& name, std::string& why, std::chrono::milliseconds limit);

    // The program files of the directory (names as run takes them), sorted.
    std::vector<std::string> list() const;
    // The MQTT side's refusals share one budget: before start().
    void shareRefusals(RefusalLog& shared) { refusals = &shared; }
    // A program file's state; nullopt when it is no program file and was
    // never run.
    std::optional<ProgramView> describe(const std::string& name) const;
    // Stops every running program, waits for its workers, frees its boards
    // and ends the supervisor.
    void shutdown();

    // The last told state text of a program ("running", ...), for tests.
    std::string stateOf(const std::string& name) const;

private:
    struct Running;
    struct Outcome {
        bool done = false;
        ProgramResult result = ProgramResult::Done;
        std::string why;
    };
    struct Request {
        bool run = true;
        std::string name;
        std::shared_ptr<Outcome> outcome;  // null: nobody waits
    };
    ProgramResult wait(const Request& request, std::string& why, std::chrono::milliseconds limit);
    void finish(const Request& request, ProgramResult result, const std::string& why);

    void supervise();
    // Wakes the supervisor to look at the running programs (a write failed).
    void nudge();
    void handle(const Request& request);
    // Programs that ended or whose write failed are stopped and freed.
    void watch();
    ProgramResult startProgram(const Request& request, std::string& why);
    // A request refused: logged within the budget of the MQTT side's
    // refusals. One somebody waits for (HTTP) is logged by its waiter,
    // with the client's address.
    void refused(const Request& request, const std::string& line);
    // Stops the run, waits for it and frees its boards; publishes how it
    // came out (ended or stopped), with `error` when a write failed.
    void stopProgram(Running& r, const std::string& error);
    void publishState(const std::string& name, const std::string& state, const std::string& error,
                      const std::vector<std::string>& boardNames);

    std::string dir;
    std::map<std::string, BoardRunner*> boards;
    EventBus& bus;
    Log& log;
    RefusalLog ownRefusals{log};
    RefusalLog* refusals = &ownRefusals;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::condition_variable handled;
    std::deque<Request> requests;
    bool stopping = false;
    bool nudged = false;
    std::map<std::string, ProgramView> states;
    mutable std::set<std::string> unnamable;  // file names already said to be no UTF-8
    std::thread supervisor;

    // Touched by the supervisor thread only.
    std::map<std::string, std::unique_ptr<Running>> running;
    // Programs whose workers did not end after a stop: kept, never
    // destroyed under a worker that still writes.
    std::vector<std::unique_ptr<Running>> stuck;
    bool busy = false;  // a program runs: its end is looked for
};

}  // namespace quillon::service
