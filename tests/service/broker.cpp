/*
 * Runs a real mosquitto as a child process for the service tests and gives them MQTT clients that
 * record what arrives. Broker writes its config, and a password file if one was asked for, into
 * its own temporary directory, then starts the process and polls the port until it answers, so
 * requireUser has to come before start. Client leaves the network to libmosquitto's thread, whose
 * static callbacks fill the lists of messages and acknowledgements under one mutex and signal one
 * condition variable. The test's thread waits on that variable with a predicate over those lists.
 */
#include "broker.h"
#include "net.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace servicetest {

namespace {

std::once_flag libraryReady;

}  // namespace

// The port is picked once, here, so a stop and start brings the broker back where its clients
// still look for it.
Broker::Broker() : portNumber(testsupport::freePort()) {}

Broker::~Broker()
{
    stop();
}

void Broker::requireUser(const std::string& user, const std::string& password)
{
    // A path set here is what later makes start() refuse anonymous clients.
    passwordFile = dir.file("passwords");
    // Without its -c option mosquitto_passwd updates an existing file, so an empty one has to be
    // there first.
    std::ofstream(passwordFile).close();
    const auto result = testsupport::runProcess({"mosquitto_passwd", "-b", passwordFile, user, password});
    if (result.exitCode != 0) throw std::runtime_error("mosquitto_passwd failed: " + result.out);
}

void Broker::start()
{
    if (running()) return;
    std::string config = "listener " + std::to_string(portNumber) + " 127.0.0.1\npersistence false\n";
    // As root, mosquitto would become the user "mosquitto", who cannot
    // read this private directory's files.
    if (::geteuid() == 0) config += "user root\n";
    config += passwordFile.empty() ? "allow_anonymous true\n" : "allow_anonymous false\npassword_file " + passwordFile + "\n";
    const std::string path = dir.write("mosquitto.conf", config);
    process = std::make_unique<testsupport::Child>(std::vector<std::string>{"mosquitto", "-c", path},
                                                   dir.file("mosquitto.log"), testsupport::Child::Output::Append);
    // 200 rounds of 50 ms make the 10 s limit. A broker that ends early is reported at once, with
    // its log.
    for (int i = 0; i < 200; ++i) {
        if (testsupport::acceptsConnections(portNumber)) return;
        int code = 0;
        if (process->ended(code)) {
            process.reset();
            throw std::runtime_error("mosquitto ended at start: " + testsupport::readFile(dir.file("mosquitto.log")));
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("mosquitto does not accept connections");
}

void Broker::stop()
{
    if (!process) return;
    process->terminate(5s);
    process.reset();
}

Client::Client(int port, const std::string& user, const std::string& password)
{
    // mosquitto_lib_init is not thread-safe, and clients may be made on several threads.
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    static std::atomic<int> serial{0};
    // A broker drops the older session when a second client uses its id; process id and counter
    // keep ids apart, as in test-4711-0 and test-4711-1.
    const std::string id = "test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    client = mosquitto_new(id.c_str(), true, this);
    if (!user.empty()) mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    // The callbacks are set before the loop thread starts, so the first connect answer cannot slip
    // past them.
    mosquitto_connect_callback_set(client, &Client::onConnect);
    mosquitto_message_callback_set(client, &Client::onMessage);
    mosquitto_subscribe_callback_set(client, &Client::onSubscribe);
    mosquitto_publish_callback_set(client, &Client::onPublish);
    mosquitto_reconnect_delay_set(client, 1, 1, false);
    mosquitto_connect(client, "127.0.0.1", port, 30);
    mosquitto_loop_start(client);
}

Client::~Client()
{
    // The disconnect lets the loop thread end, which loop_stop without force waits for. Only then
    // may the client the callbacks use be destroyed.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
}

void Client::onConnect(mosquitto*, void* self, int rc)
{
    auto* c = static_cast<Client*>(self);
    std::lock_guard<std::mutex> guard(c->lock);
    c->isConnected = rc == 0;
    c->changed.notify_all();
}

void Client::onMessage(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* c = static_cast<Client*>(self);
    std::lock_guard<std::mutex> guard(c->lock);
    // libmosquitto frees the message after the callback, and the payload has no terminating NUL,
    // so it is copied by length.
    c->received.push_back({m->topic,
                           std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                           m->retain, std::chrono::steady_clock::now()});
    c->changed.notify_all();
}

void Client::onSubscribe(mosquitto*, void* self, int mid, int, const int*)
{
    auto* c = static_cast<Client*>(self);
    std::lock_guard<std::mutex> guard(c->lock);
    c->acked.push_back(mid);
    c->changed.notify_all();
}

void Client::onPublish(mosquitto*, void* self, int mid)
{
    // Subscribe and publish draw their ids from one sequence per client, so one list of
    // acknowledgements serves both.
    onSubscribe(nullptr, self, mid, 0, nullptr);
}

bool Client::connected(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [this] { return isConnected; });
}

void Client::subscribe(const std::string& pattern)
{
    ASSERT_TRUE(connected());
    int mid = 0;
    ASSERT_EQ(mosquitto_subscribe(client, &mid, pattern.c_str(), 1), MOSQ_ERR_SUCCESS);
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is tested before the first wait, so an acknowledgement that came before the
    // lock was taken still counts.
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return std::count(acked.begin(), acked.end(), mid) > 0; }));
}

void Client::publish(const std::string& topic, const std::string& payload, bool retain)
{
    ASSERT_TRUE(connected());
    int mid = 0;
    ASSERT_EQ(mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain),
              MOSQ_ERR_SUCCESS);
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return std::count(acked.begin(), acked.end(), mid) > 0; }));
}

void Client::send(const std::string& topic, const std::string& payload)
{
    ASSERT_TRUE(connected());
    ASSERT_EQ(mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false),
              MOSQ_ERR_SUCCESS);
}

std::vector<Message> Client::messages() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void Client::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    received.clear();
}

std::optional<std::string> Client::last(const std::string& topic) const
{
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = received.rbegin(); it != received.rend(); ++it)
        if (it->topic == topic) return it->payload;
    return std::nullopt;
}

std::size_t Client::count(const std::string& topic) const
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::size_t>(
        std::count_if(received.begin(), received.end(), [&](const Message& m) { return m.topic == topic; }));
}

bool Client::waitFor(const std::string& topic, const std::string& payload, std::chrono::milliseconds timeout)
{
    return waitUntil(
        [&](const std::vector<Message>& all) {
            // The newest message on the topic decides: after ON and then OFF, waiting for ON goes
            // on.
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (it->topic == topic) return it->payload == payload;
            return false;
        },
        timeout);
}

bool Client::waitUntil(const std::function<bool(const std::vector<Message>&)>& ok, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate runs with the lock held, so it must not call messages(), last() or count(),
    // which take the same lock.
    return changed.wait_for(guard, timeout, [&] { return ok(received); });
}

}  // namespace servicetest
