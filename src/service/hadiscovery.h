// Home Assistant MQTT discovery: one device per board, one switch per relay,
// available only while both the service and the board are online.
#pragma once

#include <string>
#include <vector>

#include "topics.h"

namespace quillon::service {

struct DiscoveryBoard {
    std::string name;                     // bench name, a topic level
    std::string model;                    // "DOGWOOD-BOARD"
    std::vector<std::string> relayLabels;  // topic levels, one per relay
};

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// Letters, digits, '_' and '-' only, as Home Assistant's ids want; every
// other byte becomes '_'.
std::string discoveryId(const std::string& text);

// The config messages of one board (retained). Empty when discovery is off.
std::vector<RetainedMessage> discoveryConfigs(const TopicLayout& layout, const std::string& host,
                                              const DiscoveryBoard& board, const std::string& version);

}  // namespace quillon::service
