/*
 * Turns board and program events into MQTT topics and answers state queries. Bus callbacks enter
 * through observe(), and texts built by the helpers at the top leave through the session, either
 * with setRetained, which remembers them for a reconnect, or with a one-off publish. Two maps are
 * shared between threads, each under its own lock: the discovery configs this host serves, which
 * tidy() compares with what the broker returns, and the extra relay levels, which boardEvents()
 * keeps up to date.
 */
#include "mqttadapter.h"

#include <nlohmann/json.hpp>

#include "servicebench.h"
#include "textsafety.h"

namespace quillon::service {

DiscoveryBoard discoveryBoardOf(const BenchBoard& board, std::vector<std::string> labels)
{
    // A board without a serial is identified by its USB port, and a pulse of 0 or less becomes
    // kDefaultPulseMs.
    return DiscoveryBoard{board.name, boardTypeName(board.type), std::move(labels),
                          board.serial.empty() ? board.usbPort : board.serial,
                          board.pulseMs > 0 ? board.pulseMs : kDefaultPulseMs};
}

std::string programStateJson(const ProgramView& program)
{
    nlohmann::ordered_json doc;
    doc["state"] = program.state;
    // dump() throws on text that is not valid UTF-8, so the error and the board names are escaped
    // first.
    doc["error"] = escapeNonUtf8(program.error);
    nlohmann::ordered_json boardList = nlohmann::ordered_json::array();
    for (const auto& board : program.boards) boardList.push_back(escapeNonUtf8(board));
    doc["boards"] = std::move(boardList);
    return doc.dump();
}

namespace {

// "None" is Home Assistant's word for a state not known.
std::string relayText(const BoardView& board, int relay, const Payloads& payloads)
{
    // Relays count from 0: with 8 relays, 7 is the last that has a state, while 8 and -1 give
    // "None". This test also guards the indexing below.
    if (!board.online || !board.relaysKnown || relay < 0 || static_cast<std::size_t>(relay) >= board.relays.size())
        return "None";
    return board.relays[static_cast<std::size_t>(relay)] != 0 ? payloads.on : payloads.off;
}

// An offline board of unknown count still says why it is offline.
std::string boardStateOf(const BoardView& board)
{
    return boardStateJson(board.labels, board.relays, board.confirmed, board.online,
                          board.online ? board.reason : board.problem, board.relaysKnown);
}

}  // namespace

MqttAdapter::MqttAdapter(MqttSession& s, const TopicLayout& t, DiscoveryOrigin o, Describe d, Log& l)
    : session(s), layout(t), origin(std::move(o)), describe(std::move(d)), log(l)
{
}

void MqttAdapter::observe(EventBus& bus)
{
    // Both callbacks capture this, so the adapter must outlive event delivery by the bus.
    bus.observeBoards("publishing", [this](const std::vector<BoardEvent>& events) { boardEvents(events); });
    bus.observePrograms("publishing", [this](const ProgramView& program) {
        session.setRetained(layout.programState(program.name), programStateJson(program));
    });
}

void MqttAdapter::boardEvents(const std::vector<BoardEvent>& events)
{
    for (const BoardEvent& event : events) {
        const BoardView& board = event.view;
        switch (event.what) {
        case BoardEvent::What::Program:
            // A program's hold shows on its own state topic, not the board's.
            continue;
        case BoardEvent::What::Labels:
            // The continue skips the state and status topics below: new labels alone change only
            // the discovery config.
            if (!layout.discoveryPrefix.empty()) describeBoard(describe(board.name));
            continue;
        case BoardEvent::What::Relays: {
            // An online board's relays: its status says when it is offline.
            BoardView shown = board;
            shown.online = true;
            for (std::size_t i = 0; i < board.labels.size() && i < board.relays.size(); ++i)
                session.setRetained(layout.relayState(board.name, board.labels[i]),
                                    relayText(shown, static_cast<int>(i), layout.payloads));
            // Held to the end of this case, so comparing, remembering and sending an alias's text
            // is one step for concurrent workers.
            std::lock_guard<std::mutex> guard(aliasLock);
            const auto levels = aliases.find(board.name);
            // Leaves the switch, not the loop: the board's state and status still go out below.
            if (levels == aliases.end()) break;
            for (auto& [level, alias] : levels->second) {
                std::string text = relayText(shown, alias.relay, layout.payloads);
                if (text == alias.last) continue;
                alias.last = text;
                session.publish(layout.relayState(board.name, level), text, false);
            }
            break;
        }
        case BoardEvent::What::Status:
            break;
        }
        // The status goes last: a client that sees it has the states already.
        if (!board.labels.empty() || (!board.online && !board.problem.empty()))
            session.setRetained(layout.boardState(board.name), boardStateOf(board));
        session.setRetained(layout.boardStatus(board.name), board.online ? layout.payloads.online : layout.payloads.offline);
    }
}

void MqttAdapter::serves(const std::string& board)
{
    if (layout.discoveryPrefix.empty()) return;
    std::lock_guard<std::mutex> guard(discoveryLock);
    discovery[boardDiscoveryTopic(layout, origin.host, board)] = "";
}

void MqttAdapter::announce(const std::vector<std::string>& programs, const std::vector<DiscoveryBoard>& known)
{
    // Before the session starts it has no client, so these calls only store their topics; they are
    // sent once it connects.
    session.setRetained(layout.status(), layout.payloads.online);
    if (layout.discoveryPrefix.empty()) return;
    publishDiscovery(hostDiscovery(layout, origin, programs));
    for (const auto& board : known) describeBoard(board);
}

void MqttAdapter::describeBoard(const DiscoveryBoard& board)
{
    publishDiscovery(boardDiscovery(layout, origin, board));
}

void MqttAdapter::publishDiscovery(const RetainedMessage& message)
{
    {
        // The payload is noted before it is sent, so tidy() already knows the config if the broker
        // hands it back. The lock is released before the session takes its own.
        std::lock_guard<std::mutex> guard(discoveryLock);
        discovery[message.topic] = message.payload;
    }
    session.setRetained(message.topic, message.payload);
}

void MqttAdapter::republish()
{
    log.info("Home Assistant started: sending discovery again");
    session.republishRetained();
}

void MqttAdapter::tidy(const std::string& topic, std::string_view payload)
{
    std::vector<RetainedMessage> messages;
    {
        std::lock_guard<std::mutex> guard(discoveryLock);
        messages = discoveryCleanup(layout, origin.host, discovery, topic, payload);
    }
    for (const auto& m : messages) {
        if (m.payload.empty()) log.info("Home Assistant: removing " + quotedText(m.topic) + ", no longer served");
        // An empty retained payload makes the broker delete the topic. Going past setRetained
        // keeps the removal out of the topics repeated at each reconnect.
        session.publish(m.topic, m.payload, true);
    }
}

void MqttAdapter::alias(const std::string& board, const std::string& level, int relay)
{
    std::lock_guard<std::mutex> guard(aliasLock);
    // try_emplace leaves a known level untouched, so a repeated command does not forget the text
    // last sent there.
    aliases[board].try_emplace(level, Alias{relay, {}});
}

void MqttAdapter::answer(const BoardView& board, const std::string& level, int relay)
{
    const std::string text = relayText(board, relay, layout.payloads);
    const bool label = relay >= 0 && static_cast<std::size_t>(relay) < board.labels.size() &&
                       board.labels[static_cast<std::size_t>(relay)] == level;
    // With labels "lamp" and "fan", "lamp" for relay 0 already has its retained topic and is not
    // recorded, but "K1" for relay 0 becomes an alias. Storing the text stops the next relay event
    // from repeating it. Relay -1 is answered but not recorded.
    if (!label && relay >= 0) {
        std::lock_guard<std::mutex> guard(aliasLock);
        aliases[board.name][level] = Alias{relay, text};
    }
    session.publish(layout.relayState(board.name, level), text, false);
}

void MqttAdapter::answerBoard(const BoardView& board)
{
    session.publish(layout.boardState(board.name), boardStateOf(board), false);
}

void MqttAdapter::stop(const std::vector<std::string>& boards)
{
    std::vector<std::pair<std::string, std::string>> last;
    for (const auto& board : boards) last.emplace_back(layout.boardStatus(board), layout.payloads.offline);
    last.emplace_back(layout.status(), layout.payloads.offline);
    // The list is sent in order, boards before the service, and the session waits a limited time
    // for acknowledgements before it disconnects.
    session.stop(last);
}

}  // namespace quillon::service
