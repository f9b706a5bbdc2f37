// quillond's HTTP server against a peer in the same run: nginx with one
// worker serving a static file of 2 kB (about a board's state document) from
// a directory of this run's own. The same loader (Debian's wrk, kept-alive
// connections, a fixed number of them) drives, in turn:
//   - nginx: GET of the static file;
//   - quillond: GET of a board's state (/api/v1/boards/rack);
//   - quillond: PUT of relay 1's state, the same state every time, so that
//     after the first the route has nothing to write to the board and what is
//     timed is the server and the route, not the board's 20 ms pause.
// Rounds of the three in turn, so that a busy moment of the machine weighs
// on each; each round gives each side's requests/s and 99th percentile, and
// the figures are the medians of the rounds' ratios to nginx's. Goal:
// requests/s at least nginx's, p99 within 1.5 times nginx's.
//
// Both sides keep their own limits: quillond ends a kept-alive connection
// after 100 requests (nginx after 1,000), and wrk opens a new one then.
// nginx's access log is off: quillond keeps no log of each request either.
//
//   bench_service_http_peer [SECONDS] [ROUNDS] [CONNECTIONS]   (default 5 3 8)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "figure.h"
#include "httpbench.h"
#include "simboard.h"

using namespace servicebench;

namespace {

struct Load {
    double perSecond = 0;
    double p99Ms = 0;
    long failed = 0;  // answers other than 2xx or 3xx, and socket errors
    bool read = false;
};

// "1.23ms", "456.00us", "1.01s": in ms.
double durationMs(const std::string& text)
{
    const double value = std::atof(text.c_str());
    if (text.find("us") != std::string::npos) return value / 1000.0;
    if (text.find("ms") != std::string::npos) return value;
    if (text.find('m') != std::string::npos) return value * 60000.0;
    return value * 1000.0;
}

// wrk's summary, as it prints it with --latency.
Load parseWrk(const std::string& out)
{
    Load load;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "99%") load.p99Ms = durationMs(second);
        if (first == "Requests/sec:") {
            load.perSecond = std::atof(second.c_str());
            load.read = true;
        }
        if (line.find("Non-2xx or 3xx responses:") != std::string::npos)
            load.failed += std::atol(line.substr(line.find(':') + 1).c_str());
        if (first == "Socket" && second == "errors:") {
            // "Socket errors: connect 0, read 0, write 0, timeout 0"
            std::string word;
            while (words >> word)
                if (std::isdigit(static_cast<unsigned char>(word[0]))) load.failed += std::atol(word.c_str());
        }
    }
    return load;
}

Load runWrk(const std::vector<std::string>& extra, const std::string& url, double seconds, int connections,
            std::string& output)
{
    std::vector<std::string> argv = {"wrk", "-t", "2", "-c", std::to_string(connections), "-d",
                                     std::to_string(static_cast<int>(seconds)) + "s", "--latency"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const auto result = testsupport::runProcess(argv);
    output = result.out;
    Load load = parseWrk(result.out);
    if (result.exitCode != 0) load.read = false;
    return load;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 8;
    if (seconds < 1 || rounds < 1 || connections < 2) {
        std::fprintf(stderr, "usage: %s [SECONDS >= 1] [ROUNDS] [CONNECTIONS >= 2]\n", argv[0]);
        return 2;
    }
    testsupport::TempDir dir;
    const std::string token = "bench-token-0123456789abcdef";
    const std::string tokens = dir.write("tokens", "bench " + token + "\n");
    const int port = freePort();

    SimBench rack = dogwoodBench({"rack"});
    const std::string bench = dir.write("bench.yaml", rack.text);
    const std::string conf = dir.write("quillond.yaml", "broker: off\nhost: bench\nstate_dir: " + dir.file("state") +
                                                            "\nhttp: {port: " + std::to_string(port) +
                                                            ", tokens: " + tokens + "}\n");
    Process daemon({QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file("quillond.log"));
    if (!waitUntilServing(port, token, "rack", dir.file("quillond.log"))) return 1;

    // nginx, one worker, everything it writes in this run's directory.
    const int nginxPort = freePort();
    const std::string site = dir.path() + "/site";
    std::filesystem::create_directories(site);
    std::string file = "{\"name\":\"rack\",\"status\":\"online\",\"relays\":{";
    while (file.size() < 2048 - 40) file += "\"" + std::to_string(file.size() % 97) + "\":\"OFF\",";
    file += "\"end\":\"OFF\"}}";
    file.resize(2048, ' ');
    dir.write("site/state.json", file);
    std::string nginxConf = "worker_processes 1;\ndaemon off;\npid " + dir.file("nginx.pid") +
                            ";\nerror_log " + dir.file("nginx-error.log") + ";\n";
    // As root, nginx would run its worker as "nobody", who cannot read this
    // private directory.
    if (::geteuid() == 0) nginxConf += "user root;\n";
    nginxConf += "events { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                 "  client_body_temp_path " + dir.file("nginx-body") + ";\n"
                 "  proxy_temp_path " + dir.file("nginx-proxy") + ";\n"
                 "  fastcgi_temp_path " + dir.file("nginx-fastcgi") + ";\n"
                 "  uwsgi_temp_path " + dir.file("nginx-uwsgi") + ";\n"
                 "  scgi_temp_path " + dir.file("nginx-scgi") + ";\n"
                 "  default_type application/json;\n"
                 "  server { listen 127.0.0.1:" + std::to_string(nginxPort) + "; root " + site + "; }\n}\n";
    const std::string nginxConfFile = dir.write("nginx.conf", nginxConf);
    Process nginx({"nginx", "-p", dir.path(), "-c", nginxConfFile, "-e", dir.file("nginx-error.log")},
                  dir.file("nginx.out"));
    {
        const auto deadline = Clock::now() + 10s;
        while (!testsupport::acceptsConnections(nginxPort) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (!testsupport::acceptsConnections(nginxPort)) {
            std::fprintf(stderr, "nginx did not start:\n%s\n", readFile(dir.file("nginx-error.log")).c_str());
            return 1;
        }
    }
    const std::string script = dir.write("put.lua", "wrk.method = \"PUT\"\n"
                                                    "wrk.body = '{\"state\":\"on\"}'\n"
                                                    "wrk.headers[\"Content-Type\"] = \"application/json\"\n");
    const std::string auth = "Authorization: Bearer " + token;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Relay 1 on once, so that every PUT after it finds it so.
    {
        HttpConnection once(port);
        once.send(httpRequest("PUT", "/api/v1/boards/rack/relays/1", token, R"({"state":"on"})", port));
        const auto answer = once.response();
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "the first PUT was answered %d\n", answer ? answer->status : 0);
            return 1;
        }
    }

    struct Side {
        const char* name;
        std::vector<std::string> extra;
        std::string url;
        std::vector<Load> rounds;
    };
    Side sides[] = {
        {"nginx GET 2 kB file", {}, "http://127.0.0.1:" + std::to_string(nginxPort) + "/state.json", {}},
        {"quillond GET state", {"-H", auth}, base + "/api/v1/boards/rack", {}},
        {"quillond PUT relay", {"-H", auth, "-s", script}, base + "/api/v1/boards/rack/relays/1", {}},
    };
    const std::size_t before = rack.boards.front()->receivedCount();
    bool ran = true;
    for (int r = 0; r < rounds && ran; ++r)
        for (Side& side : sides) {
            std::string output;
            side.rounds.push_back(runWrk(side.extra, side.url, seconds, connections, output));
            if (!side.rounds.back().read) {
                std::fprintf(stderr, "wrk on %s did not finish:\n%s\n", side.name, output.c_str());
                ran = false;
                break;
            }
        }
    const std::size_t written = rack.boards.front()->receivedCount() - before;
    nginx.stop();
    daemon.stop();
    if (!ran) return 1;

    using benchfigure::median;
    std::printf("%d rounds of %.0f s each, %d connections, wrk with 2 threads\n", rounds, seconds, connections);
    std::printf("%-22s %12s %10s %8s\n", "", "requests/s", "p99 ms", "failed");
    for (const Side& side : sides)
        for (const Load& load : side.rounds)
            std::printf("%-22s %12.0f %10.3f %8ld\n", side.name, load.perSecond, load.p99Ms, load.failed);
    std::printf("bytes the board received during the PUTs: %zu (0: the unchanged state was not written again)\n",
                written);
    bool met = true;
    for (std::size_t s = 1; s < 3; ++s) {
        std::vector<double> rate, p99;
        long failed = 0;
        for (int r = 0; r < rounds; ++r) {
            const Load& peer = sides[0].rounds[static_cast<std::size_t>(r)];
            const Load& ours = sides[s].rounds[static_cast<std::size_t>(r)];
            rate.push_back(peer.perSecond > 0 ? ours.perSecond / peer.perSecond : 0);
            p99.push_back(peer.p99Ms > 0 ? ours.p99Ms / peer.p99Ms : 0);
            failed += ours.failed;
        }
        const std::string what = s == 1 ? "HTTP GET state" : "HTTP PUT relay (unchanged)";
        // A failed answer is no answer: a side that gave any does not count.
        if (failed > 0) {
            std::printf("%s: %ld answers failed\n", what.c_str(), failed);
            rate.assign(rate.size(), 0.0);
        }
        benchfigure::iterations(what + ", requests/s / nginx one worker", rate, ">= 1");
        benchfigure::iterations(what + ", p99 / nginx's p99", p99, "<= 1.5");
        met = met && median(rate) >= 1.0 && median(p99) <= 1.5;
    }
    std::printf("goals: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
