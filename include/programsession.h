// ProgramSession: one relay program from its file to the end of its run, the
// way every front end runs it. It loads and pairs the file, binds board
// programs to boards (with the one wording of a relay count that does not
// fit), feeds the run's RunProgress from the workers, applies the failure
// policy, stops the run and waits for its workers with one grace. The window,
// quillon-run and quillond word its results and choose how they wait: the
// window never blocks for long, quillon-run sleeps until something happens,
// the service's supervisor looks now and then.
//
// Threads. Everything but the observers' calls runs on one controlling
// thread, as the Interpreter's run controls do; progress() may be read on any
// thread. The hooks given to onInstruction and onEnd run on the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter.h"
#include "runprogress.h"

class Serialrelay;

namespace quillon {

struct RelayRules;

class ProgramSession {
public:
    using Clock = std::chrono::steady_clock;

    // How long a stopped run may take to end. A stopped worker ends within
    // one board write, and the slowest (sixteen BIRCH-BOARD frames) takes
    // about a third of a second; a worker still busy after this is held by
    // a board that takes no more bytes, and the front end says so.
    static constexpr std::chrono::milliseconds kStopGrace{5000};

    // What a board program does after failed writes.
    struct FailurePolicy {
        // Stops the board program alone after this many failed writes in a
        // row, before its next instruction; the others run on. 0: never.
        unsigned long maxInRow = 0;
        // Stops every board program at the first failed write.
        bool stopRunOnFailure = false;
    };

    // Loads the file and, when it loaded, pairs its configurations with its
    // programs. `started`: the flag the run sets while it goes (null: one of
    // the session's own).
    explicit ProgramSession(const std::string& file,
                            Interpreter::LoadMessages messages = Interpreter::LoadMessages::Kept,
                            bool* started = nullptr);
    // Pairs a program loaded elsewhere (the window loads on a thread of its
    // own). Null: a program that did not load (loadError() says so).
    explicit ProgramSession(std::unique_ptr<Interpreter> loaded);
    // Stops the run and joins its workers (the Interpreter's destructor).
    ~ProgramSession();
    ProgramSession(const ProgramSession&) = delete;
    ProgramSession& operator=(const ProgramSession&) = delete;

    // Why the file did not load, or "".
    const std::string& loadError() const { return loadFault; }
    // Why a program that loaded did not pair, or "".
    const std::string& pairError() const { return pairFault; }
    bool ready() const { return loadFault.empty() && pairFault.empty(); }

    // The board programs in the file's order: paired, or as far as they
    // paired when pairError() is set; none when the file did not load.
    const std::vector<boardprogram>& programs() const { return items; }
    const boardprogram* program(std::string_view id) const;

    // The interlocks and limits of the board that `id` will run on, before
    // anything is bound: "" or why the program breaks them.
    std::string setRules(const std::string& id, const RelayRules& rules);
    // Binds board program `id` to `board` for the next start (null leaves it
    // unbound): "" or why not.
    std::string bind(const std::string& id, Serialrelay* board);
    void unbindAll();
    // Why a board with `has` relays cannot run a board program that expects
    // `expected`: the one text for it, also for a count known before the
    // board is connected.
    static std::string countMismatch(int has, int expected);

    void setFailurePolicy(FailurePolicy policy) { failurePolicy = policy; }
    // Told on the worker, after the event is in progress() and the failure
    // policy has looked at it. Must return quickly (see InstructionObserver).
    void onInstruction(InstructionObserver hook) { instructionHook = std::move(hook); }
    // Told on a worker's thread once it has ended.
    void onEnd(std::function<void()> hook) { endHook = std::move(hook); }
    void onRule(RuleObserver hook);

    // Starts one worker per bound board program, with a fresh progress():
    // "" or why the run did not start. Two steps, each failing on its own:
    // the workers are created, then started.
    std::string start();
    enum class StartStep { Create, Start };
    // The step at which the last start failed (meaningless after a start
    // that succeeded).
    StartStep failedStep() const { return failedAt; }
    // Told once the workers are created, before they are started; false
    // fails the start there (tests make a start fail this way). The created
    // workers are then stopped and awaited.
    void onStarting(std::function<bool()> hook) { startingHook = std::move(hook); }
    // The current run; empty before the first start. Shared, so that a
    // front end may keep it for its drawing after the session has gone.
    RunProgress& progress() { return *current; }
    const std::shared_ptr<RunProgress>& sharedProgress() const { return current; }
    Clock::time_point startedAt() const { return origin; }

    // A worker of the current run still executes.
    bool running() const;
    // Every worker of the current run has ended (and is joined).
    bool ended();
    // Stops board program `id` alone (its board keeps failing); the others
    // run on.
    void stopProgram(const std::string& id);
    // Asks the run to stop and returns at once: workers inside a pause end
    // at once, one inside a board write after it. What still ran counts as
    // stopped.
    void stop();
    // Waits for the workers, up to `grace`; true when every one has ended.
    bool wait(std::chrono::milliseconds grace = kStopGrace);
    // After a wait that timed out: the board programs still held in a board
    // write since the stop.
    std::vector<ProgramProgress> stuck() const;
    // How the run came out: Stopped when a program was stopped (by stop(),
    // alone, or by the failure policy), Ended when every one ended by
    // itself, Running while one still runs.
    ProgramState outcome() const;
    // The Interpreter's last error text (thread-safe).
    std::string lastError() const;

private:
    void pair();

    std::string loadFault;
    std::string pairFault;
    std::vector<boardprogram> items;
    FailurePolicy failurePolicy;
    InstructionObserver instructionHook;
    std::function<void()> endHook;
    std::function<bool()> startingHook;
    StartStep failedAt = StartStep::Create;
    std::shared_ptr<RunProgress> current = std::make_shared<RunProgress>();
    Clock::time_point origin{};
    Clock::time_point stoppedAt{};
    // Set by the workers when the failure policy stopped a program.
    std::shared_ptr<std::atomic<bool>> policyStopped;
    bool ownStarted = false;
    // Last: destroyed first, so no worker outlives what it reports to.
    std::unique_ptr<Interpreter> interp;
};

}  // namespace quillon
