// Simulated serial relay boards: the firmware of each type, played on the
// master side of a pseudo-terminal (or a line inside this process) from a
// thread of the board's own.
//
// The firmware is written from the boards' side of the wire, independently of
// boardprotocol: if both were built from one table, a wrong table would pass.
#include "simboard.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "boardtypes.h"
#include "serialib.h"
#include "wire.h"

namespace quillon::sim {

namespace {

// Replies leave in the order they were queued: run() looks at the front alone, so a byte that is
// due at once still waits behind an older one that is late.
struct PendingReply {
    Clock::time_point due;
    std::uint8_t byte;
};

// The result goes straight to Wire::wait: -1 waits without limit, 0 does not wait. Rounding up
// matters: with 2.3 ms left it gives 3, while rounding down would wake the thread early and, for
// the last fraction of a millisecond, make it spin on waits of 0.
int maxWaitMs(const std::deque<PendingReply>& pending)
{
    if (pending.empty()) return -1;
    const auto left = pending.front().due - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The simulator plays the board types of the profile table under the same
// numbers, so a kind converts to a type without a table of its own.
static_assert(static_cast<int>(BoardKind::Alder) == ALDERBOARD);
static_assert(static_cast<int>(BoardKind::Birch) == BIRCHBOARD);
static_assert(static_cast<int>(BoardKind::Dogwood) == DOGWOODBOARD);
// Dereferencing a null pointer is no constant expression, so these three also stop the build when
// a type has no profile at all.
static_assert(findProfile(ALDERBOARD)->transport == Transport::Serial);
static_assert(findProfile(BIRCHBOARD)->transport == Transport::Serial);
static_assert(findProfile(DOGWOODBOARD)->transport == Transport::Serial);

const BoardProfile* profileOf(BoardKind kind) { return findProfile(boardType(kind)); }

// Takes the config by reference because it also fills in an empty name. Throws
// std::invalid_argument for a kind or relay count that the profile table does not allow.
void checkConfig(BoardConfig& config)
{
    const BoardProfile* profile = profileOf(config.kind);
    if (profile == nullptr || profile->transport != Transport::Serial)
        throw std::invalid_argument("unknown board kind");
    if (!allowsRelayCount(*profile, config.relays)) {
        // The range test relies on ascending counts. Counts 1 to 16 give 16 - 1 + 1 = 16, equal to
        // their number, so the text is "1 to 16"; counts 2, 4, 8 give 7 against 3 and are listed
        // as "2, 4 or 8".
        const auto counts = profile->relayCounts;
        std::string allowed;
        if (counts.size() == 1) {
            allowed = std::to_string(counts.front());
        } else if (counts.back() - counts.front() + 1 == static_cast<int>(counts.size())) {
            allowed = std::to_string(counts.front()) + " to " + std::to_string(counts.back());
        } else {
            for (std::size_t i = 0; i < counts.size(); ++i)
                allowed += (i == 0 ? "" : i + 1 == counts.size() ? " or " : ", ") + std::to_string(counts[i]);
        }
        throw std::invalid_argument("a " + std::string(profile->screenName) + " has " + allowed + " relays");
    }
    if (config.name.empty()) config.name = defaultName(config);
}

}  // namespace

// State shared by the firmware thread and the callers of SimBoard. The constructor sets config and
// wire before the thread starts and they are not replaced later; the fields below the mutex are
// read and written while holding it.
struct SimBoard::Impl {
    BoardConfig config;
    std::unique_ptr<detail::Wire> wire;

    mutable std::mutex mutex;
    // Notified when bytes were received, when replies were written and when the board is
    // unplugged; waiters check their own condition again.
    mutable std::condition_variable changed;
    std::deque<RxByte> received;       // the newest config.historyLimit bytes
    std::size_t receivedTotal = 0;     // since construction or clearReceived
    std::vector<int> relays;
    int badFrames = 0;
    // Reply bytes written since construction; neither clearReceived nor powerCycle resets it.
    std::size_t sent = 0;
    Fault fault = Fault::None;
    std::chrono::milliseconds lateDelay{0};
    bool stopping = false;
    // Set by unplug() as a request. The firmware thread carries it out and then sets isUnplugged,
    // which stays true for the life of the board.
    bool unplugRequested = false;
    bool isUnplugged = false;
    std::optional<std::size_t> unplugCountdown;
    std::function<void(const RxByte&)> observer;

    // Firmware state, touched only by the firmware thread (under mutex).
    bool alderCommandMode = false;
    // Bytes of a birch or dogwood frame that has begun. Empty means the next byte is read as a
    // start byte or a probe.
    std::vector<std::uint8_t> frame;
    std::deque<PendingReply> pending;

    std::thread firmware;

    // The fault is applied when a reply is queued, so a later setFault leaves queued replies as
    // they are. The time passed in is the arrival of the probe, so a late reply is delayed from
    // then, not from when the thread handled it.
    void answer(std::uint8_t byte, Clock::time_point now)
    {
        switch (fault) {
        case Fault::Silent:
        case Fault::Stalled: return;
        case Fault::Late: pending.push_back({now + lateDelay, byte}); return;
        case Fault::Garbage: pending.push_back({now, config.garbageByte}); return;
        case Fault::None: pending.push_back({now, byte}); return;
        }
    }

    // A probe the firmware does not answer; a board that "answers garbage"
    // answers it anyway, as a board of another type would.
    void unanswered(Clock::time_point now)
    {
        if (fault == Fault::Garbage) pending.push_back({now, config.garbageByte});
    }

    void alderByte(std::uint8_t byte, Clock::time_point now)
    {
        // Once 0x51 has been received, each byte is a relay state, even 0x50 or 0x51; powerCycle
        // is what leaves this mode. On a four-relay board 0xFE has just bit 0 cleared and switches
        // relay 1 on and the rest off; on a two-relay board 0x01 does the same.
        if (alderCommandMode) {
            // The state register: two-relay boards switch on a set bit, the
            // others on a cleared one.
            for (int r = 0; r < config.relays; ++r) {
                const bool bit = ((byte >> r) & 1U) != 0;
                relays[static_cast<std::size_t>(r)] = (config.relays == 2 ? bit : !bit) ? 1 : 0;
            }
            return;
        }
        if (byte == 0x50) {
            answer(config.relays == 2 ? 0xAD : config.relays == 4 ? 0xAB : 0xAC, now);
        } else if (byte == 0x51) {
            alderCommandMode = true;
        }
    }

    // A frame is 0xA0, relay number from 1, state 0 or 1, and the low byte of the sum of those
    // three: A0 01 01 A2 switches relay 1 on. Inside a frame 0x50 and 0x0D are plain data, not
    // probes.
    void birchByte(std::uint8_t byte, Clock::time_point now)
    {
        if (frame.empty()) {
            if (byte == 0xA0) {
                frame.push_back(byte);
            } else if (byte == 0x50 || byte == 0x0D) {
                unanswered(now);
            }
            return;
        }
        frame.push_back(byte);
        if (frame.size() < 4) return;
        const int relay = frame[1];
        const std::uint8_t state = frame[2];
        const auto sum = static_cast<std::uint8_t>(frame[0] + frame[1] + frame[2]);
        // The relay number is checked before it is used as an index. A frame that fails is counted
        // and dropped whole, leaving the relays as they were.
        if (frame[3] != sum || relay < 1 || relay > config.relays || state > 1) {
            ++badFrames;
        } else {
            relays[static_cast<std::size_t>(relay - 1)] = state;
        }
        frame.clear();
    }

    // A frame is 0x0C and two state bytes, relays 1 to 8 first, with the lowest bit for the lowest
    // relay: 0C 01 80 leaves relays 1 and 16 on and the others off. It writes indexes 0 to 15, so
    // relays must have 16 entries.
    void dogwoodByte(std::uint8_t byte, Clock::time_point now)
    {
        if (frame.empty()) {
            if (byte == 0x0C) {
                frame.push_back(byte);
            } else if (byte == 0x0D) {
                answer(config.dogwoodReply, now);
            }
            return;
        }
        frame.push_back(byte);
        if (frame.size() < 3) return;
        for (int r = 0; r < 8; ++r) {
            relays[static_cast<std::size_t>(r)] = (frame[1] >> r) & 1;
            relays[static_cast<std::size_t>(r + 8)] = (frame[2] >> r) & 1;
        }
        frame.clear();
    }

    void onByte(std::uint8_t byte, Clock::time_point now)
    {
        switch (config.kind) {
        case BoardKind::Alder: alderByte(byte, now); break;
        case BoardKind::Birch: birchByte(byte, now); break;
        case BoardKind::Dogwood: dogwoodByte(byte, now); break;
        }
    }

    // The total keeps growing when old bytes fall out: with a limit of 256, after 300 bytes
    // received holds 256 and receivedTotal is 300. A limit of 0 keeps everything.
    void keep(const RxByte& rx)
    {
        ++receivedTotal;
        if (config.historyLimit != 0 && received.size() >= config.historyLimit) received.pop_front();
        received.push_back(rx);
    }

    // Call with the mutex held, from the firmware thread. Replies still queued are lost, and the
    // notification releases a caller blocked in unplug().
    void unplugLocked()
    {
        wire->unplug();
        isUnplugged = true;
        pending.clear();
        changed.notify_all();
    }

    // The firmware thread: wait for the wire, read and interpret bytes, write the replies that are
    // due, then call the observer. It ends on stopping or once the board is unplugged.
    void run()
    {
        std::uint8_t chunk[256];
        Clock::time_point arrivals[256];
        for (;;) {
            int waitMs = -1;
            {
                std::lock_guard<std::mutex> guard(mutex);
                waitMs = maxWaitMs(pending);
            }
            // Waits without the mutex, or callers could not get at the board while the line is
            // quiet.
            const detail::Wait woke = wire->wait(waitMs);
            std::vector<RxByte> fresh;
            std::function<void(const RxByte&)> notify;
            {
                std::unique_lock<std::mutex> guard(mutex);
                // The wake is drained under the mutex and before the flags are read. A request
                // made later sets its flag and wakes the wire again, so none is lost.
                if (woke == detail::Wait::Woken) wire->drainWake();
                if (stopping) return;
                if (unplugRequested) {
                    unplugLocked();
                    return;
                }
                if (woke == detail::Wait::Gone) {
                    unplugLocked();
                    return;
                }
                if (woke == detail::Wait::Readable) {
                    const long got = wire->read(chunk, sizeof chunk, arrivals);
                    if (got < 0) {
                        unplugLocked();
                        return;
                    }
                    for (long k = 0; k < got; ++k) {
                        const RxByte rx{arrivals[k], chunk[k]};
                        keep(rx);
                        fresh.push_back(rx);
                        onByte(rx.byte, rx.at);
                    }
                    if (got > 0) changed.notify_all();
                    // The chunk has been recorded and interpreted in full before the countdown is
                    // applied, so the board may take more bytes than asked: with 5 left, a read of
                    // 3 leaves 2, and a next read of 4 gives 0 and unplugs. Replies to that last
                    // chunk are not sent.
                    if (unplugCountdown) {
                        const auto n = static_cast<std::size_t>(got);
                        *unplugCountdown = *unplugCountdown > n ? *unplugCountdown - n : 0;
                        if (*unplugCountdown == 0) {
                            unplugCountdown.reset();
                            unplugLocked();
                        }
                    }
                }
                const auto now = Clock::now();
                bool answered = false;
                // The countdown above may just have unplugged the board, hence the first test.
                while (!isUnplugged && !pending.empty() && pending.front().due <= now) {
                    const std::uint8_t byte = pending.front().byte;
                    pending.pop_front();
                    wire->write(&byte, 1);
                    ++sent;
                    answered = true;
                }
                if (answered) changed.notify_all();
                // Copied under the mutex and called after its release, so an observer can call
                // received() or relays() without deadlock.
                notify = observer;
            }
            if (notify) {
                for (const RxByte& rx : fresh) notify(rx);
            }
            std::lock_guard<std::mutex> guard(mutex);
            if (isUnplugged) return;
        }
    }
};

// The order matters: the config is checked before relays is sized from it and a wire is opened,
// and the thread starts last because run() uses all of these. A throw before that leaves no thread
// to join.
SimBoard::SimBoard(const BoardConfig& config) : impl(std::make_unique<Impl>())
{
    impl->config = config;
    checkConfig(impl->config);
    impl->relays.assign(static_cast<std::size_t>(impl->config.relays), 0);
    const std::chrono::nanoseconds perByte =
        impl->config.paced ? quillon::byteTime(static_cast<unsigned int>(profileOf(impl->config.kind)->baudRate))
                           : std::chrono::nanoseconds(0);
    // The in-process line paces itself; a terminal needs the wrapper.
    if (impl->config.line == Line::InProcess) {
        impl->wire = detail::openInProcessWire(impl->config.name, perByte);
    } else {
        impl->wire = detail::openTerminalWire();
        if (impl->config.paced) impl->wire = detail::pacedWire(std::move(impl->wire), perByte);
    }
    impl->firmware = std::thread([this] { impl->run(); });
}

// The wake ends a wait without limit, and the join keeps wire and mutex alive until run() has
// returned.
SimBoard::~SimBoard()
{
    {
        std::lock_guard<std::mutex> guard(impl->mutex);
        impl->stopping = true;
    }
    impl->wire->wake();
    if (impl->firmware.joinable()) impl->firmware.join();
}

const BoardConfig& SimBoard::config() const { return impl->config; }
std::string SimBoard::name() const { return impl->config.name; }
std::string SimBoard::devicePath() const { return impl->wire->devicePath(); }

std::vector<RxByte> SimBoard::received() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    return std::vector<RxByte>(impl->received.begin(), impl->received.end());
}

std::size_t SimBoard::receivedCount() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    return impl->receivedTotal;
}

std::vector<std::uint8_t> SimBoard::receivedBytes() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(impl->received.size());
    for (const RxByte& rx : impl->received) bytes.push_back(rx.byte);
    return bytes;
}

void SimBoard::clearReceived()
{
    // A driver's last bytes may still wait in the terminal for the board's
    // thread (a handshake's final byte is written without an answer to wait
    // for). The thread reads under this mutex, so once nothing is pending
    // while it is held, every byte written so far has been recorded and
    // "forget what came so far" forgets all of it.
    std::unique_lock<std::mutex> guard(impl->mutex);
    // wait_for releases the mutex so that the firmware thread can read. The deadline covers a
    // board that takes no input; the history is then cleared anyway.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!impl->isUnplugged && impl->wire->pending() > 0 && Clock::now() < deadline)
        impl->changed.wait_for(guard, std::chrono::milliseconds(5));
    impl->received.clear();
    impl->receivedTotal = 0;
}

// Counts from construction or the last clearReceived, and returns false on timeout. Unplugging
// does not end the wait early.
bool SimBoard::waitForBytes(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(impl->mutex);
    return impl->changed.wait_for(guard, timeout, [&] { return impl->receivedTotal >= n; });
}

bool SimBoard::waitForSent(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(impl->mutex);
    return impl->changed.wait_for(guard, timeout, [&] { return impl->sent >= n; });
}

std::vector<int> SimBoard::relays() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    return impl->relays;
}

int SimBoard::badFrames() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    return impl->badFrames;
}

bool SimBoard::commandMode() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    return impl->alderCommandMode;
}

// Fault, history, counters and an unplug countdown survive; only what the firmware itself
// remembers is lost.
void SimBoard::powerCycle()
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    impl->alderCommandMode = false;
    impl->frame.clear();
    impl->pending.clear();
    impl->relays.assign(impl->relays.size(), 0);
}

void SimBoard::setFault(Fault fault, std::chrono::milliseconds lateDelay)
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    // The wire is told only on entering or leaving Stalled; None to Late, or Stalled again, does
    // not touch it.
    if ((fault == Fault::Stalled) != (impl->fault == Fault::Stalled)) impl->wire->takeInput(fault != Fault::Stalled);
    impl->fault = fault;
    impl->lateDelay = lateDelay;
}

// Returns once the firmware thread has unplugged the wire. Do not call it from an observer: that
// runs on the very thread this waits for.
void SimBoard::unplug()
{
    std::unique_lock<std::mutex> guard(impl->mutex);
    if (impl->isUnplugged) return;
    impl->unplugRequested = true;
    impl->wire->wake();
    impl->changed.wait(guard, [&] { return impl->isUnplugged; });
}

void SimBoard::unplugAfter(std::size_t moreBytes)
{
    // A countdown is looked at only after a read, so 0 must unplug directly. This comes before the
    // lock because unplug() takes the mutex itself.
    if (moreBytes == 0) {
        unplug();
        return;
    }
    std::lock_guard<std::mutex> guard(impl->mutex);
    impl->unplugCountdown = moreBytes;
}

bool SimBoard::unplugged() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    return impl->isUnplugged;
}

// A pass of run() that has already copied the previous observer may still call it after this
// returns.
void SimBoard::setObserver(std::function<void(const RxByte&)> observer)
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    impl->observer = std::move(observer);
}

Line defaultLine()
{
    // QUILLON_SIM_LINE=in-process: the serial tests run once more with
    // every board on a line inside the process, as on Windows.
    if (const char* chosen = std::getenv("QUILLON_SIM_LINE"); chosen != nullptr && std::string(chosen) == "in-process")
        return Line::InProcess;
    return detail::terminalsAvailable() ? Line::Terminal : Line::InProcess;
}

relayboard boardType(BoardKind kind) { return static_cast<relayboard>(static_cast<int>(kind)); }

std::string defaultName(const BoardConfig& config)
{
    const BoardProfile* profile = profileOf(config.kind);
    if (profile == nullptr) return "board";
    return std::string(profile->shortName) + "-" + std::to_string(config.relays);
}

// On failure config is left untouched; on success it is replaced whole, so set other fields
// afterwards.
bool parseBoardName(const std::string& text, BoardConfig& config)
{
    const auto dash = text.find('-');
    const std::string kind = text.substr(0, dash);
    int relays = 0;
    if (dash != std::string::npos) {
        const std::string digits = text.substr(dash + 1);
        // Two digits at most also keep std::stoi from throwing.
        if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        relays = std::stoi(digits);
    }
    // Without a count: the type's largest count, except for a birch, whose
    // usual board has four relays.
    for (const BoardKind k : {BoardKind::Alder, BoardKind::Birch, BoardKind::Dogwood}) {
        const BoardProfile* profile = profileOf(k);
        if (profile == nullptr || kind != profile->shortName) continue;
        BoardConfig parsed;
        parsed.kind = k;
        parsed.relays = dash != std::string::npos ? relays : k == BoardKind::Birch ? 4 : profile->relayCounts.back();
        if (!allowsRelayCount(*profile, parsed.relays)) return false;
        config = parsed;
        return true;
    }
    return false;
}

}  // namespace quillon::sim
