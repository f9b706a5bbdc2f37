// Test helpers for the relay service: a real mosquitto broker on loopback,
// a small MQTT client that records what it receives, and a throw-away
// directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

struct mosquitto;
struct mosquitto_message;

namespace servicetest {

using namespace std::chrono_literals;

using testsupport::TempDir;

// Debian's mosquitto in the foreground, on 127.0.0.1 and a free port, with a
// config of its own (no persistence, so a restart forgets every retained
// message). Restartable on the same port.
class Broker {
public:
    Broker();
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Anonymous clients refused; this one user allowed (set before start).
    void requireUser(const std::string& user, const std::string& password);
    // Starts it and waits (up to 10 s) until it accepts connections.
    void start();
    // SIGTERM, and waits for it to end.
    void stop();
    int port() const { return portNumber; }
    bool running() const { return process && process->running(); }
    // Its process id (for a benchmark's look at its CPU); 0 when not running.
    int pid() const { return process ? process->id() : 0; }

private:
    TempDir dir;
    int portNumber = 0;
    std::unique_ptr<testsupport::Child> process;
    std::string passwordFile;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    // When libmosquitto's thread handed it over.
    std::chrono::steady_clock::time_point at;
};

// A client with libmosquitto's own thread. Everything it receives is kept.
class Client {
public:
    explicit Client(int port, const std::string& user = {}, const std::string& password = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected(std::chrono::milliseconds timeout = 5s);
    // Subscribes and waits for the broker to confirm.
    void subscribe(const std::string& pattern);
    // QoS 1; waits for the broker to take it.
    void publish(const std::string& topic, const std::string& payload, bool retain = false);
    // QoS 1 without waiting for the broker's acknowledgement, which a
    // subscriber's copy does not wait for either: what times the way from
    // publisher to subscriber alone.
    void send(const std::string& topic, const std::string& payload);

    std::vector<Message> messages() const;
    void clear();
    // The last payload seen on a topic.
    std::optional<std::string> last(const std::string& topic) const;
    std::size_t count(const std::string& topic) const;
    // Waits until the last payload on `topic` is `payload`.
    bool waitFor(const std::string& topic, const std::string& payload, std::chrono::milliseconds timeout = 10s);
    // Waits until `ok` holds for the messages received.
    bool waitUntil(const std::function<bool(const std::vector<Message>&)>& ok,
                   std::chrono::milliseconds timeout = 10s);

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onPublish(mosquitto*, void* self, int mid);

    mosquitto* client = nullptr;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool isConnected = false;
    std::vector<int> acked;
    std::vector<Message> received;
};

}  // namespace servicetest
