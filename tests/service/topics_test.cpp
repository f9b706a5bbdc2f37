// The pure parts of the relay service: topic routing, command payloads,
// masks, the config and bench files, Home Assistant discovery, and the
// program name check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include <sys/stat.h>

#include "broker.h"
#include "config.h"
#include "hadiscovery.h"
#include "intake.h"
#include "log.h"
#include "platform.h"
#include "tokens.h"
#include "programs.h"
#include "servicebench.h"
#include "topics.h"

using namespace quillon::service;

namespace {

// The first part is the topic prefix and the host, the second the discovery prefix. With the
// default prefix quillon, ids made from this layout start with plain quillon_lab.
const TopicLayout kLayout{"quillon/lab", "homeassistant"};

TEST(Routing, EachTopicGoesWhereItShould)
{
    struct Case {
        const char* topic;
        Route route;
        const char* board;
        const char* relay;
        const char* program;
    };
    // The empty strings are checked too: a refused topic must not leave half a board or relay
    // behind. The name '..' is routed like any other, since judging names is programFile's work.
    // The laboratory row shows that the prefix is compared by whole levels and not by its first
    // characters.
    const Case cases[] = {
        {"quillon/lab/rack/pump/set", Route::RelaySet, "rack", "pump", ""},
        {"quillon/lab/rack/3/set", Route::RelaySet, "rack", "3", ""},
        {"quillon/lab/rack/set", Route::BoardSet, "rack", "", ""},
        {"quillon/lab/program/blink.yaml/run", Route::ProgramRun, "", "", "blink.yaml"},
        {"quillon/lab/program/blink/stop", Route::ProgramStop, "", "", "blink"},
        {"quillon/lab/program/../run", Route::ProgramRun, "", "", ".."},
        {"homeassistant/status", Route::DiscoveryStatus, "", "", ""},
        // What the service publishes itself, and other trees: no reaction.
        {"quillon/lab/rack/pump/state", Route::NotOurs, "", "", ""},
        {"quillon/lab/rack/status", Route::NotOurs, "", "", ""},
        {"quillon/lab/program/blink/state", Route::NotOurs, "", "", "blink"},
        {"quillon/other/rack/1/set", Route::NotOurs, "", "", ""},
        {"quillon/laboratory/rack/1/set", Route::NotOurs, "", "", ""},
        // Faults.
        {"quillon/lab/rack/pump/on", Route::Bad, "", "", ""},
        {"quillon/lab/rack/pump/extra/set", Route::Bad, "", "", ""},
        {"quillon/lab/program/blink/pause", Route::Bad, "", "", ""},
        {"quillon/lab//pump/set", Route::Bad, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const Routed r = routeTopic(kLayout, c.topic);
        EXPECT_EQ(r.route, c.route);
        EXPECT_EQ(r.board, c.board);
        EXPECT_EQ(r.relay, c.relay);
        EXPECT_EQ(r.program, c.program);
        // A refused topic has to say why. For NotOurs no reason is asked for.
        if (c.route == Route::Bad) {
            EXPECT_FALSE(r.reason.empty());
        }
    }
}

TEST(Routing, DiscoveryOffRoutesNoStatus)
{
    // An empty discovery prefix means discovery is off. Home Assistant's status topic is then a
    // foreign topic, and the subscriptions shrink to the five of the service's own tree.
    const TopicLayout noDiscovery{"quillon/lab", ""};
    EXPECT_EQ(routeTopic(noDiscovery, "homeassistant/status").route, Route::NotOurs);
    EXPECT_EQ(noDiscovery.subscriptions().size(), 5u);
    EXPECT_EQ(kLayout.subscriptions().back(), "homeassistant/status");
}

TEST(Payload, RelayCommands)
{
    using K = RelayCommand::Kind;
    struct Case {
        const char* payload;
        bool ok;
        K kind;
        long long ms;
    };
    // In the refused rows the kind and the time are fillers, as the loop moves on before it reads
    // them. The longest time is 86400000 ms, which is 24 x 3600 x 1000 or one day, and one more is
    // refused. The 20-digit number is past 64 bits and must be refused, not wrapped into a valid
    // time.
    const Case cases[] = {
        {"ON", true, K::On, 0},          {"off", true, K::Off, 0},         {" Toggle\n", true, K::Toggle, 0},
        {"PULSE 500", true, K::Pulse, 500}, {"pulse   1", true, K::Pulse, 1}, {"PULSE 86400000", true, K::Pulse, 86400000},
        {"", false, K::On, 0},           {"1", false, K::On, 0},           {"ONN", false, K::On, 0},
        {"PULSE", false, K::On, 0},      {"PULSE0", false, K::On, 0},      {"PULSE 0", false, K::On, 0},
        {"PULSE -5", false, K::On, 0},   {"PULSE 1.5", false, K::On, 0},   {"PULSE 500ms", false, K::On, 0},
        {"PULSE 86400001", false, K::On, 0}, {"PULSE 99999999999999999999", false, K::On, 0},
        {"CYCLE 2000", true, K::Cycle, 2000}, {"cycle 1", true, K::Cycle, 1}, {" Cancel ", true, K::Cancel, 0},
        {"CYCLE", false, K::On, 0},      {"CYCLE 0", false, K::On, 0},     {"CYCLE 86400001", false, K::On, 0},
        {"CYCLE 2s", false, K::On, 0},   {"CANCEL 5", false, K::On, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string why;
        const auto command = parseRelayCommand(c.payload, why);
        // Fatal on a mismatch, because the lines below dereference the command.
        ASSERT_EQ(command.has_value(), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(command->kind, c.kind);
        // The time of a CYCLE travels in the same pulse field, and commands without a time leave
        // it at 0.
        EXPECT_EQ(command->pulse.count(), c.ms);
    }
}

TEST(Payload, Masks)
{
    // Relays 3 and 4 have no name of their own and go by their number, so the key \"4\" finds the
    // last relay.
    const std::vector<std::string> labels = {"pump", "fan", "3", "4"};
    struct Case {
        // A view with its own length, because a plain C string would end at the NUL that some rows
        // carry on purpose.
        std::string_view payload;
        const char* expected;  // per relay: 1, 0, or - (keeps); empty: refused
    };
    // In the third row K2 and fan are both relay 2, and the OFF given for fan is what stands,
    // hence -0--. In the second, pump and 4 are set and the two relays between them keep their
    // state, hence 1--1.
    const Case cases[] = {
        {R"([1, 0, "ON", false])", "10 10"},
        {R"({"pump": "on", "4": 1})", "1--1"},
        {R"({"K2": true, "fan": "OFF"})", "-0--"},
        {R"([1, 0, 1])", ""},                  // too few
        {R"([1, 0, 1, 2])", ""},               // not a state
        {R"({"pumps": 1})", ""},               // no such relay
        {R"({"5": 1})", ""},                   // past the last relay
        {R"({})", ""},
        {R"("ON")", ""},
        {R"([1, 0, 1, )", ""},                 // not JSON
        // A payload is all of its bytes: the JSON library would stop at a
        // NUL and carry out what came before it.
        {std::string_view("[1, 0, 1, 0]\0garbage", 20), ""},
        {std::string_view("[1, 0, 1, 0]\0", 13), ""},
        {std::string_view("{\"pump\": 1}\0}", 14), ""},
        {R"([1, 0, 1, 0] [1])", ""},
        {R"([1, 0, 1, 0]x)", ""},
        {"[1, 0, 1, 0] \r\n", "1010"},          // blanks after the value are no more
        {R"({"pump": [[[[[[[[[[1]]]]]]]]]]})", ""},  // deeper than any mask
        {R"({"pump": 2E440})", ""},                  // a number past any double: refused, not thrown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string why;
        const auto mask = parseMask(c.payload, labels, why);
        std::string expected = c.expected;
        // Blanks in the expected text are there for reading only: '10 10' becomes 1010. What is
        // empty after this stands for a refusal.
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        if (expected.empty()) {
            EXPECT_FALSE(mask.has_value());
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(mask.has_value()) << why;
        std::string got;
        // An entry without a value is a relay the mask does not mention. It must stay distinct
        // from off, or a mask for one relay would switch the others.
        for (const auto& v : *mask) got += !v ? '-' : (*v ? '1' : '0');
        EXPECT_EQ(got, expected);
    }
    // Nested far deeper than any stack would walk: refused, and quickly.
    std::string why;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parseMask(deep, labels, why).has_value());
    // The reason is checked as well, since the same text could also be refused for holding no
    // valid state, and that would not show that the depth limit was what stopped it.
    EXPECT_NE(why.find("levels deep"), std::string::npos) << why;
}

TEST(Payload, BoardStateNamesEveryRelay)
{
    // The relay states are the words ON and OFF, while confirmed and online are JSON booleans. A
    // relay without a name appears under its number.
    const auto doc = nlohmann::json::parse(boardStateJson({"pump", "2"}, {1, 0}, false, true));
    EXPECT_EQ(doc["relays"]["pump"], "ON");
    EXPECT_EQ(doc["relays"]["2"], "OFF");
    EXPECT_EQ(doc["confirmed"], false);
    EXPECT_EQ(doc["online"], true);
}

// labgrid's MQTT power port takes only Online and Offline for availability.
TEST(ConfigFile, PayloadsForOtherClients)
{
    std::string error;
    const auto labgrid = parseConfig("payloads: {online: Online, offline: Offline}\n", "c.yaml", "pi", error);
    ASSERT_TRUE(labgrid) << error;
    // Keys that are not given keep their defaults: only online and offline were set, so on and off
    // stay ON and OFF.
    EXPECT_EQ(std::tie(labgrid->payloads.online, labgrid->payloads.offline, labgrid->payloads.on, labgrid->payloads.off),
              std::make_tuple("Online", "Offline", "ON", "OFF"));
    // Two payloads that are equal could not be told apart by a subscriber, so each pair must
    // differ. The whole message is compared, with the file name in front.
    const struct {
        const char* text;
        const char* error;
    } faults[] = {
        {"payloads: {online: up, offline: up}\n", "'payloads.online' and 'payloads.offline' must differ"},
        {"payloads: {on: '1', off: '1'}\n", "'payloads.on' and 'payloads.off' must differ"},
        {"payloads: {online: ''}\n", "'payloads.online' must hold 1 to 64 characters"},
        {"payloads: {up: x}\n", "unknown key 'up' in 'payloads'"},
        {"payloads: Online\n", "'payloads' must hold keys such as 'online:'"},
    };
    for (const auto& f : faults) {
        error.clear();
        EXPECT_FALSE(parseConfig(f.text, "c.yaml", "pi", error)) << f.text;
        EXPECT_EQ(error, std::string("c.yaml: ") + f.error);
    }
}

// Two hosts of one name (cloned images) get client ids of their own.
TEST(ConfigFile, DefaultClientIdCarriesTheMachineId)
{
    servicetest::TempDir dir;
    // A valid id is 32 hex digits, here followed by a line break that must not end up in the
    // result. The short file holds 16 digits and counts as no id at all, just like an empty or a
    // missing file.
    dir.write("machine-id", "0123456789abcdef0123456789abcdef\n");
    dir.write("short", "0123456789abcdef\n");
    dir.write("empty", "");
    EXPECT_EQ(platform::machineId(dir.file("machine-id")), "0123456789abcdef0123456789abcdef");
    for (const char* bad : {"short", "empty", "missing"}) EXPECT_EQ(platform::machineId(dir.file(bad)), "") << bad;

    std::string error;
    const auto one = parseConfig("", "c.yaml", "pi", error, platform::machineId(dir.file("machine-id")));
    ASSERT_TRUE(one) << error;
    // The default id takes the first 12 digits of the machine id, so 0123456789abcdef...
    // contributes 0123456789ab. The second machine below differs within those 12, which is what
    // keeps the two hosts apart.
    EXPECT_EQ(one->clientId, "quillond-pi-0123456789ab");
    const auto other = parseConfig("", "c.yaml", "pi", error, "fedcba9876543210fedcba9876543210");
    ASSERT_TRUE(other) << error;
    EXPECT_NE(one->clientId, other->clientId);
    // An id given in the file is taken as it is, without the host or the machine id added.
    const auto given = parseConfig("broker: {client_id: mine}\n", "c.yaml", "pi", error, "fedcba9876543210fedcba9876543210");
    ASSERT_TRUE(given) << error;
    EXPECT_EQ(given->clientId, "mine");

    // The whole topic tree is in the default id: trees that differ only in
    // their prefix never share a session; the default prefix keeps its id.
    const char* machine = "0123456789abcdef0123456789abcdef";
    std::set<std::string> ids;
    // farm-1, farm_1 and 'farm 1' would become one id if unsuitable characters were merely
    // replaced by a common one. insert() reports false for an id already seen, so a collision
    // fails at the prefix that causes it.
    for (const char* prefix : {"quillon", "farm1", "farm-1", "farm_1", "farm 1", "quillon-tree"}) {
        const auto c = parseConfig(std::string("topic_prefix: \"") + prefix + "\"\n", "c.yaml", "pi", error, machine);
        ASSERT_TRUE(c) << error;
        EXPECT_TRUE(ids.insert(c->clientId).second) << prefix << ": " << c->clientId;
        EXPECT_EQ(c->clientId.find_first_of("/+# "), std::string::npos) << c->clientId;
    }
    EXPECT_TRUE(ids.count("quillond-pi-0123456789ab"));
    // A tree under another prefix is joined with underscores, the default tree with hyphens, so
    // the two forms differ even before the names are compared.
    EXPECT_TRUE(ids.count("quillond_farm1_pi_0123456789ab"));
}

TEST(ConfigFile, DefaultsAndFields)
{
    std::string error;
    const auto defaults = parseConfig("", "c.yaml", "bench-host", error);
    ASSERT_TRUE(defaults) << error;
    EXPECT_EQ(defaults->brokerHost, "localhost");
    EXPECT_EQ(defaults->brokerPort, 1883);
    EXPECT_EQ(defaults->topicPrefix, "quillon");
    EXPECT_EQ(defaults->host, "bench-host");
    // No machine id was passed here, so the default id ends after the host name.
    EXPECT_EQ(defaults->clientId, "quillond-bench-host");
    EXPECT_EQ(defaults->discoveryPrefix, "homeassistant");
    EXPECT_EQ(defaults->powerOn, PowerOn::Off);
    EXPECT_FALSE(defaults->allOffAtExit);

    // The device paths and files named here need not exist: this test only looks at what the
    // fields come to.
    const auto full = parseConfig(R"(
broker: {host: mqtt.lab, keepalive: 60, credentials: /etc/q/cred, tls: {ca_file: /etc/q/ca.pem}}
topic_prefix: relays
host: rig-2
discovery: off
programs: /srv/programs
power_on: keep
boards: {rack: {power_on: last}}
all_off_at_exit: true
)",
                                  "c.yaml", "bench-host", error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->brokerPort, 8883);  // the TLS port when none is given
    EXPECT_TRUE(full->tls.enabled);
    EXPECT_EQ(full->credentialsFile, "/etc/q/cred");
    // 'discovery: off' is stored as an empty prefix, the same value that turns discovery off in a
    // TopicLayout.
    EXPECT_EQ(full->discoveryPrefix, "");
    // A board's own setting goes before the general one: rack has last, and any board without an
    // entry falls back to keep.
    EXPECT_EQ(full->powerOnOf("rack"), PowerOn::Last);
    EXPECT_EQ(full->powerOnOf("other"), PowerOn::Keep);
    EXPECT_TRUE(full->allOffAtExit);
}

TEST(ConfigFile, FaultsNameTheField)
{
    // Each row pairs a faulty text with a part its message must hold. A nested field is named by
    // its full path, such as boards.rack.power_on, so the user can find it. A key given twice is a
    // fault, because otherwise one of the two values would be dropped without a word.
    const std::pair<const char*, const char*> cases[] = {
        {"broker: {port: 0}", "broker.port"},
        {"broker: {port: http}", "broker.port"},
        {"broker: {keepalive: 1}", "broker.keepalive"},
        {"broker: {password: x}", "unknown key 'password'"},  // secrets only through the credentials file
        {"broker: {tls: {cert_file: c.pem}}", "key_file"},
        {"topic_prefix: a/b", "topic_prefix"},
        {"host: 'lab+1'", "host"},
        {"power_on: on", "power_on"},
        {"boards: {rack: {power_on: sometimes}}", "boards.rack.power_on"},
        {"all_off_at_exit: maybe", "all_off_at_exit"},
        {"broker: [1, 2]", "broker"},
        {"[", "not YAML"},
        {"http: {port: 1}\nhttp: {port: 2}", "line 2: 'http' is given twice"},
        {"http: {listen: 127.0.0.1, port: 1, listen: 127.0.0.2}", "line 1: 'http.listen' is given twice"},
        {"boards: {rack: {power_on: off}, rack: {power_on: keep}}", "'boards.rack' is given twice"},
        {"host: caf\xE9", "line 1: not UTF-8 text"},
    };
    for (const auto& [text, field] : cases) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseConfig(text, "c.yaml", "h", error));
        EXPECT_NE(error.find("c.yaml: "), std::string::npos) << error;
        EXPECT_NE(error.find(field), std::string::npos) << error;
    }
    // The host name handed in by the caller is checked like one from the file. It becomes a level
    // of the topics, and a slash would make two levels of it.
    std::string error;
    EXPECT_FALSE(parseConfig("", "c.yaml", "bad/host", error)) << "a host name that cannot be a topic level";
}

TEST(ConfigFile, SecretsInTheClearOffLoopbackAreWarnedOf)
{
    struct Case {
        std::string text;
        std::vector<const char*> warnings;  // a part of each, in order
    };
    const Case cases[] = {
        {"broker: {host: mqtt.lab, credentials: /c}", {"broker credentials go to mqtt.lab:1883 without TLS"}},
        {"broker: {host: 10.0.0.2, port: 1884, credentials: /c}", {"10.0.0.2:1884"}},
        {"broker: {host: mqtt.lab, credentials: /c, tls: {ca_file: /ca}}", {}},
        {"broker: {host: mqtt.lab}", {}},  // anonymous: nothing to read
        {"broker: {host: localhost, credentials: /c}", {}},
        {"broker: {host: 127.0.0.1, credentials: /c}", {}},
        {"broker: {host: '::1', credentials: /c}", {}},
        {"broker: off\nhttp: {listen: 0.0.0.0, tokens: /t}", {"http: tokens come to 0.0.0.0:8080 without TLS"}},
        {"broker: off\nhttp: {listen: 0.0.0.0, tokens: /t, tls: {cert_file: /c, key_file: /k}}", {}},
        {"broker: off\nhttp: {listen: 127.0.0.1, tokens: /t}", {}},
        {"broker: {host: mqtt.lab, credentials: /c}\nhttp: {listen: '::', tokens: /t}",
         {"broker credentials", "http: tokens come to :::8080"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto config = parseConfig(c.text, "c.yaml", "h", error);
        ASSERT_TRUE(config) << error;
        const auto warnings = plaintextSecretWarnings(*config);
        // Fatal on a mismatch, as the loop below uses the index of one list in the other.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i)
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
    }
}

TEST(CredentialsFile, ReadAndFaultsNeverQuoteTheSecret)
{
    servicetest::TempDir dir;
    std::string error, warning;
    const auto good = loadCredentials(dir.write("good", "username: relay\npassword: s3cr3t-w0rd\n"), error, warning);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->username, "relay");
    EXPECT_EQ(good->password, "s3cr3t-w0rd");
    // From here only the owner can read or write the file, and the loader must have nothing to
    // warn about. The first load may have left a warning about wider permissions, so the text is
    // cleared before the second.
    std::filesystem::permissions(dir.file("good"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    warning.clear();
    ASSERT_TRUE(loadCredentials(dir.file("good"), error, warning));
    EXPECT_TRUE(warning.empty()) << warning;

    // The secret sits where a message could easily repeat it: in a file without a user name, in
    // broken YAML, and as the whole text. The last check searches for the first letters of the
    // secret only, so a shortened quote is caught as well.
    for (const char* text : {"password: s3cr3t-w0rd\n", "username: [s3cr3t-w0rd\n", "s3cr3t-w0rd"}) {
        error.clear();
        EXPECT_FALSE(loadCredentials(dir.write("bad", text), error, warning));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    }
    EXPECT_FALSE(loadCredentials(dir.file("missing"), error, warning));
}

TEST(BenchFile, BoardsAndFaults)
{
    std::string error;
    const auto bench = parseBench(R"(
boards:
  - {name: rack, type: DOGWOOD-BOARD, device: /dev/serial/by-id/x, relay-names: [pump, fan]}
  - {name: lamp, type: cedar, serial: QHID8, relays: 8}
  - {name: strip, type: birch, device: /dev/ttyUSB1, relays: 4}
  - {name: left, type: cedar, usb-port: 1-1.4}
)",
                                  "b.yaml", error);
    ASSERT_TRUE(bench) << error;
    ASSERT_EQ(bench->size(), 4u);
    // No relay count is given for rack, so it comes from the board type, which has 16.
    EXPECT_EQ((*bench)[0].relays, 16);
    // Names go to the relays in order and the rest are called by number: two names over three
    // relays give pump, fan and 3.
    EXPECT_EQ(relayLabels((*bench)[0], 3), (std::vector<std::string>{"pump", "fan", "3"}));
    EXPECT_EQ((*bench)[1].type, CEDARBOARD);
    EXPECT_EQ((*bench)[3].usbPort, "1-1.4");

    // What a board must give depends on its type: a birch cannot report its relay count and has to
    // state it, and a cedar is found by its serial number and not by a device path. Names must be
    // unique among the boards and among the relays of one board, and program is reserved because
    // it is a topic level of its own.
    const std::pair<const char*, const char*> faults[] = {
        {"boards: [{name: a, type: elm, device: /dev/x}]", "unknown board type 'elm'"},
        {"boards: [{name: a, type: alder, device: /d}, {name: a, type: alder, device: /e}]", "another board has this name"},
        {"boards: [{name: a, type: alder, device: /d}, {name: b, type: alder, device: /d}]", "board a is on /d too"},
        {"boards: [{name: a, type: alder, device: /d, relays: 3}]", "not 3"},
        {"boards: [{name: a, type: birch, device: /d}]", "cannot report its relay count"},
        {"boards: [{name: a, type: cedar, device: /d}]", "give the module's serial number"},
        {"boards: [{name: a/b, type: alder, device: /d}]", "board a/b: name:"},
        {"boards: [{name: program, type: alder, device: /d}]", "'program' is a topic of its own"},
        {"boards: [{name: a, type: birch, device: /d, relays: 2, relay-names: [x, y, z]}]", "3 names for 2"},
        {"boards: [{name: a, type: alder, device: /d, relay-names: [x, x]}]", "'x' names two relays"},
        {"boards: [{name: a, type: alder, device: /d, relay_names: [x]}]", "unknown field"},
    };
    for (const auto& [text, fault] : faults) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseBench(text, "b.yaml", error));
        EXPECT_NE(error.find(fault), std::string::npos) << error;
        // rfind with position 0 looks at the start only, so this asks that the message begins with
        // the file name.
        EXPECT_EQ(error.rfind("b.yaml", 0), 0u) << error;
    }
}

// The examples the package installs load as they stand, and the config's
// values are the defaults it says they are.
TEST(PackagedExamples, LoadAsTheyStand)
{
    std::string error;
    // Both configs are given the same host name, rig, or the comparison of the hosts below would
    // fail for no good reason.
    const auto config = loadConfig(QUILLON_SOURCE_DIR "/packaging/examples/quillond.yaml", "rig", error);
    ASSERT_TRUE(config) << error;
    const auto defaults = parseConfig("", "defaults", "rig", error);
    ASSERT_TRUE(defaults) << error;
    // Compared field by field, so changing a default in the code without changing the example
    // fails at the field concerned.
    EXPECT_EQ(config->brokerHost, defaults->brokerHost);
    EXPECT_EQ(config->brokerPort, defaults->brokerPort);
    EXPECT_EQ(config->keepalive, defaults->keepalive);
    EXPECT_EQ(config->credentialsFile, defaults->credentialsFile);
    EXPECT_EQ(config->tls.enabled, defaults->tls.enabled);
    EXPECT_EQ(config->topicPrefix, defaults->topicPrefix);
    EXPECT_EQ(config->host, defaults->host);
    EXPECT_EQ(config->discoveryPrefix, defaults->discoveryPrefix);
    EXPECT_EQ(config->programsDir, defaults->programsDir);
    EXPECT_EQ(config->powerOn, defaults->powerOn);
    EXPECT_EQ(config->allOffAtExit, defaults->allOffAtExit);

    // QUILLON_SOURCE_DIR has to be a string literal set by the build, since it is joined to the
    // path by placing the two side by side.
    const auto bench = loadBench(QUILLON_SOURCE_DIR "/packaging/examples/bench.yaml", error);
    ASSERT_TRUE(bench) << error;
    EXPECT_EQ(bench->size(), 2u);
}

// A relay name that cannot stand in a topic, or would read as another
// relay's number, leaves its relay known by the number, and says so.
TEST(BenchFile, RelayNamesThatCannotBeTopicsGoByNumber)
{
    std::string error;
    // Relay 1 named '2' would read as relay 2, and K7 as relay 7. set is the last level of the
    // command topics, a/b would be two levels and + is a wildcard. The ~ is YAML's null, so relay
    // 6 simply has no name.
    const auto bench = parseBench(
        "boards: [{name: a, type: alder, device: /d, relays: 8, relay-names: ['2', set, 'a/b', K7, '+', ~, ok]}]",
        "b.yaml", error);
    ASSERT_TRUE(bench) << error;
    std::vector<std::string> warnings;
    EXPECT_EQ(relayLabels((*bench)[0], 8, &warnings),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "ok", "8"}));
    // Six relays go by number where a name was listed, but only five are warned about: relay 6 was
    // left without a name on purpose.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_NE(warnings[0].find("relay 1 is named '2'"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("relay 2 is named 'set'"), std::string::npos) << warnings[1];

    // A bench made in memory skips the file's checks: a name that is not
    // UTF-8 can be no topic either, and the warning escapes it.
    quillon::BenchBoard latin = (*bench)[0];
    latin.relayNames = {"caf\xE9"};
    warnings.clear();
    // Both labels are numbers, for different reasons: relay 1 has a name that cannot be used,
    // relay 2 has none. Only the first gives a warning.
    EXPECT_EQ(relayLabels(latin, 2, &warnings), (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("is named 'caf\\xE9'"), std::string::npos) << warnings[0];
}

TEST(Routing, DiscoveryConfigsAreReadBack)
{
    // Two layouts of discovery topic have to be recognised: the device form with one level before
    // config, and the older switch form with two. Both are subscribed to, so that what the broker
    // still holds can be read back and cleaned up.
    EXPECT_EQ(routeTopic(kLayout, "homeassistant/device/quillon_lab_rack/config").route, Route::DiscoveryConfig);
    EXPECT_EQ(routeTopic(kLayout, "homeassistant/switch/quillon_lab/rack_pump/config").route, Route::DiscoveryConfig);
    const auto subscriptions = kLayout.subscriptions();
    for (const char* pattern : {"homeassistant/device/+/config", "homeassistant/switch/+/+/config"})
        EXPECT_NE(std::find(subscriptions.begin(), subscriptions.end(), pattern), subscriptions.end()) << pattern;
}

// The device of a board: its relays' switches and pulse buttons, its
// connectivity, the origin, and the host's device above it.
TEST(Discovery, OneDeviceConfigPerBoard)
{
    DiscoveryOrigin origin;
    origin.host = "lab";
    origin.version = "1.0";
    // The last value is the length of a pulse in milliseconds, which comes back below as the
    // button's payload PULSE 250. The hyphen in rack-1 is there on purpose: ids keep it, entity
    // ids cannot.
    const DiscoveryBoard board{"rack-1", "CEDAR-BOARD", {"pump", "2"}, "QAAMZ", 250};
    const RetainedMessage m = boardDiscovery(kLayout, origin, board);
    EXPECT_EQ(m.topic, "homeassistant/device/quillon_lab_rack-1/config");
    const auto doc = nlohmann::json::parse(m.payload);
    EXPECT_EQ(doc["o"], (nlohmann::json{{"name", "Quillon"}, {"sw_version", "1.0"}}));
    EXPECT_EQ(doc["dev"]["identifiers"], nlohmann::json::array({"quillon_lab_rack-1"}));
    EXPECT_EQ(doc["dev"]["model"], "CEDAR-BOARD");
    EXPECT_EQ(doc["dev"]["serial_number"], "QAAMZ");
    EXPECT_EQ(doc["dev"]["via_device"], "quillon_lab");
    EXPECT_FALSE(doc["dev"].contains("sw_version")) << "Quillon's version is the origin's, not the board's firmware";

    const auto& cmps = doc["cmps"];
    // Two relays with a switch and a pulse button each make four, and the board's connectivity is
    // the fifth.
    ASSERT_EQ(cmps.size(), 5u);
    // A plain name keeps the unique_id of earlier releases: settings survive.
    const auto& sw = cmps["quillon_lab_rack-1_pump"];
    EXPECT_EQ(sw["p"], "switch");
    EXPECT_EQ(sw["unique_id"], "quillon_lab_rack-1_pump");
    // An entity id allows no hyphen, so rack-1 becomes rack_1 here, while the unique_id above
    // keeps the name as it is.
    EXPECT_EQ(sw["default_entity_id"], "switch.lab_rack_1_pump");
    EXPECT_FALSE(sw.contains("object_id"));
    EXPECT_EQ(sw["command_topic"], "quillon/lab/rack-1/pump/set");
    EXPECT_EQ(sw["state_topic"], "quillon/lab/rack-1/pump/state");
    // With the mode 'all', a switch is available only while both topics say so. The second is the
    // status of the board itself, so a relay shows as unavailable when its board is offline though
    // the service still runs.
    EXPECT_EQ(sw["availability_mode"], "all");
    ASSERT_EQ(sw["availability"].size(), 2u);
    EXPECT_EQ(sw["availability"][1]["topic"], "quillon/lab/rack-1/status");
    EXPECT_EQ(sw["retain"], false);
    const auto& pulse = cmps["quillon_lab_rack-1_2_pulse"];
    EXPECT_EQ(pulse["p"], "button");
    EXPECT_EQ(pulse["command_topic"], "quillon/lab/rack-1/2/set");
    EXPECT_EQ(pulse["payload_press"], "PULSE 250");
    EXPECT_EQ(pulse["default_entity_id"], "button.lab_rack_1_2_pulse");
    // The double underscore keeps this id apart from that of a relay named connectivity, which
    // would have a single one.
    const auto& status = cmps["quillon_lab_rack-1__connectivity"];
    EXPECT_EQ(status["p"], "binary_sensor");
    EXPECT_EQ(status["device_class"], "connectivity");
    EXPECT_EQ(status["entity_category"], "diagnostic");
    EXPECT_EQ(status["state_topic"], "quillon/lab/rack-1/status");
    ASSERT_EQ(status["availability"].size(), 1u) << "it reports the board offline, so only the service's status";
    // Every entity id Home Assistant accepts: lower case, single '_'.
    for (const auto& [id, component] : cmps.items()) {
        const std::string entityId = component["default_entity_id"];
        EXPECT_EQ(entityId.find("__"), std::string::npos) << entityId;
        EXPECT_EQ(entityId.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_."), std::string::npos) << entityId;
        EXPECT_EQ(component["unique_id"], id);
    }
    // Without a discovery prefix there is nowhere to publish, and the empty topic says so to the
    // caller.
    EXPECT_TRUE(boardDiscovery(TopicLayout{"quillon/lab", ""}, origin, board).topic.empty());

    // bad/name could not be one topic level, so that program is left out. The other one brings
    // three components, and the host's connectivity makes four.
    const auto host = nlohmann::json::parse(hostDiscovery(kLayout, origin, {"walk", "bad/name"}).payload);
    EXPECT_EQ(host["dev"]["identifiers"], nlohmann::json::array({"quillon_lab"}));
    EXPECT_EQ(host["cmps"].size(), 4u) << "connectivity, and run, stop and state of the one valid program";
    EXPECT_EQ(host["cmps"]["quillon_lab_program_walk_run"]["command_topic"], "quillon/lab/program/walk/run");
    EXPECT_EQ(host["cmps"]["quillon_lab_program_walk_stop"]["p"], "button");
    EXPECT_EQ(host["cmps"]["quillon_lab_program_walk_state"]["state_topic"], "quillon/lab/program/walk/state");
}

TEST(Discovery, IdsOfDifferentNamesNeverCollide)
{
    using Names = std::vector<std::string>;
    // Each pair would give the same id if odd characters were replaced and the parts joined with
    // underscores. The fourth needs no odd character: a with b_c, and a_b with c, both join to
    // a_b_c.
    const std::pair<Names, Names> pairs[] = {
        {{"lab", "rack", "pump 1"}, {"lab", "rack", "pump_1"}},
        {{"lab", "rack", "Pumpe-\xC3\xA4"}, {"lab", "rack", "Pumpe-\xC3\xB6"}},
        {{"lab", "a.b", "1"}, {"lab", "a_b", "1"}},
        {{"lab", "a", "b_c"}, {"lab", "a_b", "c"}},
        {{"rig.3", "rack", "1"}, {"rig_3", "rack", "1"}},
        {{"rig.3"}, {"rig_3"}},
    };
    for (const auto& [a, b] : pairs) {
        const std::string idA = discoveryId(a);
        const std::string idB = discoveryId(b);
        SCOPED_TRACE(idA + " / " + idB);
        EXPECT_NE(idA, idB);
        // The ids stand in discovery topics, which take letters, digits, underscore and hyphen, so
        // names with blanks, dots or umlauts must come out in these characters.
        EXPECT_EQ(idA.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
                  std::string::npos);
        // The id must be the same on each call. If it changed, Home Assistant would take the board
        // for a new device and its settings would be lost.
        EXPECT_EQ(idA, discoveryId(a)) << "stable";
    }
    EXPECT_EQ(discoveryId({"lab", "rack", "pump"}), "quillon_lab_rack_pump") << "plain names as before";
}

// Instances that differ only in their prefix: no id of one is an id of
// another, in any namespace Home Assistant keeps (devices, entities,
// discovery topics), and the default tree keeps the ids of earlier releases.
TEST(Discovery, TreesUnderOtherPrefixesHaveIdsOfTheirOwn)
{
    DiscoveryOrigin origin;
    origin.host = "lab";
    const DiscoveryBoard board{"rack", "DOGWOOD-BOARD", {"pump", "2"}, "", 500};
    // One set for each namespace, shared by all the prefixes and by both kinds of config, so a
    // clash between a board of one tree and a host of another is found too.
    std::set<std::string> topics, devices, entities, entityIds;
    // farm_1 and farm.1 are equal once the dot is replaced, and quillon-tree is the very word that
    // marks ids of other trees.
    for (const char* prefix : {"quillon", "farm1", "farm2", "farm_1", "farm.1", "quillon-tree"}) {
        SCOPED_TRACE(prefix);
        const TopicLayout layout{std::string(prefix) + "/lab", "homeassistant"};
        for (const RetainedMessage& m : {boardDiscovery(layout, origin, board), hostDiscovery(layout, origin, {"walk"})}) {
            EXPECT_TRUE(topics.insert(m.topic).second) << m.topic;
            const auto doc = nlohmann::json::parse(m.payload);
            EXPECT_TRUE(devices.insert(doc["dev"]["identifiers"][0].get<std::string>()).second);
            // Only the board's config points to a device above it, and that must be the host of
            // its own tree. Otherwise boards of one instance would show up under another.
            if (doc["dev"].contains("via_device")) {
                EXPECT_EQ(doc["dev"]["via_device"], treeDiscoveryId(layout, "lab"));
            }
            for (const auto& [id, component] : doc["cmps"].items()) {
                EXPECT_EQ(component["unique_id"], id);
                EXPECT_TRUE(entities.insert(id).second) << id;
                EXPECT_TRUE(entityIds.insert(component["default_entity_id"].get<std::string>()).second)
                    << component["default_entity_id"];
            }
        }
    }
    EXPECT_TRUE(topics.count("homeassistant/device/quillon_lab_rack/config")) << "the default tree as before";
    EXPECT_TRUE(entities.count("quillon_lab_rack_pump"));
    EXPECT_TRUE(entityIds.count("switch.lab_rack_pump"));
    EXPECT_TRUE(topics.count("homeassistant/device/quillon-tree_farm1_lab_rack/config"));
    EXPECT_TRUE(entities.count("quillon-tree_farm1_lab_rack_pump"));
    // Entity ids carry the prefix but not the quillon-tree marker, so they stay short: farm1 gives
    // switch.farm1_lab_rack_pump and the default tree switch.lab_rack_pump.
    EXPECT_TRUE(entityIds.count("switch.farm1_lab_rack_pump"));
}

// Under another prefix, the devices an earlier release made with the
// default tree's ids are this tree's to clear; the default tree's own
// devices of the same host are left alone.
TEST(Discovery, CleanupUnderAnotherPrefixClearsItsDevicesOfEarlierIds)
{
    DiscoveryOrigin origin;
    origin.host = "lab";
    const DiscoveryBoard board{"rack", "DOGWOOD-BOARD", {"pump"}, "", 500};
    const TopicLayout farm{"farm1/lab", "homeassistant"};
    const RetainedMessage now = boardDiscovery(farm, origin, board);
    const std::map<std::string, std::string> current = {{now.topic, now.payload}};
    // As earlier releases wrote farm1's board: the default tree's ids, farm1's topics.
    RetainedMessage earlier = boardDiscovery(kLayout, origin, board);
    std::string payload = earlier.payload;
    // The loop ends because the new text does not contain the text searched for. The ids inside
    // the payload are joined with underscores and do not match, so they stay those of the default
    // tree.
    for (std::size_t at; (at = payload.find("quillon/lab/")) != std::string::npos;)
        payload.replace(at, std::string("quillon/lab/").size(), "farm1/lab/");
    const RetainedMessage defaults = boardDiscovery(kLayout, origin, board);
    using Out = std::vector<std::pair<std::string, std::string>>;
    auto cleanup = [&](const std::string& topic, const std::string& text) {
        Out out;
        for (const auto& m : discoveryCleanup(farm, "lab", current, topic, text)) out.emplace_back(m.topic, m.payload);
        return out;
    };
    // This message and the next share one topic and the same ids. What tells them apart is the
    // topics inside the payload: those under farm1/lab are this tree's to clear, those under
    // quillon/lab are not. An empty payload is how a retained message is removed from the broker.
    EXPECT_EQ(cleanup(earlier.topic, payload), (Out{{earlier.topic, ""}}));
    EXPECT_EQ(cleanup(defaults.topic, defaults.payload), Out{}) << "the default tree's own";
    EXPECT_EQ(cleanup(now.topic, now.payload), Out{}) << "as published now";
}

// What the broker still holds from earlier runs, read back at connect.
TEST(Discovery, CleanupClearsWhatThisHostNoLongerServes)
{
    DiscoveryOrigin origin;
    origin.host = "lab";
    const RetainedMessage now = boardDiscovery(kLayout, origin, DiscoveryBoard{"rack", "DOGWOOD-BOARD", {"pump"}, "", 500});
    const RetainedMessage before =
        boardDiscovery(kLayout, origin, DiscoveryBoard{"rack", "DOGWOOD-BOARD", {"pump", "fan"}, "", 500});
    const RetainedMessage dropped = boardDiscovery(kLayout, origin, DiscoveryBoard{"old", "DOGWOOD-BOARD", {"1"}, "", 500});
    DiscoveryOrigin other = origin;
    other.host = "lab2";
    const RetainedMessage foreign = boardDiscovery(kLayout, other, DiscoveryBoard{"old", "DOGWOOD-BOARD", {"1"}, "", 500});
    const std::string waiting = boardDiscoveryTopic(kLayout, "lab", "waiting");
    // What the service publishes now, by topic. The empty payload for waiting marks a board that
    // is on the bench but whose config cannot be written yet, so its topic is known and must not
    // be cleared.
    const std::map<std::string, std::string> current = {{now.topic, now.payload}, {waiting, ""}};
    const std::string oldSwitch = "homeassistant/switch/quillon_lab/rack_pump/config";
    const std::string oldPayload = R"({"unique_id": "quillon_lab_rack_pump", "command_topic": "quillon/lab/rack/pump/set"})";
    const std::string goneSwitch = "homeassistant/switch/quillon_lab/rack_fan/config";
    const std::string gonePayload = R"({"unique_id": "quillon_lab_rack_fan", "command_topic": "quillon/lab/rack/fan/set"})";

    using Out = std::vector<std::pair<std::string, std::string>>;
    // Turns the resulting messages into pairs of topic and payload, so that a whole answer, with
    // its order, can be compared in one step.
    auto cleanup = [&](const std::string& topic, const std::string& payload) {
        Out out;
        for (const auto& m : discoveryCleanup(kLayout, "lab", current, topic, payload)) out.emplace_back(m.topic, m.payload);
        return out;
    };
    EXPECT_EQ(cleanup(dropped.topic, dropped.payload), (Out{{dropped.topic, ""}})) << "a board gone from the bench";
    EXPECT_EQ(cleanup(foreign.topic, foreign.payload), Out{}) << "another host's";
    EXPECT_EQ(cleanup(now.topic, now.payload), Out{}) << "as published now";
    EXPECT_EQ(cleanup(waiting, dropped.payload), Out{}) << "a board whose relays are not known yet keeps its config";
    // The order matters. The old topic is first told that a migration is coming, then the device
    // config that takes over the switch is sent, and only then is the old topic cleared. Clearing
    // first would make Home Assistant drop the entity along with its settings.
    EXPECT_EQ(cleanup(oldSwitch, oldPayload),
              (Out{{oldSwitch, R"({"migrate_discovery": true})"}, {now.topic, now.payload}, {oldSwitch, ""}}))
        << "an earlier release's switch is migrated";
    // The board is still served but has no relay fan any more, so nothing takes over this switch
    // and its topic is just cleared.
    EXPECT_EQ(cleanup(goneSwitch, gonePayload), (Out{{goneSwitch, ""}}));
    // The topic looks like this host's, but the command topic inside leads to lab2, so it is left
    // alone.
    EXPECT_EQ(cleanup("homeassistant/switch/quillon_lab/x/config", R"({"command_topic": "quillon/lab2/x/1/set"})"),
              Out{});
    // An empty payload means the topic is already cleared. Answering it would have the service
    // react to its own clearing.
    EXPECT_EQ(cleanup(now.topic, ""), Out{});

    // A relay dropped from the board: sent reduced to its platform, then left out.
    const Out shrink = cleanup(now.topic, before.payload);
    // Two messages for the same topic. The first keeps fan and its pulse button with nothing but
    // their platform, which tells Home Assistant to remove these two components. The second is the
    // config as it now stands. Leaving them out straight away would not remove them.
    ASSERT_EQ(shrink.size(), 2u);
    const auto reduced = nlohmann::json::parse(shrink[0].second);
    EXPECT_EQ(reduced["cmps"]["quillon_lab_rack_fan"], (nlohmann::json{{"p", "switch"}}));
    EXPECT_EQ(reduced["cmps"]["quillon_lab_rack_fan_pulse"], (nlohmann::json{{"p", "button"}}));
    EXPECT_EQ(shrink[1].second, now.payload);
}

TEST(ProgramNames, OnlyFilesInsideTheDirectory)
{
    servicetest::TempDir dir;
    const std::string programs = dir.path() + "/programs";
    std::filesystem::create_directory(programs);
    dir.write("programs/blink.yaml", "config: []\n");
    dir.write("outside.yaml", "config: []\n");
    // The link lies inside the directory but leads to a file outside, so looking at the name alone
    // would let it through.
    std::filesystem::create_symlink(dir.file("outside.yaml"), programs + "/escape.yaml");
    std::filesystem::create_directory(programs + "/sub");
    std::string why;
    // The result is the path with links resolved, so the expected one is made canonical too. The
    // temporary directory may itself be reached through a link.
    EXPECT_EQ(programFile(programs, "blink.yaml", why), std::filesystem::canonical(programs + "/blink.yaml").string());
    EXPECT_EQ(programFile(programs, "blink", why), std::filesystem::canonical(programs + "/blink.yaml").string());
    // sub/../blink.yaml would lead to a file that is allowed, but a program is given as a bare
    // name and not as a path, so it is refused all the same. The link is tried with and without
    // its ending, since the ending is added for names that lack it.
    for (const char* name : {"..", ".", "", "../outside.yaml", "sub/../blink.yaml", ".hidden", "escape.yaml",
                             "escape", "sub", "missing"}) {
        SCOPED_TRACE(name);
        why.clear();
        EXPECT_FALSE(programFile(programs, name, why));
        EXPECT_FALSE(why.empty());
    }
    EXPECT_FALSE(programFile("", "blink", why)) << "no programs directory configured";
}

}  // namespace

// Log lines: one line each, whatever they quote, and refusals limited per
// source with a count of what was left out.
// The MQTT intake: the network thread's side never waits for the handler;
// what finds the queue full is refused, counted and logged within a budget;
// what was taken is handled in order, all of it, before stop() returns.
TEST(MqttIntake, TakesWithoutWaitingRefusesVisiblyWhenFullAndLosesNothingTaken)
{
    using namespace std::chrono_literals;
    LogRecorder recorder;
    Log log{recorder.sink()};
    RefusalLog refusals(log, 5);
    // The lock, the condition and the flag form a gate that holds the handler until the test opens
    // it. This lets the queue fill up without depending on timing.
    std::mutex lock;
    std::condition_variable wake;
    bool open = false;
    std::vector<std::string> handled;
    // The last value is the number of messages that may wait, which the test sees again as the
    // upper limit of counts.waiting.
    Intake intake(
        [&](const std::string& topic, std::string_view payload, bool) {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return open; });
            handled.push_back(topic + "=" + std::string(payload));
        },
        log, refusals, 10);
    intake.start();
    const auto t0 = std::chrono::steady_clock::now();
    // The first is taken by the handler (which waits), then 10 queue; the
    // queue is swapped out whole, so allow for the batch in hand (which may
    // have left room for a later one after an earlier was refused).
    std::vector<std::string> taken;
    for (int i = 0; i < 40; ++i)
        if (intake.take("t/" + std::to_string(i), "ON", false)) taken.push_back("t/" + std::to_string(i) + "=ON");
    // The gate is still shut here, so if take() waited for the handler the loop would never end.
    // The limit of a second also catches shorter waits.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "taking never waits for the handler";
    const IntakeCounts counts = intake.counts();
    EXPECT_EQ(counts.taken + counts.refused, 40u);
    // At most 11 + 10 messages can be taken while the gate is shut: one with the handler, ten
    // waiting, and ten more if the queue was swapped out in between. Of 40, at least 19 are
    // therefore refused.
    EXPECT_GE(counts.refused, 40u - 11u - 10u);
    EXPECT_LE(counts.waiting, 10u);
    // With at least 19 refusals and a budget of 5, the log must stop at exactly 5, while the
    // counter goes on.
    EXPECT_EQ(recorder.count("mqtt: refused 't/"), 5u) << "within the budget";
    EXPECT_TRUE(recorder.contains("commands come faster than they are carried out"));
    {
        // The flag is set under the lock. Otherwise the handler could find it false, miss the
        // notification and then wait for good.
        std::lock_guard<std::mutex> guard(lock);
        open = true;
    }
    wake.notify_all();
    // stop() returns only when everything taken has been handled, so the list can be read below
    // without the lock.
    intake.stop();
    EXPECT_EQ(taken.size(), counts.taken);
    EXPECT_EQ(handled, taken) << "every message taken was handled, in order";
    intake.take("late", "ON", false);
    EXPECT_EQ(intake.counts().refused, counts.refused + 1) << "after stop: refused, and counted";
}

TEST(LogLines, ForgedLinesAreEscapedAndFloodsAreCounted)
{
    using namespace std::chrono_literals;
    LogRecorder recorder;
    Log log{recorder.sink()};
    // The message is 38 bytes up to the run of letters, which adds 120000. The log cuts the line
    // to about 2000 characters and states the full size, 120038 bytes, counted before the
    // escaping.
    log.warning("ignored x\nquillond: error: forged \x1B[2J" + std::string(120000, 'a'));
    ASSERT_EQ(recorder.lines().size(), 1u);
    const std::string line = recorder.lines()[0];
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1B'), std::string::npos);
    EXPECT_NE(line.find("x\\nquillond: error: forged \\x1B[2J"), std::string::npos);
    EXPECT_LT(line.size(), 2100u);
    EXPECT_NE(line.find("(120038 bytes)"), std::string::npos) << line.substr(line.size() - 40);

    {
        // Three lines per source in each 200 ms. The block around it matters: the destructor
        // writes the count still owed, and the last check looks for that line.
        RefusalLog refusals(log, 3, 200ms);
        // Numbers 0 to 2 are logged and 3 to 9 left out, which makes the 7 that the first line
        // after the pause reports. The second source has its own budget and is not held back by
        // the first.
        for (int i = 0; i < 10; ++i) refusals.warning("10.0.0.1", "refused " + std::to_string(i));
        refusals.warning("10.0.0.2", "refused other");
        EXPECT_EQ(recorder.count("refused "), 4u) << "three from the first source, one from the other";
        EXPECT_FALSE(recorder.contains("refused 3"));
        // Longer than the 200 ms window, so the first source gets a new budget.
        std::this_thread::sleep_for(250ms);
        refusals.warning("10.0.0.1", "refused again");
        EXPECT_TRUE(recorder.contains("refused again (7 more refusal(s) from 10.0.0.1 were not logged before)"));
        // With 'refused again' already logged, 11 and 12 use up the new budget of three and 13 is
        // left out. No further line follows to report it, so the destructor does.
        refusals.warning("10.0.0.1", "refused 11");
        refusals.warning("10.0.0.1", "refused 12");
        refusals.warning("10.0.0.1", "refused 13");
    }
    EXPECT_TRUE(recorder.contains("1 more refusal(s) from 10.0.0.1 were not logged")) << "said at the end";
}

// The service's own files are read only when they are regular files of a
// sane size, and a fault names its true cause.
TEST(ServiceFiles, OnlyRegularFilesOfSaneSizeWithTheTrueCause)
{
    servicetest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for reading normally waits until someone writes to it, so a loader that did
    // not look at the kind of file first would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("directory"));
    const std::string huge = dir.write("huge", "");
    std::filesystem::resize_file(huge, std::uintmax_t{100} << 20);  // sparse: no disk, never read
    const std::string big = dir.write("big", "");
    // 65 KiB lies between the two limits: too large for a token or credentials file, but within
    // the 1 MiB a config may have. That is why this row expects no cause for the config.
    std::filesystem::resize_file(big, 65 * 1024);
    struct Case {
        std::string path;
        const char* configCause;
        const char* smallFileCause;  // token and credentials files
    };
    const Case cases[] = {
        {dir.file("missing"), "no such file", "no such file"},
        {fifo, "not a regular file", "not a regular file"},
        {dir.file("directory"), "a directory", "a directory"},
        {huge, "larger than the 1 MiB limit", "larger than the 64 KiB limit"},
        {big, nullptr, "larger than the 64 KiB limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error, warning;
        if (c.configCause != nullptr) {
            EXPECT_FALSE(loadConfig(c.path, "h", error));
            // The message is compared as a whole: the path and the cause, with nothing about YAML,
            // which would lead the user to the wrong place.
            EXPECT_EQ(error, c.path + ": " + c.configCause);
        }
        EXPECT_FALSE(loadCredentials(c.path, error, warning));
        EXPECT_EQ(error, "credentials file " + c.path + ": " + c.smallFileCause);
        EXPECT_FALSE(Tokens::load(c.path, error, warning));
        EXPECT_EQ(error, "token file " + c.path + ": " + c.smallFileCause);
    }
    std::string error, warning;
    EXPECT_FALSE(loadCredentials(dir.write("twice", "username: a\npassword: s3cr3t\npassword: other\n"), error, warning));
    EXPECT_NE(error.find("line 3: 'password' is given twice"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
}
