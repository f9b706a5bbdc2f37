// Relay rules: interlock groups and on-time limits, worked out without a
// clock or a device of their own.
#include "relayrules.h"

#include <algorithm>

namespace quillon {

namespace {

// A relay past the end of the vector counts as off, so a short state is never read out of bounds.
bool on(const std::vector<int>& state, std::size_t i) { return i < state.size() && state[i] != 0; }

// Joins the labels with commas and a final "and": labels 1, 2 and 4 read "1, 2 and 4". The members
// must be valid indexes into labels, which relayRulesOf ensures by dropping numbers outside the
// relay count.
std::string conflictText(const RelayRules& rules, std::size_t group, const std::vector<int>& members) {
    std::string names;
    for (std::size_t k = 0; k < members.size(); ++k)
        names += (k == 0 ? "" : k + 1 == members.size() ? " and " : ", ") +
                 rules.labels[static_cast<std::size_t>(members[k])];
    return "interlock group " + rules.groupTexts[group] + ": " + names + " cannot be on together";
}

// Stops at the first group with two or more relays on, so one message names one group even when
// several conflict. An empty string means no conflict.
template <typename IsOn>
std::string conflict(const RelayRules& rules, IsOn isOn) {
    for (std::size_t g = 0; g < rules.groups.size(); ++g) {
        std::vector<int> members;
        for (int r : rules.groups[g])
            if (isOn(static_cast<std::size_t>(r))) members.push_back(r);
        if (members.size() > 1) return conflictText(rules, g, members);
    }
    return {};
}

}  // namespace

bool RelayRules::hasLimits() const {
    return std::any_of(maxOn.begin(), maxOn.end(), [](const auto& m) { return m.has_value(); });
}

// A relay beyond the table has no limit, just like one whose entry is unset.
std::optional<std::chrono::milliseconds> RelayRules::limitOf(std::size_t relay) const {
    return relay < maxOn.size() ? maxOn[relay] : std::nullopt;
}

std::string RelayRules::groupsOf(std::size_t relay) const {
    std::string text;
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (std::find(groups[g].begin(), groups[g].end(), static_cast<int>(relay)) != groups[g].end())
            text += (text.empty() ? "" : ", ") + groupTexts[g];
    return text;
}

// The board counts relays from 1 and the rules count from 0, so each resolved number is checked
// against 1..count and then lowered by one. A negative relay count is taken as zero, which leaves
// no labels, groups or limits.
RelayRules relayRulesOf(const BenchBoard& board, int relayCount) {
    RelayRules rules;
    const auto count = static_cast<std::size_t>(std::max(0, relayCount));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = board.relayName(static_cast<int>(i + 1));
        rules.labels.push_back(name.empty() ? std::to_string(i + 1) : name);
    }
    rules.interlockDelay = board.interlockDelay;
    for (const auto& written : board.interlocks) {
        std::vector<int> members;
        std::string text;
        for (const auto& reference : written) {
            text += (text.empty() ? "" : ", ") + reference;
            const int n = board.relayNumber(reference);
            // A reference out of range or to a relay already in the group adds no member, yet the
            // text keeps it as written so that messages match the board's own wording.
            if (n >= 1 && static_cast<std::size_t>(n) <= count &&
                std::find(members.begin(), members.end(), n - 1) == members.end())
                members.push_back(n - 1);
        }
        // One relay alone cannot conflict. Skipping here, before both push_backs, keeps groups and
        // groupTexts in step, since conflictText uses one index for both.
        if (members.size() < 2) continue;
        rules.groups.push_back(std::move(members));
        rules.groupTexts.push_back("[" + text + "]");
    }
    // The board-wide limit goes in first and the relay's own entry then replaces it; the other
    // order would wipe the specific limits.
    rules.maxOn.assign(count, board.maxOn);
    for (const auto& [reference, limit] : board.relayMaxOn) {
        const int n = board.relayNumber(reference);
        if (n >= 1 && static_cast<std::size_t>(n) <= count) rules.maxOn[static_cast<std::size_t>(n - 1)] = limit;
    }
    return rules;
}

// Looks only at relays the request explicitly switches on. Unset entries do not count, even if
// those relays are on now; applyRequest deals with them.
std::string requestConflict(const RelayRules& rules, const RelayRequest& request) {
    return conflict(rules, [&](std::size_t i) { return i < request.size() && request[i] == true; });
}

std::string stateConflict(const RelayRules& rules, const std::vector<int>& state) {
    return conflict(rules, [&](std::size_t i) { return on(state, i); });
}

std::string pulseConflict(const RelayRules& rules, std::size_t relay, std::chrono::milliseconds length) {
    const auto limit = rules.limitOf(relay);
    // A pulse exactly as long as the limit is allowed.
    if (!limit || length <= *limit) return {};
    return "a pulse of " + formatBenchDuration(length) + " is longer than the on-time limit of " +
           (relay < rules.labels.size() ? rules.labels[relay] : std::to_string(relay + 1)) + " (" +
           formatBenchDuration(*limit) + ")";
}

// Unset entries keep their target, then each group gives way to the relay just requested. With
// group {0, 1}, target {1, 0} and a request for relay 1 on, the first pass gives {1, 1} and the
// second {0, 1}.
void applyRequest(const RelayRules& rules, std::vector<int>& target, const RelayRequest& request) {
    for (std::size_t i = 0; i < request.size() && i < target.size(); ++i)
        if (request[i]) target[i] = *request[i] ? 1 : 0;
    for (const auto& group : rules.groups) {
        // If a request switches on two relays of a group, the first in group order wins. A group
        // with no relay requested on is left as it was.
        const auto made = std::find_if(group.begin(), group.end(), [&](int r) {
            const auto i = static_cast<std::size_t>(r);
            return i < request.size() && request[i] == true;
        });
        if (made == group.end()) continue;
        for (int r : group)
            if (r != *made && static_cast<std::size_t>(r) < target.size()) target[static_cast<std::size_t>(r)] = 0;
    }
}

// Splits a change into break and make where a group hands over. For group {0, 1}, current {1, 0}
// and target {0, 1}, the break state is {0, 0}, followed by the interlock delay and then the
// target.
WritePlan planWrites(const RelayRules& rules, const std::vector<int>& current, const std::vector<int>& target) {
    WritePlan plan;
    plan.target = target;
    std::vector<int> held = target;
    bool hands = false;
    for (const auto& group : rules.groups) {
        for (int r : group) {
            const auto i = static_cast<std::size_t>(r);
            if (!on(target, i) || on(current, i)) continue;
            // The check is against what is on now, not against the target: the other relay may be
            // switched off by this very change, and its contact needs the delay to open.
            const bool otherOn = std::any_of(group.begin(), group.end(), [&](int o) {
                return o != r && on(current, static_cast<std::size_t>(o));
            });
            if (!otherOn) continue;
            held[i] = 0;
            hands = true;
        }
    }
    if (hands) {
        plan.breakState = std::move(held);
        plan.pause = rules.interlockDelay;
    }
    return plan;
}

// A relay already on keeps its first time, so writing the same state again does not extend its
// limit. Switching it off clears the time, and the next switch-on starts afresh.
void noteWritten(OnSince& onSince, const std::vector<int>& state, RelayClock::time_point now) {
    if (onSince.size() < state.size()) onSince.resize(state.size());
    for (std::size_t i = 0; i < onSince.size(); ++i) {
        if (!on(state, i)) onSince[i].reset();
        else if (!onSince[i]) onSince[i] = now;
    }
}

// Gives the earliest deadline, or nothing when no relay that is on has a limit. On since 0 ms with
// a limit of 500 and since 200 ms with a limit of 100 gives 300 ms.
std::optional<RelayClock::time_point> nextLimitDeadline(const RelayRules& rules, const OnSince& onSince) {
    std::optional<RelayClock::time_point> next;
    for (std::size_t i = 0; i < onSince.size(); ++i) {
        const auto limit = rules.limitOf(i);
        if (!onSince[i] || !limit) continue;
        const auto deadline = *onSince[i] + *limit;
        if (!next || deadline < *next) next = deadline;
    }
    return next;
}

std::vector<std::size_t> expiredRelays(const RelayRules& rules, const OnSince& onSince, RelayClock::time_point now) {
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < onSince.size(); ++i) {
        const auto limit = rules.limitOf(i);
        // A deadline equal to now has expired, so a wait that ends exactly at nextLimitDeadline
        // finds its relay here.
        if (onSince[i] && limit && *onSince[i] + *limit <= now) due.push_back(i);
    }
    return due;
}

std::string limitReason(const RelayRules& rules, const std::vector<std::size_t>& relays) {
    std::string text;
    for (std::size_t i : relays) {
        const auto limit = rules.limitOf(i);
        text += (text.empty() ? "" : "; ") + (i < rules.labels.size() ? rules.labels[i] : std::to_string(i + 1)) +
                " reached its on-time limit (" + (limit ? formatBenchDuration(*limit) : std::string("?")) +
                ") and was switched off";
    }
    return text;
}

}  // namespace quillon
