// The HTTP server's event loop: epoll, non-blocking sockets and OpenSSL's
// non-blocking TLS on one I/O thread. Each connection is a small state
// machine (head, body, handling, writing, streaming); handlers run on the
// worker pool and hand their answers back through a queue and an eventfd.
#include "httpserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

namespace quillon::service::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;
// A stream whose client takes nothing for this long is dropped.
constexpr auto kStreamStall = 60s;
// A refused connection's client has this long to read its 503 and close.
constexpr auto kRefusedDrain = 1s;
// Refused connections drained at once; beyond, one is closed straight away.
constexpr int kMaxRefusedDraining = 256;
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The client's address without its port, which is the key perClient counts under. Any other
// address family gives an empty string.
std::string addressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        // An IPv4 client of a dual-stack socket is named as IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return text;
}

// Takes the oldest queued OpenSSL error as the text, then empties the queue. SSL_get_error looks
// at the thread's queue too, so an entry left behind could make a later call on another connection
// look failed.
std::string sslError()
{
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text[0] != '\0' ? text : "unknown TLS error";
}

}  // namespace

struct Server::Impl {
    // A request goes through Head, Body, Handling and Writing, and back to Head when the
    // connection is kept. A refusal jumps straight to Writing, a stream goes from Handling to
    // Streaming, and Draining comes only before a plain connection is closed.
    enum class Phase { Head, Body, Handling, Writing, Streaming, Draining };

    struct Connection {
        int fd = -1;
        std::uint64_t id = 0;
        std::string remote;
        SSL* ssl = nullptr;
        Phase phase = Phase::Head;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        Request request;
        Framing framing;
        ChunkedDecoder chunked;
        Clock::time_point deadline;     // Head and Body: the request's; Writing: the answer's
        Clock::time_point lastProgress;  // the last byte the client took
        Clock::time_point lastChunk;     // a stream's last text
        int served = 0;
        bool keepAlive = true;
        bool closeAfter = false;  // once `out` is sent
        bool peerClosed = false;
        bool sslWantsWrite = false;
        bool headOnly = false;
        bool handshaking = false;   // its SSL is with a handshake thread: hands off
        bool doomed = false;        // closed once the handshake thread gives it back
        bool counted = true;        // holds a place (a refused one drains outside the caps)
        std::uint32_t events = 0;
        Clock::time_point waiting;  // since its last whole request, or its accept
        std::shared_ptr<Stream> stream;
    };

    // A TLS connection's handshake step, done off the I/O thread.
    struct Handshake {
        std::uint64_t id;
        SSL* ssl;
        enum class Result { Done, Waits, WaitsToWrite, Failed } result = Result::Failed;
    };

    // New connections from one address, as a token bucket.
    struct Arrivals {
        double tokens = 0;
        Clock::time_point last;
    };

    // A worker's answer, addressed by id and not by pointer: the connection may be closed while
    // the handler runs, and an id is not given out again.
    struct Done {
        std::uint64_t id;
        Response response;
    };

    Impl(ServerOptions o, Gate g, Failure f, Fault x)
        : options(std::move(o)), gate(std::move(g)), failure(std::move(f)), fault(std::move(x)),
          pool(options.warmWorkers, options.maxWorkers, options.workerIdle)
    {
    }

    ServerOptions options;
    Gate gate;
    Failure failure;
    Fault fault;
    Router router;
    WorkerPool pool;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    SSL_CTX* tls = nullptr;
    int boundPort = 0;
    std::thread loop;
    std::atomic<bool> stopping{false};
    // turn() clears this by an exchange before it pulls, so a change arriving during the pulls
    // sets it again and gets another round.
    std::atomic<bool> streamsDirty{false};
    std::atomic<bool> running{false};

    // I/O thread only from here.
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    // Open connections by client address. Entries that fall to zero are erased, so the map does
    // not grow with every address ever seen.
    std::map<std::string, int> perClient;
    std::uint64_t nextId = 2;
    Clock::time_point acceptPausedUntil;
    bool acceptWatched = false;
    Clock::time_point stopDeadline;
    std::optional<Clock::time_point> nextGrow;  // jobs wait: look at the pool again then

    std::mutex doneLock;
    std::vector<Done> done;

    // TLS handshakes: jobs to the handshake threads, steps back to the loop.
    std::mutex handshakeLock;
    std::condition_variable handshakeWake;
    std::deque<Handshake> handshakeJobs;
    std::vector<Handshake> handshakeSteps;
    std::vector<std::thread> handshakers;
    bool handshakersStop = false;
    void handshakeWork();
    void handshakeLater(Connection& c);
    void handshakesBack();

    std::map<std::string, Arrivals> arrivals;
    int refusedDraining = 0;  // refused connections still draining
    std::map<std::string, int> refusedFrom;  // since the last notice
    bool admitArrival(const std::string& remote, Clock::time_point now);
    bool makeRoom(Clock::time_point now);
    void refuseConnection(int fd, std::string remote, bool tooFast);

    bool start(std::string& why);
    void stop();
    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }
    void run();
    void turn(bool& stopSeen);
    void accept();
    void watchAccept(bool on);
    void onEvent(Connection& c, std::uint32_t events);
    static bool sslWaits(Connection& c, int error);
    bool readSome(Connection& c);
    void advance(Connection& c);
    void dispatch(Connection& c);
    void answer(Connection& c, Response response, bool closeAfter);
    void refuse(Connection& c, int status, const std::string& why, bool closeAfter);
    void cut(Connection& c);
    void tellTurnedAway(Clock::time_point now, bool atStop);
    Notice notice;
    int cutRequests = 0;
    int refusedConnections = 0;
    int evicted = 0;
    Clock::time_point lastNotice;
    void finish(Connection& c, Response response);
    void flush(Connection& c);
    void pull(Connection& c);
    void watch(Connection& c);
    void close(Connection& c);
    void closeLater(std::uint64_t id) { doomed.push_back(id); }
    void reapDoomed();
    void completions();
    int timeoutMs(Clock::time_point now);
    void expire(Clock::time_point now);
    std::vector<std::uint64_t> doomed;
};

bool Server::Impl::start(std::string& why)
{
    std::string address = options.listen;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    const std::string where = options.listen + " port " + std::to_string(options.port);

    if (!options.certFile.empty()) {
        tls = SSL_CTX_new(TLS_server_method());
        if (tls == nullptr) {
            why = "http: TLS cannot be set up: " + sslError();
            return false;
        }
        // TLS 1.2 with forward-secret AEAD suites only (ECDHE, GCM or
        // ChaCha20-Poly1305: no static RSA key exchange, no CBC), and 1.3
        // (all of whose suites are so); the server's order decides, no
        // renegotiation, no compression.
        SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
        SSL_CTX_set_options(tls, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
        if (SSL_CTX_set_cipher_list(tls, kTls12Ciphers) != 1) {
            why = "http: TLS cannot be set up: " + sslError();
            return false;
        }
        SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
        if (SSL_CTX_use_certificate_chain_file(tls, options.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls) != 1) {
            why = "http: the TLS certificate " + options.certFile + " or key " + options.keyFile +
                  " does not load (" + sslError() + ")";
            return false;
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0 || found == nullptr) {
        why = "http: cannot listen on " + where + " (not an address of this machine)";
        return false;
    }
    for (addrinfo* a = found; a != nullptr && listenFd < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 511) == 0)
            listenFd = fd;
        else
            ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listenFd < 0) {
        why = "http: cannot listen on " + where + " (in use, or not an address of this machine)";
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length);
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // Every connection is a descriptor: take what the hard limit allows (the
    // soft limit of 1024 is for select()'s sake, which nothing here uses),
    // and keep room for the boards, the broker and the files.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t want = static_cast<rlim_t>(options.maxConnections) + 256;
        if (files.rlim_cur < want) {
            files.rlim_cur = std::min(files.rlim_max, want);
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        options.maxConnections =
            std::max(1, std::min(options.maxConnections, static_cast<int>(files.rlim_cur) - 256));
    }
    if (options.maxPerClient <= 0) options.maxPerClient = std::max(1, options.maxConnections / 8);

    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd < 0 || wakeFd < 0) {
        why = std::string("http: cannot make its event loop: ") + std::strerror(errno);
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    watchAccept(true);
    running = true;
    if (tls != nullptr)
        for (int i = 0; i < std::max(1, options.handshakeThreads); ++i)
            handshakers.emplace_back([this] { handshakeWork(); });
    loop = std::thread([this] {
        // TLS writes go through write(): a client gone must not kill the
        // process with SIGPIPE (plain sockets use MSG_NOSIGNAL).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        try {
            run();
        } catch (...) {
            // Nothing is left to serve with; the service's stop still joins.
            Response ignored;
            try {
                fault(Request{}, ignored, "the HTTP loop ended on an exception");
            } catch (...) {
            }
        }
    });
    return true;
}

// Puts the listening socket into epoll or takes it out. acceptWatched mirrors the registration, so
// a repeated call changes nothing. While it is out, new connections wait in the kernel's queue.
void Server::Impl::watchAccept(bool on)
{
    if (on == acceptWatched || listenFd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenId;
    ::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &event);
    acceptWatched = on;
}

void Server::Impl::stop()
{
    // Also after a start that failed half-way: what it made goes.
    if (running) {
        running = false;
        stopping = true;
        wake();
    }
    if (loop.joinable()) loop.join();
    {
        std::lock_guard<std::mutex> guard(handshakeLock);
        handshakersStop = true;
    }
    handshakeWake.notify_all();
    for (auto& t : handshakers) t.join();
    handshakers.clear();
    pool.stop();
    for (auto& [id, c] : connections) {
        if (c->ssl != nullptr) SSL_free(c->ssl);
        ::close(c->fd);
    }
    connections.clear();
    if (listenFd >= 0) ::close(listenFd);
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    listenFd = epollFd = wakeFd = -1;
    if (tls != nullptr) SSL_CTX_free(tls);
    tls = nullptr;
}

// Waits, handles the events, then leaves the rest to turn(). A std::exception is reported through
// fault and costs at most the connection it came from. An interrupted wait returns -1 and so
// handles no events. The loop ends once a stop was seen and either no connection is left or
// stopDeadline has passed.
void Server::Impl::run()
{
    std::vector<epoll_event> events(256);
    bool stopSeen = false;
    for (;;) {
        const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeoutMs(Clock::now()));
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
            if (id == kListenId) {
                try {
                    accept();
                } catch (const std::exception& e) {
                    Response ignored;
                    fault(Request{}, ignored, std::string("taking a connection: ") + e.what());
                }
            } else if (id == kWakeId) {
                std::uint64_t count = 0;
                // Reading resets the counter; unread, it would end every following wait at once.
                // It happens before turn() collects `done`, so an answer queued after that
                // collection raises a new wake.
                [[maybe_unused]] const auto r = ::read(wakeFd, &count, sizeof count);
            } else if (const auto it = connections.find(id); it != connections.end()) {
                try {
                    onEvent(*it->second, events[static_cast<std::size_t>(i)].events);
                } catch (const std::exception& e) {
                    Response ignored;
                    fault(it->second->request, ignored, std::string("the connection's handling failed: ") + e.what());
                    closeLater(id);
                }
            }
        }
        try {
            turn(stopSeen);
        } catch (const std::exception& e) {
            // Out of memory, most likely: the loop goes on with what it has.
            Response ignored;
            fault(Request{}, ignored, std::string("the HTTP loop: ") + e.what());
        }
        if (stopSeen && (connections.empty() || Clock::now() >= stopDeadline)) return;
    }
}

// What the loop does after each wait, but reading the events.
void Server::Impl::turn(bool& stopSeen)
{
    {
        reapDoomed();
        completions();
        handshakesBack();
        const auto now = Clock::now();
        nextGrow = pool.grow(now);
        if (stopping && !stopSeen) {
            // No new connections; requests not yet whole are dropped; the
            // streams pull their end (the change hub closed first).
            stopSeen = true;
            stopDeadline = now + options.stopGrace;
            watchAccept(false);
            streamsDirty = true;
        }
        if (streamsDirty.exchange(false))
            for (auto& [id, c] : connections)
                if (c->phase == Phase::Streaming) pull(*c);
        expire(now);
        reapDoomed();
        tellTurnedAway(now, stopSeen);
        if (stopSeen) {
            // What has nothing more to send goes now; answers under way
            // and streams' last chunks get the grace.
            for (auto& [id, c] : connections)
                if ((c->phase == Phase::Head || c->phase == Phase::Body || c->phase == Phase::Draining) &&
                    c->out.size() == c->sent)
                    closeLater(id);
            reapDoomed();
        }
    }
}

int Server::Impl::timeoutMs(Clock::time_point now)
{
    Clock::time_point next = now + 60s;
    if (!acceptWatched && !stopping) next = std::min(next, acceptPausedUntil);
    if (stopping) next = std::min(next, now + 50ms);
    if (nextGrow) next = std::min(next, *nextGrow);
    if (cutRequests > 0 || refusedConnections > 0 || evicted > 0)
        next = std::min(next, lastNotice + options.noticePeriod);
    for (const auto& [id, c] : connections) {
        if (c->handshaking) continue;
        if (c->phase == Phase::Streaming) {
            next = std::min(next, c->lastChunk + options.streamKeepalive);
            if (c->out.size() > c->sent) next = std::min(next, c->lastProgress + kStreamStall);
        } else if (c->phase != Phase::Handling) {
            next = std::min(next, c->deadline);
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void Server::Impl::expire(Clock::time_point now)
{
    if (!acceptWatched && !stopping && now >= acceptPausedUntil) watchAccept(true);
    for (auto& [id, cp] : connections) {
        Connection& c = *cp;
        if (c.handshaking) continue;  // looked at when it comes back
        if (c.phase == Phase::Streaming) {
            if (c.out.size() > c.sent && now - c.lastProgress >= kStreamStall) {
                closeLater(id);
            } else if (now - c.lastChunk >= options.streamKeepalive) {
                c.out += chunk(c.stream->keepalive());
                c.lastChunk = now;
                flush(c);
            }
        } else if (c.phase != Phase::Handling && now >= c.deadline) {
            // Idle between requests: closed without a word. A request not
            // whole in time: 408, if the client still listens.
            if (c.phase == Phase::Writing || c.phase == Phase::Draining || (c.phase == Phase::Head && c.in.empty()))
                closeLater(id);
            else
                cut(c);
        }
    }
}

void Server::Impl::accept()
{
    // A bounded number a turn: a flood of connections waits in the
    // backlog while the ones already taken are served.
    for (int taken = 0; taken < std::max(1, options.acceptsPerTurn); ++taken) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the pending connection would wake the
                // loop at once, again and again. Look again shortly.
                watchAccept(false);
                acceptPausedUntil = Clock::now() + 100ms;
            }
            return;
        }
        std::string remote = addressText(address);
        const auto now = Clock::now();
        const int fromThere = [&] {
            const auto it = perClient.find(remote);
            return it == perClient.end() ? 0 : it->second;
        }();
        const bool tooFast = !admitArrival(remote, now);
        if (stopping || tooFast || fromThere >= options.maxPerClient ||
            (static_cast<int>(connections.size()) - refusedDraining >= options.maxConnections && !makeRoom(now))) {
            if (!stopping) {
                ++refusedConnections;
                ++refusedFrom[refusedFrom.size() < 64 || refusedFrom.count(remote) ? remote : "other addresses"];
            }
            refuseConnection(fd, std::move(remote), tooFast);
            continue;
        }
        ++perClient[remote];
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = nextId++;
        c->remote = std::move(remote);
        c->deadline = now + options.requestDeadline;
        c->waiting = now;
        if (tls != nullptr) {
            c->ssl = SSL_new(tls);
            if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
                if (c->ssl != nullptr) SSL_free(c->ssl);
                ::close(fd);
                if (--perClient[c->remote] == 0) perClient.erase(c->remote);
                continue;
            }
            SSL_set_accept_state(c->ssl);
        }
        Connection& added = *c;
        connections.emplace(added.id, std::move(c));
        watch(added);
    }
}

// Takes one of the address's arrivals from its bucket; false when it is
// empty (the address opens connections faster than its rate).
bool Server::Impl::admitArrival(const std::string& remote, Clock::time_point now)
{
    const double burst = std::max(1, options.newPerClientBurst);
    if (arrivals.size() >= 4096 && !arrivals.count(remote)) {
        // Addresses whose bucket has filled again are as good as new.
        for (auto it = arrivals.begin(); it != arrivals.end();) {
            const double seconds = std::chrono::duration<double>(now - it->second.last).count();
            it = it->second.tokens + seconds * options.newPerClientRate >= burst ? arrivals.erase(it) : std::next(it);
        }
    }
    auto [it, fresh] = arrivals.try_emplace(remote);
    Arrivals& a = it->second;
    if (fresh) a.tokens = burst;
    else a.tokens = std::min(burst, a.tokens + std::chrono::duration<double>(now - a.last).count() * options.newPerClientRate);
    a.last = now;
    if (a.tokens < 1) return false;
    a.tokens -= 1;
    return true;
}

// All places are taken: the connection that has gone longest without a
// whole request (slow, silent, or idle between requests) gives up its
// place. None does while each is being answered or streams. True when
// one was closed.
bool Server::Impl::makeRoom(Clock::time_point now)
{
    Connection* oldest = nullptr;
    for (auto& [id, c] : connections) {
        if (!c->counted || c->doomed || (c->phase != Phase::Head && c->phase != Phase::Body)) continue;
        if (std::find(doomed.begin(), doomed.end(), id) != doomed.end()) continue;
        if (oldest == nullptr || c->waiting < oldest->waiting) oldest = c.get();
    }
    if (oldest == nullptr || now - oldest->waiting < 100ms) return false;
    ++evicted;
    oldest->doomed = true;
    if (oldest->handshaking) return true;  // closed when its handshake step comes back
    // Its place goes now, not at the end of the turn.
    const auto it = connections.find(oldest->id);
    close(*oldest);
    connections.erase(it);
    return true;
}

// A connection turned away: its 503, then our side ended and what it sent
// drained for a moment, so that it reads the answer instead of a reset.
// Over TLS nothing can be said before a handshake, which a refused
// connection is not worth: it is closed.
void Server::Impl::refuseConnection(int fd, std::string remote, bool tooFast)
{
    if (tls != nullptr || refusedDraining >= kMaxRefusedDraining) {
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = nextId++;
    c->remote = std::move(remote);
    c->counted = false;
    c->phase = Phase::Writing;
    c->closeAfter = true;
    c->keepAlive = false;
    c->deadline = Clock::now() + kRefusedDrain;
    c->out = std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n") +
             (tooFast ? "Retry-After: 1\r\n" : "") + "Content-Length: 40\r\nConnection: close\r\n\r\n" +
             "{\"error\": \"too many connections, later\"}";
    ++refusedDraining;
    Connection& added = *c;
    connections.emplace(added.id, std::move(c));
    flush(added);
}

// Brings epoll's interest in line with the connection's state, so it has to follow changes to
// peerClosed, `out` or sslWantsWrite. EPOLLOUT is asked for only with something to write: a socket
// with room is reported as writable at every wait.
void Server::Impl::watch(Connection& c)
{
    std::uint32_t wanted = 0;
    // After the client's end of stream the socket stays readable for good. Still asking for
    // EPOLLIN would spin the loop while a handler works on the answer.
    if (!c.peerClosed) wanted |= EPOLLIN | EPOLLRDHUP;
    if (c.out.size() > c.sent || c.sslWantsWrite) wanted |= EPOLLOUT;
    if (wanted == c.events && c.events != 0) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = c.id;
    ::epoll_ctl(epollFd, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event);
    c.events = wanted == 0 ? EPOLLERR : wanted;  // registered: never 0 again
}

void Server::Impl::onEvent(Connection& c, std::uint32_t events)
{
    if (c.handshaking) return;  // an event of this turn's batch from before it left
    if (c.ssl != nullptr && !SSL_is_init_finished(c.ssl)) {
        if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLIN) == 0) return closeLater(c.id);
        return handshakeLater(c);
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 || c.sslWantsWrite) {
        if (!readSome(c)) return closeLater(c.id);
        advance(c);
    }
    if (c.out.size() > c.sent) flush(c);
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && c.out.size() > c.sent) return closeLater(c.id);
    // A client that is gone and owes nothing: done, unless its answer is
    // still being made (then it is dropped when it comes).
    if (c.peerClosed && c.phase != Phase::Handling && c.out.size() == c.sent) return closeLater(c.id);
    watch(c);
}

// The connection leaves the loop's watch while a handshake thread has it:
// only that thread touches its SSL until the step comes back.
void Server::Impl::handshakeLater(Connection& c)
{
    if (c.events != 0) {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.events = 0;
    }
    c.handshaking = true;
    {
        std::lock_guard<std::mutex> guard(handshakeLock);
        handshakeJobs.push_back({c.id, c.ssl});
    }
    handshakeWake.notify_one();
}

void Server::Impl::handshakeWork()
{
    // A handshake writes through write() too: a client that resets must
    // not end the process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock<std::mutex> guard(handshakeLock);
    for (;;) {
        handshakeWake.wait(guard, [this] { return handshakersStop || !handshakeJobs.empty(); });
        if (handshakersStop) return;
        Handshake job = handshakeJobs.front();
        handshakeJobs.pop_front();
        guard.unlock();
        const int r = SSL_do_handshake(job.ssl);
        if (r == 1) {
            job.result = Handshake::Result::Done;
        } else {
            const int error = SSL_get_error(job.ssl, r);
            job.result = error == SSL_ERROR_WANT_READ    ? Handshake::Result::Waits
                         : error == SSL_ERROR_WANT_WRITE ? Handshake::Result::WaitsToWrite
                                                         : Handshake::Result::Failed;
        }
        // This thread's error queue, not the loop's.
        ERR_clear_error();
        guard.lock();
        handshakeSteps.push_back(job);
        guard.unlock();
        wake();
        guard.lock();
    }
}

// The handshake steps done: each connection is watched again, served when
// its handshake is through, or closed.
void Server::Impl::handshakesBack()
{
    std::vector<Handshake> steps;
    {
        std::lock_guard<std::mutex> guard(handshakeLock);
        steps.swap(handshakeSteps);
    }
    for (const auto& step : steps) {
        const auto it = connections.find(step.id);
        if (it == connections.end()) continue;
        Connection& c = *it->second;
        c.handshaking = false;
        if (c.doomed || step.result == Handshake::Result::Failed) {
            closeLater(c.id);
            continue;
        }
        c.sslWantsWrite = step.result == Handshake::Result::WaitsToWrite;
        if (step.result == Handshake::Result::Done)
            onEvent(c, EPOLLIN);  // a request may have come with its last flight
        else
            watch(c);
    }
}

// An SSL call that did not finish may only be waiting: for the peer's bytes,
// or for room to write, which is noted so that writable events are asked for.
bool Server::Impl::sslWaits(Connection& c, int error)
{
    if (error == SSL_ERROR_WANT_READ) return true;
    if (error == SSL_ERROR_WANT_WRITE) {
        c.sslWantsWrite = true;
        return true;
    }
    return false;
}

// Takes what has arrived. False: the connection is broken (or sent more
// than any request of ours may hold while its answer is made).
bool Server::Impl::readSome(Connection& c)
{
    char buffer[16384];
    const std::size_t cap = options.maxHead + options.maxBody + sizeof buffer;
    for (;;) {
        if (c.peerClosed) return true;
        ssize_t n = 0;
        if (c.ssl != nullptr) {
            c.sslWantsWrite = false;
            const int r = SSL_read(c.ssl, buffer, static_cast<int>(sizeof buffer));
            if (r <= 0) {
                const int error = SSL_get_error(c.ssl, r);
                if (sslWaits(c, error)) return true;
                ERR_clear_error();
                if (error == SSL_ERROR_ZERO_RETURN) {
                    c.peerClosed = true;
                    return true;
                }
                return false;
            }
            n = r;
        } else {
            n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (n == 0) {
                c.peerClosed = true;
                return true;
            }
        }
        // A stream's client has nothing more to say, and a closing one is
        // not listened to: what they send is dropped.
        if (c.phase == Phase::Streaming || c.phase == Phase::Draining) continue;
        if (c.in.empty() && c.phase == Phase::Head && c.served > 0) c.deadline = Clock::now() + options.requestDeadline;
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.in.size() > cap) return false;
    }
}

void Server::Impl::advance(Connection& c)
{
    while (!stopping) {
        if (c.phase == Phase::Head) {
            if (c.in.empty() || c.closeAfter) return;
            Request request;
            std::size_t used = 0;
            std::string why;
            const HeadResult result = parseHead(c.in, options.maxHead, request, used, why);
            switch (result) {
            case HeadResult::Incomplete: return;
            case HeadResult::TooLarge:
            case HeadResult::Bad:
            case HeadResult::Unsupported: {
                // What of the request was read, and who sent it: the log
                // names the client of every refusal.
                const int status = result == HeadResult::TooLarge ? 431 : result == HeadResult::Bad ? 400 : 505;
                c.request = std::move(request);
                c.request.remote = c.remote;
                return refuse(c, status, why, true);
            }
            case HeadResult::Done: break;
            }
            c.in.erase(0, used);
            request.remote = c.remote;
            c.request = std::move(request);
            c.headOnly = c.request.method == "HEAD";
            c.keepAlive = c.request.minor >= 1 ? !c.request.listHas("Connection", "close")
                                               : c.request.listHas("Connection", "keep-alive");
            if (++c.served >= options.keepAliveMax) c.keepAlive = false;

            // Who asks, before anything of the body is read.
            Response refusal;
            const bool bodyFollows = c.request.has("Content-Length") || c.request.has("Transfer-Encoding");
            if (!gate(c.request, refusal)) return answer(c, std::move(refusal), bodyFollows);
            const int status = framingOf(c.request, options.maxBody, c.framing, why);
            if (status != 0) return refuse(c, status, why, true);
            c.chunked = ChunkedDecoder();
            if (c.framing.kind != Framing::Kind::None && c.request.listHas("Expect", "100-continue"))
                c.out += "HTTP/1.1 100 Continue\r\n\r\n";
            c.phase = Phase::Body;
        }
        if (c.phase != Phase::Body) return;
        switch (c.framing.kind) {
        case Framing::Kind::None: break;
        case Framing::Kind::Length: {
            const std::size_t take = std::min(c.in.size(), c.framing.length - c.request.body.size());
            c.request.body.append(c.in, 0, take);
            c.in.erase(0, take);
            if (c.request.body.size() < c.framing.length) return;
            break;
        }
        case Framing::Kind::Chunked: {
            std::size_t used = 0;
            const auto result = c.chunked.feed(c.in, options.maxBody, c.request.body, used);
            c.in.erase(0, used);
            if (result == ChunkedDecoder::Result::Incomplete) return;
            if (result == ChunkedDecoder::Result::Bad) return refuse(c, 400, "malformed chunked body", true);
            if (result == ChunkedDecoder::Result::TooLarge) return refuse(c, 413, "the body is too large", true);
            break;
        }
        }
        dispatch(c);
        return;
    }
}

void Server::Impl::dispatch(Connection& c)
{
    c.phase = Phase::Handling;
    c.waiting = Clock::now();
    if (c.in.capacity() > 4096 && c.in.empty()) std::string().swap(c.in);
    Request request = std::move(c.request);
    c.request = Request{};
    c.request.method = request.method;
    c.request.path = request.path;
    c.request.remote = request.remote;
    Request lookup = request;
    if (lookup.method == "HEAD") lookup.method = "GET";
    const Handler* handler = router.find(lookup);
    request.params = std::move(lookup.params);
    pool.submit([this, id = c.id, handler, request = std::move(request)]() mutable {
        Response response;
        try {
            try {
                if (handler != nullptr)
                    (*handler)(request, response);
                else
                    failure(request, response, 404, "no such route");
            } catch (const std::exception& e) {
                response = Response{};
                fault(request, response, e.what());
            } catch (...) {
                response = Response{};
                fault(request, response, "an exception of unknown type");
            }
        } catch (...) {
            // The failure's own wording threw (out of memory): a bare 500.
            response = Response{};
            response.status = 500;
        }
        {
            std::lock_guard<std::mutex> guard(doneLock);
            done.push_back({id, std::move(response)});
        }
        wake();
    });
}

void Server::Impl::completions()
{
    std::vector<Done> ready;
    {
        std::lock_guard<std::mutex> guard(doneLock);
        // Swapped out so that workers are not held up at the lock while answers are serialized and
        // sent.
        ready.swap(done);
    }
    for (auto& d : ready) {
        const auto it = connections.find(d.id);
        if (it == connections.end() || it->second->phase != Phase::Handling) continue;
        finish(*it->second, std::move(d.response));
    }
}

// Starts a stream or passes an ordinary response on to answer(). HEAD on a stream gets the head
// alone: the stream is released without ever being pulled.
void Server::Impl::finish(Connection& c, Response response)
{
    if (response.stream && !c.headOnly) {
        c.out += serialize(response, false);
        c.stream = std::move(response.stream);
        c.phase = Phase::Streaming;
        c.lastChunk = c.lastProgress = Clock::now();
        c.keepAlive = false;
        pull(c);
        // pull() flushes only when it has text or the stream ended, so without this the head of a
        // quiet stream would stay unsent.
        flush(c);
        return;
    }
    response.stream.reset();
    answer(c, std::move(response), false);
}

// Queues the answer and starts sending it. flush() may complete it and begin on the next waiting
// request before this returns, so a caller must not rely on the connection's phase or request
// afterwards.
void Server::Impl::answer(Connection& c, Response response, bool closeAfter)
{
    // Decided once, so the header sent and closeAfter agree. A stop or a client's end that came
    // during the handling ends the connection as well.
    const bool keep = c.keepAlive && !closeAfter && !stopping && !c.peerClosed;
    c.out += serialize(response, keep, c.headOnly);
    c.phase = Phase::Writing;
    c.closeAfter = !keep;
    c.deadline = Clock::now() + options.writeTimeout;
    c.lastProgress = Clock::now();
    flush(c);
}

void Server::Impl::refuse(Connection& c, int status, const std::string& why, bool closeAfter)
{
    Response response;
    try {
        failure(c.request, response, status, why);
    } catch (...) {
        // The wording itself failed: the client still gets the right status, without a body.
        response = Response{};
        response.status = status;
    }
    answer(c, std::move(response), closeAfter);
}

// A request not whole at its deadline: 408 and the end of the connection,
// counted for the periodic notice rather than a log line each (a slow
// attacker would otherwise write the log full).
void Server::Impl::cut(Connection& c)
{
    ++cutRequests;
    Response response;
    response.status = 408;
    response.set("{\"error\":\"the request did not arrive in time\"}", "application/json");
    answer(c, std::move(response), true);
}

// What was turned away since the last notice, at most one notice a period.
void Server::Impl::tellTurnedAway(Clock::time_point now, bool atStop)
{
    if (cutRequests == 0 && refusedConnections == 0 && evicted == 0) return;
    if (!atStop && now < lastNotice + options.noticePeriod) return;
    std::string text;
    if (cutRequests > 0) text = std::to_string(cutRequests) + " request(s) cut at their deadline (408)";
    if (refusedConnections > 0) {
        // Who they came from, the most first: one client's flood does not
        // hide who else was turned away.
        std::vector<std::pair<int, std::string>> from;
        for (const auto& [address, count] : refusedFrom) from.emplace_back(count, address);
        std::sort(from.rbegin(), from.rend());
        std::string who;
        for (std::size_t i = 0; i < from.size() && i < 5; ++i)
            who += (i == 0 ? "" : ", ") + from[i].second + ": " + std::to_string(from[i].first);
        if (from.size() > 5) who += ", ...";
        text += std::string(text.empty() ? "" : " and ") + std::to_string(refusedConnections) +
                " connection(s) refused (more than " + std::to_string(options.maxPerClient) + " from one address, " +
                "more than " + std::to_string(options.newPerClientBurst) + " at once or " +
                std::to_string(static_cast<int>(options.newPerClientRate)) + " a second from one address, or " +
                std::to_string(options.maxConnections) + " in all; from " + who + ")";
    }
    if (evicted > 0)
        text += std::string(text.empty() ? "" : " and ") + std::to_string(evicted) +
                " connection(s) closed to make room (the longest without a whole request)";
    cutRequests = refusedConnections = evicted = 0;
    refusedFrom.clear();
    lastNotice = now;
    if (notice) notice(text);
}

void Server::Impl::flush(Connection& c)
{
    while (c.out.size() > c.sent) {
        const std::size_t left = c.out.size() - c.sent;
        ssize_t n = 0;
        if (c.ssl != nullptr) {
            if (!SSL_is_init_finished(c.ssl)) break;
            c.sslWantsWrite = false;
            const int r = SSL_write(c.ssl, c.out.data() + c.sent, static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
            if (r <= 0) {
                const int error = SSL_get_error(c.ssl, r);
                if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
                ERR_clear_error();
                return closeLater(c.id);
            }
            n = r;
        } else {
            n = ::send(c.fd, c.out.data() + c.sent, left, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return closeLater(c.id);
            }
        }
        c.sent += static_cast<std::size_t>(n);
        c.lastProgress = Clock::now();
    }
    if (c.out.size() == c.sent) {
        // Sent: its memory goes back (a stream would keep the largest
        // snapshot it ever sent otherwise).
        if (c.out.capacity() > 4096)
            std::string().swap(c.out);
        else
            c.out.clear();
        c.sent = 0;
        if (c.closeAfter) {
            // Closing on a client whose request is not read to its end
            // would reset the connection, and the reset can destroy the
            // answer before the client reads it: end our side and let its
            // remaining bytes drain for a moment first.
            if (c.ssl != nullptr || c.peerClosed || c.phase == Phase::Draining) return closeLater(c.id);
            ::shutdown(c.fd, SHUT_WR);
            c.phase = Phase::Draining;
            c.deadline = Clock::now() + (c.counted ? 2s : kRefusedDrain);
            std::string().swap(c.in);
            c.stream.reset();
            return watch(c);
        }
        if (c.phase == Phase::Writing) {
            c.phase = Phase::Head;
            c.waiting = Clock::now();
            c.request = Request{};
            c.deadline = Clock::now() + (c.in.empty() ? options.idleTimeout : options.requestDeadline);
            if (!c.in.empty()) advance(c);
        } else if (c.phase == Phase::Streaming) {
            pull(c);
        }
    }
    watch(c);
}

void Server::Impl::pull(Connection& c)
{
    // A client slower than its stream gets no more text while too much is unsent, which bounds the
    // memory it can hold. Once the end is queued, closeAfter prevents any further pull.
    if (c.closeAfter || c.out.size() - c.sent > options.streamBacklog) return;
    std::string text;
    // End is the starting value, so a pull that throws finishes the stream instead of leaving it
    // open with nothing behind it.
    Stream::Pull result = Stream::Pull::End;
    try {
        result = c.stream->pull(text);
    } catch (const std::exception& e) {
        Response ignored;
        fault(c.request, ignored, std::string("an event stream failed: ") + e.what());
    }
    const bool more = !text.empty();
    if (more) {
        c.out += chunk(text);
        c.lastChunk = Clock::now();
    }
    if (result == Stream::Pull::End) {
        // The empty chunk ends a chunked body, which lets the client tell a finished stream from a
        // broken connection.
        c.out += chunk({});
        c.closeAfter = true;
    }
    // flush() pulls again when all has gone out, so the two call each other until the stream has
    // no text or the socket is full.
    if (more || c.closeAfter) flush(c);
}

void Server::Impl::close(Connection& c)
{
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.ssl != nullptr) {
        SSL_shutdown(c.ssl);
        ERR_clear_error();
        SSL_free(c.ssl);
    }
    ::close(c.fd);
    if (!c.counted) {
        --refusedDraining;
        return;
    }
    if (--perClient[c.remote] <= 0) perClient.erase(c.remote);
}

void Server::Impl::reapDoomed()
{
    for (const auto id : doomed) {
        const auto it = connections.find(id);
        if (it == connections.end()) continue;
        if (it->second->handshaking) {
            it->second->doomed = true;  // closed when its step comes back
            continue;
        }
        close(*it->second);
        connections.erase(it);
    }
    doomed.clear();
}

Server::Server(ServerOptions options, Gate gate, Failure failure, Fault fault)
    : impl(std::make_unique<Impl>(std::move(options), std::move(gate), std::move(failure), std::move(fault)))
{
}

Server::~Server()
{
    stop();
}

// To be set before start(): the I/O thread reads it without a lock.
void Server::onNotice(Notice notice)
{
    impl->notice = std::move(notice);
}

// Routes belong before start() too: the I/O thread searches the router while it serves, and no
// lock is taken here.
void Server::route(std::string method, std::string pattern, Handler handler)
{
    impl->router.add(std::move(method), std::move(pattern), std::move(handler));
}

bool Server::start(std::string& why)
{
    return impl->start(why);
}

// 0 until start() has bound the socket.
int Server::port() const
{
    return impl->boundPort;
}

// Callable from other threads while the server runs. The flag is set before the wake so that the
// loop finds it; calls close together may share one round of pulls. Before start() and once stop()
// has begun it does nothing.
void Server::wakeStreams()
{
    if (!impl->running) return;
    impl->streamsDirty = true;
    impl->wake();
}

void Server::stop()
{
    impl->stop();
}

int Server::threads() const
{
    return (impl->running ? 1 + static_cast<int>(impl->handshakers.size()) : 0) + impl->pool.threads();
}

}  // namespace quillon::service::http
