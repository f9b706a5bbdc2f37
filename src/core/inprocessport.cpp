// Serial lines inside this process, and the names they are published under.
#include "inprocessport.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

// A board answers a byte or two at a time; a port that never reads must not
// make a board's thread keep everything it sends. What a pseudo-terminal
// would hold before its writer blocks is of this order too.
constexpr std::size_t kLineBuffer = 4096;

struct Registry {
    std::mutex lock;
    std::vector<std::weak_ptr<InProcessLine>> lines;  // in publishing order
};

// Never destroyed: a board owned by a static object may unplug its line
// during the program's exit, after this would have been torn down.
Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
}

bool validName(const std::string& name)
{
    if (name.empty() || name.size() > 64) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '/' || c == '\\';
    });
}

}  // namespace

bool isInProcessName(std::string_view device) { return device.substr(0, kInProcessPrefix.size()) == kInProcessPrefix; }

std::uint64_t inProcessRunId()
{
    static const std::uint64_t id = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd() ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }();
    return id;
}

InProcessLine::InProcessLine(std::string name, std::uint64_t serial) : lineName(std::move(name)), lineSerial(serial) {}

bool InProcessLine::attach()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!isPlugged || held) return false;
    held = true;
    // A port opens with an empty input queue: a late answer meant for the
    // previous opener is not this one's.
    toHost.clear();
    return true;
}

bool InProcessLine::attachable()
{
    std::lock_guard<std::mutex> guard(lock);
    return isPlugged && !held;
}

void InProcessLine::detach()
{
    std::lock_guard<std::mutex> guard(lock);
    held = false;
}

void InProcessLine::enqueue(std::deque<Queued>& queue, Clock::time_point& lineFree, const std::uint8_t* bytes,
                            std::size_t size)
{
    const auto now = Clock::now();
    // An idle line starts the first byte now; a busy one after its last.
    Clock::time_point at = perByte.count() == 0 ? now : std::max(now, lineFree);
    for (std::size_t k = 0; k < size; ++k) {
        at += perByte;
        queue.push_back({bytes[k], at});
    }
    lineFree = at;
}

std::size_t InProcessLine::arrived(const std::deque<Queued>& queue, Clock::time_point now)
{
    // Arrival times rise along the queue.
    const auto first = std::find_if(queue.begin(), queue.end(), [&](const Queued& q) { return q.arrives > now; });
    return static_cast<std::size_t>(first - queue.begin());
}

template <class Done>
bool InProcessLine::waitFor(std::unique_lock<std::mutex>& guard, const std::deque<Queued>& queue,
                            Clock::time_point deadline, Done done)
{
    for (;;) {
        if (done()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // A byte still travelling wakes the wait when it arrives; nobody
        // notifies for that.
        auto until = deadline;
        if (const std::size_t n = arrived(queue, now); n < queue.size()) until = std::min(until, queue[n].arrives);
        if (until == Clock::time_point::max()) {
            changed.wait(guard);
        } else {
            changed.wait_until(guard, until);
        }
    }
}

int InProcessLine::hostWrite(const std::uint8_t* bytes, std::size_t size, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    // All or nothing: a half frame left on the line would reach the board
    // when it reads again, and a board reads every byte as part of a frame.
    const auto room = [&] { return !isPlugged || (taking && toBoard.size() + size <= std::max(kLineBuffer, size)); };
    if (deadline == Clock::time_point::max()) {
        changed.wait(guard, room);
    } else if (!changed.wait_until(guard, deadline, room)) {
        return -1;
    }
    if (!isPlugged) return -1;
    enqueue(toBoard, toBoardFree, bytes, size);
    changed.notify_all();
    return 1;
}

int InProcessLine::hostDrain(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    // A board that takes no bytes holds them on the line, as flow control
    // would; they have not left until it takes them again.
    const auto sent = [&] { return !isPlugged || (taking && toBoardFree <= Clock::now()); };
    if (!waitFor(guard, toBoard, deadline, sent)) {
        // As a port whose write timed out: nothing stale reaches the board later.
        toBoard.clear();
        changed.notify_all();
        return -1;
    }
    return isPlugged ? 1 : -1;
}

int InProcessLine::hostRead(std::uint8_t* buffer, std::size_t size, unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    const auto ready = [&] { return arrived(toHost, Clock::now()) > 0 || (!isPlugged && toHost.empty()); };
    const auto deadline = timeoutMs == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!waitFor(guard, toHost, deadline, ready)) return 0;
    const std::size_t n = std::min(size, arrived(toHost, Clock::now()));
    if (n == 0) return -2;
    for (std::size_t k = 0; k < n; ++k) buffer[k] = toHost[k].byte;
    toHost.erase(toHost.begin(), toHost.begin() + static_cast<std::ptrdiff_t>(n));
    changed.notify_all();
    return static_cast<int>(n);
}

void InProcessLine::hostFlushInput()
{
    std::lock_guard<std::mutex> guard(lock);
    toHost.clear();
    changed.notify_all();
}

std::size_t InProcessLine::hostAvailable()
{
    std::lock_guard<std::mutex> guard(lock);
    return arrived(toHost, Clock::now());
}

InProcessLine::Wait InProcessLine::boardWait(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    const auto ready = [&] { return woken || !isPlugged || (taking && arrived(toBoard, Clock::now()) > 0); };
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!waitFor(guard, toBoard, deadline, ready)) return Wait::Timeout;
    if (woken) return Wait::Woken;
    if (!isPlugged) return Wait::Gone;
    return Wait::Readable;
}

std::size_t InProcessLine::boardRead(std::uint8_t* buffer, std::size_t size, Clock::time_point* arrivals)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!taking) return 0;
    const std::size_t n = std::min(size, arrived(toBoard, Clock::now()));
    for (std::size_t k = 0; k < n; ++k) {
        buffer[k] = toBoard[k].byte;
        if (arrivals != nullptr) arrivals[k] = toBoard[k].arrives;
    }
    toBoard.erase(toBoard.begin(), toBoard.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) changed.notify_all();
    return n;
}

bool InProcessLine::boardWrite(const std::uint8_t* bytes, std::size_t size)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!isPlugged) return false;
    // Nobody drains the line: what does not fit is lost, as on a serial
    // line with no reader.
    if (toHost.size() + size > kLineBuffer) return false;
    enqueue(toHost, toHostFree, bytes, size);
    changed.notify_all();
    return true;
}

std::size_t InProcessLine::boardPending()
{
    std::lock_guard<std::mutex> guard(lock);
    return toBoard.size();
}

void InProcessLine::pace(std::chrono::nanoseconds each)
{
    std::lock_guard<std::mutex> guard(lock);
    perByte = std::max(each, std::chrono::nanoseconds(0));
}

void InProcessLine::takeInput(bool take)
{
    std::lock_guard<std::mutex> guard(lock);
    taking = take;
    changed.notify_all();
}

void InProcessLine::wake()
{
    std::lock_guard<std::mutex> guard(lock);
    woken = true;
    changed.notify_all();
}

void InProcessLine::drainWake()
{
    std::lock_guard<std::mutex> guard(lock);
    woken = false;
}

void InProcessLine::unplug()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!isPlugged) return;
        isPlugged = false;
        toBoard.clear();
        changed.notify_all();
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::erase_if(r.lines, [this](const std::weak_ptr<InProcessLine>& w) {
        const auto line = w.lock();
        return !line || line.get() == this;
    });
}

bool InProcessLine::plugged()
{
    std::lock_guard<std::mutex> guard(lock);
    return isPlugged;
}

std::shared_ptr<InProcessLine> publishInProcessLine(const std::string& name)
{
    if (!validName(name)) return nullptr;
    static std::atomic<std::uint64_t> serials{0};
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::erase_if(r.lines, [](const std::weak_ptr<InProcessLine>& w) { return w.expired(); });
    const auto taken = [&](const std::string& full) {
        return std::any_of(r.lines.begin(), r.lines.end(), [&](const std::weak_ptr<InProcessLine>& w) {
            const auto line = w.lock();
            return line && line->name() == full;
        });
    };
    for (int attempt = 1; attempt <= 99; ++attempt) {
        const std::string full =
            std::string(kInProcessPrefix) + (attempt == 1 ? name : name + "-" + std::to_string(attempt));
        if (taken(full)) continue;
        auto line = std::make_shared<InProcessLine>(full, ++serials);
        r.lines.push_back(line);
        return line;
    }
    return nullptr;
}

std::shared_ptr<InProcessLine> findInProcessLine(std::string_view device)
{
    if (!isInProcessName(device)) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& w : r.lines) {
        auto line = w.lock();
        if (line && line->name() == device) return line;
    }
    return nullptr;
}

std::vector<std::string> inProcessLines()
{
    std::vector<std::string> names;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& w : r.lines) {
        if (auto line = w.lock()) names.push_back(line->name());
    }
    return names;
}

}  // namespace quillon
