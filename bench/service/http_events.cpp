// Event-stream fan-out: CLIENTS concurrent `GET /api/v1/events` readers on
// one quillond. Reports the service's memory per client (resident set before
// the clients and with all of them connected and past their snapshot) and,
// for CHANGES relay switches made by another client, the time from sending
// the PUT until every reader has the board event that shows it: median and
// max over the changes, the median reader's time beside it, and the spread
// from the first reader to the last. The board event follows the board
// write, which ends with the protocol's 20 ms pause.
//
//   bench_service_http_events [CLIENTS] [CHANGES]   (default 200 20)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "broker.h"
#include "figure.h"
#include "httpbench.h"
#include "simboard.h"

using namespace servicebench;

namespace {

// One reader: the events it has taken off its stream so far.
struct Reader {
    std::unique_ptr<HttpConnection> connection;
    std::string text;  // the decoded stream not yet cut into events
    int snapshotEvents = 0;
    std::optional<Clock::time_point> sawChange;
};

// Cuts the complete events off `text`; calls `onEvent(type, data)` for each.
template <class OnEvent>
void takeEvents(std::string& text, OnEvent onEvent)
{
    for (auto end = text.find("\n\n"); end != std::string::npos; end = text.find("\n\n")) {
        const std::string block = text.substr(0, end);
        text.erase(0, end + 2);
        std::string type, data;
        std::size_t at = 0;
        while (at <= block.size()) {
            auto next = block.find('\n', at);
            if (next == std::string::npos) next = block.size();
            const std::string line = block.substr(at, next - at);
            if (line.rfind("event:", 0) == 0) type = line.substr(line.find_first_not_of(' ', 6));
            if (line.rfind("data:", 0) == 0) data += line.substr(std::min(line.size(), line.find_first_not_of(' ', 5)));
            at = next + 1;
        }
        if (!type.empty()) onEvent(type, data);
    }
}

bool relayOneIs(const std::string& data, const std::string& state)
{
    const auto board = nlohmann::json::parse(data, nullptr, false);
    return !board.is_discarded() && board.value("name", "") == "rack" && board.contains("relays") &&
           !board["relays"].empty() && board["relays"][0].value("state", "") == state;
}

// Reads every reader's stream until `done` holds for all, or the time is up.
template <class Done>
bool pump(std::vector<Reader>& readers, std::chrono::milliseconds timeout, Done done,
          const std::function<void(Reader&, const std::string&, const std::string&)>& onEvent)
{
    std::vector<pollfd> fds;
    for (const Reader& r : readers) fds.push_back({r.connection->handle(), POLLIN, 0});
    const auto end = Clock::now() + timeout;
    while (!std::all_of(readers.begin(), readers.end(), done)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Reader& r = readers[k];
            if (!r.connection->readAvailable()) return false;
            r.text += r.connection->streamed();
            takeEvents(r.text, [&](const std::string& type, const std::string& data) { onEvent(r, type, data); });
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int changes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    // Every reader is a socket here and one in the service.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(files.rlim_cur, 4 * clients + 256));
    ::setrlimit(RLIMIT_NOFILE, &files);

    servicetest::TempDir dir;
    const std::string token = "bench-token-0123456789abcdef";
    const std::string tokens = dir.write("tokens", "bench " + token + "\n");
    const int port = freePort();
    SimBench rack = dogwoodBench({"rack"});
    const std::string bench = dir.write("bench.yaml", rack.text);
    const std::string conf =
        dir.write("quillond.yaml", "broker: off\nhost: bench\nstate_dir: " + dir.file("state") + "\nhttp: {port: " + std::to_string(port) +
                                       ", tokens: " + tokens + ", max_event_clients: " +
                                       std::to_string(std::clamp(clients, 200, 1000)) + "}\n");
    Process daemon({QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file("quillond.log"));

    if (!waitUntilServing(port, token, "rack", dir.file("quillond.log"))) return 1;
    auto switcher = std::make_unique<HttpConnection>(port);
    // Settled: one request through the switching path before the baseline.
    switcher->send(httpRequest("PUT", "/api/v1/boards/rack/relays/1", token, R"({"state":"off"})", port));
    if (const auto answer = switcher->response(); !answer || answer->status != 200) return 1;
    std::this_thread::sleep_for(500ms);
    const long rssBefore = daemon.rssKb().first;
    const int threadsBefore = threadCount(daemon.id());

    std::vector<Reader> readers(static_cast<std::size_t>(clients));
    for (std::size_t n = 0; n < readers.size(); ++n) {
        Reader& r = readers[n];
        r.connection = std::make_unique<HttpConnection>(port, sourceFor(static_cast<int>(n)).c_str());
        if (!r.connection->connected() ||
            !r.connection->send(httpRequest("GET", "/api/v1/events", token, "", port))) {
            std::fprintf(stderr, "a reader could not connect\n");
            return 1;
        }
    }
    // The snapshot is one board event (and one per program; there are none).
    const auto connectStart = Clock::now();
    if (!pump(readers, 30s, [](const Reader& r) { return r.snapshotEvents >= 1; },
              [](Reader& r, const std::string& type, const std::string&) { r.snapshotEvents += type == "board"; })) {
        const auto served = std::count_if(readers.begin(), readers.end(), [](const Reader& r) { return r.snapshotEvents > 0; });
        std::fprintf(stderr, "only %ld of %d readers got their snapshot within 30 s\n", static_cast<long>(served), clients);
        return 1;
    }
    const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - connectStart).count();
    std::this_thread::sleep_for(500ms);
    const long rssWith = daemon.rssKb().first;
    const int threadsWith = threadCount(daemon.id());

    std::vector<double> allMs, medianMs, spreadMs;
    for (int c = 0; c < changes; ++c) {
        const std::string state = c % 2 ? "off" : "on";
        for (Reader& r : readers) r.sawChange.reset();
        // A connection of its own each time, made before the clock starts:
        // the server drops a kept-alive one that idles for 2 s.
        switcher = std::make_unique<HttpConnection>(port);
        const auto t0 = Clock::now();
        switcher->send(httpRequest("PUT", "/api/v1/boards/rack/relays/1", token, "{\"state\":\"" + state + "\"}", port));
        const bool reached = pump(readers, 10s, [](const Reader& r) { return r.sawChange.has_value(); },
                                  [&](Reader& r, const std::string& type, const std::string& data) {
                                      if (!r.sawChange && type == "board" && relayOneIs(data, state))
                                          r.sawChange = Clock::now();
                                  });
        const auto answer = switcher->response();
        if (!answer || answer->status != 200 || !reached) {
            const auto got = std::count_if(readers.begin(), readers.end(), [](const Reader& r) { return r.sawChange.has_value(); });
            std::fprintf(stderr, "change %d reached %ld of %d readers within 10 s (the PUT: %d)\n", c,
                         static_cast<long>(got), clients, answer ? answer->status : 0);
            return 1;
        }
        std::vector<double> each;
        for (const Reader& r : readers) each.push_back(std::chrono::duration<double, std::milli>(*r.sawChange - t0).count());
        allMs.push_back(*std::max_element(each.begin(), each.end()));
        spreadMs.push_back(allMs.back() - *std::min_element(each.begin(), each.end()));
        medianMs.push_back(percentile(each, 0.5));
        std::this_thread::sleep_for(50ms);
    }
    const long rssEnd = daemon.rssKb().first;
    readers.clear();
    daemon.stop();

    std::printf("event-stream readers             %d (all past their snapshot after %.1f ms)\n", clients, connectMs);
    std::printf("quillond RSS                     %ld kB before, %ld kB with the readers, %ld kB after the changes\n",
                rssBefore, rssWith, rssEnd);
    std::printf("quillond threads                 %d before, %d with the readers\n", threadsBefore, threadsWith);
    std::printf("memory per reader                %.1f kB\n",
                static_cast<double>(rssWith - rssBefore) / static_cast<double>(clients));
    std::printf("change -> every reader has it    median %.3f ms   max %.3f ms   (%d changes)\n",
                percentile(allMs, 0.5), *std::max_element(allMs.begin(), allMs.end()), changes);
    std::printf("change -> the median reader      median %.3f ms\n", percentile(medianMs, 0.5));
    std::printf("first reader -> last reader      median %.3f ms   max %.3f ms   (the fan-out itself)\n",
                percentile(spreadMs, 0.5), *std::max_element(spreadMs.begin(), spreadMs.end()));
    // 1,000 streams in 32 MB: 32 kB each at most.
    const double perReaderKb = static_cast<double>(rssWith - rssBefore) / static_cast<double>(clients);
    benchfigure::line("memory per event-stream reader, kB (" + std::to_string(clients) + " readers)", perReaderKb,
                      perReaderKb, perReaderKb, "<= 32");
    benchfigure::iterations("change -> every event reader / -> the median one", [&] {
        std::vector<double> ratios;
        for (std::size_t c = 0; c < allMs.size(); ++c) ratios.push_back(allMs[c] / medianMs[c]);
        return ratios;
    }(), "-");
    return 0;
}
