// The server's portable parts: routing and the handlers' worker pool.
#include "httpserver.h"

#include <algorithm>

namespace quillon::service::http {

void Router::add(std::string method, std::string pattern, Handler handler)
{
    Route route{std::move(method), {}, std::move(handler)};
    for (const auto part : segments(pattern)) route.segments.emplace_back(part);
    routes.push_back(std::move(route));
}

// Routes are tried in the order they were added and the first match wins. The pointer returned
// leads into `routes`, so it holds only until the next add().
const Handler* Router::find(Request& request) const
{
    const auto parts = segments(request.path);
    for (const auto& route : routes) {
        if (route.method != request.method || route.segments.size() != parts.size()) continue;
        std::vector<std::string> params;
        bool matches = true;
        for (std::size_t i = 0; i < parts.size() && matches; ++i) {
            if (route.segments[i] == "{}") {
                std::string decoded;
                // An empty segment or a failed decode is just a mismatch: the search goes on to
                // the next route, and the request's params stay untouched until a full match.
                matches = !parts[i].empty() && percentDecode(parts[i], decoded);
                params.push_back(std::move(decoded));
            } else {
                matches = route.segments[i] == parts[i];
            }
        }
        if (!matches) continue;
        request.params = std::move(params);
        return &route.handler;
    }
    return nullptr;
}

// With `warm` at 0, submit() never spawns and each worker comes from grow(), which needs a `max`
// of at least 1.
WorkerPool::WorkerPool(int w, int m, std::chrono::milliseconds i, std::chrono::milliseconds p)
    : warm(std::max(0, w)), max(std::max(1, m)), idleLimit(i), patience(p)
{
}

WorkerPool::~WorkerPool()
{
    stop();
}

void WorkerPool::spawn()
{
    ++running;
    workers.emplace_back([this] { work(); });
}

// Workers that left for idleness, to be joined outside the lock.
std::vector<std::thread> WorkerPool::takeFinished()
{
    std::vector<std::thread> done;
    for (const auto id : finished) {
        const auto it = std::find_if(workers.begin(), workers.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it == workers.end()) continue;
        done.push_back(std::move(*it));
        workers.erase(it);
    }
    finished.clear();
    return done;
}

void WorkerPool::submit(std::function<void()> job)
{
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back({std::move(job), Clock::now()});
        done = takeFinished();
        // `idle` still counts workers notified but not yet awake, hence the comparison with the
        // whole queue. With 2 warm workers, both busy, a third job spawns nothing here and waits
        // for a free worker or grow().
        if (!stopping && static_cast<int>(jobs.size()) > idle && running < std::min(warm, max)) spawn();
    }
    wake.notify_one();
    for (auto& t : done) t.join();
}

std::optional<WorkerPool::Clock::time_point> WorkerPool::grow(Clock::time_point now)
{
    std::vector<std::thread> done;
    std::optional<Clock::time_point> again;
    {
        std::lock_guard<std::mutex> guard(lock);
        done = takeFinished();
        if (!stopping && static_cast<int>(jobs.size()) > idle) {
            // The front job is the oldest. With 10 ms of patience, a job queued at 0 and seen at 4
            // asks for another look at 14, when one worker is added.
            if (running < max && now - jobs.front().queued >= patience) spawn();
            again = now + patience;
        }
    }
    for (auto& t : done) t.join();
    return again;
}

void WorkerPool::work()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        ++idle;
        // The warm ones sleep until there is work: an idle service wakes no one.
        bool woken = true;
        if (running > warm)
            woken = wake.wait_for(guard, idleLimit, [this] { return stopping || !jobs.empty(); });
        else
            wake.wait(guard, [this] { return stopping || !jobs.empty(); });
        --idle;
        // Jobs come before `stopping`, so a worker leaves only once the queue is empty.
        if (!jobs.empty()) {
            auto job = std::move(jobs.front().run);
            jobs.pop_front();
            guard.unlock();
            job();  // the server's jobs catch what their handlers throw
            guard.lock();
            continue;
        }
        // The count is checked again under the lock: with 2 warm and 4 running, if three time out
        // together, two leave and the third waits again.
        if (stopping || (!woken && running > warm)) break;
    }
    --running;
    // Once stopping, stop() holds the thread handles and joins them itself.
    if (!stopping) finished.push_back(std::this_thread::get_id());
}

void WorkerPool::stop()
{
    std::vector<std::thread> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        // Moved out so that the joins run without the lock, which workers need to finish; a second
        // call finds none left.
        all = std::move(workers);
        workers.clear();
        finished.clear();
    }
    wake.notify_all();
    for (auto& t : all)
        if (t.joinable()) t.join();
}

int WorkerPool::threads() const
{
    std::lock_guard<std::mutex> guard(lock);
    return running;
}

}  // namespace quillon::service::http
