#include "config.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "hadiscovery.h"
#include "inputfile.h"
#include "textsafety.h"

namespace quillon::service {

namespace {

// Carries a finished message up to the public functions, which put the file name in front of it.
// It derives from nothing, so the handlers for YAML::Exception do not catch it and it needs a
// handler of its own.
struct Fault {
    std::string message;
};

// A config is a few dozen lines, a credentials file two, a token file one
// line per token.
constexpr std::uintmax_t kMaxConfigBytes = std::uintmax_t{1} << 20;
constexpr std::uintmax_t kMaxSecretBytes = 64 * 1024;

// yaml-cpp keeps both entries of a key given twice and answers lookups with
// the first: "listen:" twice would serve on the first address without a
// word. Throws a Fault naming the key and its second line.
void refuseDuplicateKeys(const YAML::Node& node, const std::string& where = "")
{
    // List items have no key of their own, so a duplicate inside one is reported under the path of
    // the list.
    if (node.IsSequence()) {
        for (const auto& item : node) refuseDuplicateKeys(item, where);
        return;
    }
    if (!node.IsMap()) return;
    // The set belongs to one map, so the same key at two levels is fine: 'host' at the top and
    // 'broker.host' do not clash.
    std::set<std::string> seen;
    for (const auto& item : node) {
        // A key that is itself a list or map has no text to compare. Such keys all become "?", so
        // two of them in one map count as a duplicate.
        const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string("?");
        const std::string path = where.empty() ? key : where + "." + key;
        if (!seen.insert(key).second)
            throw Fault{"line " + std::to_string(item.first.Mark().line + 1) + ": '" + path + "' is given twice"};
        refuseDuplicateKeys(item.second, path);
    }
}

// A key with nothing after it is null in YAML, not a scalar, and is refused here. A quoted empty
// string does pass, which is why callers that need text test for empty themselves.
std::string scalar(const YAML::Node& node, const std::string& field)
{
    if (!node.IsScalar()) throw Fault{"'" + field + "' must be a single value"};
    return node.Scalar();
}

// Returns a number only if the whole text is one and lies between low and high, both included. For
// example "80a" stops std::stoi after 2 of 3 characters and is refused, as is "0x50", where it
// stops after the leading 0.
int integer(const YAML::Node& node, const std::string& field, int low, int high)
{
    const std::string text = scalar(node, field);
    int value = 0;
    std::size_t used = 0;
    // std::stoi throws both for text without a number and for one too large for int. Setting used
    // to 0 sends both cases to the same message as a value out of range.
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high)
        throw Fault{"'" + field + "' must be a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not '" + text + "'"};
    return value;
}

// Works on the text as written, so quoted and bare spellings count alike. Anything outside the two
// lists throws instead of falling back to a default.
bool flag(const YAML::Node& node, const std::string& field)
{
    const std::string text = scalar(node, field);
    static const std::set<std::string> yes = {"true", "yes", "on", "True", "Yes", "On", "TRUE", "YES", "ON"};
    static const std::set<std::string> no = {"false", "no", "off", "False", "No", "Off", "FALSE", "NO", "OFF"};
    if (yes.count(text)) return true;
    if (no.count(text)) return false;
    throw Fault{"'" + field + "' must be true or false, not '" + text + "'"};
}

// Shared by the settings that can be switched off as a whole: broker, http, both tls keys and
// discovery. It does not throw, because other text may still be a valid value, such as a discovery
// prefix.
bool isOff(const std::string& text)
{
    return text == "off" || text == "false" || text == "no" || text == "Off" || text == "OFF" || text == "False";
}

PowerOn policy(const YAML::Node& node, const std::string& field)
{
    const std::string text = scalar(node, field);
    if (text == "off" || text == "false") return PowerOn::Off;  // YAML 1.1 readers may give either
    if (text == "last") return PowerOn::Last;
    if (text == "keep") return PowerOn::Keep;
    throw Fault{"'" + field + "' must be off, last or keep, not '" + text + "'"};
}

// Without this a misspelt optional key would leave its default in force silently. The node must
// already be known to be a map; an empty `where` stands for the top level.
void onlyKeys(const YAML::Node& map, const std::string& where, const std::set<std::string>& allowed)
{
    for (const auto& item : map) {
        const std::string key = item.first.Scalar();
        if (!allowed.count(key)) throw Fault{"unknown key '" + key + "'" + (where.empty() ? "" : " in '" + where + "'")};
    }
}

std::string topicLevel(const YAML::Node& node, const std::string& field)
{
    const std::string text = scalar(node, field);
    if (!isTopicLevel(text)) throw Fault{"'" + field + "' must be one topic level (no '/', '+', '#'), not '" + text + "'"};
    return text;
}

// Expects `out` to hold the defaults and is called only when the key is present. `http: off`
// leaves the API disabled, while any accepted map enables it.
void parseHttp(const YAML::Node& http, HttpConfig& out)
{
    if (http.IsScalar() && isOff(http.Scalar())) return;
    if (!(http.IsMap() || http.IsNull())) throw Fault{"'http' must be off or hold keys such as 'port:'"};
    out.enabled = true;
    // A bare `http:` means on with every default. Leaving here skips the loopback check at the
    // end, which the default listen address would pass anyway.
    if (http.IsNull()) return;
    onlyKeys(http, "http", {"listen", "port", "tokens", "tls", "page", "max_event_clients"});
    if (http["listen"]) out.listen = scalar(http["listen"], "http.listen");
    if (out.listen.empty()) throw Fault{"'http.listen' is empty"};
    if (http["port"]) out.port = integer(http["port"], "http.port", 0, 65535);
    if (http["tokens"]) {
        out.tokensFile = scalar(http["tokens"], "http.tokens");
        if (out.tokensFile.empty()) throw Fault{"'http.tokens' is empty"};
    }
    if (const YAML::Node tls = http["tls"]) {
        // A bare `tls:` is neither scalar nor map and ends in the last branch, so an empty key is
        // not read as either on or off.
        if (tls.IsScalar()) {
            if (!isOff(tls.Scalar())) throw Fault{"'http.tls' must be off or hold 'cert_file:' and 'key_file:'"};
        } else if (tls.IsMap()) {
            onlyKeys(tls, "http.tls", {"cert_file", "key_file"});
            if (tls["cert_file"]) out.certFile = scalar(tls["cert_file"], "http.tls.cert_file");
            if (tls["key_file"]) out.keyFile = scalar(tls["key_file"], "http.tls.key_file");
            // HttpConfig has no TLS flag: a non-empty certFile is what marks TLS as on, and
            // plaintextSecretWarnings relies on that. An empty map is therefore refused here,
            // unlike under broker.tls.
            if (out.certFile.empty() || out.keyFile.empty())
                throw Fault{"'http.tls' needs both 'cert_file' and 'key_file'"};
        } else {
            throw Fault{"'http.tls' must be off or hold 'cert_file:' and 'key_file:'"};
        }
    }
    if (http["page"]) {
        out.pageDir = scalar(http["page"], "http.page");
        if (out.pageDir.empty()) throw Fault{"'http.page' is empty"};
    }
    if (http["max_event_clients"])
        out.maxEventClients = integer(http["max_event_clients"], "http.max_event_clients", 1, 1000);
    // Without tokens anyone who reaches the port drives the relays: only
    // this machine may reach it then.
    if (out.tokensFile.empty() && !isLoopbackAddress(out.listen))
        throw Fault{"'http.listen' is " + out.listen +
                    ", not a loopback address: set 'http.tokens' (a token file) to serve other machines"};
}

void parsePayloads(const YAML::Node& node, Payloads& out)
{
    if (!node.IsMap()) throw Fault{"'payloads' must hold keys such as 'online:'"};
    onlyKeys(node, "payloads", {"online", "offline", "on", "off"});
    // Pairs each key with the field it fills, so the four share one length check. A key that is
    // absent keeps its default.
    for (auto [key, field] : {std::pair{"online", &out.online}, std::pair{"offline", &out.offline},
                              std::pair{"on", &out.on}, std::pair{"off", &out.off}}) {
        if (!node[key]) continue;
        *field = scalar(node[key], std::string("payloads.") + key);
        if (field->empty() || field->size() > 64)
            throw Fault{"'payloads." + std::string(key) + "' must hold 1 to 64 characters"};
    }
    // Compared after the loop so that a given text is also held against a default: `online:
    // offline` alone makes both "offline" and is refused. Equal texts would leave a subscriber
    // unable to tell the two states apart.
    if (out.online == out.offline) throw Fault{"'payloads.online' and 'payloads.offline' must differ"};
    // These texts also arrive as commands, so equal ones would make a command ambiguous.
    if (out.on == out.off) throw Fault{"'payloads.on' and 'payloads.off' must differ"};
}

}  // namespace

std::vector<std::string> plaintextSecretWarnings(const Config& config)
{
    std::vector<std::string> out;
    // Traffic to a loopback broker stays on this machine, so it draws no warning.
    if (config.brokerEnabled && !config.credentialsFile.empty() && !config.tls.enabled &&
        !isLoopbackAddress(config.brokerHost))
        out.push_back("broker credentials go to " + config.brokerHost + ":" + std::to_string(config.brokerPort) +
                      " without TLS: anyone on the way can read them (set broker.tls)");
    // parseHttp refuses a non-loopback address only when there are no tokens. Tokens without TLS
    // are accepted there and lead to this warning instead.
    if (config.http.enabled && !config.http.tokensFile.empty() && config.http.certFile.empty() &&
        !isLoopbackAddress(config.http.listen))
        out.push_back("http: tokens come to " + config.http.listen + ":" + std::to_string(config.http.port) +
                      " without TLS: anyone on the way can read them (set http.tls)");
    return out;
}

bool isLoopbackAddress(const std::string& address)
{
    if (address == "localhost" || address == "::1" || address == "[::1]") return true;
    // 127.0.0.0/8 as a dotted quad of plain decimal numbers.
    int parts = 0;
    // -1 means no digit seen yet in the current part, which tells an empty part from a zero. It
    // makes "127..0.1" and the empty string fail.
    int value = -1;
    int first = -1;
    for (std::size_t i = 0; i <= address.size(); ++i) {
        const char c = i < address.size() ? address[i] : '.';
        if (c == '.') {
            if (value < 0 || value > 255) return false;
            if (parts == 0) first = value;
            ++parts;
            value = -1;
        } else if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
            // Checking after each digit keeps value from overflowing on a long run of digits.
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    return parts == 4 && first == 127;
}

// Gives the same words that policy() accepts. They are string literals, so the pointer stays valid
// and must not be freed.
const char* powerOnName(PowerOn p)
{
    switch (p) {
    case PowerOn::Off: return "off";
    case PowerOn::Last: return "last";
    case PowerOn::Keep: return "keep";
    }
    return "?";
}

// The explicit length 4 puts the NUL into the set of refused characters; without it the string
// would end after '#'.
bool isTopicLevel(const std::string& text)
{
    // MQTT takes topics in UTF-8 only.
    return !text.empty() && text.find_first_of(std::string("/+#\0", 4)) == std::string::npos && isUtf8(text);
}

// A board without an entry follows the general power_on. That includes one listed under 'boards'
// with an empty map, since parseConfig stores an entry only when power_on is given.
PowerOn Config::powerOnOf(const std::string& board) const
{
    const auto it = boardPowerOn.find(board);
    return it == boardPowerOn.end() ? powerOn : it->second;
}

std::optional<Config> parseConfig(const std::string& text, const std::string& source,
                                  const std::string& machineHost, std::string& error, const std::string& machineId)
{
    Config config;
    // Every name in it may reach a topic, JSON or a log line.
    if (const std::size_t line = invalidUtf8Line(text); line != 0) {
        error = source + ": line " + std::to_string(line) + ": not UTF-8 text";
        return std::nullopt;
    }
    try {
        YAML::Node root;
        try {
            root = YAML::Load(text);
        } catch (const YAML::Exception& e) {
            throw Fault{"not YAML: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")"};
        }
        if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
        if (!root.IsMap()) throw Fault{"expected keys such as 'broker:' at the top"};
        refuseDuplicateKeys(root);
        onlyKeys(root, "", {"broker", "topic_prefix", "host", "discovery", "programs", "power_on", "boards",
                            "all_off_at_exit", "http", "state_dir", "payloads"});
        bool portGiven = false;
        const YAML::Node brokerNode = root["broker"];
        if (brokerNode && brokerNode.IsScalar() && isOff(brokerNode.Scalar())) {
            config.brokerEnabled = false;
        } else if (const YAML::Node broker = brokerNode) {
            if (!broker.IsMap()) throw Fault{"'broker' must be off or hold keys such as 'host:'"};
            onlyKeys(broker, "broker", {"host", "port", "client_id", "keepalive", "credentials", "tls"});
            if (broker["host"]) config.brokerHost = scalar(broker["host"], "broker.host");
            if (config.brokerHost.empty()) throw Fault{"'broker.host' is empty"};
            if (broker["port"]) {
                config.brokerPort = integer(broker["port"], "broker.port", 1, 65535);
                portGiven = true;
            }
            if (broker["client_id"]) {
                config.clientId = scalar(broker["client_id"], "broker.client_id");
                if (config.clientId.empty() || config.clientId.size() > 23 * 10)
                    throw Fault{"'broker.client_id' must hold 1 to 230 characters"};
            }
            if (broker["keepalive"]) config.keepalive = integer(broker["keepalive"], "broker.keepalive", 5, 3600);
            if (broker["credentials"]) {
                config.credentialsFile = scalar(broker["credentials"], "broker.credentials");
                if (config.credentialsFile.empty()) throw Fault{"'broker.credentials' is empty"};
            }
            if (const YAML::Node tls = broker["tls"]) {
                if (tls.IsScalar()) {
                    if (!isOff(tls.Scalar())) throw Fault{"'broker.tls' must be off or hold 'ca_file:' and the like"};
                } else if (tls.IsMap()) {
                    onlyKeys(tls, "broker.tls", {"ca_file", "cert_file", "key_file"});
                    config.tls.enabled = true;
                    if (tls["ca_file"]) config.tls.caFile = scalar(tls["ca_file"], "broker.tls.ca_file");
                    if (tls["cert_file"]) config.tls.certFile = scalar(tls["cert_file"], "broker.tls.cert_file");
                    if (tls["key_file"]) config.tls.keyFile = scalar(tls["key_file"], "broker.tls.key_file");
                    if (config.tls.certFile.empty() != config.tls.keyFile.empty())
                        throw Fault{"'broker.tls' needs both 'cert_file' and 'key_file', or neither"};
                } else {
                    throw Fault{"'broker.tls' must be off or hold 'ca_file:' and the like"};
                }
            }
        }
        if (config.tls.enabled && !portGiven) config.brokerPort = 8883;
        if (root["topic_prefix"]) config.topicPrefix = topicLevel(root["topic_prefix"], "topic_prefix");
        config.host = root["host"] ? topicLevel(root["host"], "host") : machineHost;
        if (!isTopicLevel(config.host))
            throw Fault{"this machine's host name '" + config.host + "' cannot be a topic level: set 'host'"};
        if (root["discovery"]) {
            const std::string prefix = scalar(root["discovery"], "discovery");
            config.discoveryPrefix = isOff(prefix) ? std::string() : topicLevel(root["discovery"], "discovery");
        }
        if (root["programs"]) {
            config.programsDir = scalar(root["programs"], "programs");
            if (config.programsDir.empty()) throw Fault{"'programs' is empty"};
        }
        if (root["power_on"]) config.powerOn = policy(root["power_on"], "power_on");
        if (const YAML::Node boards = root["boards"]) {
            if (!boards.IsMap()) throw Fault{"'boards' must map board names to settings"};
            for (const auto& item : boards) {
                const std::string name = item.first.Scalar();
                const std::string where = "boards." + name;
                if (!item.second.IsMap()) throw Fault{"'" + where + "' must hold 'power_on:'"};
                onlyKeys(item.second, where, {"power_on"});
                if (item.second["power_on"])
                    config.boardPowerOn[name] = policy(item.second["power_on"], where + ".power_on");
            }
        }
        if (root["state_dir"]) {
            config.stateDir = scalar(root["state_dir"], "state_dir");
            if (config.stateDir.empty() || config.stateDir.front() != '/')
                throw Fault{"'state_dir' must be an absolute path"};
        }
        if (root["all_off_at_exit"]) config.allOffAtExit = flag(root["all_off_at_exit"], "all_off_at_exit");
        if (const YAML::Node http = root["http"]) parseHttp(http, config.http);
        if (const YAML::Node payloads = root["payloads"]) parsePayloads(payloads, config.payloads);
        // The whole topic tree is in it: instances on one machine that differ
        // only in their prefix would otherwise take each other's session off
        // the broker. The default prefix keeps the id of earlier releases.
        if (config.clientId.empty()) {
            const std::string machine = machineId.empty() ? "" : machineId.substr(0, 12);
            if (config.topicPrefix == kDefaultTopicPrefix)
                config.clientId = "quillond-" + config.host + (machine.empty() ? "" : "-" + machine);
            else
                config.clientId = "quillond" + treeDiscoveryId(config.topicPrefix, config.host).substr(
                                                   std::string("quillon-tree").size()) +
                                  (machine.empty() ? "" : "_" + machine);
        }
    } catch (const Fault& fault) {
        error = source + ": " + escapeNonUtf8(fault.message);
        return std::nullopt;
    } catch (const YAML::Exception& e) {
        error = source + ": " + e.msg;
        return std::nullopt;
    }
    return config;
}

// The path also serves as the source name, so read errors and parse errors start the same way.
std::optional<Config> loadConfig(const std::string& path, const std::string& machineHost, std::string& error,
                                 const std::string& machineId)
{
    std::string why;
    const auto text = readInputFile(path, kMaxConfigBytes, why);
    if (!text) {
        error = path + ": " + why;
        return std::nullopt;
    }
    return parseConfig(*text, path, machineHost, error, machineId);
}

std::optional<std::string> readSecretFile(const std::string& path, const std::string& what, std::string& error,
                                          std::string& warning)
{
    namespace fs = std::filesystem;
    std::string why;
    auto text = readInputFile(path, kMaxSecretBytes, why);
    if (!text) {
        error = what + " " + path + ": " + why;
        return std::nullopt;
    }
    std::error_code ec;
    const auto perms = fs::status(path, ec).permissions();
    // Group read is how the service's own group is let in (0640 root:quillond).
    if (!ec && (perms & fs::perms::others_read) != fs::perms::none)
        warning = what + " " + path + " may be read by other users; make it mode 0600 or 0640";
    return text;
}

std::optional<Credentials> loadCredentials(const std::string& path, std::string& error, std::string& warning)
{
    const auto text = readSecretFile(path, "credentials file", error, warning);
    if (!text) return std::nullopt;
    // yaml-cpp's messages quote the text; report only where it failed.
    Credentials credentials;
    try {
        const YAML::Node root = YAML::Load(*text);
        try {
            refuseDuplicateKeys(root);
        } catch (const Fault& fault) {
            error = "credentials file " + path + ": " + fault.message;
            return std::nullopt;
        }
        if (!root.IsMap() || !root["username"] || !root["username"].IsScalar() || root["username"].Scalar().empty()) {
            error = "credentials file " + path + ": expected 'username: NAME' and 'password: SECRET'";
            return std::nullopt;
        }
        credentials.username = root["username"].Scalar();
        if (!isUtf8(credentials.username)) {
            error = "credentials file " + path + ": the username is not UTF-8 text";
            return std::nullopt;
        }
        if (root["password"]) {
            if (!root["password"].IsScalar()) {
                error = "credentials file " + path + ": 'password' must be a single value";
                return std::nullopt;
            }
            credentials.password = root["password"].Scalar();
        }
    } catch (const YAML::Exception& e) {
        error = "credentials file " + path + ": not YAML (line " + std::to_string(e.mark.line + 1) + ")";
        return std::nullopt;
    }
    return credentials;
}

}  // namespace quillon::service
