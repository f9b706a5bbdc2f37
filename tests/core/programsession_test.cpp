// ProgramSession on simulated boards: what stops a program before it runs,
// how a run comes out, the failure policies, and a stop that a board holds up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "programsession.h"
#include "serialrelay.h"
#include "simboard.h"

namespace {

using namespace std::chrono_literals;
using quillon::ProgramSession;
using quillon::ProgramState;
using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;

// A DOGWOOD-BOARD (16 relays) with a driver connected to it.
struct Board {
    explicit Board(int id)
        : sim(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""}),
          driver(id, DOGWOODBOARD, sim.devicePath(), 16) {
        if (driver.openCom() != 1 || driver.initBoard() != 1) throw std::runtime_error("board did not start");
        sim.clearReceived();
    }
    ~Board() { driver.closeCom(); }
    SimBoard sim;
    Serialrelay driver;
};

std::string item(const std::string& id, int relays, bool loop, const std::string& instructions) {
    return "  - board: " + id + "\n    relaynumber: " + std::to_string(relays) + "\n    timebase: ms\n    loop: " +
           (loop ? "true" : "false") + "\n" + instructions;
}

// A file of board programs: each {id, relays, loop, instructions}.
struct Item {
    std::string id;
    int relays;
    bool loop;
    std::string instructions;
};
std::string programFile(const std::vector<Item>& items) {
    std::string config = "config:\n", program = "program:\n";
    for (const auto& i : items) {
        config += item(i.id, i.relays, i.loop, "");
        program += "  - board: " + i.id + "\n    instructions:\n" + i.instructions;
    }
    return config + program;
}

const std::string kSwitchOnce = "      - inst: k1\n        state: 1\n      - inst: k1\n        state: 0\n";
const std::string kSwitchSlowly =
    "      - inst: k1\n        state: 1\n      - inst: time\n        delay: 20\n"
    "      - inst: k1\n        state: 0\n      - inst: time\n        delay: 20\n";

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ProgramSession, WhatStopsAProgramBeforeItRunsIsWordedOnce) {
    testsupport::TempDir dir;
    Board board(0);
    const std::string good = dir.write("good.yaml", programFile({{"A", 4, false, kSwitchOnce}}));
    const struct {
        std::string what;
        std::string file;
        std::string loadError;
        std::string pairError;
        std::string bindError;  // binding A to the 16-relay board
    } cases[] = {
        {"no file", dir.file("missing.yaml"), "Error: Fail to load file check syntax", "", ""},
        {"a program without its configuration", dir.write("unpaired.yaml",
                                                           "config:\n" + item("A", 16, false, "") +
                                                               "program:\n  - board: B\n    instructions:\n" +
                                                               kSwitchOnce),
         "", "Error : Please match configs and programs", ""},
        {"a relay count that does not fit", good, "", "",
         "Fail to match a program and a hardware device (the board has 16 relays, the program expects 4)"},
    };
    for (const auto& c : cases) {
        ProgramSession session(c.file);
        EXPECT_EQ(session.loadError(), c.loadError) << c.what;
        EXPECT_EQ(session.pairError(), c.pairError) << c.what;
        EXPECT_EQ(session.ready(), c.loadError.empty() && c.pairError.empty()) << c.what;
        if (!session.ready()) continue;
        EXPECT_EQ(session.bind("A", &board.driver), c.bindError) << c.what;
        EXPECT_FALSE(session.start().empty()) << c.what << ": nothing bound, nothing to start";
    }
    // A load that gave nothing (the window's loader) is a load fault, said
    // on no console.
    testing::internal::CaptureStdout();
    ProgramSession nothing{std::unique_ptr<Interpreter>{}};
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(nothing.loadError(), cases[0].loadError);
    EXPECT_FALSE(nothing.start().empty());
    // The same text for a count known before any board is connected.
    EXPECT_EQ(ProgramSession::countMismatch(16, 4), cases[2].bindError);
    EXPECT_TRUE(board.sim.receivedBytes().empty()) << "nothing was written to a board that did not fit";
}

TEST(ProgramSession, ARunEndsByItselfOrIsStopped) {
    testsupport::TempDir dir;
    const struct {
        std::string what;
        bool loop;
        bool stop;
        ProgramState outcome;
    } cases[] = {
        {"a one-shot program ends", false, false, ProgramState::Ended},
        {"a looping program is stopped", true, true, ProgramState::Stopped},
    };
    for (const auto& c : cases) {
        Board board(0);
        ProgramSession session(dir.write("p.yaml", programFile({{"A", 16, c.loop, kSwitchSlowly}})));
        ASSERT_TRUE(session.ready()) << c.what;
        ASSERT_EQ(session.bind("A", &board.driver), "") << c.what;
        ASSERT_EQ(session.start(), "") << c.what;
        if (c.stop) {
            ASSERT_TRUE(eventually([&] { return session.progress().programs()[0].executed >= 4; })) << c.what;
            session.stop();
        }
        ASSERT_TRUE(session.wait()) << c.what;
        EXPECT_TRUE(session.ended()) << c.what;
        EXPECT_EQ(session.outcome(), c.outcome) << c.what;
        EXPECT_EQ(session.progress().programs()[0].state, c.outcome) << c.what;
        EXPECT_EQ(session.progress().failures(), 0u) << c.what;
        EXPECT_TRUE(session.stuck().empty()) << c.what;
    }
}

// Board A is unplugged before the run: every write of its program fails.
// B runs on a board that works.
TEST(ProgramSession, FailurePoliciesStopWhatTheySay) {
    testsupport::TempDir dir;
    const std::string file =
        dir.write("p.yaml", programFile({{"A", 16, true, kSwitchSlowly}, {"B", 16, true, kSwitchSlowly}}));
    const struct {
        std::string what;
        ProgramSession::FailurePolicy policy;
        unsigned long failedWritesOfA;  // 0: not bounded by the policy
        ProgramState stateOfB;
    } cases[] = {
        {"A alone after three in a row", {3, false}, 3, ProgramState::Running},
        {"everything at the first", {0, true}, 1, ProgramState::Stopped},
    };
    for (const auto& c : cases) {
        Board a(0), b(1);
        ProgramSession session(file);
        ASSERT_EQ(session.bind("A", &a.driver), "") << c.what;
        ASSERT_EQ(session.bind("B", &b.driver), "") << c.what;
        a.sim.unplug();
        session.setFailurePolicy(c.policy);
        ASSERT_EQ(session.start(), "") << c.what;
        const auto lineOf = [&](const std::string& id) {
            for (const auto& line : session.progress().programs())
                if (line.id == id) return line;
            return quillon::ProgramProgress{};
        };
        // A's worker ends once the policy stopped it; B's goes on or not.
        ASSERT_TRUE(eventually([&] { return lineOf("A").failed >= c.failedWritesOfA; })) << c.what;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(lineOf("A").failed, c.failedWritesOfA) << c.what << ": no write after the policy stopped it";
        EXPECT_EQ(session.outcome(), ProgramState::Stopped) << c.what;
        if (c.stateOfB == ProgramState::Running) EXPECT_TRUE(session.running()) << c.what;
        else EXPECT_TRUE(eventually([&] { return !session.running(); })) << c.what;
        session.stop();
        ASSERT_TRUE(session.wait()) << c.what;
        EXPECT_EQ(session.progress().lastFailure(), instructionFailure("A")) << c.what;
    }
}

// A board that takes no more bytes holds its worker in the write: a wait
// shorter than that gives up and names the program; the worker ends with
// its write.
TEST(ProgramSession, AStopThatABoardHoldsUpNamesTheProgram) {
    testsupport::TempDir dir;
    Board a(0), b(1);
    ProgramSession session(
        dir.write("p.yaml", programFile({{"A", 16, true, kSwitchSlowly}, {"B", 16, true, kSwitchSlowly}})));
    ASSERT_EQ(session.bind("A", &a.driver), "");
    ASSERT_EQ(session.bind("B", &b.driver), "");
    a.sim.setFault(quillon::sim::Fault::Stalled);
    ASSERT_EQ(session.start(), "");
    // A's first write waits out the port's write timeout (about a second).
    std::this_thread::sleep_for(100ms);
    session.stop();
    EXPECT_FALSE(session.wait(200ms));
    const auto stuck = session.stuck();
    EXPECT_TRUE(std::any_of(stuck.begin(), stuck.end(), [](const auto& line) { return line.id == "A"; }));
    a.sim.setFault(quillon::sim::Fault::None);
    EXPECT_TRUE(session.wait());
    EXPECT_EQ(session.outcome(), ProgramState::Stopped);
}

}  // namespace
