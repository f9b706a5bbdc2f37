#include "relaymodel.h"

#include <algorithm>

namespace quillon {

namespace {

// Long before any limit could still run: a relay on since then has reached
// every limit there is (at most 30 days).
const RelayModel::Time kLongAgo = RelayModel::Time{} - std::chrono::hours(24 * 1000);

}  // namespace

void RelayModel::setCount(int n, RelayRules rules)
{
    const auto size = static_cast<std::size_t>(std::max(0, n));
    held.assign(size, 0);
    if (lastCommanded.size() != size) {
        lastCommanded = held;
        anyCommanded = false;
    }
    // Timers restored with a state that fits stay: they are deadlines.
    if (pulseEnd.size() != size || onSince.size() != size || !anyCommanded) {
        pulseEnd.assign(size, std::nullopt);
        onSince.assign(size, std::nullopt);
    }
    cycleOn.assign(size, std::nullopt);
    cycleOff.assign(size, std::nullopt);
    relayRules = std::move(rules);
}

bool RelayModel::restore(const std::vector<int>& commanded, const Timers& kept)
{
    // A count that no longer fits (the bench changed) is no state to restore.
    if (!held.empty() && commanded.size() != held.size()) return false;
    lastCommanded = commanded;
    anyCommanded = true;
    onSince.assign(commanded.size(), std::nullopt);
    pulseEnd.assign(commanded.size(), std::nullopt);
    cycleOn.assign(commanded.size(), std::nullopt);
    cycleOff.assign(commanded.size(), std::nullopt);
    for (std::size_t i = 0; i < commanded.size(); ++i) {
        if (i < kept.pulseEnd.size()) pulseEnd[i] = kept.pulseEnd[i];
        if (commanded[i] == 0) continue;
        // On since a time nobody kept (a file of an older version): for its
        // limit, on for ever.
        onSince[i] = i < kept.onSince.size() && kept.onSince[i] ? kept.onSince[i] : kLongAgo;
    }
    return true;
}

std::string RelayModel::refusal(const RelayOrder& order) const
{
    // What the rules forbid does not depend on the state: it is refused
    // before it waits, where the sender still hears of it.
    if (order.relay < 0) return requestConflict(relayRules, order.mask);
    if (order.command.kind == RelayCommand::Kind::Pulse)
        return pulseConflict(relayRules, static_cast<std::size_t>(order.relay), order.command.pulse);
    return {};
}

std::optional<std::vector<int>> RelayModel::powerOnTarget(PowerOn policy, Time now) const
{
    if (policy == PowerOn::Off) return std::vector<int>(held.size(), 0);
    if (policy != PowerOn::Last || !anyCommanded || lastCommanded.size() != held.size()) return std::nullopt;
    std::vector<int> target = lastCommanded;
    for (std::size_t i : expiredRelays(relayRules, onSince, now))
        if (i < target.size()) target[i] = 0;
    return target;
}

std::string RelayModel::expireAway(Time now)
{
    std::vector<std::size_t> expired;
    for (std::size_t i : expiredRelays(relayRules, onSince, now)) {
        if (i >= lastCommanded.size() || lastCommanded[i] == 0) continue;
        lastCommanded[i] = 0;
        expired.push_back(i);
    }
    if (expired.empty()) return {};
    why = limitReason(relayRules, expired);
    return why;
}

void RelayModel::cancelHandedOver(const std::vector<int>& before, const std::vector<int>& target)
{
    for (std::size_t g = 0; g < relayRules.groups.size(); ++g) {
        const auto& group = relayRules.groups[g];
        const auto wentOn = std::find_if(group.begin(), group.end(), [&](int r) {
            const auto i = static_cast<std::size_t>(r);
            return i < target.size() && target[i] != 0 && before[i] == 0;
        });
        if (wentOn == group.end()) continue;
        for (int r : group) {
            const auto i = static_cast<std::size_t>(r);
            if (r == *wentOn || i >= cycleOn.size()) continue;
            cycleOn[i].reset();
            cycleOff[i].reset();
        }
    }
}

RelayModel::Step RelayModel::step(const std::vector<RelayOrder>& orders, Time now)
{
    std::vector<int> target = held;
    for (const auto& order : orders) {
        RelayRequest request(target.size());
        const auto i = static_cast<std::size_t>(std::max(order.relay, 0));
        if (order.relay < 0) {
            for (std::size_t r = 0; r < order.mask.size() && r < request.size(); ++r) request[r] = order.mask[r];
        } else {
            if (i >= target.size()) continue;
            switch (order.command.kind) {
            case RelayCommand::Kind::On:
            case RelayCommand::Kind::Pulse: request[i] = true; break;
            case RelayCommand::Kind::Off:
            case RelayCommand::Kind::Cycle: request[i] = false; break;
            case RelayCommand::Kind::Toggle: request[i] = target[i] == 0; break;
            case RelayCommand::Kind::Cancel:
                pulseEnd[i].reset();
                cycleOn[i].reset();
                cycleOff[i].reset();
                lastCommanded[i] = target[i];
                continue;
            }
        }
        // A relay switched on takes the others of its groups off: those
        // are commanded off as much as the one is commanded on.
        const std::vector<int> before = target;
        applyRequest(relayRules, target, request);
        for (std::size_t r = 0; r < target.size(); ++r) {
            if (!request[r] && before[r] == target[r]) continue;
            pulseEnd[r].reset();
            cycleOn[r].reset();
            cycleOff[r].reset();
            lastCommanded[r] = target[r];
        }
        cancelHandedOver(before, target);
        if (order.relay >= 0 && order.command.kind == RelayCommand::Kind::Pulse) {
            pulseEnd[i] = now + order.command.pulse;
            // A pulse ends off: that is the state to come back to.
            lastCommanded[i] = 0;
        }
        // Off is the state to come back to until the cycle's on is made;
        // the off time counts from the write that takes the relay off.
        if (order.relay >= 0 && order.command.kind == RelayCommand::Kind::Cycle) cycleOff[i] = order.command.pulse;
    }
    if (!orders.empty()) {
        anyCommanded = true;
        why.clear();
    }
    for (std::size_t i = 0; i < cycleOn.size(); ++i) {
        if (!cycleOn[i] || *cycleOn[i] > now) continue;
        cycleOn[i].reset();
        RelayRequest request(target.size());
        request[i] = true;
        const std::vector<int> before = target;
        applyRequest(relayRules, target, request);
        for (std::size_t r = 0; r < target.size(); ++r)
            if (before[r] != target[r] || r == i) lastCommanded[r] = target[r];
        anyCommanded = true;
    }
    for (std::size_t i = 0; i < pulseEnd.size(); ++i) {
        if (pulseEnd[i] && *pulseEnd[i] <= now) {
            target[i] = 0;
            pulseEnd[i].reset();
        }
    }
    // Whoever switched it on, a relay on for its limit goes off, and stays
    // off after a restart under the `last` policy.
    Step result;
    std::vector<std::size_t> expired;
    for (std::size_t i : expiredRelays(relayRules, onSince, now)) {
        if (i >= target.size() || target[i] == 0) continue;
        target[i] = 0;
        pulseEnd[i].reset();
        lastCommanded[i] = 0;
        expired.push_back(i);
    }
    if (!expired.empty()) {
        why = limitReason(relayRules, expired);
        result.limited = why;
    }
    result.plan = planWrites(relayRules, held, target);
    return result;
}

void RelayModel::take(const std::vector<int>& state, Time now)
{
    for (std::size_t i = 0; i < held.size() && i < state.size(); ++i) held[i] = state[i] != 0 ? 1 : 0;
    // Every change of the state passes here: the limits count from it, and
    // so do the off times of cycles.
    noteWritten(onSince, held, now);
    for (std::size_t i = 0; i < cycleOff.size() && i < held.size(); ++i) {
        if (!cycleOff[i] || held[i] != 0) continue;
        cycleOn[i] = now + *cycleOff[i];
        cycleOff[i].reset();
    }
}

void RelayModel::connected(const std::vector<int>& state, Time now)
{
    take(state, now);
    for (std::size_t i = 0; i < pulseEnd.size() && i < held.size(); ++i)
        if (held[i] == 0) pulseEnd[i].reset();
}

void RelayModel::takeFromProgram(const std::vector<int>& state, Time now)
{
    take(state, now);
    lastCommanded = held;
    anyCommanded = true;
}

RelayModel::Deadline RelayModel::deadline(Time now) const
{
    Deadline d;
    const auto sooner = [&](Time t) {
        d.next = d.next ? std::min(*d.next, t) : t;
        if (t <= now) d.due = true;
    };
    for (const auto& end : pulseEnd)
        if (end) sooner(*end);
    for (const auto& on : cycleOn)
        if (on) sooner(*on);
    // A limit is one more deadline in the same wait: no wake-up of its own
    // while nothing limited is on.
    if (const auto limit = nextLimitDeadline(relayRules, onSince)) sooner(*limit);
    return d;
}

void RelayModel::dropPulses()
{
    std::fill(pulseEnd.begin(), pulseEnd.end(), std::nullopt);
    std::fill(cycleOn.begin(), cycleOn.end(), std::nullopt);
    std::fill(cycleOff.begin(), cycleOff.end(), std::nullopt);
}

std::vector<int> RelayModel::closingState(bool allOff) const
{
    std::vector<int> target = held;
    for (std::size_t i = 0; i < pulseEnd.size(); ++i)
        if (pulseEnd[i] || allOff) target[i] = 0;
    return target;
}

}  // namespace quillon
