#include "servicebench.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "boardtypes.h"
#include "config.h"
#include "topics.h"

namespace quillon::service {

namespace {

struct Fault {
    std::string message;
};

}  // namespace

const char* boardTypeName(relayboard type)
{
    const std::string_view name = screenName(type);
    return name.empty() ? "?" : name.data();
}

std::optional<std::vector<BenchBoard>> parseBench(const std::string& text, const std::string& source,
                                                  std::string& error)
{
    std::vector<BenchBoard> boards;
    try {
        YAML::Node root;
        try {
            root = YAML::Load(text);
        } catch (const YAML::Exception& e) {
            throw Fault{"not YAML: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")"};
        }
        if (!root.IsMap() || !root["boards"] || !root["boards"].IsSequence())
            throw Fault{"expected 'boards:' with a list of boards"};
        std::set<std::string> names, places;
        int index = 0;
        for (const auto& item : root["boards"]) {
            ++index;
            const std::string where = "board " + std::to_string(index);
            if (!item.IsMap()) throw Fault{where + ": expected 'name:', 'type:' and where it is"};
            for (const auto& kv : item) {
                static const std::set<std::string> allowed = {"name", "type", "device", "serial", "relays",
                                                              "relay_names"};
                if (!allowed.count(kv.first.Scalar())) throw Fault{where + ": unknown key '" + kv.first.Scalar() + "'"};
            }
            BenchBoard b;
            if (!item["name"] || !item["name"].IsScalar()) throw Fault{where + ": no 'name'"};
            b.name = item["name"].Scalar();
            if (!isTopicLevel(b.name) || b.name == kProgramLevel)
                throw Fault{where + ": the name '" + b.name + "' cannot be a topic level (no '/', '+', '#'; not '" +
                            kProgramLevel + "')"};
            const std::string named = "board '" + b.name + "'";
            if (!names.insert(b.name).second) throw Fault{named + ": the name is used twice"};
            if (!item["type"] || !item["type"].IsScalar()) throw Fault{named + ": no 'type'"};
            const BoardProfile* profile = findProfile(item["type"].Scalar());
            if (profile == nullptr)
                throw Fault{named + ": unknown type '" + item["type"].Scalar() +
                            "' (ALDER-BOARD, BIRCH-BOARD, CEDAR-BOARD, DOGWOOD-BOARD or alder, birch, cedar, dogwood)"};
            b.type = profile->type;
            if (b.type == CEDARBOARD) {
                if (!item["serial"] || !item["serial"].IsScalar() || item["serial"].Scalar().empty())
                    throw Fault{named + ": an HID module needs 'serial'"};
                b.serial = item["serial"].Scalar();
                if (item["device"]) throw Fault{named + ": an HID module is found by 'serial', not 'device'"};
                if (!places.insert("hid:" + b.serial).second) throw Fault{named + ": another board is at the same place"};
            } else {
                if (!item["device"] || !item["device"].IsScalar() || item["device"].Scalar().empty())
                    throw Fault{named + ": a serial board needs 'device'"};
                b.device = item["device"].Scalar();
                if (item["serial"]) throw Fault{named + ": a serial board is found by 'device', not 'serial'"};
                if (!places.insert(b.device).second) throw Fault{named + ": another board is at the same place"};
            }
            if (item["relays"]) {
                int n = 0;
                try {
                    n = item["relays"].as<int>();
                } catch (const YAML::Exception&) {
                    n = 0;
                }
                if (!allowsRelayCount(*profile, n))
                    throw Fault{named + ": " + boardTypeName(b.type) + " cannot have " +
                                (item["relays"].IsScalar() ? item["relays"].Scalar() : std::string("that many")) +
                                " relays"};
                b.relays = n;
            } else if (profile->countSource == RelayCountSource::Operator) {
                throw Fault{named + ": a " + boardTypeName(b.type) + " cannot report its relay count: give 'relays'"};
            } else if (profile->countSource == RelayCountSource::Fixed && !profile->relayCounts.empty()) {
                b.relays = profile->relayCounts[0];
            }
            if (const YAML::Node rn = item["relay_names"]) {
                if (!rn.IsSequence()) throw Fault{named + ": 'relay_names' must be a list"};
                std::set<std::string> seen;
                for (const auto& n : rn) {
                    if (!n.IsScalar()) throw Fault{named + ": a relay name must be a single value"};
                    const std::string name = n.Scalar();
                    if (!isTopicLevel(name) || name == "state" || name == "set" || name == "status")
                        throw Fault{named + ": relay name '" + name +
                                    "' cannot be a topic level (no '/', '+', '#'; not state, set or status)"};
                    // A name that reads as a relay number would make a topic
                    // mean two relays.
                    const std::string digits = name.substr(name[0] == 'K' || name[0] == 'k' ? 1 : 0);
                    if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                       [](unsigned char c) { return std::isdigit(c) != 0; }))
                        throw Fault{named + ": relay name '" + name + "' reads as a relay number"};
                    if (!seen.insert(name).second) throw Fault{named + ": relay name '" + name + "' is used twice"};
                    b.relayNames.push_back(name);
                }
                const int limit = b.relays > 0 ? b.relays : 16;
                if (static_cast<int>(b.relayNames.size()) > limit)
                    throw Fault{named + ": " + std::to_string(b.relayNames.size()) + " relay names for " +
                                std::to_string(limit) + " relays"};
            }
            boards.push_back(std::move(b));
        }
    } catch (const Fault& fault) {
        error = source + ": " + fault.message;
        return std::nullopt;
    } catch (const YAML::Exception& e) {
        error = source + ": " + e.msg;
        return std::nullopt;
    }
    return boards;
}

std::optional<std::vector<BenchBoard>> loadBench(const std::string& path, std::string& error)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = path + ": no such file";
        return std::nullopt;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    return parseBench(text.str(), path, error);
}

std::vector<std::string> relayLabels(const BenchBoard& board, int relayCount)
{
    std::vector<std::string> labels;
    for (int i = 0; i < relayCount; ++i) {
        const auto k = static_cast<std::size_t>(i);
        labels.push_back(k < board.relayNames.size() ? board.relayNames[k] : std::to_string(i + 1));
    }
    return labels;
}

}  // namespace quillon::service
