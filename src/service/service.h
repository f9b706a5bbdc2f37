// quillond's core: the bench boards, the MQTT session, the relay programs,
// and the routing between them. The executable only reads its files, starts
// this, and stops it on a signal.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boardlink.h"
#include "boardrunner.h"
#include "config.h"
#include "log.h"
#include "mqttsession.h"
#include "programs.h"
#include "servicebench.h"
#include "topics.h"

namespace quillon::service {

struct ServiceOptions {
    std::string version = "unknown";
    LinkFactory links = makeBoardLink;
    RunnerTiming timing;
    std::chrono::milliseconds brokerBackoffMin{1000};
    std::chrono::milliseconds brokerBackoffMax{30000};
};

class Service {
public:
    Service(Config config, std::vector<BenchBoard> bench, std::optional<Credentials> credentials, Log& log,
            ServiceOptions options = {});
    ~Service();  // stop()
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts the boards and the session. False only when the session cannot
    // be set up at all; a missing board or broker is waited for.
    bool start(std::string& why);
    // Programs stopped, boards closed (optionally all off first), `offline`
    // published, session closed.
    void stop();

    // Every board has been tried once, and the broker was reached.
    bool ready() const;
    bool boardsTried() const;
    const TopicLayout& topics() const { return layout; }
    MqttSession& session() { return *mqtt; }
    BoardRunner* board(const std::string& name);
    Programs& programs() { return *programRunner; }

private:
    void onMessage(const std::string& topic, std::string_view payload, bool retained);
    void publishDiscovery(const BoardRunner& runner);
    void reject(const std::string& topic, const std::string& why);

    Config config;
    Log& log;
    ServiceOptions options;
    TopicLayout layout;
    std::unique_ptr<MqttSession> mqtt;
    std::vector<std::unique_ptr<BoardRunner>> runners;
    std::map<std::string, BoardRunner*> byName;
    std::unique_ptr<Programs> programRunner;
    bool started = false;
    bool stopped = false;
};

}  // namespace quillon::service
