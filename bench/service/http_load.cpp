// Ordinary requests under hostile load: PUT relay, from sending to the
// whole answer, on a quiet quillond (the baseline) and then while SLOW
// connections trickle a request's head in a byte at a time (slowloris) and
// STREAMS event streams are open, in the same run against the same board;
// the ratio of the medians and the slowest answer under load. Beside it the
// threads of quillond (/proc/<pid>/status): with HTTP off, with HTTP on and
// no client, under the load, and once the load is gone and its workers idle.
//
//   bench_service_http_load [SLOW] [STREAMS] [SAMPLES]   (default 400 200 50)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "broker.h"
#include "figure.h"
#include "httpbench.h"
#include "simboard.h"

using namespace servicebench;

namespace {

// Whole PUT answers on one kept-alive connection, `gap` apart; `between`
// runs in each gap. Empty when one is not a 200.
template <class Between>
std::vector<double> putAnswers(int port, const std::string& token, int samples, std::chrono::milliseconds gap,
                               Between between)
{
    std::vector<double> ms;
    auto connection = std::make_unique<HttpConnection>(port);
    for (int i = 0; i < samples; ++i) {
        const auto t0 = Clock::now();
        connection->send(httpRequest("PUT", "/api/v1/boards/rack/relays/1", token,
                                     i % 2 ? R"({"state":"off"})" : R"({"state":"on"})", port));
        const auto answer = connection->response(10000ms);
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "PUT %d answered %d\n", i, answer ? answer->status : 0);
            return {};
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (answer->closes) connection = std::make_unique<HttpConnection>(port);
        const auto until = Clock::now() + gap;
        between();
        std::this_thread::sleep_until(until);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    const int slowCount = argc > 1 ? std::max(0, std::atoi(argv[1])) : 400;
    const int streamCount = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 1000) : 200;
    const int samples = argc > 3 ? std::max(5, std::atoi(argv[3])) : 50;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(files.rlim_cur, 2 * (slowCount + streamCount) + 256));
    ::setrlimit(RLIMIT_NOFILE, &files);

    servicetest::TempDir dir;
    const std::string token = "bench-token-0123456789abcdef";
    const std::string tokens = dir.write("tokens", "bench " + token + "\n");
    SimBench rack = dogwoodBench({"rack"});
    const std::string bench = dir.write("bench.yaml", rack.text);

    // Without HTTP: the service's own threads.
    int threadsWithoutHttp = 0;
    {
        const std::string conf = dir.write("plain.yaml", "broker: off\nhost: bench\nstate_dir: " + dir.file("plain-state") + "\n");
        Process daemon({QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file("plain.log"));
        const auto end = Clock::now() + 15s;
        while (readFile(dir.file("plain.log")).find("board rack online") == std::string::npos && Clock::now() < end)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(500ms);
        threadsWithoutHttp = threadCount(daemon.id());
    }

    const int port = freePort();
    const std::string conf = dir.write("quillond.yaml", "broker: off\nhost: bench\nstate_dir: " + dir.file("state") + "\nhttp: {port: " + std::to_string(port) +
                                                            ", tokens: " + tokens + ", max_event_clients: " +
                                                            std::to_string(std::max(streamCount, 200)) + "}\n");
    Process daemon({QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file("quillond.log"));
    const auto logEnd = Clock::now() + 15s;
    while (readFile(dir.file("quillond.log")).find("board rack online") == std::string::npos && Clock::now() < logEnd)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    const int threadsIdle = threadCount(daemon.id());  // no client has come yet
    if (!waitUntilServing(port, token, "rack", dir.file("quillond.log"))) return 1;

    const auto quiet = putAnswers(port, token, samples, 50ms, [] {});
    if (quiet.empty()) return 1;

    // The load: streams read now and then (a change is a few hundred bytes
    // each), slow heads one byte per gap, each from addresses of their own.
    std::vector<std::unique_ptr<HttpConnection>> streams, slow;
    for (int i = 0; i < streamCount; ++i) {
        streams.push_back(std::make_unique<HttpConnection>(port, sourceFor(i).c_str()));
        streams.back()->send(httpRequest("GET", "/api/v1/events", token, "", port));
    }
    const std::string head = "PUT /api/v1/boards/rack/relays/2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + token + "\r\nX-Slow: ";
    for (int i = 0; i < slowCount; ++i) {
        slow.push_back(std::make_unique<HttpConnection>(port, sourceFor(i + 5000).c_str()));
        slow.back()->send(head);
    }
    for (auto& s : streams)
        if (!s->receive(10s)) {
            std::fprintf(stderr, "an event stream got nothing within 10 s\n");
            return 1;
        }
    int slowBytes = 0;
    const auto loaded = putAnswers(port, token, samples, 50ms, [&] {
        for (auto& s : slow) s->send("a");
        ++slowBytes;
        for (auto& s : streams)
            while (s->readAvailable() && !s->streamed().empty()) {
            }
    });
    const int threadsLoaded = threadCount(daemon.id());
    if (loaded.empty()) return 1;
    slow.clear();
    streams.clear();
    // Workers beyond the warm ones leave after 10 s without work.
    std::this_thread::sleep_for(11s);
    const int threadsAfter = threadCount(daemon.id());
    daemon.stop();

    const double quietMedian = percentile(quiet, 0.5), loadedMedian = percentile(loaded, 0.5);
    const double loadedMax = *std::max_element(loaded.begin(), loaded.end());
    std::printf("load                             %d slow heads (%d bytes each so far), %d event streams\n", slowCount,
                slowBytes, streamCount);
    std::printf("PUT -> whole answer, quiet       median %.3f ms   max %.3f ms   (%d samples)\n", quietMedian,
                *std::max_element(quiet.begin(), quiet.end()), samples);
    std::printf("PUT -> whole answer, loaded      median %.3f ms   max %.3f ms\n", loadedMedian, loadedMax);
    std::printf("loaded / quiet                   %.3f (median)   slowest loaded PUT %s 100 ms\n",
                loadedMedian / quietMedian, loadedMax < 100 ? "within" : "BEYOND");
    std::printf("quillond threads                 %d without HTTP; with HTTP: %d idle, %d loaded, %d after\n",
                threadsWithoutHttp, threadsIdle, threadsLoaded, threadsAfter);
    benchfigure::line("PUT answered under load / quiet (medians)", loadedMedian / quietMedian,
                      loadedMedian / quietMedian, loadedMedian / quietMedian, "-");
    // Every loaded answer within 100 ms: the figure is the slowest.
    benchfigure::line("slowest PUT answer under load, ms", loadedMax, *std::min_element(loaded.begin(), loaded.end()),
                      loadedMax, "<= 100");
    const double httpThreads = threadsIdle - threadsWithoutHttp;
    benchfigure::line("threads HTTP adds with no client", httpThreads, httpThreads, httpThreads, "<= 5");
    return 0;
}
