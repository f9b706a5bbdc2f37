// A relay service in this process, on simulated boards published as device
// links in a throw-away directory, against a real broker on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "service.h"
#include "simboard.h"

namespace servicetest {

namespace sim = quillon::sim;
namespace svc = quillon::service;

// Bounded polling for a state the service reaches on its own threads.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What every rig holds: a throw-away directory, the service's log, the
// simulated boards with their device links, and the service itself, which
// goes first and whose log is shown when a test failed.
class ServiceRig {
public:
    ServiceRig() { std::filesystem::create_directory(dir.file("programs")); }
    ~ServiceRig()
    {
        service.reset();
        if (::testing::Test::HasFailure())
            for (const auto& line : logs.lines()) std::cerr << "service log: " << line << "\n";
    }
    ServiceRig(const ServiceRig&) = delete;
    ServiceRig& operator=(const ServiceRig&) = delete;

    // Reads `configText`, with the rig's programs directory added.
    void readConfig(const std::string& configText)
    {
        std::string error;
        auto parsed = svc::parseConfig(configText + "\nprograms: " + dir.file("programs") + "\n", "rig.yaml",
                                       "unused", error);
        if (!parsed) throw std::runtime_error(error);
        config = *parsed;
    }
    // A simulated board, reachable at <linkDir>/<name>.
    sim::SimBoard& publishBoard(const std::string& linkDir, const std::string& name, sim::BoardKind kind,
                                int relays)
    {
        sim::BoardConfig c;
        c.kind = kind;
        c.relays = relays;
        boards.push_back(std::make_unique<sim::SimBoard>(c));
        links.push_back(sim::DeviceLink::publish(linkDir, name, boards.back()->devicePath()));
        return *boards.back();
    }
    // The service on `benchYaml`, with quick retries for tests.
    void startService(const std::string& benchYaml, svc::ServiceOptions options)
    {
        std::string error;
        auto bench = svc::parseBench(benchYaml, "bench.yaml", error);
        ASSERT_TRUE(bench) << error;
        options.version = "test";
        options.timing.firstRetry = 300ms;
        options.timing.presencePoll = 50ms;
        if (timing) options.timing = *timing;
        service = std::make_unique<svc::Service>(config, std::move(*bench), std::nullopt, log, options);
        ASSERT_TRUE(service->start(error)) << error;
    }

    TempDir dir;
    // The workers' timing, when a test needs its own (before start).
    std::optional<svc::RunnerTiming> timing;
    svc::Config config;
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    std::vector<std::unique_ptr<sim::SimBoard>> boards;
    std::vector<sim::DeviceLink> links;
    std::unique_ptr<svc::Service> service;
};

// The service against a real broker.
class Rig : public ServiceRig {
public:
    explicit Rig(const std::string& configExtra = "")
    {
        std::filesystem::create_directory(dir.file("links"));
        broker.start();
        readConfig("broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) + "}\nhost: rig\n" +
                   configExtra);
    }
    // The service stops while its broker still runs.
    ~Rig() { service.reset(); }

    // A simulated board, reachable at links/<name>.
    sim::SimBoard& addBoard(const std::string& name, sim::BoardKind kind = sim::BoardKind::Dogwood, int relays = 16)
    {
        return publishBoard(dir.file("links"), name, kind, relays);
    }
    std::string linkOf(const std::string& name) const { return dir.file("links") + "/" + name; }
    // Unplugs board i and removes its link.
    void unplug(std::size_t i)
    {
        boards[i]->unplug();
        links[i].remove();
    }
    // A new board at board i's place, as after a replug.
    sim::SimBoard& replug(std::size_t i, const std::string& name)
    {
        sim::BoardConfig c = boards[i]->config();
        boards[i] = std::make_unique<sim::SimBoard>(c);
        links[i] = sim::DeviceLink::publish(dir.file("links"), name, boards[i]->devicePath());
        return *boards[i];
    }

    void start(const std::string& benchYaml)
    {
        svc::ServiceOptions options;
        options.timing.maxRetry = 1000ms;
        options.brokerBackoffMin = 100ms;
        options.brokerBackoffMax = 500ms;
        startService(benchYaml, options);
    }
    // The bench of one 16-relay board "rack" at links/rack, relay 1 named pump.
    std::string rackBench() const
    {
        return "boards:\n  - {name: rack, type: dogwood, device: " + linkOf("rack") + ", relay-names: [pump]}\n";
    }
    std::string topic(const std::string& rest) const { return "quillon/rig/" + rest; }

    Broker broker;
};

// A relay program looping on relay 1 of a 16-relay board "rack".
inline const char* kBlinkProgram = R"(
config:
  - {board: rack, relaynumber: 16, timebase: ms, loop: true}
program:
  - board: rack
    instructions:
      - {inst: k1, state: 1}
      - {inst: time, delay: 30}
      - {inst: k1, state: 0}
      - {inst: time, delay: 30}
)";

// A program that switches relay 5 of "rack" on once and ends.
inline const char* kOnceProgram = R"(
config:
  - {board: rack, relaynumber: 16, timebase: ms, loop: false}
program:
  - board: rack
    instructions:
      - {inst: k5, state: 1}
)";

// Session options for a broker of the rig's on loopback.
inline svc::SessionOptions loopbackSession(int port)
{
    svc::SessionOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    return options;
}

}  // namespace servicetest
