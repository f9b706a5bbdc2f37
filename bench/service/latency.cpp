// Command to wire: from publishing ON (or OFF) on a relay's set topic to the
// first byte at a simulated DOGWOOD-BOARD, median and p99; beside it, the
// broker's own publish-to-subscriber time on loopback, measured in the same
// run. What quillond adds is the difference.
//
//   bench_service_latency [SAMPLES]   (default 300)
#include <cstdio>
#include <cstdlib>

#include "benchcommon.h"
#include "broker.h"
#include "simboard.h"

using namespace servicebench;
namespace sim = quillon::sim;

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    servicetest::TempDir dir;
    servicetest::Broker broker;
    broker.start();

    // The floor: one client publishes, another receives.
    std::vector<double> floorMs;
    {
        servicetest::Client sender(broker.port()), receiver(broker.port());
        receiver.subscribe("floor/x");
        for (int i = 0; i < samples; ++i) {
            const auto before = receiver.count("floor/x");
            const auto t0 = Clock::now();
            sender.publish("floor/x", i % 2 ? "ON" : "OFF");
            receiver.waitUntil([&](const auto& all) { return all.size() > before; }, 5s);
            floorMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }

    SimBench rack = dogwoodBench({"rack"});
    sim::SimBoard& board = *rack.boards.front();
    const std::string bench = dir.write("bench.yaml", rack.text);
    const std::string conf = dir.write(
        "quillond.yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) + "}\nhost: bench\nstate_dir: " +
                            dir.file("state") + "\n");
    Process daemon({QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file("quillond.log"));
    servicetest::Client client(broker.port());
    client.subscribe("quillon/bench/rack/status");
    if (!client.waitFor("quillon/bench/rack/status", "online", 10s)) {
        std::fprintf(stderr, "quillond did not bring the board online\n");
        return 1;
    }
    std::this_thread::sleep_for(300ms);

    std::vector<double> serviceMs;
    for (int i = 0; i < samples; ++i) {
        const auto before = board.receivedBytes().size();
        const auto t0 = Clock::now();
        client.publish("quillon/bench/rack/1/set", i % 2 ? "OFF" : "ON");
        if (!board.waitForBytes(before + 3, 5000ms)) {
            std::fprintf(stderr, "no frame for command %d\n", i);
            return 1;
        }
        // The simulator stamps each byte as it reads it.
        const auto firstByte = board.received().at(before).at;
        serviceMs.push_back(std::chrono::duration<double, std::milli>(firstByte - t0).count());
        // The board write ends with the protocol's 20 ms pause.
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(100ms);
    const std::size_t wireBytes = board.receivedBytes().size();
    daemon.stop();

    const double floorMedian = percentile(floorMs, 0.5), floorP99 = percentile(floorMs, 0.99);
    const double median = percentile(serviceMs, 0.5), p99 = percentile(serviceMs, 0.99);
    std::printf("samples                        %d (%zu bytes at the board: start 7, then 3 a command)\n", samples,
                wireBytes);
    std::printf("broker publish->subscriber     median %.3f ms   p99 %.3f ms\n", floorMedian, floorP99);
    std::printf("publish ON -> first wire byte  median %.3f ms   p99 %.3f ms\n", median, p99);
    std::printf("added by quillond              median %.3f ms   p99 %.3f ms   (goal: median <= 1 ms)\n",
                median - floorMedian, p99 - floorP99);
    return 0;
}
