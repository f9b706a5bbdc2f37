#include "boardrunner.h"

#include <algorithm>

#include "serialrelay.h"

namespace quillon::service {

namespace {

// Commands waiting for one board beyond this are refused: the board is far
// behind, and a sender should hear so rather than see memory grow.
constexpr std::size_t kQueueLimit = 4096;

}  // namespace

BoardRunner::BoardRunner(BenchBoard b, std::unique_ptr<BoardLink> l, PowerOn p, const TopicLayout& t, Publish pub,
                         Log& lg, RunnerTiming tm)
    : bench(std::move(b)), link(std::move(l)), policy(p), layout(t), publish(std::move(pub)), log(lg), timing(tm),
      retry(tm.firstRetry)
{
    if (bench.relays > 0) {
        count = bench.relays;
        relayLabel = labelRelays();
        state.assign(static_cast<std::size_t>(count), 0);
        lastCommanded = state;
        pulseEnd.assign(static_cast<std::size_t>(count), std::nullopt);
    }
}

BoardRunner::~BoardRunner()
{
    shutdown(false);
}

void BoardRunner::start()
{
    worker = std::thread([this] { work(); });
}

void BoardRunner::shutdown(bool allOff)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        allOffAtStop = allOff;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
}

std::vector<std::string> BoardRunner::labels() const
{
    std::lock_guard<std::mutex> guard(lock);
    return relayLabel;
}

std::vector<std::string> BoardRunner::labelRelays()
{
    std::vector<std::string> warnings;
    auto result = relayLabels(bench, count, &warnings);
    for (const auto& line : warnings) log.warning(line);
    return result;
}

DiscoveryBoard BoardRunner::discoveryBoard() const
{
    return DiscoveryBoard{bench.name, boardTypeName(bench.type), labels()};
}

bool BoardRunner::online() const
{
    std::lock_guard<std::mutex> guard(lock);
    return isOnline;
}

bool BoardRunner::busy() const
{
    std::lock_guard<std::mutex> guard(lock);
    return isBusy;
}

std::vector<int> BoardRunner::relays() const
{
    std::lock_guard<std::mutex> guard(lock);
    return state;
}

bool BoardRunner::attempted() const
{
    std::lock_guard<std::mutex> guard(lock);
    return triedOnce;
}

bool BoardRunner::confirmed() const
{
    std::lock_guard<std::mutex> guard(lock);
    return isConfirmed;
}

bool BoardRunner::submit(const std::string& relay, const RelayCommand& command, std::string& why)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping || !isOnline) {
        why = "board " + bench.name + " is offline";
        return false;
    }
    if (isBusy) {
        why = "board " + bench.name + " is running program " + program;
        return false;
    }
    const int index = relayIndex(relayLabel, relay);
    if (index < 0) {
        why = "no relay '" + relay + "' on board " + bench.name;
        return false;
    }
    if (queue.size() >= kQueueLimit) {
        why = "board " + bench.name + " has " + std::to_string(kQueueLimit) + " commands waiting";
        return false;
    }
    queue.push_back(Pending{index, command, {}});
    wake.notify_all();
    return true;
}

bool BoardRunner::submitMask(const std::vector<std::optional<bool>>& mask, std::string& why)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping || !isOnline) {
        why = "board " + bench.name + " is offline";
        return false;
    }
    if (isBusy) {
        why = "board " + bench.name + " is running program " + program;
        return false;
    }
    if (mask.size() != static_cast<std::size_t>(count)) {
        why = "the mask does not fit board " + bench.name;
        return false;
    }
    if (queue.size() >= kQueueLimit) {
        why = "board " + bench.name + " has " + std::to_string(kQueueLimit) + " commands waiting";
        return false;
    }
    queue.push_back(Pending{-1, {}, mask});
    wake.notify_all();
    return true;
}

Serialrelay* BoardRunner::beginProgram(const std::string& name, std::string& why)
{
    std::unique_lock<std::mutex> guard(lock);
    if (stopping || !isOnline) {
        why = "board " + bench.name + " is offline";
        return nullptr;
    }
    if (isBusy) {
        why = "board " + bench.name + " is running program " + program;
        return nullptr;
    }
    isBusy = true;
    program = name;
    if (!queue.empty())
        log.info("board " + bench.name + ": " + std::to_string(queue.size()) +
                 " waiting command(s) dropped: program " + name + " takes the board");
    queue.clear();
    std::fill(pulseEnd.begin(), pulseEnd.end(), std::nullopt);
    // The program's first write must not meet one of ours on the wire.
    wake.wait(guard, [this] { return !writing; });
    return link->driver();
}

void BoardRunner::programProgress()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        programSync = true;
    }
    wake.notify_all();
}

void BoardRunner::programWriteFailed()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        programFailed = true;
    }
    wake.notify_all();
}

void BoardRunner::endProgram()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        isBusy = false;
        program.clear();
        programSync = true;
    }
    wake.notify_all();
}

void BoardRunner::stateMessages(std::vector<RetainedMessage>& out, bool relaysToo) const
{
    // The status goes last: a client that sees it has the states already.
    if (count != 0) {
        if (relaysToo)
            for (std::size_t i = 0; i < relayLabel.size(); ++i)
                out.push_back({layout.relayState(bench.name, relayLabel[i]), onOff(state[i])});
        out.push_back({layout.boardState(bench.name), boardStateJson(relayLabel, state, isConfirmed, isOnline)});
    }
    out.push_back({layout.boardStatus(bench.name), isOnline ? "online" : "offline"});
}

void BoardRunner::flush(std::unique_lock<std::mutex>& guard, std::vector<RetainedMessage>& out)
{
    if (out.empty()) return;
    std::vector<RetainedMessage> messages;
    messages.swap(out);
    guard.unlock();
    publish(messages);
    guard.lock();
}

bool BoardRunner::write(std::unique_lock<std::mutex>& guard, const std::vector<int>& target)
{
    writing = true;
    guard.unlock();
    const bool ok = link->write(target);
    guard.lock();
    writing = false;
    wake.notify_all();
    return ok;
}

void BoardRunner::goOffline(const std::string& why, std::vector<RetainedMessage>& out)
{
    log.warning("board " + bench.name + " offline: " + why);
    if (!queue.empty())
        log.warning("board " + bench.name + ": " + std::to_string(queue.size()) + " waiting command(s) not carried out");
    queue.clear();
    std::fill(pulseEnd.begin(), pulseEnd.end(), std::nullopt);
    link->close();
    isOnline = false;
    isConfirmed = false;
    retry = timing.firstRetry;
    nextAttempt = Clock::now() + retry;
    wasPresent = link->present();
    stateMessages(out, false);
}

void BoardRunner::tryConnect(std::unique_lock<std::mutex>& guard, std::vector<RetainedMessage>& out)
{
    guard.unlock();
    std::string why;
    bool ok = link->connect(why);
    const int n = ok ? link->relayCount() : 0;
    guard.lock();
    if (ok && count != 0 && n != count) {
        link->close();
        ok = false;
        why = "the board now has " + std::to_string(n) + " relays, not " + std::to_string(count);
    }
    if (!ok) {
        if (why != lastConnectProblem) {
            log.warning("board " + bench.name + ": " + why + "; trying again");
            lastConnectProblem = why;
        }
        nextAttempt = Clock::now() + retry;
        retry = std::min(retry * 2, timing.maxRetry);
        wasPresent = link->present();
        return;
    }
    lastConnectProblem.clear();
    retry = timing.firstRetry;
    const bool newLabels = count == 0;
    if (newLabels) {
        count = n;
        relayLabel = labelRelays();
        state.assign(static_cast<std::size_t>(count), 0);
        lastCommanded = state;
        pulseEnd.assign(static_cast<std::size_t>(count), std::nullopt);
    }
    std::optional<std::vector<int>> target;
    if (policy == PowerOn::Off) target = std::vector<int>(static_cast<std::size_t>(count), 0);
    if (policy == PowerOn::Last && commandedOnce) target = lastCommanded;
    if (target) {
        if (!write(guard, *target)) {
            goOffline("the power-on write failed", out);
            return;
        }
        state = *target;
        isConfirmed = true;
    } else {
        // Only initialised: what the relays do now is not known.
        const auto remembered = link->driver()->getState();
        for (std::size_t i = 0; i < state.size() && i < remembered.size(); ++i) state[i] = remembered[i] != 0 ? 1 : 0;
        isConfirmed = false;
    }
    isOnline = true;
    log.info("board " + bench.name + " online (power-on policy " + powerOnName(policy) + ")");
    stateMessages(out, true);
    if (newLabels && labelsKnown) {
        flush(guard, out);
        guard.unlock();
        labelsKnown();
        guard.lock();
    }
}

void BoardRunner::work()
{
    std::vector<RetainedMessage> out;
    std::unique_lock<std::mutex> guard(lock);
    stateMessages(out, false);
    flush(guard, out);
    if (!stopping) tryConnect(guard, out);
    triedOnce = true;
    flush(guard, out);
    while (!stopping) {
        const auto now = Clock::now();
        if (!isOnline) {
            const bool present = link->present();
            const bool appeared = present && !wasPresent;
            wasPresent = present;
            if (appeared || now >= nextAttempt) {
                tryConnect(guard, out);
                flush(guard, out);
                continue;
            }
            wake.wait_until(guard, std::min(nextAttempt, now + timing.presencePoll));
            continue;
        }
        if (programSync) {
            programSync = false;
            Serialrelay* driver = link->driver();
            guard.unlock();
            const auto written = driver->getState();
            guard.lock();
            for (std::size_t i = 0; i < state.size() && i < written.size(); ++i) state[i] = written[i] != 0 ? 1 : 0;
            isConfirmed = !programFailed;
            lastCommanded = state;
            commandedOnce = true;
            stateMessages(out, true);
            flush(guard, out);
            continue;
        }
        if (isBusy) {
            wake.wait_for(guard, timing.presencePoll, [this] { return stopping || programSync || !isBusy; });
            continue;
        }
        if (programFailed) {
            programFailed = false;
            goOffline("a program's write failed", out);
            flush(guard, out);
            continue;
        }
        bool due = false;
        auto next = now + timing.presencePoll;
        for (const auto& end : pulseEnd) {
            if (!end) continue;
            if (*end <= now) due = true;
            next = std::min(next, *end);
        }
        if (queue.empty() && !due) {
            if (!link->present()) {
                goOffline("its device vanished", out);
                flush(guard, out);
                continue;
            }
            wake.wait_until(guard, next);
            continue;
        }
        std::vector<Pending> batch;
        batch.swap(queue);
        std::vector<int> target = state;
        for (const auto& p : batch) {
            if (p.relay < 0) {
                for (std::size_t i = 0; i < p.mask.size() && i < target.size(); ++i) {
                    if (!p.mask[i]) continue;
                    target[i] = *p.mask[i] ? 1 : 0;
                    pulseEnd[i].reset();
                    lastCommanded[i] = target[i];
                }
                continue;
            }
            const auto i = static_cast<std::size_t>(p.relay);
            pulseEnd[i].reset();
            switch (p.command.kind) {
            case RelayCommand::Kind::On: target[i] = 1; break;
            case RelayCommand::Kind::Off: target[i] = 0; break;
            case RelayCommand::Kind::Toggle: target[i] = target[i] != 0 ? 0 : 1; break;
            case RelayCommand::Kind::Pulse:
                target[i] = 1;
                pulseEnd[i] = now + p.command.pulse;
                break;
            }
            // A pulse ends off: that is the state to come back to.
            lastCommanded[i] = p.command.kind == RelayCommand::Kind::Pulse ? 0 : target[i];
        }
        if (!batch.empty()) commandedOnce = true;
        const auto after = Clock::now();
        for (std::size_t i = 0; i < pulseEnd.size(); ++i) {
            if (pulseEnd[i] && *pulseEnd[i] <= after) {
                target[i] = 0;
                pulseEnd[i].reset();
            }
        }
        if (!write(guard, target)) {
            goOffline("a write failed", out);
        } else {
            state = target;
            isConfirmed = true;
            stateMessages(out, true);
        }
        flush(guard, out);
    }
    // Stopping: the write under way has ended (this is the only writer).
    if (isOnline && !isBusy) {
        std::vector<int> target = state;
        for (std::size_t i = 0; i < pulseEnd.size(); ++i)
            if (pulseEnd[i]) target[i] = 0;
        if (allOffAtStop) std::fill(target.begin(), target.end(), 0);
        if (target != state) {
            if (write(guard, target)) {
                state = target;
            } else {
                log.warning("board " + bench.name + ": the last write before closing failed");
            }
        }
        link->close();
    }
    isOnline = false;
    stateMessages(out, false);
    flush(guard, out);
}

}  // namespace quillon::service
