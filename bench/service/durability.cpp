// What keeping `last` on disk before an acknowledgement costs a command: the
// same command on two in-process services side by side, one whose state
// directory is on this machine's disk (written, flushed, renamed, directory
// flushed before the answer) and one that keeps its state in memory. Samples
// are taken in pairs, one of each in turn, so that what the machine does at a
// moment weighs on both; the cost is each pair's difference. Then bursts:
// every board of an 8-board bench commanded at once from its own thread, and
// the disk writes each burst cost (one write at a time commits for all the
// boards that wait).
//
//   bench_service_durability [PAIRS] [BURSTS]   (default 300 and 50)
#include <barrier>
#include <cstdio>
#include <cstdlib>

#include "benchcommon.h"
#include "broker.h"
#include "figure.h"
#include "service.h"
#include "simboard.h"

using namespace servicebench;
namespace svc = quillon::service;

namespace {

struct InProcess {
    SimBench bench;
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    std::unique_ptr<svc::Service> service;

    InProcess(const std::vector<std::string>& names, const std::string& stateDir)
        : bench(dogwoodBench(names))
    {
        std::string error;
        auto config = svc::parseConfig("broker: off\nhost: bench\npower_on: last\n", "bench.yaml", "unused", error);
        auto boards = svc::parseBench(bench.text, "bench.yaml", error);
        if (!config || !boards) throw std::runtime_error(error);
        config->stateDir = stateDir;
        service = std::make_unique<svc::Service>(*config, std::move(*boards), std::nullopt, log);
        if (!service->start(error)) throw std::runtime_error(error);
        for (const auto& name : names)
            for (int i = 0; i < 500 && !service->board(name)->online(); ++i) std::this_thread::sleep_for(10ms);
    }
    // One command answered: its time in ms, or -1 when it was refused. A
    // toggle: every command changes what is to be kept.
    double command(const std::string& board, int i)
    {
        std::string why;
        const auto t0 = Clock::now();
        if (service->board(board)->apply(std::to_string(1 + i % 16), {svc::RelayCommand::Kind::Toggle, {}}, why,
                                         5000ms) != svc::Refusal::None) {
            std::fprintf(stderr, "refused: %s\n", why.c_str());
            return -1;
        }
        return msBetween(t0, Clock::now());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int bursts = argc > 2 ? std::max(5, std::atoi(argv[2])) : 50;
    servicetest::TempDir dir;
    InProcess disk({"rack"}, dir.file("state"));
    InProcess memory({"rack"}, "");

    std::vector<double> diskMs, memoryMs, addedMs;
    for (int i = 0; i < pairs; ++i) {
        const double m = memory.command("rack", i);
        const double d = disk.command("rack", i);
        if (m < 0 || d < 0) return 1;
        memoryMs.push_back(m);
        diskMs.push_back(d);
        addedMs.push_back(d - m);
        // The board write ends with the protocol's 20 ms pause.
        std::this_thread::sleep_for(25ms);
    }

    const auto names = numberedBoards(8);
    InProcess many(names, dir.file("state-8"));
    std::vector<double> writesPerBurst, burstMs;
    for (int b = 0; b < bursts; ++b) {
        std::barrier go(static_cast<std::ptrdiff_t>(names.size()));
        std::vector<double> took(names.size());
        const auto before = many.service->stateWrites();
        std::vector<std::thread> threads;
        for (std::size_t n = 0; n < names.size(); ++n)
            threads.emplace_back([&, n] {
                go.arrive_and_wait();
                took[n] = many.command(names[n], b);
            });
        for (auto& t : threads) t.join();
        for (double t : took)
            if (t < 0) return 1;
        writesPerBurst.push_back(static_cast<double>(many.service->stateWrites() - before));
        burstMs.push_back(*std::max_element(took.begin(), took.end()));
        std::this_thread::sleep_for(25ms);
    }

    using benchfigure::median;
    std::printf("pairs                          %d (state on disk in %s, and in memory)\n", pairs, dir.path().c_str());
    std::printf("command answered, in memory    median %.3f ms   p99 %.3f ms\n", median(memoryMs),
                percentile(memoryMs, 0.99));
    std::printf("command answered, kept on disk median %.3f ms   p99 %.3f ms\n", median(diskMs),
                percentile(diskMs, 0.99));
    std::printf("added by keeping it, per pair  median %.3f ms   p99 %.3f ms   (goal: median <= 1 ms, p99 <= 5 ms)\n",
                median(addedMs), percentile(addedMs, 0.99));
    std::printf("bursts of 8 boards at once     %d: median %.0f disk writes a burst (max %.0f), slowest answer "
                "median %.3f ms\n",
                bursts, median(writesPerBurst), *std::max_element(writesPerBurst.begin(), writesPerBurst.end()),
                median(burstMs));
    benchfigure::samples("Durable last: added command latency, ms", addedMs, "<= 1");
    benchfigure::line("Durable last: added, p99 of the pairs, ms", percentile(addedMs, 0.99),
                      percentile(addedMs, 0.99), percentile(addedMs, 0.99), "<= 5");
    benchfigure::iterations("Durable last: disk writes per burst of 8 boards", writesPerBurst, "-");
    return median(addedMs) <= 1.0 && percentile(addedMs, 0.99) <= 5.0 ? 0 : 1;
}
