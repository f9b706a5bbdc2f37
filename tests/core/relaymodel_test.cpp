// The relay model of a bench board, without a thread or a clock: commands in
// a burst, pulses that end on time or are cancelled, a group that hands
// over, a relay on for its limit, and the state given at power-on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "relaymodel.h"

namespace {

using namespace std::chrono_literals;
using quillon::PowerOn;
using quillon::RelayCommand;
using quillon::RelayModel;
using quillon::RelayOrder;
using K = RelayCommand::Kind;
using State = std::vector<int>;

const RelayModel::Time t0{std::chrono::hours(1)};

// Relays: 1 fwd, 2 rev (one group), 3 heat (on for 10 s at most), 4 lamp.
RelayModel rig(const State& held = {0, 0, 0, 0}) {
    quillon::BenchBoard b;
    b.relayNames = {"fwd", "rev", "heat", "lamp"};
    b.interlocks = {{"fwd", "rev"}};
    b.interlockDelay = 50ms;
    b.relayMaxOn = {{"heat", 10s}};
    RelayModel model;
    model.setCount(4, quillon::relayRulesOf(b, 4));
    model.take(held, t0);
    return model;
}

RelayOrder command(int relay, K kind, std::chrono::milliseconds pulse = 0ms) { return {relay - 1, {kind, pulse}, {}}; }
RelayOrder mask(quillon::RelayRequest wanted) { return {-1, {}, std::move(wanted)}; }

TEST(RelayModel, CommandsInOneStep) {
    struct Case {
        const char* what;
        State held;
        std::vector<RelayOrder> orders;
        State target;
        std::optional<State> breakFirst;
        State commanded;  // what the `last` policy comes back to (nothing was before)
    };
    const Case cases[] = {
        {"on", {0, 0, 0, 0}, {command(4, K::On)}, {0, 0, 0, 1}, {}, {0, 0, 0, 1}},
        {"off leaves the others", {1, 0, 1, 1}, {command(4, K::Off)}, {1, 0, 1, 0}, {}, {0, 0, 0, 0}},
        {"toggle reads what the burst made so far", {0, 0, 0, 1}, {command(4, K::Toggle), command(4, K::Toggle)},
         {0, 0, 0, 1}, {}, {0, 0, 0, 1}},
        {"a burst ends as its last command says", {0, 0, 0, 0}, {command(1, K::On), command(1, K::Off)},
         {0, 0, 0, 0}, {}, {0, 0, 0, 0}},
        {"a mask names some relays only", {0, 0, 1, 1}, {mask({true, std::nullopt, std::nullopt, false})},
         {1, 0, 1, 0}, {}, {1, 0, 0, 0}},
        {"a group hands over break before make", {1, 0, 0, 0}, {command(2, K::On)}, {0, 1, 0, 0},
         State{0, 0, 0, 0}, {0, 1, 0, 0}},
        {"within one step the last of a group wins, with no break", {0, 0, 0, 0},
         {command(1, K::On), command(2, K::On)}, {0, 1, 0, 0}, {}, {0, 1, 0, 0}},
        {"a pulse is on now and commanded off", {0, 0, 0, 0}, {command(4, K::Pulse, 500ms)}, {0, 0, 0, 1}, {},
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayModel model = rig(c.held);
        for (const auto& order : c.orders) ASSERT_EQ(model.refusal(order), "");
        const auto step = model.step(c.orders, t0 + 1ms);
        EXPECT_EQ(step.plan.target, c.target);
        EXPECT_EQ(step.plan.breakState, c.breakFirst);
        EXPECT_EQ(step.plan.pause, c.breakFirst ? 50ms : 0ms);
        EXPECT_EQ(step.limited, "");
        EXPECT_TRUE(model.commandedOnce());
        EXPECT_EQ(model.state(), c.held) << "nothing is taken before the board took it";
        EXPECT_EQ(model.commanded(), c.commanded);
    }
}

TEST(RelayModel, RefusalsDoNotDependOnTheState) {
    const struct {
        const char* what;
        RelayOrder order;
        const char* refusal;  // a part of it; "" when allowed
    } cases[] = {
        {"both of a group in one mask", mask({true, true, std::nullopt, std::nullopt}), "[fwd, rev]"},
        {"a pulse past its relay's limit", command(3, K::Pulse, 20s), "on-time limit of heat"},
        {"a pulse within it", command(3, K::Pulse, 5s), ""},
        {"one of a group on", command(2, K::On), ""},
        {"a relay without a limit pulsed for long", command(4, K::Pulse, 1h), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const State& held : {State{0, 0, 0, 0}, State{1, 0, 1, 1}}) {
            const std::string refusal = rig(held).refusal(c.order);
            if (*c.refusal == 0) EXPECT_EQ(refusal, "");
            else EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        }
    }
}

TEST(RelayModel, PulsesEndOnTimeUnlessALaterCommandCancelsThem) {
    struct Case {
        const char* what;
        std::vector<RelayOrder> later;  // at t0 + 100 ms
        State at600;                    // the target of a step at t0 + 600 ms
        bool stillDue;                  // a deadline remains after 100 ms
        bool dueAt600;
    };
    const Case cases[] = {
        {"left alone it ends off", {}, {0, 0, 0, 0}, true, true},
        {"on cancels it", {command(4, K::On)}, {0, 0, 0, 1}, false, false},
        {"a second pulse starts it again", {command(4, K::Pulse, 1s)}, {0, 0, 0, 1}, true, false},
        {"a command to another relay leaves it", {command(1, K::On)}, {1, 0, 0, 0}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayModel model = rig();
        model.take(model.step({command(4, K::Pulse, 500ms)}, t0).plan.target, t0);
        EXPECT_EQ(model.deadline(t0).next, t0 + 500ms);
        EXPECT_FALSE(model.deadline(t0).due);
        model.take(model.step(c.later, t0 + 100ms).plan.target, t0 + 100ms);
        EXPECT_EQ(model.deadline(t0 + 100ms).next.has_value(), c.stillDue);
        EXPECT_EQ(model.deadline(t0 + 600ms).due, c.dueAt600);
        EXPECT_EQ(model.step({}, t0 + 600ms).plan.target, c.at600);
    }
}

// A cycle: off now, on again at the end of its off time by itself (after a
// restart under `last` it comes back off, as commanded until then), unless
// a later command to it, a cancel, or a relay of its group switched on
// since takes it over. Its on hands the group over as an `on` does, and
// its relay's limit counts from then.
TEST(RelayModel, CyclesGoOnAfterTheirOffTimeUnlessSomethingLaterTakesOver) {
    struct Case {
        const char* what;
        State held;
        int relay;
        std::vector<RelayOrder> later;  // at t0 + 100 ms
        State at2s;                     // the target of a step at t0 + 2 s
        std::optional<State> breakFirst;
        State commanded;                // after that step
    };
    const Case cases[] = {
        {"left alone it ends on", {0, 0, 0, 1}, 4, {}, {0, 0, 0, 1}, {}, {0, 0, 0, 1}},
        {"a relay off before is cycled too", {0, 0, 0, 0}, 4, {}, {0, 0, 0, 1}, {}, {0, 0, 0, 1}},
        {"cancel leaves it off", {0, 0, 0, 1}, 4, {command(4, K::Cancel)}, {0, 0, 0, 0}, {}, {0, 0, 0, 0}},
        {"off cancels it", {0, 0, 0, 1}, 4, {command(4, K::Off)}, {0, 0, 0, 0}, {}, {0, 0, 0, 0}},
        {"a mask naming it cancels it", {0, 0, 0, 1}, 4, {mask({std::nullopt, std::nullopt, std::nullopt, false})},
         {0, 0, 0, 0}, {}, {0, 0, 0, 0}},
        {"a command to another relay leaves it", {0, 0, 0, 1}, 4, {command(3, K::On)}, {0, 0, 1, 1}, {},
         {0, 0, 1, 1}},
        {"a group-mate switched on since holds the group", {1, 0, 0, 0}, 1, {command(2, K::On)}, {0, 1, 0, 0}, {},
         {0, 1, 0, 0}},
        {"its on hands over a mate on before it", {0, 1, 0, 0}, 1, {}, {1, 0, 0, 0}, State{0, 0, 0, 0},
         {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayModel model = rig(c.held);
        const RelayOrder cycle = command(c.relay, K::Cycle, 1s);
        ASSERT_EQ(model.refusal(cycle), "");
        auto step = model.step({cycle}, t0);
        State off = c.held;
        off[static_cast<std::size_t>(c.relay - 1)] = 0;
        EXPECT_EQ(step.plan.target, off) << "off at once";
        EXPECT_FALSE(model.deadline(t0).next) << "its off time counts once the board took the write";
        model.take(step.plan.target, t0 + 50ms);
        EXPECT_EQ(model.commanded()[static_cast<std::size_t>(c.relay - 1)], 0) << "off until its on is made";
        EXPECT_EQ(model.deadline(t0).next, t0 + 1050ms);
        EXPECT_TRUE(model.cycles()[static_cast<std::size_t>(c.relay - 1)].has_value());
        model.take(model.step(c.later, t0 + 100ms).plan.target, t0 + 100ms);
        EXPECT_EQ(model.step({}, t0 + 1040ms).plan.target, model.state()) << "nothing before its time";
        step = model.step({}, t0 + 2s);
        EXPECT_EQ(step.plan.target, c.at2s);
        EXPECT_EQ(step.plan.breakState, c.breakFirst);
        EXPECT_EQ(model.commanded(), c.commanded);
        EXPECT_FALSE(model.cycles()[static_cast<std::size_t>(c.relay - 1)].has_value());
    }

    // A limited relay's limit counts from its cycle's on.
    RelayModel model = rig({0, 0, 1, 0});
    model.take(model.step({command(3, K::Cycle, 1s)}, t0).plan.target, t0);
    model.take(model.step({}, t0 + 1s).plan.target, t0 + 1s);
    EXPECT_EQ(model.deadline(t0 + 1s).next, t0 + 11s);
    // A program takes the board: the cycle is forgotten.
    model = rig({0, 0, 0, 1});
    model.take(model.step({command(4, K::Cycle, 1s)}, t0).plan.target, t0);
    model.dropPulses();
    EXPECT_EQ(model.step({}, t0 + 2s).plan.target, (State{0, 0, 0, 0}));
}

TEST(RelayModel, ARelayOnForItsLimitGoesOffAndStaysOffAfterARestart) {
    RelayModel model = rig();
    model.take(model.step({command(3, K::On), command(4, K::On)}, t0).plan.target, t0);
    EXPECT_EQ(model.deadline(t0 + 1s).next, t0 + 10s) << "whoever switched it, the limit counts from then";
    EXPECT_EQ(model.step({}, t0 + 9s).limited, "");
    const auto step = model.step({}, t0 + 10s);
    EXPECT_EQ(step.plan.target, (State{0, 0, 0, 1}));
    EXPECT_NE(step.limited.find("heat reached its on-time limit (10s)"), std::string::npos) << step.limited;
    EXPECT_EQ(model.reason(), step.limited);
    EXPECT_EQ(model.commanded(), (State{0, 0, 0, 1}));
    EXPECT_EQ(model.powerOnTarget(PowerOn::Last, t0 + 10s), (State{0, 0, 0, 1}));
    model.take(step.plan.target, t0 + 10s);
    EXPECT_FALSE(model.deadline(t0 + 10s).next.has_value()) << "nothing limited is on";
    model.step({command(4, K::Off)}, t0 + 11s);
    EXPECT_EQ(model.reason(), "") << "a command carried out since clears the reason";
}

TEST(RelayModel, PowerOnAndClosingStates) {
    struct Case {
        const char* what;
        std::optional<State> kept;  // restored before the count is known
        std::vector<RelayOrder> orders;
        PowerOn policy;
        std::optional<State> powerOn;
    };
    const Case cases[] = {
        {"off is all off whatever was kept", State{1, 0, 1, 0}, {}, PowerOn::Off, State{0, 0, 0, 0}},
        {"last comes back to what was kept", State{1, 0, 1, 0}, {}, PowerOn::Last, State{1, 0, 1, 0}},
        {"last with nothing ever commanded writes nothing", std::nullopt, {}, PowerOn::Last, std::nullopt},
        {"a kept state for another count is no state", State{1, 1}, {}, PowerOn::Last, std::nullopt},
        {"last counts a pulse as ended", std::nullopt, {command(1, K::On), command(4, K::Pulse, 1s)}, PowerOn::Last,
         State{1, 0, 0, 0}},
        {"keep writes nothing", State{1, 0, 1, 0}, {}, PowerOn::Keep, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayModel model;
        if (c.kept) {
            EXPECT_TRUE(model.restore(*c.kept)) << "before the count, any kept state is taken";
        }
        RelayModel ruled = rig();
        model.setCount(4, ruled.rules());
        model.take(model.step(c.orders, t0).plan.target, t0);
        EXPECT_EQ(model.powerOnTarget(c.policy, t0), c.powerOn);
    }
    RelayModel model = rig();
    EXPECT_FALSE(model.restore({1, 1})) << "once the count is known, only a state that fits";
    model.take(model.step({command(1, K::On), command(4, K::Pulse, 1s)}, t0).plan.target, t0);
    EXPECT_EQ(model.closingState(false), (State{1, 0, 0, 0})) << "a pulse under way ends off";
    EXPECT_EQ(model.closingState(true), (State{0, 0, 0, 0}));
    model.dropPulses();
    EXPECT_EQ(model.closingState(false), (State{1, 0, 0, 1})) << "a dropped pulse is no longer ended";
    EXPECT_FALSE(model.deadline(t0).next.has_value());
}

TEST(RelayModel, WhatABoardOrAProgramReportsIsTaken) {
    RelayModel model = rig();
    model.take({5, 0, 0}, t0);  // non-zero is on; a short read leaves the rest
    EXPECT_EQ(model.state(), (State{1, 0, 0, 0}));
    EXPECT_FALSE(model.commandedOnce()) << "a read is not a command";
    model.takeFromProgram({0, 1, 1, 0}, t0);
    EXPECT_EQ(model.state(), (State{0, 1, 1, 0}));
    EXPECT_EQ(model.commanded(), (State{0, 1, 1, 0})) << "what a program wrote was commanded";
    EXPECT_EQ(model.deadline(t0).next, t0 + 10s) << "heat went on by the program's write";
}

// A restart keeps a limit's start and a pulse's end: what a relay is given
// at the next connect depends on the time since then, not since the restart.
TEST(RelayModel, KeptTimersAreDeadlinesAfterARestart) {
    using Timers = RelayModel::Timers;
    struct Case {
        const char* what;
        State kept;        // commanded before the restart
        Timers timers;     // as kept
        PowerOn policy;
        State held;        // what the board holds at the connect (keep: read or recorded)
        std::optional<State> powerOn;  // written at the connect, at t0 + 4s
        State afterStep;   // the first step after the connect
        std::optional<RelayModel::Time> next;  // the next deadline (due when past)
    };
    const auto heatOn = [](RelayModel::Time since) { return Timers{{std::nullopt, std::nullopt, since, std::nullopt}, {}}; };
    const Case cases[] = {
        {"last: a limited relay gets what remains of its limit", {0, 0, 1, 0}, heatOn(t0), PowerOn::Last, {0, 0, 0, 0},
         State{0, 0, 1, 0}, {0, 0, 1, 0}, t0 + 10s},
        {"last: a limit that passed while the service was down comes back off", {0, 0, 1, 1}, heatOn(t0 - 7s),
         PowerOn::Last, {0, 0, 0, 0}, State{0, 0, 0, 1}, {0, 0, 0, 1}, std::nullopt},
        {"last: an on-time nobody kept is taken as used up", {0, 0, 1, 0}, {}, PowerOn::Last, {0, 0, 0, 0},
         State{0, 0, 0, 0}, {0, 0, 0, 0}, std::nullopt},
        {"keep: a limited relay still on goes off at its old deadline", {0, 0, 1, 0}, heatOn(t0), PowerOn::Keep,
         {0, 0, 1, 0}, std::nullopt, {0, 0, 1, 0}, t0 + 10s},
        {"keep: one whose limit passed goes off at the first step", {0, 0, 1, 0}, heatOn(t0 - 7s), PowerOn::Keep,
         {0, 0, 1, 0}, std::nullopt, {0, 0, 0, 0}, t0 + 3s},
        {"keep: a pulse under way ends at its time", {0, 0, 0, 0}, {{}, {std::nullopt, std::nullopt, std::nullopt, t0 + 5s}},
         PowerOn::Keep, {0, 0, 0, 1}, std::nullopt, {0, 0, 0, 1}, t0 + 5s},
        {"keep: a pulse that ended while away ends off", {0, 0, 0, 0},
         {{}, {std::nullopt, std::nullopt, std::nullopt, t0 + 1s}}, PowerOn::Keep, {0, 0, 0, 1}, std::nullopt,
         {0, 0, 0, 0}, t0 + 1s},
        {"keep: a pulse whose relay is off is over", {0, 0, 0, 0},
         {{}, {std::nullopt, std::nullopt, std::nullopt, t0 + 5s}}, PowerOn::Keep, {0, 0, 0, 0}, std::nullopt,
         {0, 0, 0, 0}, std::nullopt},
    };
    const auto at = t0 + 4s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayModel model;
        ASSERT_TRUE(model.restore(c.kept, c.timers));
        model.setCount(4, rig().rules());
        if (c.policy == PowerOn::Last) model.expireAway(at);
        const auto target = model.powerOnTarget(c.policy, at);
        EXPECT_EQ(target, c.powerOn);
        model.connected(target ? *target : c.held, at);
        EXPECT_EQ(model.deadline(at).next, c.next);
        EXPECT_EQ(model.step({}, at).plan.target, c.afterStep);
    }
}

// A board unplugged while a limited relay is on comes back with the relay
// off once the limit has passed meanwhile: never on for a moment.
TEST(RelayModel, ALimitThatRanOutWhileTheBoardWasAwayIsNeverWrittenOn) {
    RelayModel model = rig();
    model.take(model.step({command(3, K::On), command(4, K::On)}, t0).plan.target, t0);
    EXPECT_EQ(model.powerOnTarget(PowerOn::Last, t0 + 9s), (State{0, 0, 1, 1})) << "still within its limit";
    EXPECT_EQ(model.powerOnTarget(PowerOn::Last, t0 + 10s), (State{0, 0, 0, 1}));
    EXPECT_NE(model.expireAway(t0 + 10s).find("heat reached its on-time limit"), std::string::npos);
    EXPECT_EQ(model.commanded(), (State{0, 0, 0, 1})) << "and it stays off after a restart";
}

}  // namespace
