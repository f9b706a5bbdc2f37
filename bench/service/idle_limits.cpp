// Idle cost of on-time limits: two quillond processes side by side, each
// with the same simulated 16-relay DOGWOOD-BOARDs and every relay on; one
// bench gives every relay `max-on: 10m`, the other no limit. Nothing is
// commanded while they are measured, so what each spends is its idle
// cost, and the ratio of the two is what limits add. Both run in the same
// windows of time, so a busy machine weighs on both alike.
//
// An idle quillond spends some microseconds a second, so a single reading
// of each says little: the time is cut into windows, the figure is the
// ratio of the two sides' totals over all of them, and its spread the
// lowest and highest window's ratio. Both keep their broker connection
// alive with one ping an hour, so that a keep-alive falling into one
// side's window and not the other's (30 s apart by default, at a phase of
// their own) does not decide the figure. Their wake-ups (context switches
// of every thread) are compared the same way.
//
//   bench_service_idle_limits [SECONDS] [BOARDS] [WINDOWS]   (default 60 8 12)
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

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int boards = argc > 2 ? std::atoi(argv[2]) : 8;
    const int windows = argc > 3 ? std::atoi(argv[3]) : 12;
    if (seconds <= 0 || boards < 1 || windows < 1) {
        std::fprintf(stderr, "usage: %s [SECONDS] [BOARDS] [WINDOWS]\n", argv[0]);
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
        std::vector<double> cpu, wakes;  // per window
    };
    Side sides[2] = {{"plain", "", {}, nullptr, {}, {}}, {"limited", ", max-on: 10m", {}, nullptr, {}, {}}};
    for (Side& side : sides) {
        SimBench simulated = dogwoodBench(numberedBoards(boards), side.rules);
        side.sims = std::move(simulated.boards);
        const std::string& bench = simulated.text;
        const std::string name = side.host;
        const std::string benchFile = dir.write(name + "-bench.yaml", bench);
        const std::string conf =
            dir.write(name + ".yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) +
                                          ", keepalive: 3600}\nhost: " + name + "\ndiscovery: off\nstate_dir: " + dir.file(name + "-state") + "\n");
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

    const auto window = std::chrono::duration<double>(seconds / windows);
    for (int w = 0; w < windows; ++w) {
        Usage start[2];
        for (int k = 0; k < 2; ++k) start[k] = usageOf(*sides[k].daemon);
        std::this_thread::sleep_for(window);
        for (int k = 0; k < 2; ++k) {
            const Usage end = usageOf(*sides[k].daemon);
            sides[k].cpu.push_back(end.cpu - start[k].cpu);
            sides[k].wakes.push_back(static_cast<double>(end.switches - start[k].switches));
        }
    }
    for (Side& side : sides) side.daemon->stop();

    // The ratio of the totals, and each window's ratio for the spread.
    const auto ratioOf = [&](std::vector<double> Side::*what, const char* name, const char* goal) {
        const auto& plain = sides[0].*what;
        const auto& limited = sides[1].*what;
        double sumPlain = 0, sumLimited = 0;
        std::vector<double> each;
        for (std::size_t w = 0; w < plain.size(); ++w) {
            sumPlain += plain[w];
            sumLimited += limited[w];
            if (plain[w] > 0) each.push_back(limited[w] / plain[w]);
        }
        const double ratio = sumPlain > 0 ? sumLimited / sumPlain : 0.0;
        const auto [lo, hi] = std::minmax_element(each.begin(), each.end());
        benchfigure::line(name, ratio, each.empty() ? ratio : *lo, each.empty() ? ratio : *hi, goal);
        return std::make_pair(sumPlain, sumLimited);
    };
    std::printf("idle for %.0f s in %d windows, %d boards of 16 relays, every relay on\n", seconds, windows, boards);
    const auto [plainCpu, limitedCpu] = ratioOf(&Side::cpu, "idle CPU with on-time limits / without", "<= 1.2");
    const auto [plainWakes, limitedWakes] =
        ratioOf(&Side::wakes, "idle wake-ups with on-time limits / without", "<= 1.2");
    std::printf("quillond without limits   %8.3f ms CPU (%.4f ms/s), %6.0f wake-ups\n", plainCpu * 1e3,
                plainCpu * 1e3 / seconds, plainWakes);
    std::printf("quillond with max-on 10m  %8.3f ms CPU (%.4f ms/s), %6.0f wake-ups\n", limitedCpu * 1e3,
                limitedCpu * 1e3 / seconds, limitedWakes);
    std::printf("ratio limits / none       CPU %.2f, wake-ups %.2f   (goal: <= 1.2)\n",
                plainCpu > 0 ? limitedCpu / plainCpu : 0.0, plainWakes > 0 ? limitedWakes / plainWakes : 0.0);
    return 0;
}
