// One MQTT client session over libmosquitto, with a network thread of its
// own. It connects, and after any loss reconnects with backoff (1 s doubling
// to 30 s) for as long as it lives; it never gives up. A last will is set at
// connect. Every retained topic given to setRetained is remembered and
// published again after each (re)connect, so the broker's store is whole
// again after a broker restart; the subscriptions are renewed the same way.
// With a claim set, the first connect reads who serves the topic tree before
// anything else is subscribed or published (see SessionOptions::claimTopic).
//
// Handlers run on the network thread and must not block: the service only
// queues work from them. publish/setRetained may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "log.h"

struct mosquitto;
struct mosquitto_message;

namespace quillon::service {

struct SessionOptions {
    std::string host = "localhost";
    int port = 1883;
    std::string clientId;
    int keepalive = 30;
    std::optional<Credentials> credentials;
    TlsConfig tls;
    std::string willTopic;  // published retained by the broker if the session dies
    std::string willPayload;
    // A topic tree is served by one instance at a time. Set: at the first
    // connect, before anything is published or subscribed, the retained
    // record on claimTopic and the retained status on claimStatusTopic are
    // read back and given to claimCheck, which names the holder of the
    // tree ("" when it is free). Free: claimRecord is published there
    // (retained) and the session goes on; held: the session stays silent
    // and the refused handler is called.
    std::string claimTopic;
    std::string claimRecord;
    std::string claimStatusTopic;
    std::function<std::string(const std::optional<std::string>& record, const std::optional<std::string>& status)>
        claimCheck;
    std::chrono::milliseconds backoffMin{1000};
    std::chrono::milliseconds backoffMax{30000};
};

// What became of one connection attempt, as the broker or the network
// said it: accepted; refused, with the broker's CONNACK code; or not made,
// with the network's error. The log words the same events for people; a
// program that acts on the outcome reads this instead.
struct ConnectResult {
    enum class Kind { Accepted, Refused, Unreachable } kind = Kind::Unreachable;
    int code = 0;       // the broker's CONNACK code when refused (MQTT 3.1.1: 1-5)
    std::string error;  // the broker's reason, or the network's error; "" when accepted
};

// CONNACK codes that mean the broker did not take the client's name or password.
inline bool refusedCredentials(int code) { return code == 4 || code == 5; }

class MqttSession {
public:
    using MessageHandler = std::function<void(const std::string& topic, std::string_view payload, bool retained)>;
    using ConnectHandler = std::function<void()>;
    using RefusedHandler = std::function<void(const std::string& holder)>;
    using ResultHandler = std::function<void(const ConnectResult& result)>;

    MqttSession(SessionOptions options, Log& log);
    ~MqttSession();  // stop(), if not done
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // Set before start().
    void onMessage(MessageHandler handler) { messageHandler = std::move(handler); }
    // Called on the network thread after each connect, after the
    // subscriptions and the retained topics were sent again.
    void onConnect(ConnectHandler handler) { connectHandler = std::move(handler); }
    void subscribe(const std::string& pattern);
    // Called on the network thread when another instance holds the tree.
    void onRefused(RefusedHandler handler) { refusedHandler = std::move(handler); }
    // Called on the network thread with the outcome of every connection
    // attempt, and with Unreachable when an accepted connection is lost.
    void onConnectResult(ResultHandler handler) { resultHandler = std::move(handler); }

    // Starts the network thread; false (with why) only when the client
    // cannot be set up at all (a TLS file that is missing, ...). An
    // unreachable broker is not an error: the thread keeps trying.
    bool start(std::string& why);

    // Remembered and published now when connected (QoS 0). The same
    // payload as last time is not sent again, except after a reconnect.
    void setRetained(const std::string& topic, const std::string& payload);
    // Sends every remembered retained topic again (Home Assistant restarted).
    void republishRetained();
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

    bool connected() const { return isConnected.load(); }

    // Publishes `finalMessages` (retained) when connected, waits up to
    // `grace` for the broker to take them, disconnects cleanly (so the will
    // is not sent) and ends the network thread.
    void stop(const std::vector<std::pair<std::string, std::string>>& finalMessages = {},
              std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    static void connectCallback(mosquitto* client, void* self, int rc);
    static void disconnectCallback(mosquitto* client, void* self, int rc);
    static void messageCallback(mosquitto* client, void* self, const mosquitto_message* message);
    static void publishCallback(mosquitto* client, void* self, int mid);

    void run();
    void waitBackoff(std::chrono::milliseconds delay);
    void publishLocked(const std::string& topic, const std::string& payload, bool retain);
    // Subscriptions, retained topics and the connect handler: the session
    // serves. Called with `lock` held; returns with it released.
    void serve(std::unique_lock<std::mutex>& guard);
    void report(const ConnectResult& result);
    // A message during the claim; true when it was the claim's.
    bool claimMessage(const std::string& topic, std::string_view payload);

    SessionOptions options;
    Log& log;
    MessageHandler messageHandler;
    ConnectHandler connectHandler;
    RefusedHandler refusedHandler;
    ResultHandler resultHandler;
    mosquitto* client = nullptr;
    std::thread network;

    std::mutex lock;  // guards what follows, and orders publishes against reconnects
    std::condition_variable wake;
    std::map<std::string, std::string> retained;
    std::vector<std::string> subscriptions;
    std::set<int> pendingMids;  // final messages not yet acknowledged
    bool stopping = false;
    std::chrono::steady_clock::time_point stopDeadline;
    std::string lastProblem;  // logged once until it changes
    enum class Claim { None, Reading, Held, Refused } claim = Claim::None;
    std::string probeTopic;  // echoed back after the store's retained messages
    std::optional<std::string> claimRecordSeen;
    std::optional<std::string> claimStatusSeen;

    std::atomic<bool> isConnected{false};
    std::atomic<int> connects{0};
    bool stopped = false;
};

}  // namespace quillon::service
