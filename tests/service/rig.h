// A relay service in this process, on simulated boards published as device
// links in a throw-away directory, against a real broker on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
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

class Rig {
public:
    explicit Rig(const std::string& configExtra = "")
    {
        std::filesystem::create_directory(dir.file("links"));
        std::filesystem::create_directory(dir.file("programs"));
        broker.start();
        std::string error;
        auto parsed = svc::parseConfig("broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) +
                                           "}\nhost: rig\nprograms: " + dir.file("programs") + "\n" + configExtra,
                                       "rig.yaml", "unused", error);
        if (!parsed) throw std::runtime_error(error);
        config = *parsed;
    }
    ~Rig()
    {
        service.reset();
        if (::testing::Test::HasFailure())
            for (const auto& line : logs.lines()) std::cerr << "service log: " << line << "\n";
    }

    // A simulated board, reachable at links/<name>.
    sim::SimBoard& addBoard(const std::string& name, sim::BoardKind kind = sim::BoardKind::Dogwood, int relays = 16)
    {
        sim::BoardConfig c;
        c.kind = kind;
        c.relays = relays;
        boards.push_back(std::make_unique<sim::SimBoard>(c));
        links.push_back(sim::DeviceLink::publish(dir.file("links"), name, boards.back()->devicePath()));
        return *boards.back();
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
        std::string error;
        auto bench = svc::parseBench(benchYaml, "bench.yaml", error);
        ASSERT_TRUE(bench) << error;
        svc::ServiceOptions options;
        options.version = "test";
        options.timing.firstRetry = 300ms;
        options.timing.maxRetry = 1000ms;
        options.timing.presencePoll = 50ms;
        options.brokerBackoffMin = 100ms;
        options.brokerBackoffMax = 500ms;
        service = std::make_unique<svc::Service>(config, std::move(*bench), std::nullopt, log, options);
        ASSERT_TRUE(service->start(error)) << error;
    }
    // The bench of one 16-relay board "rack" at links/rack, relay 1 named pump.
    std::string rackBench() const
    {
        return "boards:\n  - {name: rack, type: dogwood, device: " + linkOf("rack") + ", relay-names: [pump]}\n";
    }
    std::string topic(const std::string& rest) const { return "quillon/rig/" + rest; }

    TempDir dir;
    Broker broker;
    svc::Config config;
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    std::vector<std::unique_ptr<sim::SimBoard>> boards;
    std::vector<sim::DeviceLink> links;
    std::unique_ptr<svc::Service> service;
};

}  // namespace servicetest
