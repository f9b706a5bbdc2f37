// A fleet on one broker: quillond instances on one machine whose configs
// differ only in their topic prefix, against one real mosquitto. Each keeps
// its own session, its own discovery configs and every command sent to it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "rig.h"

namespace {

using namespace servicetest;

constexpr int kInstances = 10;
constexpr int kRelays = 16;  // a DOGWOOD-BOARD's
constexpr int kCommanded = 4;

TEST(Fleet, InstancesDifferingOnlyInPrefixKeepTheirConfigsAndCommands)
{
    Broker broker;
    broker.start();
    std::vector<std::unique_ptr<ServiceRig>> fleet;
    for (int i = 0; i < kInstances; ++i) {
        auto rig = std::make_unique<ServiceRig>();
        // The default client id: the one thing that told them apart was the prefix.
        rig->readConfig("broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) +
                        "}\nhost: rig\ntopic_prefix: farm" + std::to_string(i) + "\n");
        std::filesystem::create_directory(rig->dir.file("links"));
        rig->publishBoard(rig->dir.file("links"), "rack", sim::BoardKind::Dogwood, kRelays);
        svc::ServiceOptions options;
        options.brokerBackoffMin = 100ms;
        options.brokerBackoffMax = 500ms;
        rig->startService("boards:\n  - {name: rack, type: dogwood, device: " + rig->dir.file("links/rack") + "}\n",
                          options);
        fleet.push_back(std::move(rig));
    }
    std::set<std::string> clientIds;
    for (const auto& rig : fleet) clientIds.insert(rig->config.clientId);
    EXPECT_EQ(clientIds.size(), static_cast<std::size_t>(kInstances));

    Client client(broker.port());
    client.subscribe("homeassistant/#");
    for (int i = 0; i < kInstances; ++i) client.subscribe("farm" + std::to_string(i) + "/#");
    for (int i = 0; i < kInstances; ++i)
        ASSERT_TRUE(client.waitFor("farm" + std::to_string(i) + "/rig/rack/status", "online")) << i;

    // Every instance's board and host config, none taking another's place.
    auto configs = [](const std::vector<Message>& all) {
        std::map<std::string, std::string> held;
        for (const auto& m : all)
            if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/config") == 0) held[m.topic] = m.payload;
        return held;
    };
    ASSERT_TRUE(client.waitUntil([&](const auto& all) { return configs(all).size() == 2u * kInstances; }));
    std::set<std::string> devices, entities;
    for (const auto& [topic, payload] : configs(client.messages())) {
        const auto doc = nlohmann::json::parse(payload);
        EXPECT_TRUE(devices.insert(doc["dev"]["identifiers"][0].get<std::string>()).second) << topic;
        for (const auto& [id, component] : doc["cmps"].items()) EXPECT_TRUE(entities.insert(id).second) << id;
    }
    EXPECT_EQ(entities.size(), static_cast<std::size_t>(kInstances * (kRelays * 2 + 1 + 1)));

    // Commands to every instance at once, interleaved: each board ends as
    // its own instance was told, judged on the board itself.
    std::vector<std::vector<int>> wanted(kInstances, std::vector<int>(kRelays, 0));
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kInstances; ++i)
            for (int r = 0; r < kCommanded; ++r) {
                const bool on = (i + r + round) % 2 == 0;
                wanted[static_cast<std::size_t>(i)][static_cast<std::size_t>(r)] = on ? 1 : 0;
                client.send("farm" + std::to_string(i) + "/rig/rack/" + std::to_string(r + 1) + "/set",
                            on ? "ON" : "OFF");
            }
    for (int i = 0; i < kInstances; ++i) {
        auto& board = *fleet[static_cast<std::size_t>(i)]->boards.front();
        EXPECT_TRUE(eventually([&] { return board.relays() == wanted[static_cast<std::size_t>(i)]; })) << i;
    }
    for (const auto& rig : fleet) {
        EXPECT_FALSE(rig->logs.contains("lost the MQTT broker")) << rig->config.topicPrefix;
        EXPECT_FALSE(rig->logs.contains("ignored")) << rig->config.topicPrefix;
    }
    fleet.clear();
}

}  // namespace
