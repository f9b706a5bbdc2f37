// Relay programs: running. One worker thread per bound program, each on its
// own copy of the program and with a stopper of its own, which it tests
// before every instruction and pauses through: the whole run or one program
// can be stopped.
#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "interpreter.h"
#include "platform.h"
#include "programrun.h"
#include "serialrelay.h"

std::string instructionFailure(const std::string& id) { return "Error : " + id + " Failed"; }

Interpreter::~Interpreter() {
    if (stopFlag) stopFlag->requestStop();
    joinWorkers();
}

void Interpreter::set_observer(InstructionObserver fn) { observer = std::move(fn); }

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

void Interpreter::execute(Run& run, quillon::Stopper& stopper, const boardprogram& p, int instructionnumber,
                          std::int64_t msPerUnit) {
    const auto started = std::chrono::steady_clock::now();
    const int result = inst_to_command(stopper, p, instructionnumber, msPerUnit);
    const auto finished = std::chrono::steady_clock::now();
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
    for (int k = 0; k < count; ++k) {
        if (stopper.stopRequested()) return;
        execute(run, stopper, p, k, unit);
    }
}

void Interpreter::loop_command(Run& run, quillon::Stopper& stopper, boardprogram p) {
    // An empty list has nothing to repeat: ending at once keeps the worker
    // from spinning.
    if (p.program.empty()) return;
    const int count = static_cast<int>(p.program.size());
    const std::int64_t unit = msPerUnitOf(p);
    constexpr auto minimumPass = std::chrono::milliseconds(1);
    for (;;) {
        const auto passStart = std::chrono::steady_clock::now();
        for (int k = 0; k < count; ++k) {
            if (stopper.stopRequested()) return;
            execute(run, stopper, p, k, unit);
        }
        // A pass that took no time at all (only zero pauses, or writes that
        // fail at once) would spin; such a pass is stretched to 1 ms.
        // Passes with a real write or pause are never delayed.
        const auto spent = std::chrono::steady_clock::now() - passStart;
        if (spent < minimumPass)
            stopper.pause(std::chrono::ceil<std::chrono::milliseconds>(minimumPass - spent));
    }
}

int Interpreter::inst_to_command(quillon::Stopper& stopper, const boardprogram& p, int instructionnumber,
                                 std::int64_t msPerUnit) {
    using Kind = quillon::detail::Step::Kind;
    const auto k = static_cast<std::size_t>(instructionnumber);
    const inst& in = p.program[k];
    const quillon::detail::Step& step = p.steps[k];
    Serialrelay* board = p.board;
    switch (step.kind) {
    case Kind::All: {
        const std::size_t count =
            static_cast<std::size_t>(std::max<std::int32_t>(0, p.configuration.relaynumber));
        return board->setState(std::vector<int>(count, step.on ? 1 : 0)) == 1 ? 1 : -1;
    }
    case Kind::Time: {
        // A negative pause is no pause rather than an endless one.
        const std::int64_t ms = static_cast<std::int64_t>(in.intparameter) * msPerUnit;
        if (ms > 0) stopper.pause(std::chrono::milliseconds(ms));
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
