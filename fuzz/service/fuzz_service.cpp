// libFuzzer target: the relay service's inputs. The first byte picks one
// (a bench file, a config file, a token file, an MQTT topic with its
// payload, an HTTP command body), the rest is its text. Whatever comes in,
// nothing throws, and every text that can reach JSON, a topic or a log line
// is UTF-8 (JSON and MQTT take nothing else; the JSON library throws on
// anything else) and every log line is one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "events.h"
#include "jsontext.h"
#include "log.h"
#include "servicebench.h"
#include "textsafety.h"
#include "tokens.h"
#include "topics.h"

namespace svc = quillon::service;

namespace {

void must(bool holds)
{
    if (!holds) __builtin_trap();
}

// A text on its way to a log line or a JSON answer.
void quotable(const std::string& text)
{
    const std::string quoted = quillon::quotedText(text);
    must(quillon::isUtf8(quoted) && quoted.find('\n') == std::string::npos);
    must(quillon::isUtf8(quillon::oneLine(text, 2000)));
    static_cast<void>(nlohmann::json(quillon::escapeNonUtf8(text)).dump());
}

void bench(const std::string& text)
{
    std::string error;
    const auto boards = svc::parseBench(text, "bench.yaml", error);
    if (!boards) {
        must(!error.empty() && quillon::isUtf8(error));
        return;
    }
    for (const auto& board : *boards) {
        must(quillon::isUtf8(board.name));
        svc::BoardView view;
        view.name = board.name;
        view.type = svc::boardTypeName(board.type);
        view.labels = svc::relayLabels(board, board.relays > 0 ? board.relays : 16, nullptr);
        view.relays.assign(view.labels.size(), 0);
        for (const auto& label : view.labels) must(svc::isTopicLevel(label));
        static_cast<void>(svc::boardJson(view));
        static_cast<void>(svc::boardStateJson(view.labels, view.relays, true, true));
    }
}

void config(const std::string& text)
{
    std::string error;
    const auto parsed = svc::parseConfig(text, "quillond.yaml", "host", error);
    if (!parsed) {
        must(!error.empty() && quillon::isUtf8(error));
        return;
    }
    must(quillon::isUtf8(parsed->topicPrefix) && quillon::isUtf8(parsed->host));
    for (const auto& [name, policy] : parsed->boardPowerOn) quotable(name);
}

void tokens(const std::string& text)
{
    std::string error;
    const auto parsed = svc::Tokens::parse(text, "tokens", error);
    if (!parsed) {
        must(!error.empty() && quillon::isUtf8(error));
        return;
    }
    must(parsed->size() > 0);
}

void message(const std::string& text)
{
    const auto newline = text.find('\n');
    const std::string topic = text.substr(0, newline);
    const std::string payload = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    svc::TopicLayout layout;
    layout.base = "quillon/rig";
    const svc::Routed routed = svc::routeTopic(layout, topic);
    quotable(routed.reason);
    std::string why;
    if (!svc::parseRelayCommand(payload, why)) quotable(why);
    why.clear();
    const std::vector<std::string> labels = {"pump", "2", "tank valve"};
    const auto mask = svc::parseMask(payload, labels, why);
    if (!mask) quotable(why);
    // A mask is all of the payload: one carried out never held a NUL.
    must(!mask || payload.find('\0') == std::string::npos);
    quotable(topic);
}

// A body as the HTTP side reads it: whole, and no deeper than a command
// (a document that passes is shallow enough to be walked and dumped), then
// the mask from the parsed node, never from a text made again of it.
void body(const std::string& text)
{
    std::string why;
    const auto parsed = svc::parseJsonText(text, why);
    if (!parsed) {
        quotable(why);
        must(!why.empty());
        return;
    }
    must(text.find('\0') == std::string::npos);
    static_cast<void>(parsed->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    if (!parsed->is_object()) return;
    const nlohmann::json& doc = *parsed;
    const std::vector<std::string> labels(16, "x");
    if (doc.contains("relays") && !svc::parseMaskNode(doc["relays"], labels, why)) quotable(why);
    if (doc.contains("state") && doc["state"].is_string()) {
        why.clear();
        if (!svc::parseRelayCommand(doc["state"].get<std::string>(), why)) quotable(why);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: bench(text); break;
    case 1: config(text); break;
    case 2: tokens(text); break;
    case 3: message(text); break;
    case 4: body(text); break;
    }
    return 0;
}
