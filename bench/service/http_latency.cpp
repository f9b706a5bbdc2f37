// HTTP to wire: from sending `PUT /api/v1/boards/rack/relays/1` to the first
// byte whole at a simulated DOGWOOD-BOARD whose line paces bytes at 9600 baud
// (that byte's own 1.04 ms on the wire is not counted as added); beside it,
// the floor: the same request's bytes sent the same way to a bare reader on
// loopback in this process, from sending to the reader's first byte. Both are one-way and both far ends
// stamp what they read as they read it (the simulator each byte, the reader
// each chunk), so the difference is what quillond's server and relay route
// add. Samples come in pairs, floor and request in turn; the median and p99
// of what is added are those of the pairs' differences.
//
//   bench_service_http_latency [SAMPLES]   (default 300)
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "broker.h"
#include "figure.h"
#include "httpbench.h"
#include "simboard.h"
#include "wire.h"

using namespace servicebench;
namespace sim = quillon::sim;

namespace {

// Takes one connection on a loopback port and reads whatever comes, noting
// when each read returned and how many bytes had come by then.
class BareReader {
public:
    BareReader()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        portNumber = ntohs(address.sin_port);
        worker = std::thread([this] { run(); });
    }
    ~BareReader()
    {
        ::shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
        }
        if (worker.joinable()) worker.join();
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    BareReader(const BareReader&) = delete;
    BareReader& operator=(const BareReader&) = delete;

    int port() const { return portNumber; }
    // When the byte at `offset` of the stream was read; nothing when it has
    // not come within the time.
    std::optional<Clock::time_point> arrivalOf(std::size_t offset, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, timeout, [&] { return !reads.empty() && reads.back().second > offset; }))
            return std::nullopt;
        for (const auto& [at, total] : reads)
            if (total > offset) return at;
        return std::nullopt;
    }

private:
    void run()
    {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            peer = fd;
        }
        std::size_t total = 0;
        char chunk[16384];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
            if (n < 0) continue;
            const auto at = Clock::now();
            total += static_cast<std::size_t>(n);
            std::lock_guard<std::mutex> guard(lock);
            reads.emplace_back(at, total);
            changed.notify_all();
        }
    }

    int listener = -1;
    int peer = -1;
    int portNumber = 0;
    std::thread worker;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<Clock::time_point, std::size_t>> reads;
};

}  // namespace

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    servicetest::TempDir dir;
    const std::string token = "bench-token-0123456789abcdef";
    const std::string tokens = dir.write("tokens", "bench " + token + "\n");
    const int port = freePort();

    SimBench rack = dogwoodBench({"rack"}, "", true);
    sim::SimBoard& board = *rack.boards.front();
    const std::string bench = dir.write("bench.yaml", rack.text);
    const std::string conf = dir.write("quillond.yaml", "broker: off\nhost: bench\nstate_dir: " + dir.file("state") +
                                                            "\nhttp: {port: " +
                                                            std::to_string(port) + ", tokens: " + tokens + "}\n");
    Process daemon({QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file("quillond.log"));

    if (!waitUntilServing(port, token, "rack", dir.file("quillond.log"))) return 1;

    // The server ends a kept-alive connection after some requests: a new one
    // is made then, outside the measured time.
    auto connection = std::make_unique<HttpConnection>(port);
    const auto renewIfClosing = [&](const HttpConnection::Response& answer) {
        if (answer.closes) connection = std::make_unique<HttpConnection>(port);
    };
    BareReader bare;
    HttpConnection toBare(bare.port());
    if (!toBare.connected()) {
        std::fprintf(stderr, "cannot reach the bare reader\n");
        return 1;
    }
    std::size_t sentToBare = 0;

    std::vector<double> floorMs, serviceMs, answerMs, addedMs, ratios;
    for (int i = 0; i < samples; ++i) {
        const std::string request = httpRequest("PUT", "/api/v1/boards/rack/relays/1", token,
                                                i % 2 ? R"({"state":"off"})" : R"({"state":"on"})", port);
        const auto f0 = Clock::now();
        toBare.send(request);
        const auto reached = bare.arrivalOf(sentToBare, 5000ms);
        if (!reached) {
            std::fprintf(stderr, "the bare reader got nothing of request %d\n", i);
            return 1;
        }
        sentToBare += request.size();
        const double floorSample = msBetween(f0, *reached);

        const auto before = board.receivedBytes().size();
        const auto t0 = Clock::now();
        connection->send(request);
        if (!board.waitForBytes(before + 3, 5000ms)) {
            std::fprintf(stderr, "no frame for request %d\n", i);
            return 1;
        }
        const auto answer = connection->response();
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "PUT %d answered %d: %s\n", i, answer ? answer->status : 0,
                         answer ? answer->body.c_str() : "nothing");
            return 1;
        }
        // The simulator stamps each byte as it reads it.
        const double serviceSample = msBetween(t0, board.received().at(before).at);
        floorMs.push_back(floorSample);
        serviceMs.push_back(serviceSample);
        // The first byte is stamped when it is whole on the wire: its own
        // time there is the line's, not quillond's.
        addedMs.push_back(serviceSample - floorSample - benchwire::kByteMs);
        ratios.push_back(serviceSample / floorSample);
        answerMs.push_back(msBetween(t0, answer->firstByte));
        renewIfClosing(*answer);
    }
    const std::size_t wireBytes = board.receivedBytes().size();
    daemon.stop();

    using benchfigure::median;
    std::printf("samples                          %d pairs (%zu bytes at the board: start 7, then 3 a request)\n",
                samples, wireBytes);
    std::printf("PUT's bytes -> bare reader       median %.3f ms   p99 %.3f ms\n", median(floorMs),
                percentile(floorMs, 0.99));
    std::printf("PUT relay -> first wire byte     median %.3f ms   p99 %.3f ms\n", median(serviceMs),
                percentile(serviceMs, 0.99));
    std::printf("PUT relay -> answer's 1st byte   median %.3f ms   p99 %.3f ms   (after the board write)\n",
                median(answerMs), percentile(answerMs, 0.99));
    std::printf("added by quillond, per pair      median %.3f ms   p99 %.3f ms\n", median(addedMs),
                percentile(addedMs, 0.99));
    benchfigure::samples("HTTP PUT to wire / bare loopback reader", ratios, "-");
    benchfigure::samples("HTTP added to the loopback path, ms", addedMs, "-");
    benchfigure::line("HTTP added, p99 of the pairs, ms", percentile(addedMs, 0.99), percentile(addedMs, 0.99),
                      percentile(addedMs, 0.99), "-");
    return 0;
}
