/*
 * Keeps a progress line for each program added to a run, together with a run-wide failure count
 * and the latest failure text. Lines must be added before their events arrive, because an event
 * with an unknown id updates no line. A line leaves Running for Ended or Stopped, and nothing here
 * turns it back. One lock guards all of this, and readers get copies, so workers can record while
 * others look.
 */
#include "runprogress.h"

#include <algorithm>

#include "serialrelay.h"

namespace quillon {

void RunProgress::add(const std::string& id, int board, std::size_t length, bool loop, Clock::time_point start)
{
    ProgramProgress line;
    line.id = id;
    line.board = board;
    line.length = length;
    line.loop = loop;
    // Until the first instruction completes, idle time is measured from the start.
    line.lastCompleted = start;
    // An empty program has no last instruction for record to recognise, so it has to end here,
    // even when it loops.
    if (length == 0) line.state = ProgramState::Ended;
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(std::move(line));
}

// Programs without a board get no line. The lock is left to add, because taking it here as well
// would lock the same mutex twice.
void RunProgress::addBound(const std::vector<boardprogram>& programs, Clock::time_point start)
{
    for (const boardprogram& p : programs)
        if (p.board != nullptr)
            add(p.id, p.board->getId(), p.program.size(), p.configuration.loop, start);
}

void RunProgress::record(const InstructionEvent& event, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(lock);
    // Any result other than 1 is a failure, and it counts for the run even if no line has this id.
    if (event.result != 1) {
        ++failed;
        failure = instructionFailure(event.id);
    }
    for (ProgramProgress& line : lines) {
        if (line.id != event.id) continue;
        ++line.executed;
        line.lastCompleted = now;
        // A pause writes nothing: it neither adds to nor breaks a row of
        // failed writes.
        if (event.result != 1) {
            ++line.failed;
            ++line.consecutiveFailures;
        } else if (event.instruction.function != "time") {
            line.consecutiveFailures = 0;
        }
        // The index counts from 0, so a program of length 3 ends at index 2, whether or not that
        // instruction succeeded. A program already stopped stays Stopped.
        if (line.state == ProgramState::Running && !line.loop &&
            static_cast<std::size_t>(event.index) + 1 == line.length)
            line.state = ProgramState::Ended;
        break;
    }
}

void RunProgress::stopAll()
{
    std::lock_guard<std::mutex> guard(lock);
    for (ProgramProgress& line : lines)
        if (line.state == ProgramState::Running) line.state = ProgramState::Stopped;
}

// Returns true only when this call did the stopping; an unknown, ended or already stopped program
// gives false.
bool RunProgress::stopProgram(const std::string& id)
{
    std::lock_guard<std::mutex> guard(lock);
    for (ProgramProgress& line : lines) {
        if (line.id != id || line.state != ProgramState::Running) continue;
        line.state = ProgramState::Stopped;
        line.stoppedAlone = true;
        return true;
    }
    return false;
}

bool RunProgress::anyRunning() const
{
    std::lock_guard<std::mutex> guard(lock);
    return std::any_of(lines.begin(), lines.end(),
                       [](const ProgramProgress& line) { return line.state == ProgramState::Running; });
}

unsigned long RunProgress::consecutiveFailures(const std::string& id) const
{
    std::lock_guard<std::mutex> guard(lock);
    for (const ProgramProgress& line : lines)
        if (line.id == id) return line.consecutiveFailures;
    return 0;
}

std::vector<ProgramProgress> RunProgress::programs() const
{
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

bool RunProgress::runsOn(int board) const
{
    std::lock_guard<std::mutex> guard(lock);
    return std::any_of(lines.begin(), lines.end(), [board](const ProgramProgress& line) {
        return line.board == board && line.state == ProgramState::Running;
    });
}

// Looping programs are ignored, and with no one-shot at all the answer is false. A one-shot
// stopped on its own counts as done, but one stopped by stopAll does not.
bool RunProgress::allOneShotsEnded() const
{
    std::lock_guard<std::mutex> guard(lock);
    bool any = false;
    for (const ProgramProgress& line : lines) {
        if (line.loop) continue;
        any = true;
        if (line.state != ProgramState::Ended && !line.stoppedAlone) return false;
    }
    return any;
}

unsigned long RunProgress::failures() const
{
    std::lock_guard<std::mutex> guard(lock);
    return failed;
}

std::string RunProgress::lastFailure() const
{
    std::lock_guard<std::mutex> guard(lock);
    return failure;
}

// Programs stopped by stopAll are still listed, unlike those ended or stopped alone. A completion
// exactly at the given time is not idle.
std::vector<ProgramProgress> RunProgress::idleSince(Clock::time_point when) const
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<ProgramProgress> out;
    for (const ProgramProgress& line : lines)
        if (line.state != ProgramState::Ended && !line.stoppedAlone && line.lastCompleted < when)
            out.push_back(line);
    return out;
}

}  // namespace quillon
