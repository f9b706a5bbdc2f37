// HTTP to wire: from sending `PUT /api/v1/boards/rack/relays/1` to the first
// byte at a simulated DOGWOOD-BOARD, median and p99; beside it, the same
// server's answer to a request that does no work (an unknown route under
// /api/v1/, 404 after the token check), from sending to the answer's first
// byte, in the same run on the same kept-alive kind of connection. What the
// relay route adds is the difference.
//
//   bench_service_http_latency [SAMPLES]   (default 300)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "broker.h"
#include "httpbench.h"
#include "simboard.h"

using namespace servicebench;
namespace sim = quillon::sim;

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    servicetest::TempDir dir;
    const std::string token = "bench-token-0123456789abcdef";
    const std::string tokens = dir.write("tokens", "bench " + token + "\n");
    const int port = freePort();

    SimBench rack = dogwoodBench({"rack"});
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
    // The floor: the same server, a route that does nothing.
    std::vector<double> floorMs;
    for (int i = 0; i < samples; ++i) {
        const std::string request = httpRequest("GET", "/api/v1/no-such-route", token, "", port);
        const auto t0 = Clock::now();
        connection->send(request);
        const auto answer = connection->response();
        if (!answer || answer->status != 404) {
            std::fprintf(stderr, "the empty route did not answer 404 (sample %d)\n", i);
            return 1;
        }
        floorMs.push_back(std::chrono::duration<double, std::milli>(answer->firstByte - t0).count());
        renewIfClosing(*answer);
    }

    std::vector<double> serviceMs, answerMs;
    for (int i = 0; i < samples; ++i) {
        const std::string request = httpRequest("PUT", "/api/v1/boards/rack/relays/1", token,
                                                i % 2 ? R"({"state":"off"})" : R"({"state":"on"})", port);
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
        const auto firstByte = board.received().at(before).at;
        serviceMs.push_back(std::chrono::duration<double, std::milli>(firstByte - t0).count());
        answerMs.push_back(std::chrono::duration<double, std::milli>(answer->firstByte - t0).count());
        renewIfClosing(*answer);
    }
    const std::size_t wireBytes = board.receivedBytes().size();
    daemon.stop();

    const double floorMedian = percentile(floorMs, 0.5), floorP99 = percentile(floorMs, 0.99);
    const double median = percentile(serviceMs, 0.5), p99 = percentile(serviceMs, 0.99);
    std::printf("samples                          %d (%zu bytes at the board: start 7, then 3 a request)\n", samples,
                wireBytes);
    std::printf("empty route -> answer's 1st byte median %.3f ms   p99 %.3f ms\n", floorMedian, floorP99);
    std::printf("PUT relay -> first wire byte     median %.3f ms   p99 %.3f ms\n", median, p99);
    std::printf("PUT relay -> answer's 1st byte   median %.3f ms   p99 %.3f ms   (after the board write)\n",
                percentile(answerMs, 0.5), percentile(answerMs, 0.99));
    std::printf("added by the relay route         median %.3f ms   p99 %.3f ms\n", median - floorMedian,
                p99 - floorP99);
    return 0;
}
