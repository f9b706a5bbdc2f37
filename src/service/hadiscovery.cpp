#include "hadiscovery.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "textsafety.h"

namespace quillon::service {

std::string discoveryId(const std::string& text)
{
    std::string out = text;
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-') c = '_';
    }
    return out;
}

std::vector<RetainedMessage> discoveryConfigs(const TopicLayout& layout, const std::string& host,
                                              const DiscoveryBoard& board, const std::string& version)
{
    std::vector<RetainedMessage> out;
    if (layout.discoveryPrefix.empty()) return out;
    const std::string node = discoveryId("quillon_" + host);  // groups the service's configs
    const std::string deviceId = discoveryId("quillon_" + host + "_" + board.name);
    for (std::size_t i = 0; i < board.relayLabels.size(); ++i) {
        const std::string& relay = board.relayLabels[i];
        const std::string object = discoveryId(board.name + "_" + relay);
        nlohmann::ordered_json config;
        config["name"] = escapeNonUtf8(relay);
        config["unique_id"] = deviceId + "_" + discoveryId(relay);
        config["object_id"] = discoveryId(host + "_" + board.name + "_" + relay);
        config["command_topic"] = escapeNonUtf8(layout.relaySet(board.name, relay));
        config["state_topic"] = escapeNonUtf8(layout.relayState(board.name, relay));
        config["payload_on"] = "ON";
        config["payload_off"] = "OFF";
        config["state_on"] = "ON";
        config["state_off"] = "OFF";
        config["retain"] = false;
        config["optimistic"] = false;
        config["qos"] = 1;
        config["availability"] = nlohmann::ordered_json::array(
            {{{"topic", layout.status()}, {"payload_available", "online"}, {"payload_not_available", "offline"}},
             {{"topic", escapeNonUtf8(layout.boardStatus(board.name))},
              {"payload_available", "online"},
              {"payload_not_available", "offline"}}});
        config["availability_mode"] = "all";
        config["device"] = {{"identifiers", nlohmann::ordered_json::array({deviceId})},
                            {"name", escapeNonUtf8(board.name + " (" + host + ")")},
                            {"manufacturer", "Quillon"},
                            {"model", escapeNonUtf8(board.model)},
                            {"sw_version", version}};
        out.push_back({layout.discoveryPrefix + "/switch/" + node + "/" + object + "/config", config.dump()});
    }
    return out;
}

}  // namespace quillon::service
