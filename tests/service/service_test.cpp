// The relay service end to end: a real mosquitto on loopback, simulated
// boards on pseudo-terminals, the service in this process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "boardprotocol.h"
#include "hidsim.h"
#include "rig.h"

using namespace servicetest;

namespace {

// Builds the wire bytes the service should send for a given relay pattern, as a byte vector that
// compares directly with what the simulator received. The list starts at relay 1 and is filled
// with zeros to 16 entries, so {1} means relay 1 on and the rest off, {0, 1} means relay 2 alone,
// and {0} means all off. Entries beyond 16 would be dropped.
std::vector<std::uint8_t> frameOf(std::vector<int> on)
{
    on.resize(16, 0);
    const auto frame = boardprotocol::dogwoodFrame(on, 16);
    return {frame.begin(), frame.end()};
}

// A dogwood board's start: the query, then the all-off frame it is given.
const std::size_t kDogwoodInitBytes = 1 + 3;

// The last payload on a topic among messages (inside a waitUntil check,
// where the client's own accessors would wait for its lock).
std::optional<std::string> lastOf(const std::vector<Message>& all, const std::string& topic)
{
    // Walks from newest to oldest, so the first match is the current value of the topic. Callers
    // rely on two different results: nullopt means nothing was ever seen on the topic, while an
    // empty string means a message with an empty payload came, which is how a retained topic is
    // cleared.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->topic == topic) return it->payload;
    return std::nullopt;
}

// Turns an optional payload into JSON for use inside polling checks. With no message yet the
// result is null, and looking up a key in such a temporary gives null again, so a check can index
// before the topic has arrived and just compares unequal. Parsing runs with exceptions off, so
// malformed text gives a discarded value instead of throwing out of the parse.
nlohmann::json json(const std::optional<std::string>& text)
{
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

// Follows one command from the topic to the wire and back to the state topic, then joins a second
// client to see what the broker kept. The board is compared after the state message arrives, so
// the test also relies on a state being published only once its write was made.
TEST(ServiceEndToEnd, SetSwitchesTheRelayAndLeavesARetainedState)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    // Seven bytes are expected: one query, three for the all-off frame of initialisation and three
    // for the power-on frame. Waiting for all of them before clearing keeps a late start-up frame
    // out of the exact comparison below.
    ASSERT_TRUE(board.waitForBytes(kDogwoodInitBytes + 3, 5s)) << "the power-on write (policy off)";
    board.clearReceived();

    client.publish(rig.topic("rack/pump/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON"));
    // Exact equality shows that one command gives one whole-board frame of 3 bytes, with no repeat
    // and no extra query.
    EXPECT_EQ(board.receivedBytes(), frameOf({1}));
    client.publish(rig.topic("rack/3/set"), "TOGGLE");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/3/state"), "ON"));
    // relays() counts from zero while topics count from one, so index 2 is relay 3. It was off, so
    // TOGGLE has to leave it on.
    EXPECT_EQ(board.relays()[2], 1);

    // A subscriber that comes later gets the states from the broker's store.
    Client later(rig.broker.port());
    later.subscribe(rig.topic("rack/#"));
    ASSERT_TRUE(later.waitFor(rig.topic("rack/pump/state"), "ON"));
    const auto kept = later.messages();
    // A broker sets the retained flag on messages it delivers from its store to a new
    // subscription, and leaves it clear on live ones. All of them carrying the flag shows that the
    // states came from the store and not from a fresh publish.
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](const Message& m) { return m.retained; }));
    const auto state = json(later.last(rig.topic("rack/state")));
    EXPECT_EQ(state["relays"]["pump"], "ON");
    // The board's JSON state uses a relay's name where it has one and its number otherwise, so
    // relay 1 appears as pump and relay 2 as 2.
    EXPECT_EQ(state["relays"]["2"], "OFF");
    EXPECT_EQ(state["confirmed"], true);
}

// Checks a pulse at the wire, where both its frames and their distance can be seen, and then
// checks that a later ON outlives the end of a pulse still running.
TEST(ServiceEndToEnd, PulseEndsOffOnTimeAndANewCommandCancelsIt)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    // The + stands for exactly one topic level, so this takes rack/pump/state and rack/2/state but
    // not the board's own rack/state.
    client.subscribe(rig.topic("rack/+/state"));
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    board.clearReceived();

    client.publish(rig.topic("rack/pump/set"), "PULSE 300");
    // A pulse is two 3-byte frames, ON and then OFF, hence 6 bytes. The exact size check that
    // follows also rules out a third write having come by then, and makes the indexes 0 and 3 used
    // for the timing valid.
    ASSERT_TRUE(board.waitForBytes(6, 5s));
    const auto bytes = board.received();
    ASSERT_EQ(bytes.size(), 6u);
    std::vector<std::uint8_t> wire;
    for (const auto& b : bytes) wire.push_back(b.byte);
    auto expected = frameOf({1});
    const auto off = frameOf({0});
    expected.insert(expected.end(), off.begin(), off.end());
    // Bytes 0 to 2 must be relay 1 on and bytes 3 to 5 all off. The time below is therefore taken
    // between the first byte of each frame.
    EXPECT_EQ(wire, expected);
    const double ms = std::chrono::duration<double, std::milli>(bytes[3].at - bytes[0].at).count();
    // The simulator stamps a byte when its thread reads it, so on a loaded
    // machine the ON frame's stamp can come late: the bound only shows that
    // the OFF waited for the pulse, not the timer's precision.
    EXPECT_GE(ms, 250.0);
    // The upper bound is ten times the pulse, wide enough for a busy machine while still catching
    // an OFF that comes only through some much slower path.
    EXPECT_LE(ms, 3000.0);
    EXPECT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "OFF"));

    // ON after a pulse cancels its end: the relay stays on.
    client.publish(rig.topic("rack/2/set"), "PULSE 200");
    client.publish(rig.topic("rack/2/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/2/state"), "ON"));
    // Both the pulse and the ON publish the state ON, so that message alone proves nothing about
    // the cancelling. Waiting 600 ms, three times the 200 ms pulse, gives an end that was not
    // cancelled time to switch the relay off before it is read.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(board.relays()[1], 1);
    EXPECT_EQ(client.last(rig.topic("rack/2/state")), "ON");
}

// Sends one JSON object that switches three relays and compares the board's whole traffic with a
// single frame. Three separate writes would leave 9 bytes instead of 3 and fail the comparison.
TEST(ServiceEndToEnd, ABoardMaskIsOneBoardWrite)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe(rig.topic("rack/state"));
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    board.clearReceived();

    // The keys address relays in three ways, by name, by number and with a K before the number,
    // and the values give ON in three ways, as text, 1 and true. Relays the object leaves out keep
    // their state, which is off here.
    client.publish(rig.topic("rack/set"), R"({"pump": "ON", "3": 1, "K16": true})");
    // Relay 16 has no name in this bench, so the state lists it as 16 although the command said
    // K16. The check looks at the newest state and not at all of them, because an earlier one may
    // still show the relay off.
    ASSERT_TRUE(client.waitUntil([&](const std::vector<Message>& all) {
        return json(lastOf(all, rig.topic("rack/state")))["relays"]["16"] == "ON";
    }));
    std::vector<int> on(16, 0);
    on[0] = on[2] = on[15] = 1;
    EXPECT_EQ(board.receivedBytes(), frameOf(on));
    EXPECT_EQ(board.relays(), on);
}

TEST(ServiceEndToEnd, ProgramsRunAndStopByTopicAndHoldTheirBoards)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.dir.write("programs/blink.yaml", kBlinkProgram);
    rig.dir.write("programs/once.yaml", kOnceProgram);
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));

    client.publish(rig.topic("program/blink/run"), "run");
    ASSERT_TRUE(client.waitUntil(
        [&](const auto& all) { return json(lastOf(all, rig.topic("program/blink/state")))["state"] == "running"; }));
    const auto before = board.receivedBytes().size();
    ASSERT_TRUE(board.waitForBytes(before + 6, 5s)) << "the program drives the board";
    client.publish(rig.topic("rack/2/set"), "ON");
    ASSERT_TRUE(eventually([&] { return rig.logs.contains("is running program blink"); }));
    EXPECT_EQ(board.relays()[1], 0);

    client.publish(rig.topic("program/blink/stop"), "stop");
    ASSERT_TRUE(client.waitUntil(
        [&](const auto& all) { return json(lastOf(all, rig.topic("program/blink/state")))["state"] == "stopped"; }));
    client.publish(rig.topic("rack/2/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/2/state"), "ON")) << "the board takes commands again";

    client.publish(rig.topic("program/once/run"), "run");
    ASSERT_TRUE(client.waitUntil(
        [&](const auto& all) { return json(lastOf(all, rig.topic("program/once/state")))["state"] == "ended"; }));
    EXPECT_EQ(board.relays()[4], 1);
    EXPECT_TRUE(client.waitFor(rig.topic("rack/5/state"), "ON")) << "a program's writes are published";

    // Only files of the programs directory run.
    rig.dir.write("outside.yaml", "config: []\n");
    for (const char* name : {"..", "%2e%2e", "nosuch"}) client.publish(rig.topic(std::string("program/") + name + "/run"), "run");
    ASSERT_TRUE(eventually([&] { return rig.logs.contains("no program 'nosuch'"); }));
    EXPECT_TRUE(rig.logs.contains("'..' is not a program name"));
    EXPECT_FALSE(client.last(rig.topic("program/../state")).has_value());
    EXPECT_FALSE(rig.service->board("rack")->busy());
}

// Counts discovery messages, reads the board's config in detail and then plays Home Assistant's
// birth message to have them sent again. The final part uses the command from the config itself,
// so what is advertised and what is accepted cannot drift apart unnoticed.
TEST(ServiceEndToEnd, DiscoveryArrivesAndIsSentAgainOnHomeAssistantsBirth)
{
    Rig rig;
    rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe("homeassistant/#");
    auto configs = [&](const std::vector<Message>& all) {
        // This counts messages, not distinct topics. It needs the history emptied before the
        // second round, and exactly 2 means that no config was sent twice.
        return std::count_if(all.begin(), all.end(),
                             [](const Message& m) { return m.topic.find("/config") != std::string::npos; });
    };
    // The host's quillond and the board: one device config each.
    ASSERT_TRUE(client.waitUntil([&](const auto& all) { return configs(all) == 2; }));
    const auto rack = json(client.last("homeassistant/device/quillon_rig_rack/config"));
    EXPECT_EQ(rack["cmps"]["quillon_rig_rack_pump"]["command_topic"], rig.topic("rack/pump/set"));
    EXPECT_EQ(rack["cmps"]["quillon_rig_rack_pump_pulse"]["payload_press"], "PULSE 500");
    EXPECT_EQ(rack["dev"]["model"], "DOGWOOD-BOARD");
    // Each of the 16 relays brings a switch and a pulse button, and the board has one more
    // component, so 33 in all. Relays without a name are included.
    EXPECT_EQ(rack["cmps"].size(), 16u * 2 + 1);
    EXPECT_TRUE(client.last("homeassistant/device/quillon_rig/config").has_value());
    // Without this the two configs from the start would still be counted: the check below would be
    // true at once, or would see 4 after the resend and never match.
    client.clear();
    client.publish("homeassistant/status", "online");
    EXPECT_TRUE(client.waitUntil([&](const auto& all) { return configs(all) == 2; }));

    // The pulse button's press is a command like any other.
    client.subscribe(rig.topic("rack/#"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    const std::string press = rack["cmps"]["quillon_rig_rack_pump_pulse"]["payload_press"].get<std::string>();
    client.publish(rig.topic("rack/pump/set"), press);
    EXPECT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON"));
    EXPECT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "OFF"));
}

// What the broker's store holds after restarts with a changed bench: no
// config of a renamed relay, a dropped board or an earlier release remains.
TEST(ServiceEndToEnd, RetainedDiscoveryHoldsNoGhostAfterARename)
{
    Rig rig;
    rig.addBoard("rack");
    rig.addBoard("spare");
    const std::string spare =
        "  - {name: spare, type: dogwood, device: " + rig.linkOf("spare") + "}\n";
    {
        // An earlier release's per-relay switches, one for a relay still on
        // the bench (migrated) and one for a relay gone.
        Client seed(rig.broker.port());
        ASSERT_TRUE(seed.connected());
        seed.publish("homeassistant/switch/quillon_rig/rack_pump/config",
                     R"({"unique_id": "quillon_rig_rack_pump", "command_topic": ")" + rig.topic("rack/pump/set") + R"("})",
                     true);
        seed.publish("homeassistant/switch/quillon_rig/rack_old/config",
                     R"({"unique_id": "quillon_rig_rack_old", "command_topic": ")" + rig.topic("rack/old/set") + R"("})",
                     true);
        // Another host's config is not this host's to clear.
        seed.publish("homeassistant/device/quillon_rig2_rack/config",
                     R"({"dev": {"identifiers": ["quillon_rig2_rack"], "via_device": "quillon_rig2"}, "o": {"name": "Quillon"}, "cmps": {}})",
                     true);
    }
    auto bench = [&](const std::string& names) {
        return "boards:\n  - {name: rack, type: dogwood, device: " + rig.linkOf("rack") + ", relay-names: [" + names +
               "]}\n";
    };
    // Watching before the service connects: the hand-over message is
    // retained only until the old config is cleared.
    Client watch(rig.broker.port());
    watch.subscribe("homeassistant/#");
    ASSERT_TRUE(watch.waitUntil([&](const auto& all) {
        return lastOf(all, "homeassistant/switch/quillon_rig/rack_pump/config").has_value();
    })) << "the seeded configs are there";
    rig.start(bench("pump, fan") + spare);
    ASSERT_TRUE(watch.waitUntil([&](const auto& all) {
        return lastOf(all, "homeassistant/switch/quillon_rig/rack_pump/config") == std::string() &&
               lastOf(all, "homeassistant/switch/quillon_rig/rack_old/config") == std::string();
    })) << "migrated and cleared";
    const auto seen = watch.messages();  // a copy: begin and end must come from one
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Message& m) {
        return m.payload == R"({"migrate_discovery": true})";
    }));
    ASSERT_TRUE(watch.waitUntil([&](const auto& all) {
        return json(lastOf(all, "homeassistant/device/quillon_rig_spare/config")).contains("cmps");
    }));

    // Relay 2 renamed, the spare board dropped.
    rig.service.reset();
    watch.clear();
    rig.start(bench("pump, blower"));
    ASSERT_TRUE(watch.waitUntil([&](const auto& all) {
        return lastOf(all, "homeassistant/device/quillon_rig_spare/config") == std::string();
    }));
    ASSERT_TRUE(watch.waitUntil([&](const auto& all) {
        return json(lastOf(all, "homeassistant/device/quillon_rig_rack/config"))["cmps"].contains(
            "quillon_rig_rack_blower");
    }));
    // Home Assistant was told the renamed relay's components are gone.
    ASSERT_TRUE(watch.waitUntil([&](const auto& all) {
        for (const auto& m : all)
            if (m.topic == "homeassistant/device/quillon_rig_rack/config" &&
                json(m.payload)["cmps"]["quillon_rig_rack_fan"] == nlohmann::json{{"p", "switch"}})
                return true;
        return false;
    }));

    // A newcomer sees only what is served now (and the other host's).
    Client fresh(rig.broker.port());
    fresh.subscribe("homeassistant/#");
    ASSERT_TRUE(fresh.waitUntil([&](const auto& all) { return lastOf(all, "homeassistant/device/quillon_rig_rack/config").has_value(); }));
    // The rest of the store: the broker sends a subscription's retained
    // messages before it takes the client's next packet, so a message of
    // the client's own, through the broker, comes after the last of them.
    fresh.subscribe("quillon-test/fence");
    fresh.publish("quillon-test/fence", "after the store");
    ASSERT_TRUE(fresh.waitFor("quillon-test/fence", "after the store"));
    std::set<std::string> held;
    for (const auto& m : fresh.messages())
        if (m.retained && !m.payload.empty()) held.insert(m.topic);
    EXPECT_EQ(held, (std::set<std::string>{"homeassistant/device/quillon_rig/config",
                                           "homeassistant/device/quillon_rig_rack/config",
                                           "homeassistant/device/quillon_rig2_rack/config"}));
    const auto rack = json(fresh.last("homeassistant/device/quillon_rig_rack/config"));
    EXPECT_FALSE(rack["cmps"].contains("quillon_rig_rack_fan"));
    EXPECT_FALSE(rack["cmps"].contains("quillon_rig_rack_fan_pulse"));
}

// The texts of other clients: labgrid's availability, and states a script
// compares with 1 and 0, taken as commands too.
TEST(ServiceEndToEnd, PayloadsAsTheConfigGivesThem)
{
    // The keys on and off are quoted because some YAML readers take the bare words as booleans,
    // and the digits are quoted to keep them text.
    Rig rig("payloads: {online: Online, offline: Offline, 'on': '1', 'off': '0'}\n");
    rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    // Discovery lives outside the service's own topic prefix, so the subscription above does not
    // cover it.
    client.subscribe("homeassistant/device/quillon_rig_rack/config");
    ASSERT_TRUE(client.waitFor(rig.topic("status"), "Online"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "Online"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "0"));
    client.publish(rig.topic("rack/pump/set"), "1");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "1"));
    client.publish(rig.topic("rack/pump/set"), "OFF");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "0")) << "the usual commands still work";
    ASSERT_TRUE(client.waitUntil([&](const auto& all) {
        return lastOf(all, "homeassistant/device/quillon_rig_rack/config").has_value();
    }));
    const auto pump = json(client.last("homeassistant/device/quillon_rig_rack/config"))["cmps"]["quillon_rig_rack_pump"];
    // Home Assistant has to be told the same texts the state and status topics use. With the
    // defaults advertised here it would not recognise a state of 1 or a status of Online.
    EXPECT_EQ(pump["payload_on"], "1");
    EXPECT_EQ(pump["state_off"], "0");
    EXPECT_EQ(pump["availability"][0]["payload_available"], "Online");
    // The broker of the rig is still running here, so the stopping service's last status messages
    // can reach the client.
    rig.service.reset();
    EXPECT_TRUE(client.waitFor(rig.topic("status"), "Offline"));
    EXPECT_TRUE(client.waitFor(rig.topic("rack/status"), "Offline"));
}

// Two hosts of one name under one prefix: the second refuses to serve and
// names the first, which goes on undisturbed; once the first stopped, the
// tree is free.
TEST(ServiceEndToEnd, ASecondInstanceUnderOnePrefixRefusesToServe)
{
    Rig rig;
    rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    const auto record = json(client.last(rig.topic("instance")));
    EXPECT_EQ(record["client_id"], rig.config.clientId);

    auto second = [&](const std::string& machine) {
        auto other = std::make_unique<ServiceRig>();
        other->readConfig("broker: {host: 127.0.0.1, port: " + std::to_string(rig.broker.port()) +
                          ", client_id: clone}\nhost: rig\n");
        other->publishBoard(other->dir.path(), "rack", sim::BoardKind::Dogwood, 16);
        svc::ServiceOptions options;
        options.machineHost = machine;
        options.brokerBackoffMin = 100ms;
        other->startService("boards:\n  - {name: rack, type: dogwood, device: " + other->dir.file("rack") + "}\n",
                            options);
        return other;
    };
    client.clear();
    auto clone = second("clone-host");
    ASSERT_TRUE(eventually([&] { return clone->service->refusedBy().has_value(); }));
    const std::string holder = *clone->service->refusedBy();
    EXPECT_NE(holder.find(record["host"].get<std::string>()), std::string::npos) << holder;
    EXPECT_TRUE(clone->logs.contains("another quillond serves quillon/rig"));
    EXPECT_FALSE(clone->service->brokerConnected()) << "it never serves";
    clone.reset();  // a refusing instance's stop publishes nothing either
    std::this_thread::sleep_for(300ms);
    for (const auto& m : client.messages())
        if (m.topic.find("/instance/probe/") == std::string::npos) ADD_FAILURE() << "the refused instance published " << m.topic << " " << m.payload;
    client.publish(rig.topic("rack/pump/set"), "ON");
    EXPECT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON")) << "the first still serves";

    // Stopped cleanly, the first leaves the tree to whoever comes.
    rig.service.reset();
    ASSERT_TRUE(client.waitFor(rig.topic("status"), "offline"));
    auto next = second("next-host");
    ASSERT_TRUE(eventually([&] { return next->service->brokerConnected(); }));
    EXPECT_FALSE(next->service->refusedBy());
    // The first one's record may still be the last seen: cleared, it is no object.
    EXPECT_TRUE(client.waitUntil([&](const auto& all) {
        const auto latest = json(lastOf(all, rig.topic("instance")));
        return latest.is_object() && latest.value("host", std::string()) == "next-host";
    }));
    EXPECT_TRUE(client.waitFor(rig.topic("status"), "online"));
}

// Repeats one sequence for each policy: switch two relays on, unplug, send a command into the gap,
// plug in a new board and look at what it is sent. Each policy gets its own rig, so no retained
// message or log line passes from one case to the next.
TEST(ServiceFaults, UnplugAndReplugAppliesThePowerOnPolicy)
{
    struct Case {
        const char* policy;
        std::vector<int> after;  // relays 1 and 2 after the replug
        bool extraWrite;         // a write beyond initialisation
        bool confirmed;
    };
    // With off and last the service writes a frame of its own, so it knows the state and reports
    // it as confirmed. With keep it writes nothing after initialisation, so the state stays
    // unconfirmed; the relays read 0 because the board at the port is a new one.
    const Case cases[] = {
        {"off", {0, 0}, true, true},
        {"last", {1, 1}, true, true},
        {"keep", {0, 0}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        Rig rig(std::string("power_on: ") + c.policy + "\n");
        rig.addBoard("rack");
        rig.start(rig.rackBench());
        Client client(rig.broker.port());
        client.subscribe(rig.topic("rack/#"));
        ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
        // One object for both relays, so seeing relay 2 on means that relay 1 was switched as
        // well.
        client.publish(rig.topic("rack/set"), "{\"1\": 1, \"2\": 1}");
        ASSERT_TRUE(client.waitFor(rig.topic("rack/2/state"), "ON"));

        rig.unplug(0);
        ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "offline"));
        EXPECT_EQ(json(client.last(rig.topic("rack/state")))["online"], false);
        // Commands to an offline board switch nothing and say why.
        client.publish(rig.topic("rack/3/set"), "ON");
        ASSERT_TRUE(eventually([&] { return rig.logs.contains("board rack is offline"); }));

        // The new board replaces the old object in the rig, so a reference to the earlier one
        // would no longer be valid. Its byte count starts at zero, which allows the exact total
        // below.
        auto& fresh = rig.replug(0, "rack");
        ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
        // For off and last that is 1 + 3 + 3 = 7 bytes, for keep 1 + 3 = 4.
        EXPECT_EQ(fresh.receivedBytes().size(), kDogwoodInitBytes + (c.extraWrite ? 3 : 0));
        EXPECT_EQ(fresh.relays()[0], c.after[0]);
        EXPECT_EQ(fresh.relays()[1], c.after[1]);
        // Relay 3 was commanded while the board was away. It must still be off, which shows that
        // such a command is dropped and not saved for the board's return.
        EXPECT_EQ(fresh.relays()[2], 0);
        const auto state = json(client.last(rig.topic("rack/state")));
        EXPECT_EQ(state["relays"]["2"], c.after[1] ? "ON" : "OFF");
        EXPECT_EQ(state["confirmed"], c.confirmed);
        EXPECT_EQ(state["online"], true);
    }
}

// An idle board is not polled: its node's coming and going wakes it. With
// polling and retries an hour apart, only those events can tell it.
TEST(ServiceFaults, AnIdleBoardHearsItsNodeGoAndComeBackWithoutPolling)
{
    struct Case {
        const char* what;
        bool linkGoesToo;  // false: the link stays and leads nowhere
    };
    const Case cases[] = {{"board and link gone", true}, {"board gone, link left", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Has to be set before the start, where it replaces the whole timing, including the 50 ms
        // poll that tests normally get. With an hour for each value, neither a poll nor a retry
        // can happen within the test.
        rig.timing = svc::RunnerTiming{1h, 1h, 1h};
        rig.addBoard("rack");
        rig.startService(rig.rackBench(), {});
        Client client(rig.broker.port());
        client.subscribe(rig.topic("rack/#"));
        ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));

        if (c.linkGoesToo)
            rig.unplug(0);
        else
            rig.boards[0]->unplug();
        ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "offline"));
        EXPECT_TRUE(rig.logs.contains("board rack offline: its device vanished"));

        // When only the board was unplugged, its link is still there and leads nowhere. Removing
        // it now brings both cases to the same point before the replug: no board and no link.
        if (!c.linkGoesToo) rig.links[0].remove();
        rig.replug(0, "rack");
        EXPECT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    }
}

// A bench path whose directories come later (/dev/serial/by-id appears with
// the first adapter): the board is found once they and its link are made.
TEST(ServiceFaults, ABoardInADirectoryMadeLaterIsFoundWithoutPolling)
{
    Rig rig;
    rig.timing = svc::RunnerTiming{1h, 1h, 1h};
    // The rig has made links, but neither serial nor by-id below it. Two levels are missing, so
    // the service has to notice each of them appear, or whatever comes with them, before it can
    // see the link itself.
    const std::string later = rig.dir.file("links") + "/serial/by-id";
    rig.startService("boards:\n  - {name: rack, type: dogwood, device: " + later + "/rack}\n", {});
    Client client(rig.broker.port());
    client.subscribe(rig.topic("rack/#"));
    // Waits until the service has tried its boards and found nothing. If the directories were made
    // earlier, the board might be found by that first try and the test would say nothing about
    // watching.
    ASSERT_TRUE(eventually([&] { return rig.service->boardsTried(); }));
    EXPECT_FALSE(rig.service->board("rack")->online());
    std::filesystem::create_directories(later);
    // Published directly and not through addBoard, which would place the link in links.
    rig.publishBoard(later, "rack", sim::BoardKind::Dogwood, 16);
    EXPECT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
}

// An HID module has no node to watch: an idle one is asked for its status at
// the device-watch period, which switches nothing, and goes offline when it
// is gone, with no command to find out.
TEST(ServiceFaults, AnIdleHidModuleThatLeavesGoesOffline)
{
    Rig rig;
    // Only the last period is short. The two long ones make sure that neither retries nor the
    // other period can be what notices the missing module.
    rig.timing = svc::RunnerTiming{1h, 1h, 100ms};
    const std::string state = rig.dir.file("modules.yaml");
    ASSERT_TRUE(quillon::sim::writeHidState(state, {{"SVC03", 4, {}}}));
    ::setenv("USB_RELAY_SIM", state.c_str(), 1);
    // The module list is named through the environment and written before this, so the service
    // finds the module on its first try.
    rig.startService("boards:\n  - {name: lamp, type: cedar, serial: SVC03}\n", {});
    Client client(rig.broker.port());
    client.subscribe(rig.topic("lamp/#"));
    ASSERT_TRUE(client.waitFor(rig.topic("lamp/status"), "online"));
    client.publish(rig.topic("lamp/3/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("lamp/3/state"), "ON"));
    // Asked a good many times, a module that is there stays online as it was.
    std::this_thread::sleep_for(1s);
    // At 100 ms a period, the second that just passed held about ten status requests. None of them
    // may have taken the module offline or touched a relay, so relay 3 is still the only one on.
    EXPECT_EQ(client.last(rig.topic("lamp/status")), "online");
    EXPECT_EQ(quillon::sim::readHidState(state).at(0).state, (std::vector<int>{0, 0, 1, 0}));

    // An empty list stands for a module that was pulled out. No command follows, so only the
    // periodic request can find out.
    ASSERT_TRUE(quillon::sim::writeHidState(state, {}));
    EXPECT_TRUE(client.waitFor(rig.topic("lamp/status"), "offline"));
    EXPECT_TRUE(rig.logs.contains("board lamp offline: its device vanished"));
    ::unsetenv("USB_RELAY_SIM");
}

// Starts with a bench that names a board which is not there. The service must come up, report the
// board as offline and pick it up later without a restart.
TEST(ServiceFaults, ABoardMissingAtStartIsWaitedFor)
{
    Rig rig;
    rig.start(rig.rackBench());  // nothing at links/rack yet
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    ASSERT_TRUE(client.waitFor(rig.topic("status"), "online"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "offline"));
    rig.addBoard("rack");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    client.publish(rig.topic("rack/pump/set"), "ON");
    EXPECT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON"));
}

// Stops a broker that keeps nothing on disk, so whatever a new client reads afterwards must have
// been published again by the service.
TEST(ServiceFaults, BrokerRestartGetsEveryRetainedTopicBack)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    {
        Client client(rig.broker.port());
        client.subscribe(rig.topic("rack/pump/state"));
        client.publish(rig.topic("rack/pump/set"), "ON");
        ASSERT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON"));
    }
    rig.broker.stop();  // without persistence, it forgets every retained message
    // The loss has to be seen before the broker is started again. Otherwise the later wait for a
    // connection could be met by the old one.
    ASSERT_TRUE(eventually([&] { return !rig.service->session().connected(); }));
    // The loss is logged as one line whose cause is a clause of it.
    auto lost = [&] {
        for (const auto& line : rig.logs.lines())
            if (line.find("lost the MQTT broker at ") != std::string::npos) return line;
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !lost().empty(); }));
    EXPECT_NE(lost().find("; trying again"), std::string::npos) << lost();
    // A cause that is a sentence of its own would put a full stop before the semicolon, so that
    // pair of characters must not occur in any line.
    for (const auto& line : rig.logs.lines()) EXPECT_EQ(line.find(".;"), std::string::npos) << line;
    // The service still uses the port it was given when the rig was built, so it can only come
    // back if the broker listens there again.
    rig.broker.start();
    ASSERT_TRUE(eventually([&] { return rig.service->session().connected(); }));

    // A new client, since one from before the restart could answer from messages it already had.
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    EXPECT_TRUE(client.waitFor(rig.topic("status"), "online"));
    EXPECT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON"));
    EXPECT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    EXPECT_EQ(board.relays()[0], 1) << "relays keep their state meanwhile";
    client.publish(rig.topic("rack/2/set"), "ON");
    EXPECT_TRUE(client.waitFor(rig.topic("rack/2/state"), "ON")) << "and commands are taken again";
}

// A retained command would be delivered again on each new subscription and switch a relay long
// after it was meant. The commands are placed before the service starts, so they reach it from the
// broker's store.
TEST(ServiceFaults, ARetainedSetIsIgnored)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    {
        Client stale(rig.broker.port());
        stale.publish(rig.topic("rack/pump/set"), "ON", true);
        // (An empty retained payload would only clear the topic.)
        stale.publish(rig.topic("program/blink/run"), "go", true);
    }
    rig.start(rig.rackBench());
    // One line for the relay command and one for the program run, so both kinds of command are
    // covered. Waiting for them before the board is read makes sure the messages were handled.
    ASSERT_TRUE(eventually([&] { return rig.logs.count("retained command") == 2; }));
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    EXPECT_EQ(board.receivedBytes().size(), kDogwoodInitBytes + 3) << "initialisation and power-on only";
    EXPECT_EQ(board.relays()[0], 0);
}

// Counts log lines exactly, for a refused command, a relay command and a board command. The
// refused one is sent first, so a wrong acceptance would already be in the log when the lines are
// counted.
TEST(ServiceEndToEnd, EveryCommandTakenIsLoggedOnceWithItsTopic)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    client.publish(rig.topic("rack/17/set"), "ON");  // refused: no such relay
    client.publish(rig.topic("rack/pump/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON"));
    client.publish(rig.topic("rack/set"), R"({"3": 1})");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/3/state"), "ON"));
    ASSERT_TRUE(eventually([&] { return rig.logs.contains("no relay '17'"); }));
    EXPECT_EQ(rig.logs.count("mqtt: '" + rig.topic("rack/pump/set") + "' 'ON': accepted"), 1u);
    EXPECT_EQ(rig.logs.count("mqtt: '" + rig.topic("rack/set") + "' '{\"3\": 1}': accepted"), 1u);
    // The first two counts show that each accepted command has its own line; this one shows that
    // no further command was logged as accepted.
    EXPECT_EQ(rig.logs.count(": accepted"), 2u) << "the refused one is logged as ignored only";
    EXPECT_EQ(board.relays()[0], 1);
}

// labgrid's MQTT power port reads a state by sending an empty message on
// the set topic and waits on the state topic beside it, the relay's number
// included: each query is answered there, switches nothing and is no
// refusal; a relay set by number tells its state on its number's topic too;
// and what Quillon does not know is "None", never OFF.
TEST(ServiceEndToEnd, AnEmptySetIsAStateQueryAnsweredWhereItWasAsked)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    client.subscribe(rig.topic("#"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    ASSERT_TRUE(board.waitForBytes(kDogwoodInitBytes + 3, 5s));
    const std::size_t wire = board.receivedBytes().size();

    // Each answer is a live message on the topic asked, whatever is retained.
    auto answered = [&](const std::string& set, const std::string& state) {
        const auto before = client.count(rig.topic(state));
        client.publish(rig.topic(set), "");
        return client.waitUntil([&](const auto& all) {
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Message& m) {
                       return m.topic == rig.topic(state);
                   })) > before;
        });
    };
    ASSERT_TRUE(answered("rack/1/set", "rack/1/state"));
    EXPECT_EQ(client.last(rig.topic("rack/1/state")), "OFF");
    ASSERT_TRUE(answered("rack/pump/set", "rack/pump/state"));
    EXPECT_EQ(client.last(rig.topic("rack/pump/state")), "OFF");
    ASSERT_TRUE(answered("rack/set", "rack/state"));
    EXPECT_EQ(json(client.last(rig.topic("rack/state")))["relays"]["pump"], "OFF");
    // More queries than the refusal budget: none is one, so a real refusal is still logged.
    for (int i = 0; i < 30; ++i) client.publish(rig.topic("rack/K2/set"), "");
    client.publish(rig.topic("rack/pump/set"), "SWITCH");
    ASSERT_TRUE(eventually([&] { return rig.logs.contains("unknown command 'SWITCH'"); }));
    EXPECT_EQ(rig.logs.count("ignored"), 1u);
    EXPECT_EQ(board.receivedBytes().size(), wire) << "a query writes nothing";

    // Set by number: answered on the number's state topic, and so on for
    // whatever switches it later.
    client.publish(rig.topic("rack/1/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/1/state"), "ON"));
    EXPECT_EQ(board.relays()[0], 1);
    EXPECT_EQ(client.last(rig.topic("rack/pump/state")), "ON");
    client.publish(rig.topic("rack/pump/set"), "OFF");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/1/state"), "OFF"));
    for (const auto& m : client.messages()) {
        if (m.topic == rig.topic("rack/1/state")) {
            EXPECT_FALSE(m.retained) << "a number's topic is never retained";
        }
    }

    // A cycle over MQTT: the state topic says OFF for the off time, then ON.
    client.publish(rig.topic("rack/pump/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/pump/state"), "ON"));
    client.clear();
    client.publish(rig.topic("rack/pump/set"), "CYCLE 300");
    ASSERT_TRUE(client.waitUntil([&](const auto& all) {
        std::vector<std::string> seen;
        for (const auto& m : all)
            if (m.topic == rig.topic("rack/pump/state")) seen.push_back(m.payload);
        return seen == std::vector<std::string>{"OFF", "ON"};
    }));
    EXPECT_EQ(board.relays()[0], 1);

    // Offline, what the relay holds is not known.
    rig.unplug(0);
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "offline"));
    ASSERT_TRUE(answered("rack/1/set", "rack/1/state"));
    EXPECT_EQ(client.last(rig.topic("rack/1/state")), "None");
    EXPECT_EQ(rig.logs.count("ignored"), 1u);
}

TEST(ServiceFaults, BadTopicsAndPayloadsSwitchNothingAndAreLoggedOnce)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));
    ASSERT_TRUE(board.waitForBytes(kDogwoodInitBytes + 3, 5s));
    const auto before = board.receivedBytes();

    struct Case {
        const char* topic;
        std::string payload;
        const char* reason;
    };
    const std::string all16 = "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]";
    const Case cases[] = {
        {"nosuch/1/set", "ON", "no board 'nosuch'"},
        {"rack/17/set", "ON", "no relay '17'"},
        {"rack/K0/set", "ON", "no relay 'K0'"},
        {"rack/pump/set", "SWITCH", "unknown command 'SWITCH'"},
        {"rack/pump/set", "PULSE 0", "not '0'"},
        {"rack/pump/set", "PULSE -3", "not '-3'"},
        {"rack/pump/set", "PULSE soon", "not 'SOON'"},
        {"rack/pump/set", "PULSE 90000000", "too long"},
        {"rack/set", "[1, 0]", "has 2 values"},
        {"rack/set", "{\"pump\": \"maybe\"}", "relay 'pump': not ON"},
        {"rack/set", "on", "not JSON"},
        // A payload is all of its bytes: a valid mask and a NUL, or
        // anything else after it, is no mask.
        {"rack/set", all16 + std::string("\0garbage", 8), "not JSON (a NUL byte in it)"},
        {"rack/set", all16 + " [0]", "not JSON (more after the value"},
        {"rack/set", "[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]", "levels deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + std::string(" ") + c.payload);
        client.publish(rig.topic(c.topic), c.payload);
        ASSERT_TRUE(eventually([&] { return rig.logs.contains(c.reason); }));
        EXPECT_EQ(rig.logs.count(c.reason), 1u);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(board.receivedBytes(), before);
    EXPECT_EQ(board.relays(), std::vector<int>(16, 0));
}

// A refusal quotes what came with its control characters escaped and cut
// short, so no payload or topic forges a log line; a flood of them is
// logged up to a limit and then counted.
TEST(ServiceFaults, RefusalsCannotForgeLogLinesAndAFloodIsCounted)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start(rig.rackBench());
    Client client(rig.broker.port());
    ASSERT_TRUE(eventually([&] { return rig.service->board("rack")->online(); }));

    client.publish(rig.topic("rack/set"), "{\"x\\nquillond: error: forged\\u001b[2J\": 1}");
    EXPECT_TRUE(eventually([&] { return rig.logs.contains("no relay 'x\\nquillond: error: forged\\x1B[2J'"); }));
    client.publish(rig.topic("rack/pump/set"), "PULSE 1" + std::string(120000, '7'));
    for (int i = 0; i < 60; ++i) client.publish(rig.topic("rack/pump/set"), "SWITCH");
    client.publish(rig.topic("rack/pump/set"), "ON");
    ASSERT_TRUE(eventually([&] { return board.relays()[0] == 1; })) << "every refusal before it was handled";
    EXPECT_LE(rig.logs.count("ignored"), 20u);
    EXPECT_TRUE(rig.logs.contains("pulse time too long"));
    for (const auto& line : rig.logs.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
        EXPECT_LT(line.size(), 2100u);
    }
    // Program topics too: a flood of runs of no program, and of stops of one
    // not running, each with a bidi override in it, is logged within the
    // same budget, escaped, and never as a command taken.
    rig.dir.write("programs/idle.yaml", kBlinkProgram);
    for (int i = 0; i < 30; ++i) {
        client.publish(rig.topic("program/no\xE2\x80\xAEpe" + std::to_string(i) + "/run"), "go");
        client.publish(rig.topic("program/idle/stop"), "go");
    }
    client.publish(rig.topic("rack/pump/set"), "OFF");
    ASSERT_TRUE(eventually([&] { return board.relays()[0] == 0; }));
    EXPECT_LE(rig.logs.count("ignored"), 20u);
    EXPECT_EQ(rig.logs.count("program/no"), 0u) << "budget spent: none of these is logged";
    EXPECT_EQ(rig.logs.count("mqtt: "), 32u) << "taken: the ON, the OFF and the stops of a program, no run of none";
    rig.service.reset();
    std::size_t unlogged = 0;
    for (const auto& line : rig.logs.lines())
        if (line.find("more refusal(s) from MQTT were not logged") != std::string::npos)
            unlogged = std::strtoul(line.c_str() + line.find(": ") + 2, nullptr, 10);
    // 62 refusals above, 30 runs of no program, and the stops the program
    // runner took before the service stopped.
    EXPECT_GE(unlogged, 62u + 30u - 20u);
}

// Another program (as latchctl does, through the library) switches relay 3
// of a module quillond drives. quillond publishes it as the module holds it,
// confirmed: at its next status read of the idle module, or at the latest
// with its next write, which reads the module first; a write to relay 1
// never turns relay 3 back off.
TEST(ServiceFaults, AnHidRelaySwitchedByAnotherProgramIsPublishedAndKept)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds statusPoll;
    };
    for (const Case& c : {Case{"read while idle", 100ms}, Case{"read before the next write", 1h}}) {
        Rig rig;
        rig.timing = svc::RunnerTiming{1h, 1h, c.statusPoll};
        const std::string state = rig.dir.file("modules.yaml");
        ASSERT_TRUE(quillon::sim::writeHidState(state, {{"SVC04", 4, {}}}));
        ::setenv("USB_RELAY_SIM", state.c_str(), 1);
        rig.startService("boards:\n  - {name: lamp, type: cedar, serial: SVC04}\n", {});
        Client client(rig.broker.port());
        client.subscribe(rig.topic("lamp/#"));
        ASSERT_TRUE(client.waitFor(rig.topic("lamp/status"), "online")) << c.what;
        ASSERT_TRUE(client.waitFor(rig.topic("lamp/3/state"), "OFF")) << c.what;

        const intptr_t other = usb_relay_device_open_with_serial_number("SVC04", 5);
        ASSERT_NE(other, 0) << c.what;
        ASSERT_EQ(usb_relay_device_open_one_relay_channel(other, 3), 0) << c.what;
        usb_relay_device_close(other);
        if (c.statusPoll < 1s) {
            EXPECT_TRUE(client.waitFor(rig.topic("lamp/3/state"), "ON")) << c.what;
        }

        client.publish(rig.topic("lamp/1/set"), "ON");
        ASSERT_TRUE(client.waitFor(rig.topic("lamp/1/state"), "ON")) << c.what;
        EXPECT_EQ(quillon::sim::readHidState(state).at(0).state, (std::vector<int>{1, 0, 1, 0})) << c.what;
        EXPECT_EQ(client.last(rig.topic("lamp/3/state")), "ON") << c.what;
        const auto board = nlohmann::json::parse(client.last(rig.topic("lamp/state")).value_or("{}"));
        EXPECT_EQ(board.value("confirmed", false), true) << c.what;
        EXPECT_EQ(board["relays"].value("3", ""), "ON") << c.what;
        ::unsetenv("USB_RELAY_SIM");
    }
}

// Pulling one module out touches no other: the one left keeps its relays
// and stays online through its status reads.
TEST(ServiceFaults, OneHidModuleUnpluggedLeavesTheOtherAlone)
{
    Rig rig;
    rig.timing = svc::RunnerTiming{1h, 1h, 100ms};
    const std::string state = rig.dir.file("modules.yaml");
    ASSERT_TRUE(quillon::sim::writeHidState(state, {{"SVC05", 2, {}}, {"SVC06", 2, {}}}));
    ::setenv("USB_RELAY_SIM", state.c_str(), 1);
    rig.startService("boards:\n  - {name: lamp, type: cedar, serial: SVC05}\n"
                     "  - {name: fan, type: cedar, serial: SVC06}\n",
                     {});
    Client client(rig.broker.port());
    client.subscribe(rig.topic("+/#"));
    ASSERT_TRUE(client.waitFor(rig.topic("lamp/status"), "online"));
    ASSERT_TRUE(client.waitFor(rig.topic("fan/status"), "online"));
    client.publish(rig.topic("fan/2/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("fan/2/state"), "ON"));
    const std::size_t statusNews = client.count(rig.topic("fan/status"));

    ASSERT_TRUE(quillon::sim::writeHidState(state, {{"SVC06", 2, {0, 1}}}));
    ASSERT_TRUE(client.waitFor(rig.topic("lamp/status"), "offline"));
    // A good many status reads later, the other module is as it was.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(client.last(rig.topic("fan/status")), "online");
    EXPECT_EQ(client.count(rig.topic("fan/status")), statusNews);
    EXPECT_EQ(quillon::sim::readHidState(state).at(0).state, (std::vector<int>{0, 1}));
    EXPECT_FALSE(rig.logs.contains("board fan offline"));
    ::unsetenv("USB_RELAY_SIM");
}

// Uses a file in place of the USB device: the service writes relay states into it and the test
// reads them back. Emptying the file stands for pulling the module out.
TEST(ServiceEndToEnd, AnHidModuleSwitchesThroughItsStateFile)
{
    Rig rig;
    const std::string state = rig.dir.file("modules.yaml");
    ASSERT_TRUE(quillon::sim::writeHidState(state, {{"SVC01", 4, {}}}));
    ::setenv("USB_RELAY_SIM", state.c_str(), 1);
    rig.start("boards:\n  - {name: lamp, type: cedar, serial: SVC01}\n");
    Client client(rig.broker.port());
    client.subscribe(rig.topic("lamp/#"));
    ASSERT_TRUE(client.waitFor(rig.topic("lamp/status"), "online"));
    client.publish(rig.topic("lamp/2/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("lamp/2/state"), "ON"));
    EXPECT_EQ(quillon::sim::readHidState(state).at(0).state, (std::vector<int>{0, 1, 0, 0}));
    // The module leaves: the next write fails and the board goes offline.
    ASSERT_TRUE(quillon::sim::writeHidState(state, {}));
    client.publish(rig.topic("lamp/1/set"), "ON");
    EXPECT_TRUE(client.waitFor(rig.topic("lamp/status"), "offline"));
    ::unsetenv("USB_RELAY_SIM");
}

// Two modules of one batch share a serial number: each board drives the one
// in its socket, and a serial number alone that fits both connects neither.
TEST(ServiceEndToEnd, HidModulesWithOneSerialAreToldApartByUsbPort)
{
    // The state file is in a directory of its own and not in a rig's, because it has to outlast
    // the first rig and serve the second.
    TempDir dir;
    const std::string state = dir.file("modules.yaml");
    ASSERT_TRUE(quillon::sim::writeHidState(state, {{"SVC02", 2, {}, "1-1.4"}, {"SVC02", 2, {}, "1-1.5"}}));
    ::setenv("USB_RELAY_SIM", state.c_str(), 1);
    {
        Rig rig;
        rig.start("boards:\n  - {name: right, type: cedar, serial: SVC02, usb-port: 1-1.5}\n");
        Client client(rig.broker.port());
        client.subscribe(rig.topic("right/#"));
        ASSERT_TRUE(client.waitFor(rig.topic("right/status"), "online"));
        client.publish(rig.topic("right/2/set"), "ON");
        ASSERT_TRUE(client.waitFor(rig.topic("right/2/state"), "ON"));
        // The modules come back in the order they were written, so index 0 is the one at port
        // 1-1.4, which must be untouched, and index 1 the one at 1-1.5.
        const auto modules = quillon::sim::readHidState(state);
        ASSERT_EQ(modules.size(), 2u);
        EXPECT_EQ(std::count(modules.at(0).state.begin(), modules.at(0).state.end(), 1), 0);
        EXPECT_EQ(modules.at(1).state, (std::vector<int>{0, 1}));
    }
    Rig rig;
    rig.start("boards:\n  - {name: either, type: cedar, serial: SVC02}\n");
    EXPECT_TRUE(eventually([&] { return rig.logs.contains("board either: 2 HID modules with serial number SVC02"); }));
    // The board's name is put before the message once; a message that already carried it would
    // show it twice.
    EXPECT_FALSE(rig.logs.contains("board either: board either"));
    ::unsetenv("USB_RELAY_SIM");
}

}  // namespace

// Works through the bench's rules in turn: two commands that must be refused without a write, a
// change within an interlock group and a relay that reaches its on-time limit.
TEST(ServiceRules, OverMqttAGroupHandsOverARefusalIsLoggedAndALimitSaysWhy)
{
    Rig rig;
    auto& board = rig.addBoard("rack");
    rig.start("boards:\n  - {name: rack, type: dogwood, device: " + rig.linkOf("rack") +
              ", relay-names: [fwd, rev, heat], interlocks: [[fwd, rev]], max-on: {heat: 1s}}\n");
    Client client(rig.broker.port());
    client.subscribe(rig.topic("rack/#"));
    ASSERT_TRUE(client.waitFor(rig.topic("rack/status"), "online"));
    ASSERT_TRUE(board.waitForBytes(kDogwoodInitBytes + 3, 5s));
    board.clearReceived();

    client.publish(rig.topic("rack/set"), R"({"fwd": "ON", "rev": "ON"})");
    client.publish(rig.topic("rack/heat/set"), "PULSE 2000");
    // The pulse of 2000 ms is over the 1 s limit and was sent second, so its line is awaited, and
    // the refusal of the first command is then expected to be there.
    ASSERT_TRUE(eventually([&] { return rig.logs.contains("longer than the on-time limit of heat (1s)"); }));
    EXPECT_TRUE(rig.logs.contains("board rack: interlock group [fwd, rev]: fwd and rev cannot be on together"));
    EXPECT_EQ(board.receivedCount(), 0u) << "a refused command writes nothing";

    client.publish(rig.topic("rack/fwd/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/fwd/state"), "ON"));
    // Asking for rev alone is not refused as asking for both at once was: the group hands over, so
    // fwd goes off and rev comes on.
    client.publish(rig.topic("rack/rev/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/rev/state"), "ON"));
    EXPECT_EQ(client.last(rig.topic("rack/fwd/state")), "OFF");
    auto wire = board.receivedBytes();
    // Three frames, 9 bytes: fwd on, then everything off, then rev on. The middle one is the rule
    // itself, since a single frame from fwd to rev would leave no gap between the two.
    const std::vector<std::vector<int>> states = {{1}, {0}, {0, 1}};
    std::vector<std::uint8_t> expected;
    for (const auto& s : states) {
        const auto frame = frameOf(s);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(wire, expected) << "break (the default 50 ms), then make";

    client.publish(rig.topic("rack/heat/set"), "ON");
    ASSERT_TRUE(client.waitFor(rig.topic("rack/heat/state"), "ON"));
    // The reason appears in the state only after the limit has struck, so waiting for it also
    // waits for the switching off.
    ASSERT_TRUE(client.waitUntil([&](const std::vector<Message>& all) {
        return json(lastOf(all, rig.topic("rack/state"))).contains("reason");
    }));
    const auto state = json(client.last(rig.topic("rack/state")));
    EXPECT_EQ(state["relays"]["heat"], "OFF");
    EXPECT_EQ(client.last(rig.topic("rack/heat/state")), "OFF");
    EXPECT_EQ(state["reason"], "heat reached its on-time limit (1s) and was switched off");
    // The limit takes only its own relay off; rev, switched on earlier, stays on in the same
    // state.
    EXPECT_EQ(state["relays"]["rev"], "ON");
    EXPECT_EQ(board.relays()[2], 0);
}

// The outcome of a connection attempt is told as data, whatever the log
// says of it: the doctor and anything else that acts on it read this.
TEST(MqttSessionConnect, EachAttemptReportsWhatTheBrokerOrTheNetworkSaid)
{
    Broker guarded;
    guarded.requireUser("relays", "right");
    guarded.start();
    Broker gone;
    gone.start();
    const int closedPort = gone.port();
    gone.stop();  // nothing listens on its port now
    using Kind = quillon::service::ConnectResult::Kind;
    struct Case {
        const char* what;
        int port;
        std::string user, password;
        Kind kind;
        bool credentialsRefused;
    };
    const Case cases[] = {
        {"the right credentials", guarded.port(), "relays", "right", Kind::Accepted, false},
        {"a wrong password", guarded.port(), "relays", "wrong", Kind::Refused, true},
        {"no credentials where they are needed", guarded.port(), "", "", Kind::Refused, true},
        {"nothing listening", closedPort, "", "", Kind::Unreachable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quillon::service::SessionOptions options = loopbackSession(c.port);
        if (!c.user.empty()) options.credentials = quillon::service::Credentials{c.user, c.password};
        quillon::service::LogRecorder lines;
        quillon::service::Log log(lines.sink());
        std::mutex lock;
        std::optional<quillon::service::ConnectResult> first;
        quillon::service::MqttSession session(options, log);
        session.onConnectResult([&](const quillon::service::ConnectResult& result) {
            std::lock_guard<std::mutex> guard(lock);
            if (!first) first = result;
        });
        std::string why;
        ASSERT_TRUE(session.start(why)) << why;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(lock);
            return first.has_value();
        }));
        session.stop({}, 0ms);
        EXPECT_EQ(first->kind, c.kind);
        EXPECT_EQ(quillon::service::refusedCredentials(first->code), c.credentialsRefused) << first->code;
        EXPECT_EQ(first->error.empty(), c.kind == Kind::Accepted) << first->error;
    }
}
