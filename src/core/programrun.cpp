// Relay programs: running. One worker thread per bound program, each on its
// own copy of the program and with a stopper of its own, which it tests
// before every instruction and pauses through: the whole run or one program
// can be stopped.
#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "interpreter.h"
#include "platform.h"
#include "programclock.h"
#include "programrun.h"
#include "serialrelay.h"

std::string instructionFailure(const std::string& id) { return "Error : " + id + " Failed"; }

Interpreter::~Interpreter() {
    if (stopFlag) stopFlag->requestStop();
    joinWorkers();
}

void Interpreter::set_observer(InstructionObserver fn) { observer = std::move(fn); }

void Interpreter::set_end_observer(std::function<void()> fn) { endObserver = std::move(fn); }

void Interpreter::joinWorkers() {
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

int Interpreter::create_thread() {
    // A start while an earlier run is alive: that run is told to stop (its
    // workers never resume, their stop signal stays set) and awaited. They end
    // within one board write, since pauses wake on the stop signal; so no
    // board is ever driven by two workers of this Interpreter.
    if (stopFlag) stopFlag->requestStop();
    joinWorkers();

    std::set<Serialrelay*> boards;
    for (const boardprogram& bp : boardprograms) {
        if (bp.board == nullptr) continue;
        if (!boards.insert(bp.board).second) {
            setError("Error : Board " + std::to_string(bp.board->getId()) +
                     " is bound to more than one program");
            return -1;
        }
    }
    if (boards.empty()) {
        setError("Error: No thread to start");
        return -1;
    }

    auto run = std::make_shared<Run>();
    run->observer = observer;
    run->endObserver = endObserver;
    for (const boardprogram& bp : boardprograms) {
        if (bp.board == nullptr) continue;
        run->workers.push_back(std::make_unique<Run::Worker>());
        run->workers.back()->id = bp.id;
    }
    stopFlag = run;
    std::size_t next = 0;
    for (const boardprogram& bp : boardprograms) {
        if (bp.board == nullptr) continue;
        quillon::Stopper& stopper = run->workers[next++]->stopper;
        {
            std::lock_guard<std::mutex> guard(run->lock);
            ++run->live;
        }
        liveWorkers.fetch_add(1);
        try {
            threads.emplace_back([this, run, &stopper, copy = bp]() mutable {
                quillon::platform::tightenTimerSlack();
                if (copy.configuration.loop)
                    loop_command(*run, stopper, std::move(copy));
                else
                    no_loop_command(*run, stopper, std::move(copy));
                liveWorkers.fetch_sub(1);
                run->workerEnded();
                if (run->endObserver) run->endObserver();
            });
        } catch (const std::system_error&) {
            // The system refused a thread: undo this run rather than leave
            // part of the program running.
            liveWorkers.fetch_sub(1);
            run->workerEnded();
            run->requestStop();
            joinWorkers();
            setError("Error: No thread to start");
            return -1;
        }
    }
    return 1;
}

int Interpreter::start_thread() {
    // The run's own stop signal is deliberately left as it is: a stop
    // requested since create_thread must stay in force.
    if (threadstarted != nullptr) *threadstarted = true;
    return 1;
}

int Interpreter::stop_thread() {
    if (stopFlag) stopFlag->requestStop();
    if (threadstarted != nullptr) *threadstarted = false;
    return 1;
}

bool Interpreter::stop_program(const std::string& id) {
    if (!stopFlag) return false;
    bool found = false;
    for (auto& w : stopFlag->workers) {
        if (w->id != id) continue;
        w->stopper.requestStop();
        found = true;
    }
    return found;
}

void Interpreter::wait_threads() {
    if (stopFlag) {
        std::unique_lock<std::mutex> guard(stopFlag->lock);
        stopFlag->ended.wait(guard, [this] { return stopFlag->live == 0; });
    }
    joinWorkers();
}

bool Interpreter::wait_threads_for(std::chrono::milliseconds timeout) {
    if (stopFlag) {
        std::unique_lock<std::mutex> guard(stopFlag->lock);
        if (!stopFlag->ended.wait_for(guard, timeout, [this] { return stopFlag->live == 0; }))
            return false;
    }
    joinWorkers();
    return true;
}

bool Interpreter::threads_running() const { return liveWorkers.load() > 0; }

namespace {

using Clock = std::chrono::steady_clock;

// Switches off the relays that have been on for their limit; false when the
// board did not take the write.
bool expireLimits(Serialrelay& board, const std::string& id, const RuleObserver& observer,
                  const quillon::RelayRules& rules, quillon::OnSince& onSince) {
    const auto now = Clock::now();
    const auto due = quillon::expiredRelays(rules, onSince, now);
    if (due.empty()) return true;
    std::vector<int> state = board.getState();
    for (std::size_t i : due)
        if (i < state.size()) state[i] = 0;
    const bool ok = board.setState(state) == 1;
    if (ok) {
        quillon::noteWritten(onSince, state, now);
        if (observer) observer(id, quillon::limitReason(rules, due));
    }
    return ok;
}

// Writes a whole state the rules' way: a group that hands over is broken
// first and stays off for its delay. A stop during the delay leaves the
// make undone. On the program's clock it costs both writes and the delay;
// the delay itself runs from the break's real end, so a late break never
// shortens it.
int ruledWrite(quillon::Stopper& stopper, quillon::ProgramClock& clock, Serialrelay& board,
               const quillon::RelayRules& rules, quillon::OnSince& onSince, std::vector<int> target) {
    const auto plan = quillon::planWrites(rules, board.getState(), target);
    const auto writeTime = board.writeTime();
    clock.spend(plan.breakState ? 2 * writeTime + plan.pause : writeTime);
    if (plan.breakState) {
        if (board.setState(*plan.breakState) != 1) return -1;
        quillon::noteWritten(onSince, *plan.breakState, Clock::now());
        if (plan.pause.count() > 0) stopper.pause(plan.pause);
        if (stopper.stopRequested()) return 1;
    }
    if (board.setState(plan.target) != 1) return -1;
    quillon::noteWritten(onSince, plan.target, Clock::now());
    return 1;
}

}  // namespace

void Interpreter::execute(Run& run, quillon::Stopper& stopper, quillon::ProgramClock& clock, const boardprogram& p,
                          int instructionnumber, std::int64_t msPerUnit, RuleKeeper* keeper) {
    if (keeper != nullptr && !expireLimits(*p.board, p.id, keeper->observer, keeper->rules, keeper->onSince))
        setError(instructionFailure(p.id));
    const auto started = std::chrono::steady_clock::now();
    const int result = inst_to_command(stopper, clock, p, instructionnumber, msPerUnit, keeper);
    const auto finished = std::chrono::steady_clock::now();
    clock.ended(finished);
    if (result != 1) setError(instructionFailure(p.id));
    if (run.observer) {
        run.observer(InstructionEvent{p.id, p.board->getId(), instructionnumber,
                                      p.program[static_cast<std::size_t>(instructionnumber)],
                                      result, started, finished});
    }
}

namespace {
// 64-bit: a delay in seconds overflows 32 bits beyond ~24 days.
std::int64_t msPerUnitOf(const boardprogram& p) { return p.configuration.timebase == "s" ? 1000 : 1; }
}  // namespace

void Interpreter::no_loop_command(Run& run, quillon::Stopper& stopper, boardprogram p) {
    const int count = static_cast<int>(p.program.size());
    const std::int64_t unit = msPerUnitOf(p);
    std::optional<RuleKeeper> keeper;
    if (p.rules) keeper.emplace(RuleKeeper{*p.rules, {}, ruleObserver});
    if (keeper) quillon::noteWritten(keeper->onSince, p.board->getState(), Clock::now());
    quillon::ProgramClock clock(Clock::now());
    for (int k = 0; k < count; ++k) {
        if (stopper.stopRequested()) return;
        execute(run, stopper, clock, p, k, unit, keeper ? &*keeper : nullptr);
    }
}

void Interpreter::loop_command(Run& run, quillon::Stopper& stopper, boardprogram p) {
    // An empty list has nothing to repeat: ending at once keeps the worker
    // from spinning.
    if (p.program.empty()) return;
    const int count = static_cast<int>(p.program.size());
    const std::int64_t unit = msPerUnitOf(p);
    std::optional<RuleKeeper> keeper;
    if (p.rules) keeper.emplace(RuleKeeper{*p.rules, {}, ruleObserver});
    if (keeper) quillon::noteWritten(keeper->onSince, p.board->getState(), Clock::now());
    constexpr auto minimumPass = std::chrono::milliseconds(1);
    // One clock for the whole run: passes follow each other on it, so an
    // hour of passes takes an hour.
    quillon::ProgramClock clock(Clock::now());
    for (;;) {
        const auto passStart = std::chrono::steady_clock::now();
        for (int k = 0; k < count; ++k) {
            if (stopper.stopRequested()) return;
            execute(run, stopper, clock, p, k, unit, keeper ? &*keeper : nullptr);
        }
        // A pass that took no time at all (only zero pauses, or writes that
        // fail at once) would spin; such a pass is stretched to 1 ms.
        // Passes with a real write or pause are never delayed.
        const auto stretched = passStart + minimumPass;
        if (std::chrono::steady_clock::now() < stretched) {
            stopper.pauseUntil(stretched);
            clock.notBefore(stretched);
        }
    }
}

int Interpreter::inst_to_command(quillon::Stopper& stopper, quillon::ProgramClock& clock, const boardprogram& p,
                                 int instructionnumber, std::int64_t msPerUnit, RuleKeeper* keeper) {
    using Kind = quillon::detail::Step::Kind;
    const auto k = static_cast<std::size_t>(instructionnumber);
    const inst& in = p.program[k];
    const quillon::detail::Step& step = p.steps[k];
    Serialrelay* board = p.board;
    if (keeper != nullptr) return ruledCommand(stopper, clock, p, in, step, msPerUnit, *keeper);
    if (step.kind != Kind::Time) clock.spend(board->writeTime());
    switch (step.kind) {
    case Kind::All: {
        const std::size_t count =
            static_cast<std::size_t>(std::max<std::int32_t>(0, p.configuration.relaynumber));
        return board->setState(std::vector<int>(count, step.on ? 1 : 0)) == 1 ? 1 : -1;
    }
    case Kind::Time: {
        // A negative pause is no pause rather than an endless one.
        // It ends when the clock says, not a length after its own start:
        // the overshoots of the pauses before it do not add up.
        const std::int64_t ms = static_cast<std::int64_t>(in.intparameter) * msPerUnit;
        if (ms > 0) stopper.pauseUntil(clock.spend(std::chrono::milliseconds(ms)));
        return 1;
    }
    case Kind::Mask:
        return board->setState(std::vector<int>(in.arrayparameter.begin(), in.arrayparameter.end())) == 1 ? 1 : -1;
    case Kind::Relay: {
        const auto relay = static_cast<std::size_t>(step.relay);
        std::vector<int> state = board->getState();
        if (state.size() < relay) state.resize(relay, 0);
        state[relay - 1] = in.intparameter;
        return board->setState(std::move(state)) == 1 ? 1 : -1;
    }
    }
    return 1;
}

int Interpreter::ruledCommand(quillon::Stopper& stopper, quillon::ProgramClock& clock, const boardprogram& p,
                              const inst& in, const quillon::detail::Step& step, std::int64_t msPerUnit,
                              RuleKeeper& keeper) {
    using Kind = quillon::detail::Step::Kind;
    Serialrelay& board = *p.board;
    // The rules plan from what an HID module holds now, a relay another
    // program switched on included: the driver keeps such a relay, and a
    // plan from an older state would put it on beside another of its group.
    if (step.kind != Kind::Time) (void)board.moduleAnswers();
    switch (step.kind) {
    case Kind::All: {
        const std::size_t count =
            static_cast<std::size_t>(std::max<std::int32_t>(0, p.configuration.relaynumber));
        return ruledWrite(stopper, clock, board, keeper.rules, keeper.onSince, std::vector<int>(count, step.on ? 1 : 0));
    }
    case Kind::Time: {
        // The pause ends early at each limit deadline, for the write that
        // switches the relay off, and then goes on to its end on the clock:
        // the limit's write does not lengthen the program.
        const std::int64_t ms = static_cast<std::int64_t>(in.intparameter) * msPerUnit;
        if (ms <= 0) return 1;
        const auto end = clock.spend(std::chrono::milliseconds(ms));
        for (;;) {
            const auto deadline = quillon::nextLimitDeadline(keeper.rules, keeper.onSince);
            const auto until = deadline && *deadline < end ? *deadline : end;
            if (until > Clock::now() && stopper.pauseUntil(until)) return 1;
            if (stopper.stopRequested()) return 1;
            if (until == end) return 1;
            if (!expireLimits(board, p.id, keeper.observer, keeper.rules, keeper.onSince)) return -1;
        }
    }
    case Kind::Mask:
        return ruledWrite(stopper, clock, board, keeper.rules, keeper.onSince,
                          std::vector<int>(in.arrayparameter.begin(), in.arrayparameter.end()));
    case Kind::Relay: {
        // One relay switched on takes the others of its groups off first,
        // as a command to that relay does everywhere else.
        const auto relay = static_cast<std::size_t>(step.relay);
        std::vector<int> state = board.getState();
        if (state.size() < relay) state.resize(relay, 0);
        quillon::RelayRequest request(state.size());
        request[relay - 1] = in.intparameter != 0;
        quillon::applyRequest(keeper.rules, state, request);
        state[relay - 1] = in.intparameter;
        return ruledWrite(stopper, clock, board, keeper.rules, keeper.onSince, std::move(state));
    }
    }
    return 1;
}
