// quillond's core: the bench boards, the MQTT session, the HTTP API, the
// relay programs, and the routing between them. MQTT and HTTP are two views
// of one state: both command the same board workers, and every change the
// workers and the programs make is an event on one bus, which the MQTT
// adapter (retained topics, discovery) and the change hub (HTTP) observe
// alike. The executable only reads its files, starts this, and stops it on
// a signal.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "boardlink.h"
#include "boardrunner.h"
#include "bus.h"
#include "config.h"
#include "events.h"
#include "hadiscovery.h"
#include "intake.h"
#include "log.h"
#include "mqttadapter.h"
#include "mqttsession.h"
#include "programs.h"
#include "servicebench.h"
#include "tokens.h"
#include "topics.h"

namespace quillon::service {

struct ServiceOptions {
    std::string version = "unknown";
    LinkFactory links = makeBoardLink;
    RunnerTiming timing;
    std::chrono::milliseconds brokerBackoffMin{1000};
    std::chrono::milliseconds brokerBackoffMax{30000};
    // The HTTP API's tokens (config http.tokens, read by the caller).
    std::optional<Tokens> httpTokens;
    // Where the web page's files are when the config names no http.page.
    std::string webDir;
    // This machine's host name, for the instance record; "" asks the system.
    std::string machineHost;
    // The stack of every thread the service makes, set before the first
    // (0: the system's default). Nothing the service runs recurses on
    // outside input (JSON is read no deeper than jsontext.h allows), so
    // this is plenty, and it is the same under any `ulimit -s`.
    std::size_t threadStack = kThreadStack;
    static constexpr std::size_t kThreadStack = 512 * 1024;
};

class DeviceWatch;
class HttpApi;
class StateKeeper;

class Service {
public:
    Service(Config config, std::vector<BenchBoard> bench, std::optional<Credentials> credentials, Log& log,
            ServiceOptions options = {});
    ~Service();  // stop()
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts the boards, the session and the HTTP API. False when the
    // session cannot be set up at all or the API cannot listen; a missing
    // board or broker is waited for.
    bool start(std::string& why);
    // HTTP streams and server ended, programs stopped, boards closed
    // (optionally all off first), `offline` published, session closed.
    void stop();

    // Every board has been tried once, and the broker was reached (when
    // there is one).
    bool ready() const;
    bool boardsTried() const;
    bool brokerEnabled() const { return mqtt != nullptr; }
    bool brokerConnected() const { return mqtt && mqtt->connected(); }
    // Set when another live instance serves this topic tree: the service
    // publishes nothing and must not go on (quillond exits 2). Names it.
    std::optional<std::string> refusedBy() const;
    const TopicLayout& topics() const { return layout; }
    MqttSession& session() { return *mqtt; }  // only with a broker
    BoardRunner* board(const std::string& name);
    // Every board, in bench order.
    std::vector<BoardRunner*> boards() const;
    Programs& programs() { return *programRunner; }
    EventHub& events() { return hub; }
    // The HTTP port bound; 0 without HTTP.
    int httpPort() const;
    // The state directory's writes so far (the durability benchmark).
    std::uint64_t stateWrites() const;
    // MQTT messages taken and refused for want of room (none without a broker).
    IntakeCounts intakeCounts() const;

private:
    void onMessage(const std::string& topic, std::string_view payload, bool retained);
    void accepted(const std::string& topic, std::string_view payload);
    void reject(const std::string& topic, const std::string& why);

    Config config;
    Log& log;
    RefusalLog refusals{log};  // MQTT gives no client's address: one source
    ServiceOptions options;
    TopicLayout layout;
    std::unique_ptr<MqttSession> mqtt;
    // Before everything that emits; observed by the adapter and the hub.
    EventBus bus{log};
    std::unique_ptr<MqttAdapter> mqttOut;  // only with a broker
    std::unique_ptr<Intake> intake;        // only with a broker; made at start
    std::unique_ptr<StateKeeper> keeper;  // before the boards, which note into it
    std::vector<std::unique_ptr<BoardRunner>> runners;
    std::map<std::string, BoardRunner*> byName;
    std::unique_ptr<Programs> programRunner;
    // After the boards: it goes first, and no event reaches a board after.
    std::unique_ptr<DeviceWatch> devices;
    EventHub hub;
    std::unique_ptr<HttpApi> http;
    mutable std::mutex refusalLock;
    std::optional<std::string> holder;  // of the topic tree, when not this instance
    bool started = false;
    bool stopped = false;
};

}  // namespace quillon::service
