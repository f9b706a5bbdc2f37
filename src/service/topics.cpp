/*
 * Translates between MQTT topics and payloads and the service's own commands and states.
 * routeTopic() sorts an incoming topic into a Route and leaves board, relay and program names as
 * text; parseRelayCommand() and parseMask() read the payloads, and relayIndex() turns a topic
 * level or a mask key into a position in the board's labels. boardStateJson() goes the other way
 * and writes a board's state. Nothing is remembered between calls, and input that does not fit is
 * answered through the return value: Route::Bad, nullopt or -1.
 */
#include "topics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "jsontext.h"
#include "textsafety.h"

namespace quillon::service {

namespace {

// Empty levels are kept so that routeTopic() can refuse them: "a//b" gives "a", "" and "b", and an
// empty topic gives one empty level. The result thus has at least one element. The views point
// into `topic`, which must outlive them.
std::vector<std::string_view> levels(std::string_view topic)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = topic.find('/', start);
        out.push_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// The casts to unsigned char matter: the <cctype> functions are undefined for negative values,
// which bytes above 0x7F are where char is signed.
std::string trimmedUpper(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

Routed bad(std::string reason)
{
    Routed r;
    r.route = Route::Bad;
    r.reason = std::move(reason);
    return r;
}

std::optional<bool> maskValue(const nlohmann::json& value)
{
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) {
        const auto n = value.get<long long>();
        if (n == 0 || n == 1) return n == 1;
        return std::nullopt;
    }
    if (value.is_string()) {
        const std::string word = trimmedUpper(value.get<std::string>());
        if (word == "ON") return true;
        if (word == "OFF") return false;
    }
    return std::nullopt;
}

}  // namespace

// '+' stands for exactly one level, so board and relay commands need a pattern each. routeTopic()
// must know every form listed here, or its messages arrive only to be refused.
std::vector<std::string> TopicLayout::subscriptions() const
{
    std::vector<std::string> out = {base + "/+/set", base + "/+/+/set", base + "/" + kProgramLevel + "/+/run",
                                    base + "/" + kProgramLevel + "/+/stop", base + "/+/reinit"};
    if (!discoveryPrefix.empty()) {
        // Read back at connect: what this host published earlier.
        out.push_back(discoveryPrefix + "/device/+/config");
        out.push_back(discoveryPrefix + "/switch/+/+/config");
        out.push_back(discoveryPrefix + "/status");
    }
    return out;
}

// The order of the tests decides: discovery topics come before the base, and program topics before
// the board and relay forms they resemble.
Routed routeTopic(const TopicLayout& layout, std::string_view topic)
{
    Routed r;
    if (!layout.discoveryPrefix.empty() && topic == layout.discoveryPrefix + "/status") {
        r.route = Route::DiscoveryStatus;
        return r;
    }
    // The 8 is the '/' after the prefix plus the seven characters of "/config"; being longer than
    // that demands at least one character between them. With prefix "ha", "ha/x/config" passes and
    // "ha//config" does not.
    if (!layout.discoveryPrefix.empty() && topic.size() > layout.discoveryPrefix.size() + 8 &&
        topic.substr(0, layout.discoveryPrefix.size() + 1) == layout.discoveryPrefix + "/" &&
        topic.substr(topic.size() - 7) == "/config") {
        r.route = Route::DiscoveryConfig;
        return r;
    }
    const std::string_view base = layout.base;
    // The '/' must follow the base directly, or base "lab" would also claim "lab2/x/set".
    if (topic.size() <= base.size() || topic.substr(0, base.size()) != base || topic[base.size()] != '/') {
        r.route = Route::NotOurs;
        return r;
    }
    const auto parts = levels(topic.substr(base.size() + 1));
    for (const auto& level : parts)
        if (level.empty()) return bad("empty topic level");
    const std::string_view last = parts.back();
    // Has to precede the relay form: "program/x/set" would otherwise pass for relay x of a board
    // called "program". Here it is refused as an unknown action.
    if (parts.size() == 3 && parts[0] == kProgramLevel) {
        r.program = std::string(parts[1]);
        if (last == "run") r.route = Route::ProgramRun;
        else if (last == "stop") r.route = Route::ProgramStop;
        else if (last == "state") r.route = Route::NotOurs;
        else return bad("unknown program action '" + std::string(last) + "' (run or stop)");
        return r;
    }
    // States share the base with the commands, so they are passed over as NotOurs, at any depth,
    // and not reported as bad topics.
    if (last == "state" || last == "status") {
        r.route = Route::NotOurs;
        return r;
    }
    // With three levels "reinit" falls through to the next test and is refused as no command
    // topic.
    if (last == "reinit" && parts.size() == 2) {
        r.route = Route::BoardReinit;
        r.board = std::string(parts[0]);
        return r;
    }
    if (last != "set") return bad("not a command topic (ends in '" + std::string(last) + "', not 'set')");
    if (parts.size() == 2) {
        r.route = Route::BoardSet;
        r.board = std::string(parts[0]);
        return r;
    }
    if (parts.size() == 3) {
        r.route = Route::RelaySet;
        r.board = std::string(parts[0]);
        r.relay = std::string(parts[1]);
        return r;
    }
    return bad("too many topic levels");
}

// The whole payload is matched in upper case, so "pulse 500" works like "PULSE 500". `pulse` is
// set only for Pulse and Cycle.
std::optional<RelayCommand> parseRelayCommand(std::string_view payload, std::string& why)
{
    const std::string word = trimmedUpper(payload);
    RelayCommand command;
    if (word == "ON") command.kind = RelayCommand::Kind::On;
    else if (word == "OFF") command.kind = RelayCommand::Kind::Off;
    else if (word == "TOGGLE") command.kind = RelayCommand::Kind::Toggle;
    else if (word == "CANCEL") command.kind = RelayCommand::Kind::Cancel;
    else if (word.rfind("PULSE", 0) == 0 || word.rfind("CYCLE", 0) == 0) {
        const bool cycle = word.front() == 'C';
        const char* what = cycle ? "cycle off time" : "pulse time";
        // Both words have five letters, so one offset serves both. What follows must start with a
        // space: "PULSE500" gets the hint on usage.
        std::string_view rest = std::string_view(word).substr(5);
        if (rest.empty() || !std::isspace(static_cast<unsigned char>(rest.front()))) {
            why = cycle ? "CYCLE needs an off time in milliseconds: 'CYCLE 2000'"
                        : "PULSE needs a time in milliseconds: 'PULSE 500'";
            return std::nullopt;
        }
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
        long long ms = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
        // Tested before the general check so that a number too big for long long is also reported
        // as too long, not as no number.
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && ms > kMaxPulse.count())) {
            why = std::string(what) + " too long (at most " + std::to_string(kMaxPulse.count()) + " ms)";
            return std::nullopt;
        }
        // The end pointer catches trailing text: in "500MS" the number stops before the M and the
        // command is refused, as are 0 and negative times.
        if (ec != std::errc() || end != rest.data() + rest.size() || ms <= 0) {
            why = std::string(what) + " must be a positive whole number of milliseconds, not " + quotedText(rest, 40);
            return std::nullopt;
        }
        command.kind = cycle ? RelayCommand::Kind::Cycle : RelayCommand::Kind::Pulse;
        command.pulse = std::chrono::milliseconds(ms);
    } else {
        // Quotes the payload as received, not the upper-case copy, cut to 40 bytes and with
        // unprintable ones replaced, since it may hold anything.
        std::string shown(payload.substr(0, 40));
        for (auto& c : shown)
            if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
        why = "unknown command '" + shown + "' (ON, OFF, TOGGLE, PULSE <ms>, CYCLE <ms> or CANCEL)";
        return std::nullopt;
    }
    return command;
}

// Labels are tried first and must match exactly; then a relay number from 1 counts, with or
// without K, even for a relay that has a name. On a board of eight, "K3" and "3" give 2, while
// "03", "K0" and "9" give -1.
int relayIndex(const std::vector<std::string>& labels, const std::string& level)
{
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == level) return static_cast<int>(i);
    std::string_view digits = level;
    if (!digits.empty() && (digits.front() == 'K' || digits.front() == 'k')) digits.remove_prefix(1);
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '0')
        return -1;
    if (n < 1 || n > static_cast<int>(labels.size())) return -1;
    return n - 1;
}

std::optional<std::vector<std::optional<bool>>> parseMask(std::string_view payload,
                                                         const std::vector<std::string>& labels, std::string& why)
{
    const auto doc = parseJsonText(payload, why);
    if (!doc) return std::nullopt;
    return parseMaskNode(*doc, labels, why);
}

// A list must give a state for every relay, in order; an object may name some, and the rest stay
// nullopt, meaning not mentioned. One bad entry refuses the whole mask, so no part of it is
// returned.
std::optional<std::vector<std::optional<bool>>> parseMaskNode(const nlohmann::json& doc,
                                                         const std::vector<std::string>& labels, std::string& why)
{
    std::vector<std::optional<bool>> wanted(labels.size());
    if (doc.is_array()) {
        if (doc.size() != labels.size()) {
            why = "the mask has " + std::to_string(doc.size()) + " values; the board has " +
                  std::to_string(labels.size()) + " relays";
            return std::nullopt;
        }
        for (std::size_t i = 0; i < doc.size(); ++i) {
            wanted[i] = maskValue(doc[i]);
            if (!wanted[i]) {
                why = "value " + std::to_string(i + 1) + " is not ON, OFF, true, false, 1 or 0";
                return std::nullopt;
            }
        }
        return wanted;
    }
    if (doc.is_object()) {
        if (doc.empty()) {
            why = "the mask names no relay";
            return std::nullopt;
        }
        // Two keys can mean the same relay, such as "1" and "K1". Keys come in sorted order and
        // the later one stands, here "K1".
        for (const auto& [key, value] : doc.items()) {
            const int index = relayIndex(labels, key);
            if (index < 0) {
                why = "no relay " + quotedText(key, 64) + " on this board";
                return std::nullopt;
            }
            const auto v = maskValue(value);
            if (!v) {
                why = "relay " + quotedText(key, 64) + ": not ON, OFF, true, false, 1 or 0";
                return std::nullopt;
            }
            wanted[static_cast<std::size_t>(index)] = v;
        }
        return wanted;
    }
    why = "a mask is a JSON list of every relay's state or an object of relay: state";
    return std::nullopt;
}

// Relays appear in label order because ordered_json keeps insertion order. With `known` false each
// one reads "unknown" whatever `relays` holds; otherwise a relay beyond the end of `relays` counts
// as off.
std::string boardStateJson(const std::vector<std::string>& labels, const std::vector<int>& relays, bool confirmed,
                           bool online, const std::string& reason, bool known)
{
    nlohmann::ordered_json doc;
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    // dump() throws on text that is not UTF-8, hence the escaped labels. `reason` is written as it
    // is and must already be UTF-8.
    for (std::size_t i = 0; i < labels.size(); ++i)
        map[escapeNonUtf8(labels[i])] = known ? onOff(i < relays.size() ? relays[i] : 0) : "unknown";
    doc["relays"] = std::move(map);
    doc["confirmed"] = confirmed;
    doc["online"] = online;
    if (!reason.empty()) doc["reason"] = reason;
    return doc.dump();
}

}  // namespace quillon::service
