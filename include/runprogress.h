// RunProgress: where a run of a relay program stands, worked out from the
// Interpreter's observer events. The front ends word it their own way (the
// Programmer page's state lines, quillon-run's end of run and its report of
// a board that hangs); what counts as ended or stopped is decided here.
//
// record() is called on the program workers, everything else on any thread;
// every member is guarded by one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "interpreter.h"

namespace quillon {

enum class ProgramState { Running, Ended, Stopped };

struct ProgramProgress {
    using Clock = std::chrono::steady_clock;
    std::string id;          // the board program's identifier
    int board = -1;          // the bound board's number
    std::size_t length = 0;  // instructions in the program
    bool loop = false;
    ProgramState state = ProgramState::Running;
    unsigned long long executed = 0;  // instructions done, all passes
    unsigned long failed = 0;               // instructions that failed, all passes
    // Writes failed in a row, up to the last instruction done; pauses are
    // no writes, they neither count nor break the row.
    unsigned long consecutiveFailures = 0;
    // Stopped on its own (stopProgram), while the others ran on.
    bool stoppedAlone = false;
    // When the last instruction completed (the run's start until then).
    Clock::time_point lastCompleted{};

    // Passes completed, for a looping program.
    unsigned long long passes() const { return length == 0 ? 0 : executed / length; }
    // The instruction the worker is at now, 0-based (the one after the last
    // one done).
    std::size_t position() const { return length == 0 ? 0 : static_cast<std::size_t>(executed % length); }
};

class RunProgress {
public:
    using Clock = ProgramProgress::Clock;

    // One program that runs on a board; before the run starts. An empty
    // program is ended from the start (its worker has nothing to do).
    void add(const std::string& id, int board, std::size_t length, bool loop, Clock::time_point start);
    // The run's programs with their boards, as the Interpreter holds them.
    void addBound(const std::vector<boardprogram>& programs, Clock::time_point start);

    // One observer event. A one-shot program ends with its last instruction,
    // whether it succeeded or not.
    void record(const InstructionEvent& event, Clock::time_point now);
    // The operator stopped the run: every program still running is stopped.
    void stopAll();
    // Program `id` alone was stopped (its board kept failing); false when it
    // was not running.
    bool stopProgram(const std::string& id);
    // At least one program is still running.
    bool anyRunning() const;
    // Writes of program `id` failed in a row (see ProgramProgress; 0 for a
    // program not in the run).
    unsigned long consecutiveFailures(const std::string& id) const;

    std::vector<ProgramProgress> programs() const;
    // A program bound to board `board` is still running: neither ended nor
    // stopped, so its worker goes on writing to that board.
    bool runsOn(int board) const;
    // At least one one-shot program, and every one of them has ended (or was
    // stopped alone).
    bool allOneShotsEnded() const;
    // Instructions that failed, and the text of the last failure ("" if none).
    unsigned long failures() const;
    std::string lastFailure() const;
    // The programs not ended whose last instruction completed before `when`:
    // after a stop, the ones still held in a board write (one stopped alone
    // had ended its write when it was stopped).
    std::vector<ProgramProgress> idleSince(Clock::time_point when) const;

private:
    mutable std::mutex lock;
    std::vector<ProgramProgress> lines;
    unsigned long failed = 0;
    std::string failure;
};

}  // namespace quillon
