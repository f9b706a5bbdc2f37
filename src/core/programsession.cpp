#include "programsession.h"

#include <algorithm>
#include <atomic>

#include "relayrules.h"
#include "serialrelay.h"

namespace quillon {

ProgramSession::ProgramSession(const std::string& file, Interpreter::LoadMessages messages, bool* started)
    : interp(std::make_unique<Interpreter>(file, started != nullptr ? started : &ownStarted, messages))
{
    pair();
}

ProgramSession::ProgramSession(std::unique_ptr<Interpreter> loaded) : interp(std::move(loaded))
{
    // No program at all loads as a file that is not there: every call stays
    // harmless and the load's fault says so, on no console.
    if (!interp) interp = std::make_unique<Interpreter>(std::string(), &ownStarted, Interpreter::LoadMessages::Kept);
    pair();
}

ProgramSession::~ProgramSession() = default;

void ProgramSession::pair()
{
    loadFault = interp->get_errorString();
    if (!loadFault.empty()) return;
    // A pairing fault leaves the programs as far as they paired: the window
    // still lists and runs the ones that did.
    if (interp->match_conf_prog() != 1) pairFault = interp->get_errorString();
    items = interp->get_boardprogram();
}

const boardprogram* ProgramSession::program(std::string_view id) const
{
    const auto it = std::find_if(items.begin(), items.end(), [id](const boardprogram& p) { return p.id == id; });
    return it == items.end() ? nullptr : &*it;
}

std::string ProgramSession::setRules(const std::string& id, const RelayRules& rules)
{
    return interp->set_rules(id, rules) == 1 ? std::string() : interp->get_errorString();
}

std::string ProgramSession::countMismatch(int has, int expected)
{
    return std::string(Interpreter::kNoMatchingHardware) + " (the board has " + std::to_string(has) +
           " relays, the program expects " + std::to_string(expected) + ")";
}

std::string ProgramSession::bind(const std::string& id, Serialrelay* board)
{
    if (interp->match_hardware(board, id) == 1) return {};
    const boardprogram* p = program(id);
    if (board == nullptr || p == nullptr) return interp->get_errorString();
    return countMismatch(board->getRelayNumber(), p->configuration.relaynumber);
}

void ProgramSession::unbindAll()
{
    interp->unmap_all();
}

void ProgramSession::onRule(RuleObserver hook)
{
    interp->set_rule_observer(std::move(hook));
}

std::string ProgramSession::start()
{
    // Each run reports into progress of its own: a worker of an earlier run
    // that still ends writes only into the one it was started with.
    auto progress = std::make_shared<RunProgress>();
    origin = Clock::now();
    stoppedAt = {};
    progress->addBound(interp->get_boardprogram(), origin);
    std::vector<std::string> ids;
    for (const ProgramProgress& line : progress->programs()) ids.push_back(line.id);
    Interpreter* run = interp.get();
    auto gaveUp = std::make_shared<std::atomic<bool>>(false);
    interp->set_observer([progress, run, ids, gaveUp, policy = failurePolicy,
                          hook = instructionHook](const InstructionEvent& e) {
        progress->record(e, Clock::now());
        if (e.result != 1) {
            // Stopped here, before the worker's next instruction: exactly
            // the number of failures allowed, however fast they come.
            if (policy.stopRunOnFailure) {
                for (const std::string& id : ids) run->stop_program(id);
                *gaveUp = true;
            } else if (policy.maxInRow > 0 && progress->consecutiveFailures(e.id) >= policy.maxInRow) {
                run->stop_program(e.id);
                *gaveUp = true;
            }
        }
        if (hook) hook(e);
    });
    policyStopped = std::move(gaveUp);
    interp->set_end_observer(endHook);
    current = std::move(progress);
    failedAt = StartStep::Create;
    if (interp->create_thread() != 1) return interp->get_errorString();
    failedAt = StartStep::Start;
    if ((startingHook && !startingHook()) || interp->start_thread() != 1) {
        // The workers run from their creation: a run that did not start
        // must not go on driving its boards.
        stop();
        interp->wait_threads();
        return "Error: Failed to start threads";
    }
    return {};
}

bool ProgramSession::running() const
{
    return interp->threads_running();
}

bool ProgramSession::ended()
{
    return interp->wait_threads_for(std::chrono::milliseconds(0));
}

void ProgramSession::stopProgram(const std::string& id)
{
    interp->stop_program(id);
    current->stopProgram(id);
}

void ProgramSession::stop()
{
    interp->stop_thread();
    current->stopAll();
    if (stoppedAt == Clock::time_point{}) stoppedAt = Clock::now();
}

bool ProgramSession::wait(std::chrono::milliseconds grace)
{
    return interp->wait_threads_for(grace);
}

std::vector<ProgramProgress> ProgramSession::stuck() const
{
    return current->idleSince(stoppedAt == Clock::time_point{} ? Clock::now() : stoppedAt);
}

ProgramState ProgramSession::outcome() const
{
    if (policyStopped && policyStopped->load()) return ProgramState::Stopped;
    const std::vector<ProgramProgress> lines = current->programs();
    if (std::any_of(lines.begin(), lines.end(), [](const ProgramProgress& l) { return l.state == ProgramState::Stopped; }))
        return ProgramState::Stopped;
    if (std::any_of(lines.begin(), lines.end(), [](const ProgramProgress& l) { return l.state == ProgramState::Running; }))
        return ProgramState::Running;
    return ProgramState::Ended;
}

std::string ProgramSession::lastError() const
{
    return interp->get_errorString();
}

}  // namespace quillon
