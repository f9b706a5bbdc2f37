// Home Assistant MQTT discovery, device-based: one retained config per board
// (its relays' switches and pulse buttons and its connectivity sensor) and
// one for the host's quillond (its own connectivity and, per program, a run
// and a stop button and a state sensor), the boards' devices hanging from
// the host's by `via_device`.
//
// What this host published earlier and no longer serves is found in the
// broker's store at connect (retained configs read back) and cleared, and
// the per-relay switch configs of earlier releases are migrated the way Home
// Assistant documents it, so entity settings and history survive.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "topics.h"

namespace quillon::service {

struct DiscoveryBoard {
    std::string name;                     // bench name, a topic level
    std::string model;                    // "DOGWOOD-BOARD"
    std::vector<std::string> relayLabels;  // topic levels, one per relay
    std::string serialNumber;             // an HID module's, or its USB port path; "" when unknown
    int pulseMs = 500;                    // what the pulse buttons send
};

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// Ids Home Assistant can take (letters, digits, '_', '-') that cannot
// collide: "quillon" and the names joined by '_'. A name that holds only
// letters, digits and '-' stands as it is (so ids of plain names stay those
// of earlier releases); otherwise every other byte becomes '_' and a short
// hash of the exact names is appended, since the readable form alone would
// be ambiguous ("pump 1" and "pump_1", board "a" relay "b_c" and board "a_b"
// relay "c").
std::string discoveryId(const std::vector<std::string>& names);

// The ids of one topic tree: a tree under the default prefix ("quillon")
// keeps the ids of earlier releases, discoveryId({host, names...}); under
// any other prefix they hold the prefix too and start "quillon-tree_"
// (discoveryId({prefix, host, names...}) with that head), so instances that
// differ only in their prefix never share an id, and no id of such a tree
// equals one of a default tree.
std::string treeDiscoveryId(const std::string& prefix, const std::string& host, std::vector<std::string> names = {});
// The same, with the prefix read from the layout's base (<prefix>/<host>).
std::string treeDiscoveryId(const TopicLayout& layout, const std::string& host, std::vector<std::string> names = {});

// The device config topic of a board, and of the host's quillond.
std::string boardDiscoveryTopic(const TopicLayout& layout, const std::string& host, const std::string& board);
std::string hostDiscoveryTopic(const TopicLayout& layout, const std::string& host);

struct DiscoveryOrigin {
    std::string host;
    std::string version;
    std::string onPayload = "ON";    // relay commands and states
    std::string offPayload = "OFF";
    std::string online = "online";   // the statuses
    std::string offline = "offline";
};

// The retained config of a board's device; empty topic when discovery is off.
RetainedMessage boardDiscovery(const TopicLayout& layout, const DiscoveryOrigin& origin, const DiscoveryBoard& board);
// The retained config of the host's own device, with these programs.
RetainedMessage hostDiscovery(const TopicLayout& layout, const DiscoveryOrigin& origin,
                              const std::vector<std::string>& programs);

// A retained config read back from the broker's store: what to publish
// (retained, in this order) so that nothing this host published earlier and
// no longer serves remains. `current` is every config published now (topic
// to payload; an empty payload for a bench board whose relays are not known
// yet, whose configs are kept). Configs of other hosts and other programs
// are left alone.
std::vector<RetainedMessage> discoveryCleanup(const TopicLayout& layout, const std::string& host,
                                              const std::map<std::string, std::string>& current,
                                              const std::string& topic, std::string_view payload);

}  // namespace quillon::service
