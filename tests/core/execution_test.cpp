// Relay programs running on simulated boards through the real serial path:
// what each board receives, and how runs stop and restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interpreter.h"
#include "programclock.h"
#include "relayrules.h"
#include "bench.h"
#include "serialrelay.h"
#include "simboard.h"
#include "simfixture.h"

namespace {

using namespace std::chrono_literals;
using serialtest::relaysOn;
using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;

// A simulated board with a driver opened and initialised on it; what the
// board received during initialisation is forgotten.
struct Bench : serialtest::BoardRig {
    explicit Bench(BoardKind kind, int relays, int id = 0)
        : BoardRig(BoardConfig{kind, relays, 0x01, 0x00, ""}, relays, id) {
        if (relay.initBoard() != 1) throw std::runtime_error("board did not start");
        sim.clearReceived();
    }
    ~Bench() { relay.closeCom(); }

    // Dogwood frames (0C low high) received so far, as 16-relay states.
    std::vector<std::vector<int>> dogwoodStates() const {
        std::vector<std::vector<int>> states;
        const auto bytes = sim.receivedBytes();
        for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
            EXPECT_EQ(bytes[i], 0x0C);
            std::vector<int> s(16);
            for (int r = 0; r < 8; ++r) {
                s[static_cast<std::size_t>(r)] = (bytes[i + 1] >> r) & 1;
                s[static_cast<std::size_t>(r + 8)] = (bytes[i + 2] >> r) & 1;
            }
            states.push_back(s);
        }
        EXPECT_EQ(bytes.size() % 3, 0u);
        return states;
    }
};

std::string program(const std::string& id, int relays, const std::string& timebase, bool loop,
                    const std::string& instructions) {
    return "config:\n  - board: " + id + "\n    relaynumber: " + std::to_string(relays) + "\n    timebase: " +
           timebase + "\n    loop: " + (loop ? "true" : "false") + "\nprogram:\n  - board: " + id +
           "\n    instructions:\n" + instructions;
}

// Joins two single-board programs into one file.
std::string twoPrograms(const std::string& first, const std::string& second) {
    const auto split = [](const std::string& text, std::string& conf, std::string& prog) {
        const auto at = text.find("program:\n");
        conf = text.substr(std::string("config:\n").size(), at - std::string("config:\n").size());
        prog = text.substr(at + std::string("program:\n").size());
    };
    std::string c1, p1, c2, p2;
    split(first, c1, p1);
    split(second, c2, p2);
    return "config:\n" + c1 + c2 + "program:\n" + p1 + p2;
}

std::unique_ptr<Interpreter> loaded(const std::string& yaml) {
    auto interp = std::make_unique<Interpreter>(Interpreter::FromText{yaml}, nullptr);
    EXPECT_EQ(interp->get_errorString(), "");
    EXPECT_EQ(interp->match_conf_prog(), 1);
    return interp;
}

// Collects observer events; safe to read while workers run.
struct Events {
    struct Seen {
        std::string id;
        int index;
        int result;
        int worker;  // numbered in order of first event; thread ids may be reused
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point finished;
    };
    InstructionObserver observer() {
        return [this](const InstructionEvent& e) {
            static std::atomic<int> nextWorker{0};
            thread_local const int worker = nextWorker++;
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back({e.id, e.index, e.result, worker, e.started, e.finished});
        };
    }
    std::vector<Seen> copy() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
    std::mutex lock;
    std::vector<Seen> seen;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

TEST(Execution, LoopingAndOneShotProgramsRunSideBySide) {
    Bench a(BoardKind::Dogwood, 16, 0);
    Bench b(BoardKind::Dogwood, 16, 1);
    auto interp = loaded(twoPrograms(program("A", 16, "ms", true,
                                             "      - inst: all\n        state: 1\n"
                                             "      - inst: time\n        delay: 10\n"
                                             "      - inst: all\n        state: 0\n"
                                             "      - inst: time\n        delay: 10\n"),
                                     program("B", 16, "ms", false,
                                             "      - inst: k3\n        state: 1\n"
                                             "      - inst: k12\n        state: 1\n"
                                             "      - inst: mask\n        commandarray: [0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,1]\n"
                                             "      - inst: k3\n        state: 1\n")));
    ASSERT_EQ(interp->match_hardware(&a.relay, "A"), 1);
    ASSERT_EQ(interp->match_hardware(&b.relay, "B"), 1);
    ASSERT_EQ(interp->create_thread(), 1);
    ASSERT_EQ(interp->start_thread(), 1);

    // B ends by itself; a relay instruction writes the whole state again,
    // starting from what the board last wrote.
    ASSERT_TRUE(b.sim.waitForBytes(12, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.dogwoodStates(), (std::vector<std::vector<int>>{relaysOn({3}), relaysOn({3, 12}), relaysOn({2, 16}),
                                                                 relaysOn({2, 3, 16})}));
    // A keeps looping.
    EXPECT_TRUE(interp->threads_running());
    ASSERT_TRUE(a.sim.waitForBytes(3 * 6, 5s));
    interp->stop_thread();
    ASSERT_TRUE(interp->wait_threads_for(5s));
    EXPECT_FALSE(interp->threads_running());
    const auto states = a.dogwoodStates();
    for (std::size_t i = 0; i < states.size(); ++i)
        EXPECT_EQ(states[i], std::vector<int>(16, i % 2 == 0 ? 1 : 0)) << i;
    EXPECT_EQ(interp->get_errorString(), "");
}

TEST(Execution, StartAndStopSetTheStartedFlag) {
    Bench a(BoardKind::Dogwood, 16);
    bool started = false;
    Interpreter interp(Interpreter::FromText{program("A", 16, "ms", false, "      - inst: all\n        state: 1\n")},
                       &started);
    ASSERT_EQ(interp.match_conf_prog(), 1);
    ASSERT_EQ(interp.match_hardware(&a.relay, "A"), 1);
    ASSERT_EQ(interp.create_thread(), 1);
    EXPECT_FALSE(started);
    interp.start_thread();
    EXPECT_TRUE(started);
    interp.wait_threads();
    EXPECT_TRUE(started);  // a program that ends by itself leaves the flag set
    interp.stop_thread();
    EXPECT_FALSE(started);
}

TEST(Execution, TimeBasesScaleThePause) {
    Bench s(BoardKind::Dogwood, 16, 0);
    Bench ms(BoardKind::Dogwood, 16, 1);
    const std::string body = "      - inst: all\n        state: 1\n"
                             "      - inst: time\n        delay: DELAY\n"
                             "      - inst: all\n        state: 0\n";
    auto withDelay = [&](const std::string& d) {
        std::string text = body;
        text.replace(text.find("DELAY"), 5, d);
        return text;
    };
    auto interp = loaded(twoPrograms(program("S", 16, "s", false, withDelay("1")),
                                     program("M", 16, "ms", false, withDelay("200"))));
    interp->match_hardware(&s.relay, "S");
    interp->match_hardware(&ms.relay, "M");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    interp->wait_threads();

    auto gap = [](const SimBoard& sim) {
        const auto rx = sim.received();
        EXPECT_EQ(rx.size(), 6u);
        return std::chrono::duration_cast<std::chrono::milliseconds>(rx.at(3).at - rx.at(0).at);
    };
    // Each pause comes after the 20 ms the first frame costs.
    const auto second = gap(s.sim);
    EXPECT_GE(second, 1000ms);
    EXPECT_LT(second, 1600ms);
    const auto milli = gap(ms.sim);
    EXPECT_GE(milli, 200ms);
    EXPECT_LT(milli, 700ms);
}

TEST(Execution, AllSwitchesOnOnlyForStateOne) {
    Bench a(BoardKind::Dogwood, 16);
    auto interp = loaded(program("A", 16, "ms", false,
                                 "      - inst: all\n        state: 1\n"
                                 "      - inst: all\n        state: 0\n"
                                 "      - inst: all\n        state: 1\n"
                                 "      - inst: all\n        state: 2\n"
                                 "      - inst: all\n        state: 01\n"));
    interp->match_hardware(&a.relay, "A");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    interp->wait_threads();
    const std::vector<int> on(16, 1), off(16, 0);
    EXPECT_EQ(a.dogwoodStates(), (std::vector<std::vector<int>>{on, off, on, off, off}));
}

TEST(Execution, AllUsesTheConfiguredRelayCount) {
    Bench a(BoardKind::Alder, 8);
    auto interp = loaded(program("A", 8, "ms", false,
                                 "      - inst: all\n        state: 1\n"
                                 "      - inst: k6\n        state: 0\n"));
    interp->match_hardware(&a.relay, "A");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    interp->wait_threads();
    // Active-low state bytes: all eight on, then relay 6 off.
    EXPECT_EQ(a.sim.receivedBytes(), (std::vector<std::uint8_t>{0x00, 0x20}));
    EXPECT_EQ(a.sim.relays(), (std::vector<int>{1, 1, 1, 1, 1, 0, 1, 1}));
}

TEST(Execution, RelayAboveTheBoardsCountStillWrites) {
    Bench a(BoardKind::Alder, 4);
    auto interp = loaded(program("A", 4, "ms", false, "      - inst: k6\n        state: 1\n"));
    interp->match_hardware(&a.relay, "A");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    interp->wait_threads();
    EXPECT_EQ(a.sim.receivedBytes(), (std::vector<std::uint8_t>{0x0F}));
    EXPECT_EQ(interp->get_errorString(), "");
}

TEST(Execution, ShortMaskFailsTheInstructionAndWritesNothing) {
    Bench a(BoardKind::Dogwood, 16);
    Events events;
    auto interp = loaded(program("A", 16, "ms", false,
                                 "      - inst: mask\n        commandarray: [1, 0, 1]\n"
                                 "      - inst: k2\n        state: 1\n"));
    interp->set_observer(events.observer());
    interp->match_hardware(&a.relay, "A");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    interp->wait_threads();
    EXPECT_EQ(interp->get_errorString(), "Error : A Failed");
    // The failure does not stop the program: the next instruction runs.
    EXPECT_EQ(a.dogwoodStates(), (std::vector<std::vector<int>>{relaysOn({2})}));
    const auto seen = events.copy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].result, -1);
    EXPECT_EQ(seen[1].result, 1);
}

TEST(Execution, FailingBoardInALoopKeepsRunningWithTheErrorSet) {
    Bench a(BoardKind::Dogwood, 16);
    Events events;
    auto interp = loaded(program("Pump", 16, "ms", true,
                                 "      - inst: k1\n        state: 1\n"
                                 "      - inst: time\n        delay: 5\n"));
    interp->set_observer(events.observer());
    interp->match_hardware(&a.relay, "Pump");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    ASSERT_TRUE(a.sim.waitForBytes(3, 5s));
    a.sim.unplug();
    auto failures = [&] {
        int n = 0;
        for (const auto& e : events.copy()) n += e.result == -1 ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return failures() >= 5; }));
    EXPECT_TRUE(interp->threads_running());
    EXPECT_EQ(interp->get_errorString(), "Error : Pump Failed");
    interp->stop_thread();
    EXPECT_TRUE(interp->wait_threads_for(5s));
}

TEST(Execution, StopDuringALongPauseEndsAtOnceAndWritesNothingMore) {
    Bench a(BoardKind::Dogwood, 16);
    auto interp = loaded(program("A", 16, "s", true,
                                 "      - inst: all\n        state: 1\n"
                                 "      - inst: time\n        delay: 10\n"
                                 "      - inst: all\n        state: 0\n"));
    interp->match_hardware(&a.relay, "A");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    ASSERT_TRUE(a.sim.waitForBytes(3, 5s));
    std::this_thread::sleep_for(50ms);  // inside the 10 s pause
    const auto stopAt = std::chrono::steady_clock::now();
    interp->stop_thread();
    ASSERT_TRUE(interp->wait_threads_for(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.sim.receivedBytes().size(), 3u);
}

// One program stopped alone: it ends even inside a long pause, and the
// other board's program runs on.
TEST(Execution, StoppingOneProgramLeavesTheOthersRunning) {
    Bench a(BoardKind::Dogwood, 16, 0);
    Bench b(BoardKind::Dogwood, 16, 1);
    auto interp = loaded(twoPrograms(program("A", 16, "s", true,
                                             "      - inst: all\n        state: 1\n"
                                             "      - inst: time\n        delay: 10\n"),
                                     program("B", 16, "ms", true,
                                             "      - inst: all\n        state: 1\n"
                                             "      - inst: time\n        delay: 5\n")));
    ASSERT_EQ(interp->match_hardware(&a.relay, "A"), 1);
    ASSERT_EQ(interp->match_hardware(&b.relay, "B"), 1);
    EXPECT_FALSE(interp->stop_program("A"));  // no run yet
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    ASSERT_TRUE(a.sim.waitForBytes(3, 5s));
    EXPECT_FALSE(interp->stop_program("Z"));
    EXPECT_TRUE(interp->stop_program("A"));
    EXPECT_TRUE(eventually([&] { return a.sim.receivedBytes().size() == 3u; }));
    const std::size_t bBefore = b.sim.receivedBytes().size();
    ASSERT_TRUE(b.sim.waitForBytes(bBefore + 3 * 5, 5s));
    EXPECT_TRUE(interp->threads_running());
    interp->stop_thread();
    ASSERT_TRUE(interp->wait_threads_for(5s));
    EXPECT_EQ(a.sim.receivedBytes().size(), 3u);
}

TEST(Execution, StopAndImmediateRestartNeverRunsTwoWorkersOnOneBoard) {
    Bench a(BoardKind::Birch, 4);
    Events events;
    auto interp = loaded(program("A", 4, "ms", true,
                                 "      - inst: k1\n        state: 1\n"
                                 "      - inst: time\n        delay: 30\n"
                                 "      - inst: k1\n        state: 0\n"
                                 "      - inst: time\n        delay: 30\n"));
    interp->set_observer(events.observer());
    interp->match_hardware(&a.relay, "A");
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(interp->create_thread(), 1);
        interp->start_thread();
        ASSERT_TRUE(eventually([&] { return events.size() >= static_cast<std::size_t>(3 * (round + 1)); }));
        interp->stop_thread();  // and at once a new start
    }
    // A second start without a stop in between also replaces the run.
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    std::this_thread::sleep_for(150ms);
    interp->stop_thread();
    interp->wait_threads();

    // Runs follow one another: a stopped worker never comes back once a
    // later one has run, and no two instructions ever overlap in time.
    const auto seen = events.copy();
    std::set<int> workers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        workers.insert(seen[i].worker);
        if (i == 0) continue;
        EXPECT_GE(seen[i].worker, seen[i - 1].worker) << "a stopped worker came back";
        EXPECT_GE(seen[i].started, seen[i - 1].finished) << "two workers at once";
    }
    EXPECT_EQ(workers.size(), 6u);

    // The board saw whole frames only, relays 1 to 4 in order for each write.
    EXPECT_EQ(a.sim.badFrames(), 0);
    const auto bytes = a.sim.receivedBytes();
    ASSERT_EQ(bytes.size() % 16, 0u);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        EXPECT_EQ(bytes[i], 0xA0);
        EXPECT_EQ(bytes[i + 1], (i / 4) % 4 + 1) << "frame " << i / 4;
    }
    const auto total = bytes.size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.sim.receivedBytes().size(), total);
}

TEST(Execution, DegenerateLoopsNeitherSpinNorHang) {
    Bench a(BoardKind::Dogwood, 16);
    // An empty looping program ends at once.
    auto empty = loaded(program("A", 16, "ms", true, "      []\n"));
    empty->match_hardware(&a.relay, "A");
    ASSERT_EQ(empty->create_thread(), 1);
    empty->start_thread();
    EXPECT_TRUE(empty->wait_threads_for(2s));

    // A pass of zero pauses is stretched to 1 ms instead of spinning, and
    // negative pauses are no pauses.
    Events events;
    auto zero = loaded(program("A", 16, "ms", true,
                               "      - inst: time\n        delay: 0\n"
                               "      - inst: time\n        delay: -5\n"));
    zero->set_observer(events.observer());
    zero->match_hardware(&a.relay, "A");
    ASSERT_EQ(zero->create_thread(), 1);
    zero->start_thread();
    std::this_thread::sleep_for(200ms);
    zero->stop_thread();
    ASSERT_TRUE(zero->wait_threads_for(2s));
    EXPECT_GT(events.size(), 2u);
    EXPECT_LT(events.size(), 2u * 1000);  // at most one pass per millisecond, with room
}

TEST(Execution, DestroyingTheInterpreterStopsItsWorkers) {
    Bench a(BoardKind::Dogwood, 16);
    auto interp = loaded(program("A", 16, "s", true,
                                 "      - inst: all\n        state: 1\n"
                                 "      - inst: time\n        delay: 60\n"));
    interp->match_hardware(&a.relay, "A");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    ASSERT_TRUE(a.sim.waitForBytes(3, 5s));
    const auto before = std::chrono::steady_clock::now();
    interp.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// A program keeps its own clock: a thousand 1 ms pauses take a second plus
// about one wake-up delay, where pauses timed from their own start would add
// up a thousand of them.
TEST(ProgramTime, ManyShortPausesTakeTheirNominalTime) {
    Bench a(BoardKind::Dogwood, 16);
    std::string body;
    for (int i = 0; i < 1000; ++i) body += "      - inst: time\n        delay: 1\n";
    Events events;
    auto interp = loaded(program("A", 16, "ms", false, body));
    interp->set_observer(events.observer());
    interp->match_hardware(&a.relay, "A");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    ASSERT_TRUE(interp->wait_threads_for(20s));
    const auto seen = events.copy();
    ASSERT_EQ(seen.size(), 1000u);
    const auto elapsed = seen.back().finished - seen.front().started;
    // A pause that itself woke more than the make-up limit late (a loaded
    // machine, an emulator) is given up by design: allow what such pauses
    // overran, and only that. Pauses timed from their own start overrun a
    // little each, and get no allowance.
    std::chrono::steady_clock::duration givenUp{};
    for (const auto& e : seen) {
        const auto took = e.finished - e.started;
        if (took > 1ms + quillon::ProgramClock::kMakeUpLimit) givenUp += took - 1ms;
    }
    EXPECT_GE(elapsed, 999ms);
    EXPECT_LT(elapsed, 1000ms + 25ms + givenUp)
        << "given up: " << std::chrono::duration_cast<std::chrono::milliseconds>(givenUp).count() << " ms";
}

// A write held up far beyond the make-up limit (a board that takes no bytes
// for a while) is not caught up on: the pauses after it keep their length.
TEST(ProgramTime, AWriteThatRunsLateIsNotCaughtUpOn) {
    Bench a(BoardKind::Dogwood, 16);
    Events events;
    auto interp = loaded(program("A", 16, "ms", false,
                                 "      - inst: k1\n        state: 1\n"
                                 "      - inst: time\n        delay: 100\n"
                                 "      - inst: k1\n        state: 0\n"
                                 "      - inst: time\n        delay: 100\n"));
    interp->set_observer(events.observer());
    interp->match_hardware(&a.relay, "A");
    a.sim.setFault(quillon::sim::Fault::Stalled);
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    std::this_thread::sleep_for(300ms);
    a.sim.setFault(quillon::sim::Fault::None);
    ASSERT_TRUE(interp->wait_threads_for(10s));
    const auto seen = events.copy();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& e : seen) EXPECT_EQ(e.result, 1) << "instruction " << e.index;
    EXPECT_GE(seen[0].finished - seen[0].started, 250ms) << "the first write was not held up";
    for (std::size_t pause : {1u, 3u})
        EXPECT_GE(seen[pause].finished - seen[pause].started, 100ms - 5ms) << "pause " << pause;
    EXPECT_EQ(a.dogwoodStates(), (std::vector<std::vector<int>>{relaysOn({1}), relaysOn({})}));
}

TEST(Binding, RelayCountMustMatchAndFreeBindsNothing) {
    // Boards that are never opened: binding reads only the relay count.
    Serialrelay eight(0, BIRCHBOARD, "/nonexistent", 8);
    Serialrelay four(1, BIRCHBOARD, "/nonexistent", 4);
    auto interp = loaded(twoPrograms(program("A", 4, "ms", false, "      - inst: k1\n        state: 1\n"),
                                     program("B", 4, "ms", false, "      - inst: k1\n        state: 1\n")));
    EXPECT_EQ(interp->match_hardware(&eight, "A"), -1);
    EXPECT_EQ(interp->get_errorString(), "Fail to match a program and a hardware device");
    EXPECT_EQ(interp->get_boardprogram()[0].board, nullptr);
    EXPECT_EQ(interp->match_hardware(&four, "Z"), -1);

    EXPECT_EQ(interp->match_hardware(nullptr, "A"), 1);
    EXPECT_EQ(interp->get_boardprogram()[0].board, nullptr);

    EXPECT_EQ(interp->match_hardware(&four, "B"), 1);
    EXPECT_EQ(interp->get_boardprogram()[1].board, &four);
    EXPECT_EQ(interp->get_errorString(), "Fail to match a program and a hardware device");  // kept
    interp->unmap_all();
    EXPECT_EQ(interp->get_boardprogram()[1].board, nullptr);
    EXPECT_EQ(interp->get_boardprogram()[1].program.size(), 1u);
    EXPECT_EQ(interp->get_boardprogram()[1].configuration.relaynumber, 4);
}

TEST(Binding, NothingBoundMeansNothingToStart) {
    Bench a(BoardKind::Dogwood, 16);
    auto interp = loaded(twoPrograms(program("A", 16, "ms", false, "      - inst: all\n        state: 1\n"),
                                     program("B", 16, "ms", false, "      - inst: all\n        state: 1\n")));
    EXPECT_EQ(interp->create_thread(), -1);
    EXPECT_EQ(interp->get_errorString(), "Error: No thread to start");

    // One of two bound: one worker. Then unbound again: nothing, even with
    // the earlier run's handles gone through.
    interp->match_hardware(&a.relay, "B");
    ASSERT_EQ(interp->create_thread(), 1);
    interp->start_thread();
    interp->wait_threads();
    EXPECT_EQ(a.dogwoodStates().size(), 1u);
    interp->unmap_all();
    EXPECT_EQ(interp->create_thread(), -1);
    EXPECT_EQ(interp->get_errorString(), "Error: No thread to start");
}

TEST(Binding, OneBoardForTwoProgramsIsRefused) {
    Bench a(BoardKind::Dogwood, 16);
    auto interp = loaded(twoPrograms(program("A", 16, "ms", false, "      - inst: all\n        state: 1\n"),
                                     program("B", 16, "ms", false, "      - inst: all\n        state: 0\n")));
    interp->match_hardware(&a.relay, "A");
    interp->match_hardware(&a.relay, "B");
    EXPECT_EQ(interp->create_thread(), -1);
    EXPECT_EQ(interp->get_errorString(), "Error : Board 0 is bound to more than one program");
    EXPECT_FALSE(interp->threads_running());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(a.sim.receivedBytes().empty());
}

// A program says whole what it switches. Played through before it runs, it
// may not switch on one relay of an interlock group while it has left
// another of that group on itself (one relay after the other as much as in
// a mask): the program is refused and nothing is written. Only what the
// board held before the program, which the program cannot know, is taken
// off by its single-relay instruction, break before make, as a command's.
TEST(Rules, AProgramSwitchesOnlyWhatItSaysAndBreaksWhatTheBoardHeldBefore) {
    quillon::BenchBoard bench;
    bench.interlocks = {{"1", "2"}};
    bench.interlockDelay = 30ms;
    const quillon::RelayRules rules = quillon::relayRulesOf(bench, 16);
    struct Case {
        const char* what;
        std::string instructions;
        std::string refusal;
    };
    for (const Case& c : {Case{"one after the other", "      - {inst: k1, state: 1}\n      - {inst: k2, state: 1}\n",
                               "Error : A instruction 2: interlock group [1, 2]: 1 and 2 cannot be on together"},
                          Case{"handed over", "      - {inst: k1, state: 0}\n      - {inst: k2, state: 1}\n", ""}}) {
        Bench a(BoardKind::Dogwood, 16);
        ASSERT_EQ(a.relay.setState(relaysOn({1, 5})), 1);  // held before the program
        a.sim.clearReceived();
        auto interp = loaded(program("A", 16, "ms", false, c.instructions));
        ASSERT_EQ(interp->match_hardware(&a.relay, "A"), 1) << c.what;
        EXPECT_EQ(interp->set_rules("A", rules), c.refusal.empty() ? 1 : -1) << c.what;
        EXPECT_EQ(interp->get_errorString(), c.refusal) << c.what;
        if (!c.refusal.empty()) continue;
        ASSERT_EQ(interp->create_thread(), 1) << c.what;
        ASSERT_EQ(interp->start_thread(), 1) << c.what;
        interp->wait_threads();
        EXPECT_EQ(a.dogwoodStates(), (std::vector<std::vector<int>>{relaysOn({5}), relaysOn({2, 5})})) << c.what;
    }
    // The board held relay 1 before a program that switches relay 2 on.
    Bench a(BoardKind::Dogwood, 16);
    ASSERT_EQ(a.relay.setState(relaysOn({1})), 1);
    a.sim.clearReceived();
    auto interp = loaded(program("A", 16, "ms", false, "      - {inst: k2, state: 1}\n"));
    ASSERT_EQ(interp->match_hardware(&a.relay, "A"), 1);
    ASSERT_EQ(interp->set_rules("A", rules), 1);
    ASSERT_EQ(interp->create_thread(), 1);
    ASSERT_EQ(interp->start_thread(), 1);
    interp->wait_threads();
    EXPECT_EQ(a.dogwoodStates(), (std::vector<std::vector<int>>{relaysOn({}), relaysOn({2})}));
    const auto rx = a.sim.received();
    ASSERT_EQ(rx.size(), 6u);
    EXPECT_GE(rx[3].at - rx[2].at, 30ms) << "the group stays off for its delay";
}

}  // namespace
