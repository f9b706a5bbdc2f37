// RunProgress: observer events in, the run's state out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runprogress.h"

namespace {

using quillon::ProgramState;
using quillon::RunProgress;
using Clock = RunProgress::Clock;
using namespace std::chrono_literals;

// A one-shot program of length 0 has nothing to wait for and is ended as soon as it is added.
struct Program {
    const char* id;
    std::size_t length;
    bool loop;
};

// One executed instruction: program, index, result.
struct Event {
    const char* id;
    int index;
    // The rows use 1 for a success and -1 for a failure.
    int result = 1;
};

// `states` and `executed` have one entry for each program, in the order the programs are added.
// The two failure fields belong to the whole run, so they also count an event whose program is not
// in it.
struct Expected {
    std::vector<ProgramState> states;
    std::vector<unsigned long long> executed;
    bool allOneShotsEnded;
    unsigned long failures;
    std::string lastFailure;
};

struct Case {
    const char* what;
    std::vector<Program> programs;
    std::vector<Event> events;
    bool stop;  // the operator stops the run after `events`
    Expected expected;
    std::vector<Event> afterStop = {};  // what the workers still report then
};

// Each row plays a run in a fixed order: add the programs, feed the events, stop if asked, feed
// what comes late, then compare. A late event still counts as executed but changes no state: B
// with 3 instructions goes from 1 to 2 executed and remains Stopped.
TEST(RunProgress, EventSequencesGiveTheRunsState)
{
    using S = ProgramState;
    // All one-shots have ended only if there is at least one and each got to its last instruction.
    // Loops are left out of the question, and a stopped one-shot does not count as ended: A ended
    // beside a running L gives true, L alone gives false, and A ended beside a stopped B gives
    // false.
    const Case cases[] = {
        {"a one-shot program ends with its last instruction",
         {{"A", 2, false}},
         {{"A", 0}, {"A", 1}},
         false,
         {{S::Ended}, {2}, true, 0, ""}},
        {"one instruction short is still running",
         {{"A", 3, false}},
         {{"A", 0}, {"A", 1}},
         false,
         {{S::Running}, {2}, false, 0, ""}},
        {"a failed last instruction still ends it, and is the last failure",
         {{"A", 2, false}, {"B", 1, false}},
         {{"B", 0, -1}, {"A", 0}, {"A", 1, -1}},
         false,
         {{S::Ended, S::Ended}, {2, 1}, true, 2, "Error : A Failed"}},
        {"a looping program never ends by itself",
         {{"L", 2, true}},
         {{"L", 0}, {"L", 1}, {"L", 0}, {"L", 1}, {"L", 0}},
         false,
         {{S::Running}, {5}, false, 0, ""}},
        {"loops alone: never all one-shots ended",
         {{"L", 1, true}},
         {},
         true,
         {{S::Stopped}, {0}, false, 0, ""}},
        {"one-shots ended while a loop runs on",
         {{"A", 1, false}, {"L", 1, true}},
         {{"A", 0}, {"L", 0}},
         false,
         {{S::Ended, S::Running}, {1, 1}, true, 0, ""}},
        {"an empty program is ended from the start",
         {{"E", 0, false}, {"A", 1, false}},
         {{"A", 0}},
         false,
         {{S::Ended, S::Ended}, {0, 1}, true, 0, ""}},
        {"a stop stops the running ones and leaves the ended",
         {{"A", 1, false}, {"B", 5, false}, {"L", 2, true}},
         {{"A", 0}, {"B", 0}, {"L", 0}},
         true,
         {{S::Ended, S::Stopped, S::Stopped}, {1, 1, 1}, false, 0, ""}},
        {"news after a stop does not revive a program",
         {{"B", 3, false}},
         {{"B", 0}},
         true,
         {{S::Stopped}, {2}, false, 0, ""},
         {{"B", 1}}},
        {"nor does its last instruction end it",
         {{"B", 2, false}},
         {{"B", 0}},
         true,
         {{S::Stopped}, {2}, false, 0, ""},
         {{"B", 1}}},
        {"an event of a program not in the run is ignored",
         {{"A", 1, false}},
         {{"X", 0, -1}},
         false,
         {{S::Running}, {0}, false, 1, "Error : X Failed"}},
    };
    // One instruction serves all events, since the rows differ only in program, index and result.
    const inst anything;
    for (const Case& c : cases) {
        RunProgress progress;
        const auto start = Clock::now();
        int board = 0;
        for (const Program& p : c.programs) progress.add(p.id, board++, p.length, p.loop, start);
        auto feed = [&](const std::vector<Event>& events) {
            for (const Event& e : events) {
                const std::string id = e.id;
                // The 0 after the id is the same for each event, although the programs are added
                // with boards 0, 1, 2. The second program of a row still gets its own counts, so
                // an event finds its program by id.
                progress.record(InstructionEvent{id, 0, e.index, anything, e.result, start, start}, start + 1ms);
            }
        };
        feed(c.events);
        if (c.stop) progress.stopAll();
        feed(c.afterStop);

        const auto programs = progress.programs();
        // This has to end the test on a mismatch, because the loop below indexes the expected
        // vectors by the size of `programs`.
        ASSERT_EQ(programs.size(), c.expected.states.size()) << c.what;
        for (std::size_t i = 0; i < programs.size(); ++i) {
            EXPECT_EQ(programs[i].state, c.expected.states[i]) << c.what << ": " << programs[i].id;
            EXPECT_EQ(programs[i].executed, c.expected.executed[i]) << c.what << ": " << programs[i].id;
        }
        EXPECT_EQ(progress.allOneShotsEnded(), c.expected.allOneShotsEnded) << c.what;
        EXPECT_EQ(progress.failures(), c.expected.failures) << c.what;
        EXPECT_EQ(progress.lastFailure(), c.expected.lastFailure) << c.what;
    }
}

// Failures counted per program, in a row until a success; one program
// stopped alone while another runs on.
TEST(RunProgress, FailuresInARowAndAProgramStoppedAlone)
{
    RunProgress progress;
    const auto start = Clock::now();
    // Both programs loop, so neither can end by itself while the failures are counted.
    progress.add("A", 0, 2, true, start);
    progress.add("B", 1, 2, true, start);
    const inst anything;
    const std::string a = "A", b = "B";
    struct Step {
        // A reference, so the strings `a` and `b` must outlive the steps.
        const std::string& id;
        int result;
        unsigned long inARowAfter;
    };
    // The failure of B between those of A does not break A's row. A's success sets its row back to
    // 0, and the three failures after it count up from 1 again.
    const Step steps[] = {{a, -1, 1}, {a, -1, 2}, {b, -1, 1}, {a, 1, 0}, {a, -1, 1}, {a, -1, 2}, {a, -1, 3}};
    for (const Step& step : steps) {
        progress.record(InstructionEvent{step.id, 0, 0, anything, step.result, start, start}, start + 1ms);
        for (const auto& p : progress.programs())
            if (p.id == step.id) {
                EXPECT_EQ(p.consecutiveFailures, step.inARowAfter);
            }
    }
    // A success resets the row but not the total: A failed twice before it and three times after,
    // which makes 5, and B's one brings the run to 6.
    EXPECT_EQ(progress.programs()[0].failed, 5u);
    EXPECT_EQ(progress.programs()[1].failed, 1u);
    EXPECT_EQ(progress.failures(), 6u);

    // True only when the call stops a running program, so a second stop and an unknown id both
    // give false.
    EXPECT_TRUE(progress.stopProgram("A"));
    EXPECT_FALSE(progress.stopProgram("A"));
    EXPECT_FALSE(progress.stopProgram("X"));
    EXPECT_EQ(progress.programs()[0].state, ProgramState::Stopped);
    EXPECT_TRUE(progress.anyRunning());
    // A stopped alone has ended its worker: it is not one held in a write.
    const auto idle = progress.idleSince(start + 3ms);
    // Both programs last completed something at +1 ms, before the +3 ms asked about, so A is left
    // out for being stopped and not for its time.
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].id, "B");
    EXPECT_TRUE(progress.stopProgram("B"));
    EXPECT_FALSE(progress.anyRunning());
}

TEST(RunProgress, PassesPositionAndTheProgramsIdleSinceAStop)
{
    RunProgress progress;
    const auto start = Clock::now();
    progress.add("L", 0, 3, true, start);
    progress.add("A", 1, 2, false, start);
    progress.add("B", 2, 4, false, start);
    const inst anything;
    const std::string l = "L", a = "A", b = "B";
    // The indexes go 0, 1, 2, 0, 1, 2, 0: two full passes of three instructions and one
    // instruction into the third, hence 2 passes and position 1 below.
    for (int k = 0; k < 7; ++k) progress.record(InstructionEvent{l, 0, k % 3, anything, 1, start, start}, start + 1ms);
    progress.record(InstructionEvent{a, 1, 0, anything, 1, start, start}, start + 1ms);
    // The second of A's two instructions ends it, which is why it appears neither among the idle
    // programs nor on a running board below.
    progress.record(InstructionEvent{a, 1, 1, anything, 1, start, start}, start + 1ms);
    progress.record(InstructionEvent{b, 2, 0, anything, 1, start, start}, start + 5ms);

    const auto programs = progress.programs();
    EXPECT_EQ(programs[0].passes(), 2u);
    EXPECT_EQ(programs[0].position(), 1u);
    EXPECT_EQ(programs[0].board, 0);
    // The time comes from the second argument of `record`; the times inside the event are both
    // `start`.
    EXPECT_EQ(programs[2].lastCompleted, start + 5ms);

    // Stopped at +3 ms: L completed nothing since, B did; A had ended.
    const auto idle = progress.idleSince(start + 3ms);
    // L's last instruction was recorded at +1 ms and B's at +5 ms, so only L has been quiet since
    // +3 ms.
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].id, "L");

    // Which boards a program still runs on: L's and B's, not ended A's nor
    // a board of no program; none once stopped.
    const std::vector<bool> running = {progress.runsOn(0), progress.runsOn(1), progress.runsOn(2),
                                       progress.runsOn(3)};
    // Board 3 was never given to a program, and asking about it is allowed and gives false.
    EXPECT_EQ(running, (std::vector<bool>{true, false, true, false}));
    progress.stopAll();
    EXPECT_FALSE(progress.runsOn(0));
    EXPECT_FALSE(progress.runsOn(2));
}

}  // namespace
