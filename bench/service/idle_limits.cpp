// Idle cost of on-time limits: two quillond processes side by side, each
// with the same simulated 16-relay DOGWOOD-BOARDs and every relay on; one
// bench gives every relay `max-on: 10m`, the other no limit. Nothing is
// commanded while they are measured, so what each spends is its idle
// cost, and the ratio of the two is what limits add. Both run in the same
// window of time, so a busy machine weighs on both alike.
//
//   bench_service_idle_limits [SECONDS] [BOARDS]   (default 20 8)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "benchcommon.h"
#include "broker.h"
#include "figure.h"
#include "simboard.h"

using namespace servicebench;
namespace sim = quillon::sim;

namespace {

// CPU time of every thread of a process, in seconds, to the nanosecond
// where the kernel keeps scheduler statistics (clock ticks of 10 ms would
// round an idle service's few milliseconds away), else from its ticks.
double cpuOfAllThreads(const Process& process)
{
    const std::string dir = "/proc/" + std::to_string(process.id()) + "/task";
    std::error_code ec;
    double total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        const std::string text = testsupport::readFile(task.path().string() + "/schedstat");
        if (text.empty()) continue;
        total += std::stod(text.substr(0, text.find(' '))) / 1e9;
        any = true;
    }
    return any ? total : process.cpuSeconds();
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int boards = argc > 2 ? std::atoi(argv[2]) : 8;
    if (seconds <= 0 || boards < 1) {
        std::fprintf(stderr, "usage: %s [SECONDS] [BOARDS]\n", argv[0]);
        return 2;
    }
    servicetest::TempDir dir;
    servicetest::Broker broker;
    broker.start();

    struct Side {
        const char* host;
        const char* rules;
        std::vector<std::unique_ptr<sim::SimBoard>> sims;
        std::unique_ptr<Process> daemon;
        double cpuStart = 0, cpuEnd = 0;
    };
    Side sides[2] = {{"plain", "", {}, nullptr}, {"limited", ", max-on: 10m", {}, nullptr}};
    for (Side& side : sides) {
        SimBench simulated = dogwoodBench(numberedBoards(boards), side.rules);
        side.sims = std::move(simulated.boards);
        const std::string& bench = simulated.text;
        const std::string name = side.host;
        const std::string benchFile = dir.write(name + "-bench.yaml", bench);
        const std::string conf =
            dir.write(name + ".yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) +
                                          "}\nhost: " + name + "\ndiscovery: off\nstate_dir: " + dir.file(name + "-state") + "\n");
        side.daemon = std::make_unique<Process>(
            std::vector<std::string>{QUILLOND_PATH, "--bench", benchFile, "--config", conf},
            dir.file(name + ".log"));
    }

    servicetest::Client client(broker.port());
    client.subscribe("quillon/+/+/status");
    const std::string allOn = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]";
    for (Side& side : sides) {
        for (int b = 0; b < boards; ++b) {
            const std::string board = "quillon/" + std::string(side.host) + "/b" + std::to_string(b);
            // The messages are handed in: the client's own accessors would
            // wait for the lock the check runs under.
            const auto seen = [&](const std::vector<servicetest::Message>& all) {
                return std::any_of(all.begin(), all.end(), [&](const servicetest::Message& m) {
                    return m.topic == board + "/status" && m.payload == "online";
                });
            };
            if (!client.waitUntil(seen, 15s)) {
                std::fprintf(stderr, "%s: board b%d did not come online\n", side.host, b);
                return 1;
            }
        }
    }
    // Every relay on, on both sides, and time to settle.
    for (Side& side : sides)
        for (int b = 0; b < boards; ++b)
            client.publish("quillon/" + std::string(side.host) + "/b" + std::to_string(b) + "/set", allOn);
    for (Side& side : sides)
        for (auto& s : side.sims) {
            const auto end = Clock::now() + 10s;
            while (s->relays() != std::vector<int>(16, 1) && Clock::now() < end) std::this_thread::sleep_for(10ms);
            if (s->relays() != std::vector<int>(16, 1)) {
                std::fprintf(stderr, "%s: a board did not switch every relay on\n", side.host);
                return 1;
            }
        }
    std::this_thread::sleep_for(1s);

    for (Side& side : sides) side.cpuStart = cpuOfAllThreads(*side.daemon);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (Side& side : sides) side.cpuEnd = cpuOfAllThreads(*side.daemon);
    for (Side& side : sides) side.daemon->stop();

    const double plain = sides[0].cpuEnd - sides[0].cpuStart;
    const double limited = sides[1].cpuEnd - sides[1].cpuStart;
    std::printf("idle for %.0f s, %d boards of 16 relays, every relay on\n", seconds, boards);
    std::printf("quillond without limits   %8.2f ms CPU (%.3f ms/s)\n", plain * 1e3, plain * 1e3 / seconds);
    std::printf("quillond with max-on 10m  %8.2f ms CPU (%.3f ms/s)\n", limited * 1e3, limited * 1e3 / seconds);
    const double ratio = plain > 0 ? limited / plain : 0.0;
    std::printf("ratio limits / none       %8.2f   (goal: <= 1.2)\n", ratio);
    benchfigure::line("idle CPU with on-time limits / without", ratio, ratio, ratio, "<= 1.2");
    return 0;
}
