// Command to wire: from publishing ON (or OFF) on a relay's set topic to the
// first byte whole at a simulated DOGWOOD-BOARD whose line paces bytes at
// 9600 baud (that byte's own 1.04 ms on the wire is the line's, and is not
// counted as added); beside it, the broker's own way from a publisher to a
// subscriber on loopback, the floor. Both are timed the same way: the publish does not wait for the broker's QoS 1 acknowledgement
// (quillond's copy does not wait for it either), and the far end stamps what
// arrives as it arrives (the simulator each byte, the subscriber's library
// thread each message). Samples are taken in pairs, one floor and one
// command in turn, so that what the machine does at a moment weighs on both;
// what quillond adds is each pair's difference, and its median and p99 are
// those of the differences.
//
//   bench_service_latency [SAMPLES]   (default 300)
#include <cstdio>
#include <cstdlib>

#include "benchcommon.h"
#include "broker.h"
#include "figure.h"
#include "simboard.h"
#include "wire.h"

using namespace servicebench;
namespace sim = quillon::sim;

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    servicetest::TempDir dir;
    servicetest::Broker broker;
    broker.start();

    SimBench rack = dogwoodBench({"rack"}, "", true);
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
    // The floor's subscriber asks for QoS 1, as quillond does.
    servicetest::Client sender(broker.port()), receiver(broker.port());
    receiver.subscribe("floor/x");
    std::this_thread::sleep_for(300ms);

    std::vector<double> floorMs, serviceMs, addedMs, ratios;
    for (int i = 0; i < samples; ++i) {
        const auto seen = receiver.count("floor/x");
        const auto f0 = Clock::now();
        sender.send("floor/x", i % 2 ? "ON" : "OFF");
        if (!receiver.waitUntil([&](const auto& all) { return all.size() > seen; }, 5s)) {
            std::fprintf(stderr, "the floor's message %d did not arrive\n", i);
            return 1;
        }
        const double floorSample = msBetween(f0, receiver.messages().back().at);

        const auto before = board.receivedBytes().size();
        const auto t0 = Clock::now();
        client.send("quillon/bench/rack/1/set", i % 2 ? "OFF" : "ON");
        if (!board.waitForBytes(before + 3, 5000ms)) {
            std::fprintf(stderr, "no frame for command %d\n", i);
            return 1;
        }
        const double serviceSample = msBetween(t0, board.received().at(before).at);

        floorMs.push_back(floorSample);
        serviceMs.push_back(serviceSample);
        // The first byte is stamped when it is whole on the wire: its own
        // time there is the line's, not quillond's.
        addedMs.push_back(serviceSample - floorSample - benchwire::kByteMs);
        ratios.push_back(serviceSample / floorSample);
        // The board write ends with the protocol's 20 ms pause.
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(100ms);
    const std::size_t wireBytes = board.receivedBytes().size();
    daemon.stop();

    using benchfigure::median;
    std::printf("samples                        %d pairs (%zu bytes at the board: start 7, then 3 a command)\n", samples,
                wireBytes);
    std::printf("broker publish->subscriber     median %.3f ms   p99 %.3f ms\n", median(floorMs),
                percentile(floorMs, 0.99));
    std::printf("publish ON -> first wire byte  median %.3f ms   p99 %.3f ms\n", median(serviceMs),
                percentile(serviceMs, 0.99));
    std::printf("added by quillond, per pair    median %.3f ms   p99 %.3f ms   (goal: median <= 1 ms)\n",
                median(addedMs), percentile(addedMs, 0.99));
    std::printf("command / floor, per pair      median %.2f\n", median(ratios));
    benchfigure::samples("MQTT command to wire / broker to subscriber", ratios, "-");
    benchfigure::samples("MQTT added to the broker's path, ms", addedMs, "<= 1");
    benchfigure::line("MQTT added, p99 of the pairs, ms", percentile(addedMs, 0.99), percentile(addedMs, 0.99),
                      percentile(addedMs, 0.99), "-");
    return median(addedMs) <= 1.0 ? 0 : 1;
}
