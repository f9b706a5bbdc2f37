// quillond's HTTP/1.1 server: one I/O thread on an event loop holds every
// connection (plain or TLS), and a small pool of workers runs the route
// handlers, which may wait seconds for a board write. A connection costs
// memory, never a thread, so slow clients, event streams and ordinary
// requests cannot starve one another:
// - a request's head and body must arrive within a deadline, and the head
//   is limited in size;
// - the gate (the token check) runs after the head, before any of the body
//   is read; the body limit counts decoded bytes, and compressed bodies are
//   refused;
// - connections are capped per client address (a share of the total) and
//   in all; when all are taken, the one that has gone longest without a
//   whole request makes room for a new one, so slow clients cannot hold
//   every place; new connections from one address are taken at a bounded
//   rate, and a turn of the loop takes a bounded number of them;
// - TLS handshakes run on threads of their own, never on the I/O thread,
//   so a flood of them cannot starve the connections that are through;
// - a connection refused is answered 503 and drained before it is closed,
//   so that its client reads the answer instead of a reset;
// - every answer leaves in one write, with TCP_NODELAY set;
// - an exception in a handler is caught, logged and answered 500.
// The socket and epoll code is in platform/httpserver_unix.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpwire.h"

namespace quillon::service::http {

using namespace std::chrono_literals;

struct ServerOptions {
    std::string listen = "127.0.0.1";  // an address, `[v6]` or not
    int port = 0;                      // 0: any free port
    std::string certFile;              // TLS when both are set
    std::string keyFile;
    std::size_t maxBody = 64 * 1024;   // decoded bytes
    std::size_t maxHead = 16 * 1024;
    std::chrono::milliseconds requestDeadline = 10s;  // a whole request: head and body
    std::chrono::milliseconds idleTimeout = 2s;       // kept alive, between requests
    std::chrono::milliseconds writeTimeout = 10s;     // an answer the client does not take
    std::chrono::milliseconds streamKeepalive = 15s;  // a silent stream's keep-alive text
    std::chrono::milliseconds stopGrace = 2s;         // answers under way at stop
    // Requests on one connection. As many as nginx's default: a client that
    // keeps its connections alive must not need more new ones a second than
    // its address may open (newPerClientRate) however fast it asks.
    int keepAliveMax = 1000;
    int maxConnections = 2048;         // lowered to fit the process's file limit
    int maxPerClient = 0;              // 0: an eighth of maxConnections
    // New connections from one address: `newPerClientBurst` at once, then
    // `newPerClientRate` a second; more are refused (503).
    double newPerClientRate = 64;
    int newPerClientBurst = 256;
    int acceptsPerTurn = 64;           // before the loop serves the connections it holds
    int handshakeThreads = 2;          // TLS only
    int warmWorkers = 2;               // kept while idle
    int maxWorkers = 64;
    std::chrono::milliseconds workerIdle = 10s;  // before a worker beyond the warm ones leaves
    std::size_t streamBacklog = 256 * 1024;  // unsent bytes before a stream stops pulling
    std::chrono::milliseconds noticePeriod = 60s;  // what was turned away is told at most this often
};

using Handler = std::function<void(Request&, Response&)>;
// Runs after a request's head, before its body is read: true admits it,
// false answers with the response it filled in.
using Gate = std::function<bool(Request&, Response&)>;
// Words an answer the server makes itself (400, 404, 413, 415, 500, ...).
using Failure = std::function<void(const Request&, Response&, int status, const std::string& why)>;
// What the server turned away on its own (requests cut at their deadline,
// connections over the caps), summed up at most once a notice period.
using Notice = std::function<void(const std::string& text)>;
// A handler threw: told once, with the cause, to log it and word the 500.
using Fault = std::function<void(const Request&, Response&, const std::string& cause)>;

// Routes by method and path; `{}` in a pattern matches one segment, which
// the handler finds percent-decoded in `Request::params`.
class Router {
public:
    void add(std::string method, std::string pattern, Handler handler);
    // The handler for the request (its params filled in), or null.
    const Handler* find(Request& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes;
};

// Threads for handlers: a few warm ones, more while a job has waited
// `patience` with every worker busy (handlers that wait for boards), up to
// a maximum; those leave again after `idleLimit` without work. A burst of
// quick jobs (a hundred event streams opened at once) is served by the warm
// ones instead of growing the pool to its maximum.
class WorkerPool {
public:
    using Clock = std::chrono::steady_clock;
    WorkerPool(int warm, int max, std::chrono::milliseconds idleLimit,
               std::chrono::milliseconds patience = std::chrono::milliseconds(10));
    ~WorkerPool();  // stop()
    void submit(std::function<void()> job);
    // Adds a worker when the oldest job has waited its patience out; when
    // to look again while jobs wait, else nothing. The server's loop calls
    // it on every turn.
    std::optional<Clock::time_point> grow(Clock::time_point now);
    // Runs the queued jobs, then joins every worker.
    void stop();
    int threads() const;

private:
    struct Job {
        std::function<void()> run;
        Clock::time_point queued;
    };
    void work();
    void spawn();                             // under the lock
    std::vector<std::thread> takeFinished();  // under the lock

    const int warm;
    const int max;
    const std::chrono::milliseconds idleLimit;
    const std::chrono::milliseconds patience;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::vector<std::thread> workers;
    std::vector<std::thread::id> finished;
    int idle = 0;
    int running = 0;
    bool stopping = false;
};

class Server {
public:
    Server(ServerOptions options, Gate gate, Failure failure, Fault fault);
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void route(std::string method, std::string pattern, Handler handler);
    // Before start().
    void onNotice(Notice notice);

    // Binds (and loads the TLS files) and starts the I/O thread; false with
    // `why` when it cannot.
    bool start(std::string& why);
    // The port bound.
    int port() const;
    // Streams have something to pull: callable from any thread.
    void wakeStreams();
    // Stops taking connections, gives answers under way a moment, ends
    // the streams and every connection, joins the threads.
    void stop();

    // Threads the server holds now (the I/O thread, the TLS handshakes' and
    // the workers).
    int threads() const;

    struct Impl;  // platform/httpserver_unix.cpp

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace quillon::service::http
