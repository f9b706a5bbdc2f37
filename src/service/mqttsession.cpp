#include "mqttsession.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace quillon::service {

namespace {

std::once_flag libraryReady;

// libmosquitto's texts are sentences ("The connection was lost."); ours put
// them in the middle of a line, before "; trying again".
std::string clause(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string describe(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return clause(mosquitto_strerror(rc));
}

}  // namespace

MqttSession::MqttSession(SessionOptions o, Log& l) : options(std::move(o)), log(l) {}

MqttSession::~MqttSession()
{
    stop({}, std::chrono::milliseconds(0));
}

void MqttSession::subscribe(const std::string& pattern)
{
    std::lock_guard<std::mutex> guard(lock);
    subscriptions.push_back(pattern);
    if (isConnected.load()) mosquitto_subscribe(client, nullptr, pattern.c_str(), 1);
}

bool MqttSession::start(std::string& why)
{
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    client = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), true, this);
    if (client == nullptr) {
        why = "cannot create an MQTT client";
        return false;
    }
    mosquitto_threaded_set(client, true);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (!options.willTopic.empty()) {
        const int rc = mosquitto_will_set(client, options.willTopic.c_str(), static_cast<int>(options.willPayload.size()),
                                          options.willPayload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = "last will refused: " + describe(rc);
            return false;
        }
    }
    if (options.credentials) {
        const auto& c = *options.credentials;
        const int rc = mosquitto_username_pw_set(client, c.username.c_str(),
                                                 c.password.empty() ? nullptr : c.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            why = "credentials refused by the MQTT library: " + describe(rc);
            return false;
        }
    }
    if (options.tls.enabled) {
        const auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        const int rc = mosquitto_tls_set(client, opt(options.tls.caFile),
                                         options.tls.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                         opt(options.tls.certFile), opt(options.tls.keyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = "TLS settings refused (check that the CA, certificate and key files exist and can be read): " +
                  describe(rc);
            return false;
        }
    }
    mosquitto_connect_callback_set(client, &MqttSession::connectCallback);
    mosquitto_disconnect_callback_set(client, &MqttSession::disconnectCallback);
    mosquitto_message_callback_set(client, &MqttSession::messageCallback);
    mosquitto_publish_callback_set(client, &MqttSession::publishCallback);
    network = std::thread([this] { run(); });
    return true;
}

void MqttSession::waitBackoff(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> guard(lock);
    wake.wait_for(guard, delay, [this] { return stopping; });
}

void MqttSession::run()
{
    const std::string where = options.host + ":" + std::to_string(options.port);
    // A quarter of the keepalive: the ping goes out well before the broker's
    // one and a half keepalives run out.
    const int idleWaitMs = std::clamp(options.keepalive * 250, 100, 10000);
    auto backoff = options.backoffMin;
    auto note = [&](const std::string& problem) {
        std::lock_guard<std::mutex> guard(lock);
        if (problem == lastProblem) return;
        lastProblem = problem;
        log.warning(problem + "; trying again with backoff");
    };
    int connectsBefore = connects.load();
    bool socketOpen = false;
    // The broker accepted this socket's connection: losing it is a loss, not
    // a failure to reach (the disconnect callback has already cleared
    // isConnected by the time the loop returns the error).
    bool accepted = false;
    for (;;) {
        int connectResult = MOSQ_ERR_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping && !socketOpen) break;
        }
        if (!socketOpen) {
            // Connecting without blocking on TCP: stop() never waits for an
            // unreachable host's timeout.
            connectResult = mosquitto_connect_async(client, options.host.c_str(), options.port, options.keepalive);
            socketOpen = connectResult == MOSQ_ERR_SUCCESS;
            connectsBefore = connects.load();
            accepted = false;
        }
        if (connectResult != MOSQ_ERR_SUCCESS) {
            const std::string error = describe(connectResult);
            note("cannot reach the MQTT broker at " + where + ": " + error);
            report({ConnectResult::Kind::Unreachable, 0, error});
            waitBackoff(backoff);
            backoff = std::min(backoff * 2, options.backoffMax);
            continue;
        }
        // Connected and not stopping, the loop sleeps until the broker sends,
        // another thread queues a publish (libmosquitto wakes its own wait
        // for that) or a keepalive ping falls due: an idle service does not
        // wake for MQTT. Otherwise it looks again every 100 ms.
        int waitMs = 100;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!stopping && isConnected.load()) waitMs = idleWaitMs;
        }
        const int rc = mosquitto_loop(client, waitMs, 1);
        if (connects.load() != connectsBefore) {
            backoff = options.backoffMin;
            connectsBefore = connects.load();
            accepted = true;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            // Once stopping, the loop runs only to send the disconnect.
            std::lock_guard<std::mutex> guard(lock);
            if (stopping && (!isConnected.load() || std::chrono::steady_clock::now() > stopDeadline)) break;
            continue;
        }
        socketOpen = false;
        bool wasConnected = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            wasConnected = isConnected.exchange(false) || accepted;
            if (stopping) break;
        }
        if (wasConnected) {
            std::lock_guard<std::mutex> guard(lock);
            lastProblem.clear();
        }
        const std::string error = describe(rc);
        note(std::string(wasConnected ? "lost the MQTT broker at " : "cannot reach the MQTT broker at ") + where + ": " +
             error);
        report({ConnectResult::Kind::Unreachable, 0, error});
        waitBackoff(backoff);
        backoff = std::min(backoff * 2, options.backoffMax);
    }
}

void MqttSession::connectCallback(mosquitto*, void* self, int rc)
{
    auto* s = static_cast<MqttSession*>(self);
    if (rc != 0) {
        const std::string reason = clause(mosquitto_connack_string(rc));
        {
            std::lock_guard<std::mutex> guard(s->lock);
            const std::string problem = "the MQTT broker refused the connection: " + reason;
            if (problem != s->lastProblem) {
                s->lastProblem = problem;
                s->log.error(problem);
            }
        }
        s->report({ConnectResult::Kind::Refused, rc, reason});
        return;
    }
    s->report({ConnectResult::Kind::Accepted, 0, ""});
    std::unique_lock<std::mutex> guard(s->lock);
    s->lastProblem.clear();
    s->connects.fetch_add(1);
    s->log.info("connected to the MQTT broker at " + s->options.host + ":" + std::to_string(s->options.port));
    if (s->claim == Claim::Refused) return;
    if (!s->options.claimTopic.empty() && s->claim != Claim::Held) {
        // The broker hands out a subscription's retained messages before it
        // forwards anything published after the subscription, so the probe
        // coming back means the record and the status were read.
        s->claim = Claim::Reading;
        s->claimRecordSeen.reset();
        s->claimStatusSeen.reset();
        s->probeTopic = s->options.claimTopic + "/probe/" + std::to_string(std::random_device{}());
        for (const auto& topic : {s->options.claimTopic, s->options.claimStatusTopic, s->probeTopic})
            mosquitto_subscribe(s->client, nullptr, topic.c_str(), 1);
        mosquitto_publish(s->client, nullptr, s->probeTopic.c_str(), 0, nullptr, 1, false);
        return;
    }
    s->serve(guard);
}

void MqttSession::serve(std::unique_lock<std::mutex>& guard)
{
    isConnected = true;
    for (const auto& pattern : subscriptions) mosquitto_subscribe(client, nullptr, pattern.c_str(), 1);
    for (const auto& [topic, payload] : retained) publishLocked(topic, payload, true);
    guard.unlock();
    // An exception must not unwind through libmosquitto's C frames.
    log.survive("mqtt: connect handler", [&] {
        if (connectHandler) connectHandler();
    });
}

void MqttSession::report(const ConnectResult& result)
{
    // An exception must not unwind through libmosquitto's C frames.
    log.survive("mqtt: connect result handler", [&] {
        if (resultHandler) resultHandler(result);
    });
}

bool MqttSession::claimMessage(const std::string& topic, std::string_view payload)
{
    std::unique_lock<std::mutex> guard(lock);
    if (claim != Claim::Reading && claim != Claim::Refused) return false;
    if (topic == options.claimTopic) claimRecordSeen = std::string(payload);
    else if (topic == options.claimStatusTopic) claimStatusSeen = std::string(payload);
    else if (topic != probeTopic) return claim == Claim::Refused;  // a refused session serves nothing
    if (topic != probeTopic || claim != Claim::Reading) return true;
    const std::string holder = options.claimCheck ? options.claimCheck(claimRecordSeen, claimStatusSeen) : "";
    for (const auto& t : {options.claimTopic, options.claimStatusTopic, probeTopic})
        mosquitto_unsubscribe(client, nullptr, t.c_str());
    if (!holder.empty()) {
        claim = Claim::Refused;
        guard.unlock();
        log.survive("mqtt: refused handler", [&] {
            if (refusedHandler) refusedHandler(holder);
        });
        return true;
    }
    claim = Claim::Held;
    retained[options.claimTopic] = options.claimRecord;
    serve(guard);
    return true;
}

void MqttSession::disconnectCallback(mosquitto*, void* self, int)
{
    auto* s = static_cast<MqttSession*>(self);
    std::lock_guard<std::mutex> guard(s->lock);
    s->isConnected = false;
    s->wake.notify_all();
}

void MqttSession::messageCallback(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* s = static_cast<MqttSession*>(self);
    if (message == nullptr || message->topic == nullptr) return;
    const std::string topic(message->topic);
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   message->payload == nullptr ? 0 : static_cast<std::size_t>(message->payloadlen));
    // An exception must not unwind through libmosquitto's C frames: the
    // message is dropped with its cause logged, and the next one is served.
    s->log.survive("mqtt: message handler", [&] {
        if (!s->claimMessage(topic, payload) && s->messageHandler) s->messageHandler(topic, payload, message->retain);
    });
}

void MqttSession::publishCallback(mosquitto*, void* self, int mid)
{
    auto* s = static_cast<MqttSession*>(self);
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->pendingMids.erase(mid) > 0) s->wake.notify_all();
}

void MqttSession::publishLocked(const std::string& topic, const std::string& payload, bool retain)
{
    // QoS 0: what QoS 1 would add (delivery across a lost connection) the
    // session gives already by publishing every retained topic again on
    // reconnect. And the broker's acknowledgements, held back by its Nagle
    // algorithm behind our delayed ACKs, would delay the next command it
    // forwards by up to tens of milliseconds.
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, retain);
}

void MqttSession::setRetained(const std::string& topic, const std::string& payload)
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = retained.find(topic);
    if (it != retained.end() && it->second == payload) return;
    retained[topic] = payload;
    if (client != nullptr && isConnected.load()) publishLocked(topic, payload, true);
}

void MqttSession::republishRetained()
{
    std::lock_guard<std::mutex> guard(lock);
    if (client == nullptr || !isConnected.load()) return;
    for (const auto& [topic, payload] : retained) publishLocked(topic, payload, true);
}

void MqttSession::publish(const std::string& topic, const std::string& payload, bool retain)
{
    std::lock_guard<std::mutex> guard(lock);
    if (client != nullptr && isConnected.load()) publishLocked(topic, payload, retain);
}

void MqttSession::stop(const std::vector<std::pair<std::string, std::string>>& finalMessages,
                       std::chrono::milliseconds grace)
{
    if (stopped) return;
    stopped = true;
    if (client == nullptr) return;
    if (network.joinable()) {
        std::unique_lock<std::mutex> guard(lock);
        for (const auto& [topic, payload] : finalMessages) {
            retained[topic] = payload;
            if (!isConnected.load()) continue;
            int mid = 0;
            if (mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  true) == MOSQ_ERR_SUCCESS)
                pendingMids.insert(mid);
        }
        wake.wait_for(guard, grace, [this] { return pendingMids.empty() || !isConnected.load(); });
        stopping = true;
        stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        wake.notify_all();
    }
    // A clean disconnect: the broker drops the will instead of sending it.
    mosquitto_disconnect(client);
    if (network.joinable()) network.join();
    mosquitto_destroy(client);
    client = nullptr;
}

}  // namespace quillon::service
