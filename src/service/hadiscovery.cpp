#include "hadiscovery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "config.h"
#include "jsontext.h"
#include "textsafety.h"

namespace quillon::service {

namespace {

using Json = nlohmann::ordered_json;

// '_' does not count as plain because discoveryId() joins with it, and an empty name is refused so
// that it gets the hash. The test against 0x80 keeps the C locale from letting further letters in.
bool plainIdPart(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && (std::isalnum(u) || c == '-');
    });
}

// FNV-1a over each name with its length before it, so that no two lists of
// names give the same bytes; 32 bits are plenty to tell a bench's names apart.
std::string shortHash(const std::vector<std::string>& names)
{
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](unsigned char byte) {
        h ^= byte;
        h *= 1099511628211ULL;
    };
    for (const auto& name : names) {
        // {"ab", "c"} is mixed as 2:ab1:c and {"a", "bc"} as 1:a2:bc, although the joined letters
        // are the same.
        for (const char c : std::to_string(name.size()) + ":") mix(static_cast<unsigned char>(c));
        for (const char c : name) mix(static_cast<unsigned char>(c));
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The upper 32 bits are folded into the lower ones, which are then written as eight hex
    // digits, highest first.
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[((h ^ (h >> 32)) >> shift) & 0xF];
    return out;
}

// An entity id's object part as Home Assistant requires it: lower case,
// digits and single '_', none at either end.
std::string entitySlug(const std::string& id)
{
    std::string out;
    // A run of other bytes gives one '_', and none is written at the start: "Rig3_Pump--1_"
    // becomes "rig3_pump_1". A name in a non-Latin script may leave nothing of itself.
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u)) out += static_cast<char>(std::tolower(u));
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string defaultEntityId(const std::string& platform, const std::string& uniqueId)
{
    // Without the head every id starts with ("quillon_", or "quillon-tree_"
    // under another prefix): switch.rig3_pumps_pump, as earlier releases
    // named the entities, or switch.farm_rig3_pumps_pump.
    return platform + "." + entitySlug(uniqueId.substr(uniqueId.find('_') + 1));
}

// All topics in the list share one pair of payloads, so the service and its boards must report
// their status in the same words.
Json availabilityOf(const std::vector<std::string>& topics, const DiscoveryOrigin& origin)
{
    Json list = Json::array();
    for (const auto& topic : topics)
        list.push_back({{"topic", escapeNonUtf8(topic)},
                        {"payload_available", origin.online},
                        {"payload_not_available", origin.offline}});
    return list;
}

Json originOf(const DiscoveryOrigin& origin)
{
    return {{"name", "Quillon"}, {"sw_version", origin.version}};
}

// The name is escaped because the plain dump() at the end throws on invalid UTF-8. The unique id
// needs no escaping: discoveryId() yields ASCII only, and the suffixes added to it are ASCII too.
Json entity(const std::string& platform, const std::string& name, const std::string& uniqueId)
{
    Json c;
    c["p"] = platform;
    c["name"] = escapeNonUtf8(name);
    c["unique_id"] = uniqueId;
    c["default_entity_id"] = defaultEntityId(platform, uniqueId);
    return c;
}

// A relay's command entity: its commands are never retained (a restart of
// Home Assistant must not switch anything), and it is available only while
// the service and the board both are.
void commandEntity(Json& c, const Json& availability)
{
    c["retain"] = false;
    c["qos"] = 1;
    c["availability"] = availability;
    c["availability_mode"] = "all";
}

// The sensor reads a status topic directly, so the words for online and offline serve as its on
// and off payloads.
void connectivity(Json& c, const std::string& topic, const DiscoveryOrigin& origin)
{
    c["state_topic"] = escapeNonUtf8(topic);
    c["payload_on"] = origin.online;
    c["payload_off"] = origin.offline;
    c["device_class"] = "connectivity";
    c["entity_category"] = "diagnostic";
}

bool startsWith(std::string_view text, std::string_view head)
{
    return text.size() >= head.size() && text.substr(0, head.size()) == head;
}

// The discovery prefix's levels of a config topic: {"device", id} or
// {"switch", node, object}; empty when it is no config topic.
std::vector<std::string> configLevels(const TopicLayout& layout, std::string_view topic)
{
    // The slash belongs to the head, so that the prefix "ha" does not match a topic under "ha2/".
    const std::string head = layout.discoveryPrefix + "/";
    if (layout.discoveryPrefix.empty() || !startsWith(topic, head)) return {};
    std::vector<std::string> out;
    std::string_view rest = topic.substr(head.size());
    for (;;) {
        const auto slash = rest.find('/');
        // Without a further slash substr() takes the whole rest, so the last level is kept too.
        // After the prefix, "device/quillon_rig3/config" gives {"device", "quillon_rig3"}.
        out.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (out.empty() || out.back() != "config") return {};
    out.pop_back();
    return out;
}

// A device config whose components read or command this tree's topics.
bool drivesTree(const TopicLayout& layout, const Json& doc)
{
    const auto components = doc.find("cmps");
    if (components == doc.end() || !components->is_object()) return false;
    const std::string head = layout.base + "/";
    for (const auto& [id, component] : components->items()) {
        if (!component.is_object()) continue;
        for (const char* key : {"state_topic", "command_topic"}) {
            const auto topic = component.find(key);
            if (topic != component.end() && topic->is_string() && startsWith(topic->get<std::string>(), head))
                return true;
        }
    }
    return false;
}

}  // namespace

std::string discoveryId(const std::vector<std::string>& names)
{
    std::string out = "quillon";
    bool plain = true;
    for (const auto& name : names) {
        out += '_';
        if (plainIdPart(name)) {
            out += name;
            continue;
        }
        plain = false;
        for (const char c : name) {
            const auto u = static_cast<unsigned char>(c);
            out += u < 0x80 && (std::isalnum(u) || c == '-') ? c : '_';
        }
    }
    // {"rig3", "pumps"} gives "quillon_rig3_pumps"; {"rig3", "pump 1"} gives
    // "quillon_rig3_pump_1_" and eight hex digits. The hash covers the whole list, the plain names
    // included.
    if (!plain) out += "_" + shortHash(names);
    return out;
}

std::string treeDiscoveryId(const std::string& prefix, const std::string& host, std::vector<std::string> names)
{
    names.insert(names.begin(), host);
    if (prefix == kDefaultTopicPrefix) return discoveryId(names);
    names.insert(names.begin(), prefix);
    return "quillon-tree" + discoveryId(names).substr(std::string("quillon").size());
}

std::string treeDiscoveryId(const TopicLayout& layout, const std::string& host, std::vector<std::string> names)
{
    const std::string tail = "/" + host;
    const std::string& base = layout.base;
    const bool split = base.size() > tail.size() && base.compare(base.size() - tail.size(), tail.size(), tail) == 0;
    return treeDiscoveryId(split ? base.substr(0, base.size() - tail.size()) : base, host, std::move(names));
}

std::string boardDiscoveryTopic(const TopicLayout& layout, const std::string& host, const std::string& board)
{
    return layout.discoveryPrefix + "/device/" + treeDiscoveryId(layout, host, {board}) + "/config";
}

std::string hostDiscoveryTopic(const TopicLayout& layout, const std::string& host)
{
    return layout.discoveryPrefix + "/device/" + treeDiscoveryId(layout, host) + "/config";
}

RetainedMessage boardDiscovery(const TopicLayout& layout, const DiscoveryOrigin& origin, const DiscoveryBoard& board)
{
    if (layout.discoveryPrefix.empty()) return {};
    const std::string& host = origin.host;
    const std::string deviceId = treeDiscoveryId(layout, host, {board.name});
    const auto both = availabilityOf({layout.status(), layout.boardStatus(board.name)}, origin);

    Json doc;
    Json device;
    device["identifiers"] = Json::array({deviceId});
    device["name"] = escapeNonUtf8(board.name + " (" + host + ")");
    device["manufacturer"] = "Quillon";
    device["model"] = escapeNonUtf8(board.model);
    if (!board.serialNumber.empty()) device["serial_number"] = escapeNonUtf8(board.serialNumber);
    device["via_device"] = treeDiscoveryId(layout, host);
    doc["dev"] = std::move(device);
    doc["o"] = originOf(origin);
    Json components = Json::object();
    for (const auto& relay : board.relayLabels) {
        const std::string id = treeDiscoveryId(layout, host, {board.name, relay});
        Json sw = entity("switch", relay, id);
        sw["command_topic"] = escapeNonUtf8(layout.relaySet(board.name, relay));
        sw["state_topic"] = escapeNonUtf8(layout.relayState(board.name, relay));
        sw["payload_on"] = origin.onPayload;
        sw["payload_off"] = origin.offPayload;
        sw["state_on"] = origin.onPayload;
        sw["state_off"] = origin.offPayload;
        sw["optimistic"] = false;
        commandEntity(sw, both);
        components[id] = std::move(sw);

        const std::string pulseId = id + "_pulse";
        Json button = entity("button", relay + " pulse", pulseId);
        button["command_topic"] = escapeNonUtf8(layout.relaySet(board.name, relay));
        button["payload_press"] = "PULSE " + std::to_string(board.pulseMs);
        commandEntity(button, both);
        components[pulseId] = std::move(button);
    }
    // "__": a plain relay's id never has an empty part, and no hashed one
    // ends in a word.
    const std::string statusId = deviceId + "__connectivity";
    Json status = entity("binary_sensor", "Connection", statusId);
    connectivity(status, layout.boardStatus(board.name), origin);
    // Only the service's status: the sensor reports the board offline.
    status["availability"] = availabilityOf({layout.status()}, origin);
    components[statusId] = std::move(status);
    doc["cmps"] = std::move(components);
    return {boardDiscoveryTopic(layout, host, board.name), doc.dump()};
}

RetainedMessage hostDiscovery(const TopicLayout& layout, const DiscoveryOrigin& origin,
                              const std::vector<std::string>& programs)
{
    if (layout.discoveryPrefix.empty()) return {};
    const std::string& host = origin.host;
    const std::string deviceId = treeDiscoveryId(layout, host);
    Json doc;
    doc["dev"] = {{"identifiers", Json::array({deviceId})},
                  {"name", escapeNonUtf8("quillond (" + host + ")")},
                  {"manufacturer", "Quillon"},
                  {"model", "quillond"}};
    doc["o"] = originOf(origin);
    Json components = Json::object();
    const std::string statusId = deviceId + "__connectivity";
    Json status = entity("binary_sensor", "Connection", statusId);
    connectivity(status, layout.status(), origin);
    components[statusId] = std::move(status);
    const auto service = availabilityOf({layout.status()}, origin);
    for (const auto& program : programs) {
        if (!isTopicLevel(program)) continue;
        const std::string id = treeDiscoveryId(layout, host, {kProgramLevel, program});
        const std::string base = layout.base + "/" + kProgramLevel + "/" + program;
        for (const char* action : {"run", "stop"}) {
            const std::string actionId = id + "_" + action;
            Json button = entity("button", program + " " + action, actionId);
            button["command_topic"] = escapeNonUtf8(base + "/" + action);
            button["payload_press"] = action;
            button["retain"] = false;
            button["qos"] = 1;
            button["availability"] = service;
            components[actionId] = std::move(button);
        }
        const std::string stateId = id + "_state";
        Json sensor = entity("sensor", program + " state", stateId);
        sensor["state_topic"] = escapeNonUtf8(layout.programState(program));
        sensor["value_template"] = "{{ value_json.state }}";
        sensor["availability"] = service;
        components[stateId] = std::move(sensor);
    }
    doc["cmps"] = std::move(components);
    return {hostDiscoveryTopic(layout, host), doc.dump()};
}

std::vector<RetainedMessage> discoveryCleanup(const TopicLayout& layout, const std::string& host,
                                              const std::map<std::string, std::string>& current,
                                              const std::string& topic, std::string_view payload)
{
    const auto levels = configLevels(layout, topic);
    if (levels.empty() || payload.empty()) return {};
    // Anyone may publish there: read no deeper than a config of ours goes.
    std::string why;
    if (!parseJsonText(payload, why)) return {};
    const Json doc = Json::parse(payload, nullptr, false);
    if (!doc.is_object()) return {};
    const std::string hostId = treeDiscoveryId(layout, host);

    if (levels.size() == 2 && levels[0] == "device") {
        // Ours: made by Quillon, and the host's device or one hanging from it.
        const auto dev = doc.find("dev");
        const auto origin = doc.find("o");
        if (dev == doc.end() || !dev->is_object() || origin == doc.end() || !origin->is_object() ||
            origin->value("name", std::string()) != "Quillon")
            return {};
        const auto hangsFrom = [&](const std::string& id) {
            const auto ids = dev->find("identifiers");
            return dev->value("via_device", std::string()) == id ||
                   (ids != dev->end() && ids->is_array() && ids->size() == 1 && (*ids)[0] == id);
        };
        if (!hangsFrom(hostId)) {
            // Under another prefix, a release whose ids left the prefix out
            // made this tree's devices under the default tree's ids: ours
            // when they drive this tree's topics, and never current.
            const std::string legacyId = discoveryId({host});
            if (hostId == legacyId || !hangsFrom(legacyId) || !drivesTree(layout, doc)) return {};
            return {{topic, ""}};
        }
        const auto now = current.find(topic);
        if (now == current.end()) return {{topic, ""}};
        if (now->second.empty()) return {};  // a bench board whose relays are not known yet
        // Components gone from the device: Home Assistant removes one
        // when it is sent reduced to its platform, then left out.
        Json reduced = Json::parse(now->second, nullptr, false);
        const auto before = doc.find("cmps");
        if (!reduced.is_object() || before == doc.end() || !before->is_object()) return {};
        bool gone = false;
        for (const auto& [id, component] : before->items()) {
            if (reduced["cmps"].contains(id) || !component.is_object() || component.size() <= 1) continue;
            reduced["cmps"][id] = {{"p", component.value("p", std::string())}};
            gone = true;
        }
        if (!gone) return {};
        return {{topic, reduced.dump()}, {topic, now->second}};
    }

    if (levels.size() == 3 && levels[0] == "switch") {
        // A switch of an earlier release: ours when it drives this host's
        // topics.
        if (!doc.contains("command_topic") || !doc["command_topic"].is_string() ||
            !startsWith(doc["command_topic"].get<std::string>(), layout.base + "/"))
            return {};
        const std::string command = doc["command_topic"].get<std::string>().substr(layout.base.size() + 1);
        const auto board = current.find(boardDiscoveryTopic(layout, host, command.substr(0, command.find('/'))));
        if (board != current.end() && board->second.empty()) return {};  // decided once its relays are known
        const std::string uniqueId = doc.value("unique_id", std::string());
        for (const auto& [deviceTopic, config] : current) {
            const Json device = Json::parse(config, nullptr, false);
            if (!device.is_object() || !device.contains("cmps") || !device["cmps"].contains(uniqueId)) continue;
            // Home Assistant's documented order: hand the entity over, send
            // its new config, then clear the old one.
            return {{topic, R"({"migrate_discovery": true})"}, {deviceTopic, config}, {topic, ""}};
        }
        return {{topic, ""}};
    }
    return {};
}

}  // namespace quillon::service
