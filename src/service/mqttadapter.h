// The MQTT side of the service, as an observer of its bus: each board event
// becomes the retained topics that say it (relay states, the board's state
// and status), each program event its retained state, and a board whose
// relays become known its Home Assistant discovery config. It also holds
// what discovery needs at connect and after: the host's config, the retained
// configs read back from the broker's store, Home Assistant's birth, and the
// last words at a clean stop.
//
// The session remembers every retained topic and repeats an unchanged one
// only after a reconnect, so an event that changes nothing on a topic sends
// nothing there.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"
#include "bus.h"
#include "hadiscovery.h"
#include "log.h"
#include "mqttsession.h"
#include "topics.h"

namespace quillon::service {

// A bench board's discovery config, with its relays' topic labels.
DiscoveryBoard discoveryBoardOf(const BenchBoard& board, std::vector<std::string> labels);

// A program's retained state: {"state": "running" | "ended" | "stopped" |
// "refused", "error": "<last error, or empty>", "boards": [...]}.
std::string programStateJson(const ProgramView& program);

class MqttAdapter {
public:
    // The discovery config of a bench board, once its relays are known.
    using Describe = std::function<DiscoveryBoard(const std::string& board)>;

    MqttAdapter(MqttSession& session, const TopicLayout& layout, DiscoveryOrigin origin, Describe describe, Log& log);
    MqttAdapter(const MqttAdapter&) = delete;
    MqttAdapter& operator=(const MqttAdapter&) = delete;

    // Subscribes to the bus (before anything emits).
    void observe(EventBus& bus);
    // A bench board whose discovery config is served (its relays may not be
    // known yet): a config of it read back from the store is kept.
    void serves(const std::string& board);
    // Before the session starts: the service's status online and the
    // discovery configs known now (the host's, with these programs, and the
    // boards' whose relays are known).
    void announce(const std::vector<std::string>& programs, const std::vector<DiscoveryBoard>& known);
    // Home Assistant started: every retained topic again.
    void republish();
    // A retained discovery config read back from the broker's store:
    // cleared when this host no longer serves it.
    void tidy(const std::string& topic, std::string_view payload);
    // A relay named on its set topic by a level other than its label (its
    // number, K<number>): from now on its state is told on that level's
    // state topic too, not retained (a restart forgets the levels, and a
    // retained copy would go stale), as clients that read the state where
    // they sent the command expect.
    void alias(const std::string& board, const std::string& level, int relay);
    // A state query (an empty message on a set topic): the state is sent
    // again, not retained (the retained copy stays what the board last
    // told), on the state topic of the level asked. Not known ("None"): the
    // board is offline or does not know what its relays hold; relay -1 when
    // its relay count is not known yet.
    void answer(const BoardView& board, const std::string& level, int relay);
    // The same for a board's state topic.
    void answerBoard(const BoardView& board);
    // A clean stop: every board and the service offline, then the session ends.
    void stop(const std::vector<std::string>& boards);

private:
    void boardEvents(const std::vector<BoardEvent>& events);
    void describeBoard(const DiscoveryBoard& board);
    void publishDiscovery(const RetainedMessage& message);

    MqttSession& session;
    TopicLayout layout;
    DiscoveryOrigin origin;
    Describe describe;
    Log& log;
    std::mutex discoveryLock;  // boards' workers publish, the network thread reads back
    std::map<std::string, std::string> discovery;  // config topic -> payload, "" while a board is unknown
    std::mutex aliasLock;  // the network thread adds, boards' workers publish
    struct Alias {
        int relay = 0;
        std::string last;  // the text last sent there
    };
    std::map<std::string, std::map<std::string, Alias>> aliases;  // board -> level -> relay
};

}  // namespace quillon::service
