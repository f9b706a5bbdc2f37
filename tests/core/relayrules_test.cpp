// Relay rules: a group hands over break before make, two relays of a group
// are never asked on together, and a relay on for its limit is due off.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "relayrules.h"

namespace {

using namespace std::chrono_literals;
using quillon::RelayRequest;
using quillon::RelayRules;
using State = std::vector<int>;

// Relays: 1 fwd, 2 rev, 3 heat, 4 cool, 5 lamp; groups [fwd, rev], [heat, cool, 6].
RelayRules rig() {
    quillon::BenchBoard b;
    b.relayNames = {"fwd", "rev", "heat", "cool", "lamp"};
    // Relay 6 has no name, so its number stands for it in a group. The rules are made for 6
    // relays, so "9" names none of them and the third group is left with lamp alone.
    b.interlocks = {{"fwd", "rev"}, {"heat", "cool", "6"}, {"lamp", "9"}};
    b.interlockDelay = 80ms;
    b.maxOn = 10min;
    // The 30 s of heat go before the 10 min, which hold for the relays without an entry here.
    b.relayMaxOn = {{"heat", 30s}};
    return quillon::relayRulesOf(b, 6);
}

// Takes relays as numbered on the board, from 1, and stores them from index 0. A relay left out
// stays unset, which is not the same as off: it keeps its state unless a relay of its group is
// switched on.
RelayRequest ask(std::initializer_list<std::pair<int, bool>> wanted) {
    RelayRequest r(6);
    for (const auto& [relay, on] : wanted) r[static_cast<std::size_t>(relay - 1)] = on;
    return r;
}

TEST(RelayRules, FromTheBench) {
    const RelayRules rules = rig();
    ASSERT_EQ(rules.groups.size(), 2u) << "a group left with one relay on this board is no group";
    // Groups hold indexes from 0: heat, cool and 6 are relays 3, 4 and 6, so 2, 3 and 5 here.
    EXPECT_EQ(rules.groups[1], (std::vector<int>{2, 3, 5}));
    EXPECT_EQ(rules.groupTexts[1], "[heat, cool, 6]");
    EXPECT_EQ(rules.groupsOf(3), "[heat, cool, 6]");
    EXPECT_EQ(rules.groupsOf(4), "");
    EXPECT_EQ(rules.limitOf(2), 30s);
    EXPECT_EQ(rules.limitOf(0), 10min);
    // The general 10 min reach only the relays the board has, and index 7 is past the sixth.
    EXPECT_EQ(rules.limitOf(7), std::nullopt);
    EXPECT_TRUE(quillon::relayRulesOf(quillon::BenchBoard{}, 4).empty());
}

struct RequestCase {
    const char* what;
    State current;
    RelayRequest request;
    std::string refusal;            // "" when allowed
    // Left empty in the refused rows, which return before it is compared.
    State target;                   // after the request
    std::optional<State> breakFirst;
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, AreRefusedOrPlannedBreakBeforeMake) {
    const auto& c = GetParam();
    const RelayRules rules = rig();
    EXPECT_EQ(quillon::requestConflict(rules, c.request), c.refusal);
    if (!c.refusal.empty()) return;
    State target = c.current;
    // Switching a relay on also switches off the rest of its group: from {1, 0, 0, 0, 1, 0} with
    // rev asked on, the target is {0, 1, 0, 0, 1, 0}, and lamp, not named in the request, keeps
    // its 1.
    quillon::applyRequest(rules, target, c.request);
    EXPECT_EQ(target, c.target);
    const auto plan = quillon::planWrites(rules, c.current, target);
    EXPECT_EQ(plan.breakState, c.breakFirst);
    EXPECT_EQ(plan.pause, c.breakFirst ? 80ms : 0ms);
    EXPECT_EQ(plan.target, c.target);
    if (plan.breakState) {
        // The break state is written to the board as well, so it must satisfy the groups by
        // itself.
        EXPECT_EQ(quillon::stateConflict(rules, *plan.breakState), "");
    }
}

// A break is planned only where a relay that is on gives way to another of its group. The break
// state is the target without the relay that must wait: from {1, 0, 0, 0, 0, 0} to {0, 1, 0, 1, 1,
// 0} only rev waits for fwd, so cool and lamp are already on in {0, 0, 0, 1, 1, 0}.
const RequestCase kRequests[] = {
    {"OnWithTheGroupOff", {0, 0, 0, 0, 0, 0}, ask({{1, true}}), "", {1, 0, 0, 0, 0, 0}, std::nullopt},
    {"OnHandsOverFromTheOther", {1, 0, 0, 0, 1, 0}, ask({{2, true}}), "", {0, 1, 0, 0, 1, 0},
     State{0, 0, 0, 0, 1, 0}},
    {"OthersOfTheRequestGoInTheBreakWrite", {1, 0, 0, 0, 0, 0}, ask({{2, true}, {5, true}, {4, true}}), "",
     {0, 1, 0, 1, 1, 0}, State{0, 0, 0, 1, 1, 0}},
    {"ThreeWayGroup", {0, 0, 0, 0, 0, 1}, ask({{3, true}}), "", {0, 0, 1, 0, 0, 0}, State{0, 0, 0, 0, 0, 0}},
    {"AlreadyOnStaysOnWithoutABreak", {1, 0, 0, 0, 0, 0}, ask({{1, true}}), "", {1, 0, 0, 0, 0, 0}, std::nullopt},
    {"OffIsNeverHeld", {0, 1, 1, 0, 0, 0}, ask({{2, false}, {3, false}}), "", {0, 0, 0, 0, 0, 0}, std::nullopt},
    {"UngroupedRelaysAreFree", {0, 0, 0, 0, 0, 0}, ask({{5, true}}), "", {0, 0, 0, 0, 1, 0}, std::nullopt},
    {"OneOnOneOffInAGroup", {1, 0, 0, 0, 0, 0}, ask({{1, false}, {2, true}}), "", {0, 1, 0, 0, 0, 0},
     State{0, 0, 0, 0, 0, 0}},
    {"TwoOfAGroupOn", {0, 0, 0, 0, 0, 0}, ask({{1, true}, {2, true}}),
     "interlock group [fwd, rev]: fwd and rev cannot be on together", {}, std::nullopt},
    {"ThreeOfAGroupOn", {0, 0, 0, 0, 0, 0}, ask({{3, true}, {4, true}, {6, true}}),
     "interlock group [heat, cool, 6]: heat, cool and 6 cannot be on together", {}, std::nullopt},
};

// GoogleTest builds the test names from `what`, so each row needs a unique one without spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, Requests, ::testing::ValuesIn(kRequests),
                         [](const auto& row) { return std::string(row.param.what); });

TEST(RelayRules, WholeStatesAndPulses) {
    const RelayRules rules = rig();
    EXPECT_EQ(quillon::stateConflict(rules, {1, 0, 1, 0, 1, 0}), "");
    EXPECT_EQ(quillon::stateConflict(rules, {0, 0, 1, 0, 0, 2}),
              "interlock group [heat, cool, 6]: heat and 6 cannot be on together")
        << "any value but 0 is on";
    // A state shorter than the rules is judged by the relays it does have.
    EXPECT_EQ(quillon::stateConflict(rules, {1, 1}), "interlock group [fwd, rev]: fwd and rev cannot be on together");
    EXPECT_EQ(quillon::pulseConflict(rules, 2, 30s), "");
    // The limit itself is still allowed: 30 s pass above, and one millisecond more is refused.
    EXPECT_EQ(quillon::pulseConflict(rules, 2, 30001ms),
              "a pulse of 30001ms is longer than the on-time limit of heat (30s)");
    EXPECT_EQ(quillon::pulseConflict(rules, 5, 9h), "a pulse of 9h is longer than the on-time limit of 6 (10m)");
    EXPECT_EQ(quillon::pulseConflict(quillon::relayRulesOf(quillon::BenchBoard{}, 2), 0, 9h), "");
}

TEST(RelayRules, LimitsCountFromTheMomentARelayWentOn) {
    const RelayRules rules = rig();
    const auto t0 = quillon::RelayClock::time_point{} + 1h;
    quillon::OnSince since;
    EXPECT_EQ(quillon::nextLimitDeadline(rules, since), std::nullopt);
    quillon::noteWritten(since, {1, 0, 0, 0, 0, 0}, t0);
    quillon::noteWritten(since, {1, 0, 1, 0, 0, 0}, t0 + 5s);  // fwd keeps its start
    EXPECT_EQ(quillon::nextLimitDeadline(rules, since), t0 + 35s) << "heat's 30 s come first";
    // A relay is due exactly at its deadline, not after it: heat went on at t0 + 5 s, so its 30 s
    // are over at t0 + 35 s and not one second earlier.
    EXPECT_TRUE(quillon::expiredRelays(rules, since, t0 + 34s).empty());
    EXPECT_EQ(quillon::expiredRelays(rules, since, t0 + 35s), (std::vector<std::size_t>{2}));
    EXPECT_EQ(quillon::limitReason(rules, {2}), "heat reached its on-time limit (30s) and was switched off");
    // Writing heat off drops its start, which leaves fwd as the next deadline. The writes in
    // between found fwd on already, so it still counts from t0.
    quillon::noteWritten(since, {1, 0, 0, 0, 0, 0}, t0 + 35s);
    EXPECT_EQ(quillon::nextLimitDeadline(rules, since), t0 + 10min);
    quillon::noteWritten(since, {0, 0, 0, 0, 0, 0}, t0 + 1min);
    quillon::noteWritten(since, {1, 0, 0, 0, 0, 0}, t0 + 2min);
    EXPECT_EQ(quillon::nextLimitDeadline(rules, since), t0 + 12min) << "an off resets the count";
    quillon::OnSince unlimited;
    quillon::noteWritten(unlimited, {1, 1}, t0);
    EXPECT_EQ(quillon::nextLimitDeadline(quillon::relayRulesOf(quillon::BenchBoard{}, 2), unlimited), std::nullopt);
}

}  // namespace
