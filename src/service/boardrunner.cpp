#include "boardrunner.h"

#include <algorithm>

#include "boardtypes.h"
#include "devicewatch.h"
#include "serialrelay.h"
#include "servicebench.h"
#include "statekeeper.h"
#include "topics.h"

namespace quillon::service {

namespace {

// Commands waiting for one board beyond this are refused: the board is far
// behind, and a sender should hear so rather than see memory grow.
constexpr std::size_t kQueueLimit = 4096;

}  // namespace

BoardRunner::BoardRunner(BenchBoard b, std::unique_ptr<BoardLink> l, PowerOn p, EventBus& events, Log& lg,
                         RunnerTiming tm)
    : bench(std::move(b)), link(std::move(l)), policy(p), bus(events), log(lg), timing(tm), retry(tm.firstRetry)
{
    if (bench.relays > 0) {
        model.setCount(bench.relays, relayRulesOf(bench, bench.relays));
        relayLabel = labelRelays();
    }
}

BoardRunner::~BoardRunner()
{
    // After an earlier shutdown() the thread is no longer joinable, so this second call only sets
    // flags that no worker reads any more.
    shutdown(false);
}

void BoardRunner::keepStateIn(StateKeeper* k)
{
    std::lock_guard<std::mutex> guard(lock);
    keeper = k;
    if (keeper == nullptr) return;
    offThisStart = keeper->damaged();
    if (const auto kept = keeper->kept(bench.name)) {
        if (!kept->commanded.empty()) model.restore(kept->commanded, kept->timers);
        unknownAtStart = kept->writing;
    }
}

bool BoardRunner::reinitialise(std::string& why)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (isBusy) {
            why = "board " + bench.name + " is running program " + program;
            return false;
        }
        if (stopping) {
            why = "the service is stopping";
            return false;
        }
        // A started board takes the query as a relay state: only one known
        // to wait for its power cycle is asked again.
        if (isOnline) {
            why = "board " + bench.name +
                  " is online: a reinitialise is only for a board that did not answer (needs_reinitialise), "
                  "and it queries the board, which switches the relays of a started one. Nothing was sent. A board "
                  "power-cycled behind its adapter: unplug the adapter and plug it in again";
            return false;
        }
        if (!needsReinit) {
            why = "board " + bench.name + " is not waiting for a power cycle (" +
                  (lastConnectProblem.empty() ? std::string("it has not been tried yet") : lastConnectProblem) +
                  "); nothing was sent. It is tried again by itself";
            return false;
        }
        reinitRequested = true;
    }
    log.info("board " + bench.name + ": reinitialise asked for (the board must have been power-cycled since)");
    wake.notify_all();
    return true;
}

void BoardRunner::start()
{
    const std::string node = link->watchPath();
    if (devices != nullptr && !node.empty()) {
        // The callback sets its flag under the lock before it notifies. Without the lock the news
        // could fall between the worker's test of its wait condition and its going to sleep, and
        // be missed.
        watched = devices->watch(node, [this] {
            {
                std::lock_guard<std::mutex> guard(lock);
                deviceNews = true;
            }
            wake.notify_all();
        });
        if (!watched) log.info("board " + bench.name + ": " + node + " cannot be watched; it is looked for every " +
                               std::to_string(timing.presencePoll.count()) + " ms");
    }
    // The thread starts last, because the worker reads `watched` to choose between sleeping until
    // news and polling, and that choice must be settled by then.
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
    // The join is made with the lock released, since the worker needs the lock to leave its loop,
    // write the closing state and publish it.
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
    auto result = relayLabels(bench, model.count(), &warnings);
    for (const auto& line : warnings) log.warning(line);
    return result;
}

bool BoardRunner::snapshot(const bool& field) const
{
    std::lock_guard<std::mutex> guard(lock);
    return field;
}

bool BoardRunner::online() const { return snapshot(isOnline); }
bool BoardRunner::busy() const { return snapshot(isBusy); }
bool BoardRunner::writeUnderWay() const { return snapshot(writing); }
bool BoardRunner::attempted() const { return snapshot(triedOnce); }
bool BoardRunner::confirmed() const { return snapshot(isConfirmed); }

std::vector<int> BoardRunner::relays() const
{
    std::lock_guard<std::mutex> guard(lock);
    return model.state();
}

// The caller holds the lock. A refusal at this point is counted here; a command that was accepted
// and fails later is counted by settle(), so neither is counted twice.
Refusal BoardRunner::enqueue(const std::string& relay, Pending pending, std::string& why)
{
    const Refusal refused = check(relay, pending, why);
    if (refused != Refusal::None) {
        ++counted.refused[static_cast<std::size_t>(refused)];
        return refused;
    }
    // The time is stamped only on acceptance, and settle() measures the latency from it, so time
    // in the queue is part of the figure.
    pending.queued = Clock::now();
    queue.push_back(std::move(pending));
    wake.notify_all();
    return Refusal::None;
}

Refusal BoardRunner::check(const std::string& relay, Pending& pending, std::string& why)
{
    if (stopping || !isOnline) {
        why = "board " + bench.name + " is offline";
        return Refusal::Offline;
    }
    if (isBusy) {
        why = "board " + bench.name + " is running program " + program;
        return Refusal::Busy;
    }
    if (pending.order.relay >= 0) {
        pending.order.relay = relayIndex(relayLabel, relay);
        if (pending.order.relay < 0) {
            why = "no relay '" + relay + "' on board " + bench.name;
            return Refusal::NoRelay;
        }
    } else if (pending.order.mask.size() != static_cast<std::size_t>(model.count())) {
        why = "the mask does not fit board " + bench.name;
        return Refusal::NoRelay;
    }
    if (const std::string ruled = model.refusal(pending.order); !ruled.empty()) {
        why = "board " + bench.name + ": " + ruled;
        return Refusal::Rule;
    }
    if (queue.size() >= kQueueLimit) {
        why = "board " + bench.name + " has " + std::to_string(kQueueLimit) + " commands waiting";
        return Refusal::Full;
    }
    return Refusal::None;
}

BoardCounters BoardRunner::counters() const
{
    std::lock_guard<std::mutex> guard(lock);
    return counted;
}

bool BoardRunner::submit(const std::string& relay, const RelayCommand& command, std::string& why)
{
    std::lock_guard<std::mutex> guard(lock);
    return enqueue(relay, Pending{{0, command, {}}, nullptr, {}}, why) == Refusal::None;
}

bool BoardRunner::submitMask(const std::vector<std::optional<bool>>& mask, std::string& why)
{
    std::lock_guard<std::mutex> guard(lock);
    return enqueue({}, Pending{{-1, {}, mask}, nullptr, {}}, why) == Refusal::None;
}

Refusal BoardRunner::await(const std::shared_ptr<Outcome>& outcome, std::string& why, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(lock);
    // Running out of time does not withdraw the command: it stays queued or under way and may
    // still be written after NoAnswer was returned. The Outcome is shared with the Pending entry,
    // so the worker can fill it in after this caller has left.
    if (!settled.wait_for(guard, limit, [&] { return outcome->done; })) {
        why = "board " + bench.name + " did not take the write within " + std::to_string(limit.count()) + " ms";
        return Refusal::NoAnswer;
    }
    why = outcome->why;
    return outcome->result;
}

Refusal BoardRunner::apply(const std::string& relay, const RelayCommand& command, std::string& why,
                           std::chrono::milliseconds limit)
{
    auto outcome = std::make_shared<Outcome>();
    {
        std::lock_guard<std::mutex> guard(lock);
        const Refusal refused = enqueue(relay, Pending{{0, command, {}}, outcome, {}}, why);
        if (refused != Refusal::None) return refused;
    }
    return await(outcome, why, limit);
}

Refusal BoardRunner::applyMask(const std::vector<std::optional<bool>>& mask, std::string& why,
                               std::chrono::milliseconds limit)
{
    if (mask.empty()) {
        why = "the mask does not fit board " + bench.name;
        return Refusal::NoRelay;
    }
    auto outcome = std::make_shared<Outcome>();
    {
        std::lock_guard<std::mutex> guard(lock);
        const Refusal refused = enqueue({}, Pending{{-1, {}, mask}, outcome, {}}, why);
        if (refused != Refusal::None) return refused;
    }
    return await(outcome, why, limit);
}

// Needs the lock, and leaves the vector as it is: callers that pass the queue clear it themselves,
// or its entries would be carried out or settled again.
void BoardRunner::settle(std::vector<Pending>& pending, Refusal result, const std::string& why)
{
    bool any = false;
    const auto now = Clock::now();
    for (auto& p : pending) {
        if (result != Refusal::None) {
            ++counted.refused[static_cast<std::size_t>(result)];
        } else if (p.queued != Clock::time_point{}) {
            const double seconds = std::chrono::duration<double>(now - p.queued).count();
            // Finds the first bound that is not below the latency. For 0.003 s the bounds 0.0005,
            // 0.001 and 0.0025 are passed and 0.005 stops the loop, giving bucket 3. Anything
            // above 2.5 s ends at index 12, the extra last bucket.
            std::size_t bucket = 0;
            while (bucket < std::size(BoardCounters::kBuckets) && seconds > BoardCounters::kBuckets[bucket]) ++bucket;
            ++counted.latency[bucket];
            counted.latencySum += seconds;
            ++counted.latencyCount;
        }
        if (!p.outcome) continue;
        p.outcome->done = true;
        p.outcome->result = result;
        p.outcome->why = why;
        any = true;
    }
    // One notification serves all waiters; each wakes, looks at its own `done` and sleeps on if it
    // was not meant.
    if (any) settled.notify_all();
}

BoardView BoardRunner::view() const
{
    std::lock_guard<std::mutex> guard(lock);
    return viewLocked();
}

BoardView BoardRunner::viewLocked() const
{
    BoardView v;
    v.name = bench.name;
    v.type = boardTypeName(bench.type);
    v.online = isOnline;
    v.confirmed = isConfirmed;
    v.problem = isOnline ? std::string() : lastConnectProblem;
    v.needsReinitialise = !isOnline && needsReinit;
    v.program = isBusy ? program : std::string();
    v.labels = relayLabel;
    v.relays = model.state();
    v.relaysKnown = !relaysUnknown;
    v.reason = model.reason();
    const auto now = Clock::now();
    const auto& cycles = model.cycles();
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        if (!cycles[i]) continue;
        v.cycleOnInMs.resize(cycles.size(), -1);
        v.cycleOnInMs[i] = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(*cycles[i] - now).count());
    }
    v.version = version;
    return v;
}

Serialrelay* BoardRunner::beginProgram(const std::string& name, std::string& why, Refusal* refusal)
{
    std::unique_lock<std::mutex> guard(lock);
    if (stopping || !isOnline) {
        why = "board " + bench.name + " is offline";
        if (refusal != nullptr) *refusal = Refusal::Offline;
        return nullptr;
    }
    if (isBusy) {
        why = "board " + bench.name + " is running program " + program;
        if (refusal != nullptr) *refusal = Refusal::Busy;
        return nullptr;
    }
    isBusy = true;
    program = name;
    ++version;
    if (!queue.empty())
        log.info("board " + bench.name + ": " + std::to_string(queue.size()) +
                 " waiting command(s) dropped: program " + name + " takes the board");
    settle(queue, Refusal::Busy, "board " + bench.name + " is running program " + name);
    queue.clear();
    model.dropPulses();
    model.setReason({});
    // The program's first write must not meet one of ours on the wire.
    wake.wait(guard, [this] { return !writing; });
    if (startedNeedsPowerCycle(bench.type)) {
        writingMarked = true;
        (void)keepNow(guard, nullptr, Clock::now());
    }
    Serialrelay* driver = link->driver();
    const std::vector<BoardEvent> taken{{BoardEvent::What::Program, viewLocked()}};
    guard.unlock();
    bus.boards(taken);
    return driver;
}

void BoardRunner::programProgress()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // The worker does the rest: it reads the driver's state and publishes it. Several
        // instructions between two of its passes merge into one publication of the newest state.
        programSync = true;
        ++counted.writes;
    }
    wake.notify_all();
}

void BoardRunner::programWriteFailed()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // The flag marks the state as unconfirmed at the next sync, but the board is taken offline
        // only after endProgram(), since serve() does not reach that branch while isBusy is set.
        programFailed = true;
        ++counted.writes;
        ++counted.failedWrites;
    }
    wake.notify_all();
}

void BoardRunner::programNotice(const std::string& why)
{
    log.warning("board " + bench.name + ": " + why);
    {
        std::lock_guard<std::mutex> guard(lock);
        model.setReason(why);
        programSync = true;
    }
    wake.notify_all();
}

RelayRules BoardRunner::rules() const
{
    std::lock_guard<std::mutex> guard(lock);
    return model.rules();
}

void BoardRunner::endProgram()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        isBusy = false;
        program.clear();
        // Asks for one last sync, so that the relays as the program left them become the published
        // and the commanded state. serve() handles this before a pending programFailed, so the
        // state is recorded before the board goes offline.
        programSync = true;
    }
    wake.notify_all();
}

void BoardRunner::tell(std::vector<BoardEvent>& out, BoardEvent::What what)
{
    ++version;
    // Every change of what was commanded or written passes here: keep it.
    if (keeper != nullptr) {
        noteKept(nullptr, Clock::now());
        if (isOnline && startedNeedsPowerCycle(bench.type)) keeper->wrote(bench.device, model.state());
    }
    out.push_back({what, viewLocked()});
}

void BoardRunner::noteKept(const std::vector<int>* written, Clock::time_point now)
{
    if (keeper == nullptr || (!model.commandedOnce() && !writingMarked)) return;
    StateKeeper::Board kept{model.commandedOnce() ? model.commanded() : std::vector<int>(), model.timers(),
                            writingMarked};
    if (written != nullptr) noteWritten(kept.timers.onSince, *written, now);
    keeper->note(bench.name, kept);
}

std::string BoardRunner::keepNow(std::unique_lock<std::mutex>& guard, const std::vector<int>* written,
                                 Clock::time_point now)
{
    if (keeper == nullptr) return {};
    noteKept(written, now);
    const bool wasWriting = writing;
    writing = true;
    guard.unlock();
    std::string why = keeper->commit();
    guard.lock();
    writing = wasWriting;
    wake.notify_all();
    return why;
}

void BoardRunner::flush(std::unique_lock<std::mutex>& guard, std::vector<BoardEvent>& out)
{
    if (out.empty()) return;
    std::vector<BoardEvent> events;
    events.swap(out);
    guard.unlock();
    bus.boards(events);
    guard.lock();
}

// Called and left with the lock held, but released during the link's write, so that commands can
// be queued meanwhile. `writing` stands in for the lock: beginProgram() waits for it to fall.
// `target` must not be a member that other threads can change, and callers pass a local vector.
bool BoardRunner::write(std::unique_lock<std::mutex>& guard, const std::vector<int>& target)
{
    writing = true;
    guard.unlock();
    bool ok = false;
    // A link that throws did not take the write.
    log.survive("board " + bench.name + ": write", [&] { ok = link->write(target); });
    guard.lock();
    ++counted.writes;
    if (!ok) ++counted.failedWrites;
    writing = false;
    wake.notify_all();
    return ok;
}

void BoardRunner::goOffline(const std::string& why, std::vector<BoardEvent>& out)
{
    log.warning("board " + bench.name + " offline: " + why);
    if (!queue.empty())
        log.warning("board " + bench.name + ": " + std::to_string(queue.size()) + " waiting command(s) not carried out");
    settle(queue, Refusal::Offline, "board " + bench.name + " went offline: " + why);
    queue.clear();
    // Pulses stay deadlines: one that ends while the board is away ends off
    // when it is back.
    link->close();
    isOnline = false;
    isConfirmed = false;
    retry = timing.firstRetry;
    nextAttempt = Clock::now() + retry;
    wasPresent = link->present();
    lastNode = link->node();
    tell(out, BoardEvent::What::Status);
}

void BoardRunner::tryConnect(std::unique_lock<std::mutex>& guard, std::vector<BoardEvent>& out)
{
    guard.unlock();
    // The node tried: one that replaces it during the attempt is news.
    const std::string tried = link->node();
    std::string why;
    bool ok = link->connect(why);
    const int n = ok ? link->relayCount() : 0;
    guard.lock();
    if (ok && model.count() != 0 && n != model.count()) {
        link->close();
        ok = false;
        why = "the board now has " + std::to_string(n) + " relays, not " + std::to_string(model.count());
    }
    if (!ok) {
        const bool wasNeeding = needsReinit;
        needsReinit = link->needsReinitialise();
        if (why != lastConnectProblem || needsReinit != wasNeeding) {
            log.warning("board " + bench.name + ": " + why + (needsReinit ? "" : "; trying again"));
            lastConnectProblem = why;
            // The reason is news for whoever watches the board.
            tell(out, BoardEvent::What::Status);
        }
        nextAttempt = Clock::now() + retry;
        retry = std::min(retry * 2, timing.maxRetry);
        wasPresent = link->present();
        lastNode = tried;
        return;
    }
    lastConnectProblem.clear();
    needsReinit = false;
    retry = timing.firstRetry;
    const bool newLabels = model.count() == 0;
    if (newLabels) {
        // A state kept from an earlier run stays, if it fits this board.
        model.setCount(n, relayRulesOf(bench, n));
        relayLabel = labelRelays();
    }
    const PowerOn effective = offThisStart ? PowerOn::Off : policy;
    offThisStart = false;
    const auto now = Clock::now();
    if (effective == PowerOn::Last) {
        // A limit that ran out while the board was away or the service was
        // down: the relay comes back off, never on for a moment.
        if (const std::string expired = model.expireAway(now); !expired.empty()) {
            log.warning("board " + bench.name + ": " + expired + " while the board was away");
            // Kept before the write if the disk lets us; the write is made
            // either way, as it only switches off.
            if (const auto target = model.powerOnTarget(effective, now)) {
                if (const std::string notKept = keepNow(guard, &*target, now); !notKept.empty())
                    log.warning("board " + bench.name + ": " + notKept);
            }
        }
    }
    if (const auto target = model.powerOnTarget(effective, now)) {
        if (!write(guard, *target)) {
            goOffline("the power-on write failed", out);
            return;
        }
        model.connected(*target, Clock::now());
        isConfirmed = true;
        relaysUnknown = false;
    } else {
        // Only initialised, or taken as started from the record (its state
        // as last written here, assumed): what the relays do now is not known.
        // A limit or pulse that ran out meanwhile ends at the first step.
        model.connected(link->driver()->getState(), Clock::now());
        // An HID module says what it holds: read back, the state is known.
        isConfirmed = link->readsBack();
        // A started board whose last write may or may not have been made:
        // the record's state would be a guess.
        if (unknownAtStart && link->resumed()) {
            relaysUnknown = true;
            log.warning("board " + bench.name +
                        ": what its relays hold is not known (the service ended during a write to it); the next "
                        "command sets them all");
        }
    }
    unknownAtStart = false;
    isOnline = true;
    ++counted.connects;
    log.info("board " + bench.name + " online (power-on policy " + powerOnName(effective) + ")" +
             (link->resumed() ? "; taken as started, not queried" : ""));
    tell(out, BoardEvent::What::Relays);
    if (newLabels) out.push_back({BoardEvent::What::Labels, out.back().view});
}

bool BoardRunner::lookAtBoard(std::unique_lock<std::mutex>& guard, std::vector<BoardEvent>& out)
{
    // Held as a write under way: an HID module's status read takes a
    // moment, and a program must not take the board while the answer may
    // still take it offline.
    writing = true;
    guard.unlock();
    // A throw reaches the worker's top, which takes the board offline (and
    // clears `writing`), as before any of this.
    const bool present = link->present();
    Serialrelay* driver = present && link->readsBack() ? link->driver() : nullptr;
    const std::vector<int> held = driver != nullptr ? driver->getState() : std::vector<int>();
    guard.lock();
    writing = false;
    wake.notify_all();
    const std::vector<int>& known = model.state();
    const auto differs = [&](std::size_t k) { return k < held.size() && (held[k] != 0) != (known[k] != 0); };
    for (std::size_t k = 0; k < known.size(); ++k) {
        if (!differs(k)) continue;
        log.info("board " + bench.name + ": relays switched by another program, taken as the module holds them");
        model.take(held, Clock::now());
        isConfirmed = true;
        tell(out, BoardEvent::What::Relays);
        break;
    }
    return present;
}

void BoardRunner::applyBatch(std::unique_lock<std::mutex>& guard, std::vector<Pending> batch,
                             std::vector<BoardEvent>& out)
{
    // The commands apply to what an HID module holds now, and the relay
    // rules see it: not to a state another program has changed since.
    const bool answered = !link->readsBack() || lookAtBoard(guard, out);
    bool ok = answered;
    std::vector<RelayOrder> orders;
    orders.reserve(batch.size());
    for (auto& p : batch) orders.push_back(std::move(p.order));
    const auto now = Clock::now();
    const RelayModel before = model;
    RelayModel::Step step = model.step(orders, now);
    // A started board's record holds what it was given last: until the
    // write below is in it, what the board holds is not known.
    const bool recorded = startedNeedsPowerCycle(bench.type);
    if (recorded) writingMarked = true;
    // A cycle that ends switches on with no order in the batch: kept first too.
    bool switchesOn = false;
    for (std::size_t i = 0; i < step.plan.target.size() && i < model.state().size(); ++i)
        switchesOn = switchesOn || (step.plan.target[i] != 0 && model.state()[i] == 0);
    if ((!orders.empty() || recorded || switchesOn) && keeper != nullptr) {
        // Kept before it is written: once the board holds it, a restart at
        // any moment must come back to it.
        if (std::string why = keepNow(guard, &step.plan.target, now); !why.empty()) {
            if (why != lastNotKept && !orders.empty())
                log.warning("board " + bench.name + ": commands refused: " + why);
            lastNotKept = why;
            settle(batch, Refusal::NotKept,
                   "board " + bench.name + ": not carried out, nothing was written: " + why +
                       "; make the state directory writable (or free space on its disk) and send it again");
            // What was due is carried out all the same: it only switches off.
            model = before;
            writingMarked = false;
            noteKept(nullptr, now);
            step = model.step({}, now);
            batch.clear();
            if (step.plan.target == model.state() && !step.plan.breakState) return;
        } else {
            lastNotKept.clear();
        }
    }
    if (!step.limited.empty()) log.warning("board " + bench.name + ": " + step.limited);
    const WritePlan& plan = step.plan;
    if (ok && plan.breakState) {
        ok = write(guard, *plan.breakState);
        if (ok) {
            model.take(*plan.breakState, Clock::now());
            isConfirmed = true;
            // Held as a write under way: a program must not take the board
            // between the break and the make.
            writing = true;
            tell(out, BoardEvent::What::Relays);
            flush(guard, out);
            wake.wait_for(guard, plan.pause, [this] { return stopping; });
            writing = false;
            if (stopping) {
                settle(batch, Refusal::Offline, "the service is stopping");
                return;
            }
        }
    }
    if (ok) ok = write(guard, plan.target);
    if (!ok) {
        settle(batch, Refusal::WriteFailed, "board " + bench.name + " did not take the write; it is offline");
        goOffline(answered ? "a write failed" : "its device vanished", out);
        return;
    }
    // An HID module's driver read back what it holds, a change another
    // program made in the meantime included.
    model.take(link->readsBack() ? link->driver()->getState() : plan.target, Clock::now());
    isConfirmed = true;
    relaysUnknown = false;
    writingMarked = false;
    tell(out, BoardEvent::What::Relays);
    // The record says what a started board holds: kept before anyone hears.
    // (A disk that fails is told once, by the keeper.)
    if (recorded) (void)keepNow(guard, nullptr, Clock::now());
    settle(batch, Refusal::None, "");
}

void BoardRunner::work()
{
    const std::string where = "board " + bench.name;
    for (bool first = true;; first = false) {
        if (log.survive(where, [&] { serve(first); })) return;
        // Logged with its cause. The board goes offline as after a failed
        // write (its waiters are answered, it is closed, and it is tried
        // again later), and the worker carries on.
        std::unique_lock<std::mutex> guard(lock);
        writing = false;
        triedOnce = true;
        wake.notify_all();
        std::vector<BoardEvent> out;
        const bool wasStopping = stopping;
        log.survive(where, [&] {
            if (isOnline) {
                goOffline("an internal error", out);
            } else {
                settle(queue, Refusal::Offline, where + " is offline");
                queue.clear();
                link->close();
                nextAttempt = Clock::now() + retry;
            }
        });
        isOnline = false;
        flush(guard, out);
        if (wasStopping) return;
        wake.wait_for(guard, timing.presencePoll, [this] { return stopping; });
    }
}

void BoardRunner::serve(bool first)
{
    std::vector<BoardEvent> out;
    std::unique_lock<std::mutex> guard(lock);
    if (first) {
        tell(out, BoardEvent::What::Status);
        flush(guard, out);
        if (!stopping) tryConnect(guard, out);
        triedOnce = true;
        flush(guard, out);
    }
    while (!stopping) {
        const auto now = Clock::now();
        if (reinitRequested) {
            reinitRequested = false;
            if (isOnline && !isBusy) goOffline("reinitialising on request", out);
            link->reinitialise();
            nextAttempt = now;
            flush(guard, out);
            continue;
        }
        if (!isOnline) {
            deviceNews = false;
            const bool present = link->present();
            // Replugged while it was looked away from: a fresh node is
            // tried at once, not after a retry period grown long.
            const std::string node = present ? link->node() : std::string();
            const bool appeared = present && (!wasPresent || node != lastNode);
            wasPresent = present;
            lastNode = node;
            if (appeared || now >= nextAttempt) {
                tryConnect(guard, out);
                flush(guard, out);
                continue;
            }
            wake.wait_until(guard, watched ? nextAttempt : std::min(nextAttempt, now + timing.presencePoll),
                            [this] { return stopping || deviceNews || reinitRequested; });
            continue;
        }
        if (programSync) {
            programSync = false;
            Serialrelay* driver = link->driver();
            guard.unlock();
            const auto written = driver->getState();
            guard.lock();
            model.takeFromProgram(written, Clock::now());
            isConfirmed = !programFailed;
            relaysUnknown = false;
            if (!isBusy) writingMarked = false;
            tell(out, BoardEvent::What::Relays);
            // What a program wrote is commanded too: on disk before it is told.
            (void)keepNow(guard, nullptr, Clock::now());
            flush(guard, out);
            continue;
        }
        if (isBusy) {
            wake.wait(guard, [this] { return stopping || programSync || !isBusy || reinitRequested; });
            continue;
        }
        if (programFailed) {
            programFailed = false;
            goOffline("a program's write failed", out);
            flush(guard, out);
            continue;
        }
        // A watched node is looked for when its directories change; an
        // unwatched one at the device-watch period. Nothing else wakes an
        // idle board: its wait ends at the earliest pulse end or limit, if any.
        const RelayModel::Deadline deadline = model.deadline(now);
        const bool due = deadline.due;
        std::optional<Clock::time_point> next = deadline.next;
        if (!watched) next = next ? std::min(*next, now + timing.presencePoll) : now + timing.presencePoll;
        if (queue.empty() && !due) {
            if (!watched || deviceNews) {
                deviceNews = false;
                const bool present = lookAtBoard(guard, out);
                if (!present) goOffline("its device vanished", out);
                flush(guard, out);
                if (!present) continue;
                if (!queue.empty() || stopping || reinitRequested) continue;
            }
            const auto woken = [this] { return stopping || deviceNews || reinitRequested || programSync ||
                                               programFailed || isBusy || !queue.empty(); };
            if (next)
                wake.wait_until(guard, *next, woken);
            else
                wake.wait(guard, woken);
            continue;
        }
        std::vector<Pending> batch;
        batch.swap(queue);
        applyBatch(guard, std::move(batch), out);
        flush(guard, out);
    }
    // Stopping: the write under way has ended (this is the only writer).
    settle(queue, Refusal::Offline, "the service is stopping");
    queue.clear();
    if (isOnline && !isBusy) {
        const std::vector<int> target = model.closingState(allOffAtStop);
        if (target != model.state()) {
            if (write(guard, target)) {
                model.take(target, Clock::now());
            } else {
                log.warning("board " + bench.name + ": the last write before closing failed");
            }
        }
        link->close();
    }
    isOnline = false;
    tell(out, BoardEvent::What::Status);
    flush(guard, out);
}

}  // namespace quillon::service
