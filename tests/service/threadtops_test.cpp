// An exception at the top of one of the service's threads (a board's worker,
// the program supervisor, the MQTT callbacks) or in a handler one of them
// calls (publishing, the change hub) is logged with its cause and goes no
// further: the thread carries on serving.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "boardrunner.h"
#include "broker.h"
#include "mqttsession.h"
#include "programs.h"

namespace svc = quillon::service;
using namespace std::chrono_literals;
using namespace servicetest;

namespace {

// Polls because the state under test changes on another thread. The check runs before the clock is
// looked at, so it is tried at least once, and a check that holds returns at once. One that never
// holds costs the full timeout.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A board in memory whose calls throw when told to (once each).
struct Faults {
    std::atomic<bool> write{false};
    std::atomic<bool> present{false};
    std::atomic<bool> connect{false};
    std::atomic<int> writes{0};
};

class ThrowingLink : public svc::BoardLink {
public:
    explicit ThrowingLink(Faults& f) : faults(f) {}
    bool connect(std::string&) override
    {
        // exchange reads and clears the flag in one atomic step, so arming it once gives exactly
        // one throw and the next connect succeeds.
        if (faults.connect.exchange(false)) throw std::runtime_error("connect blew up");
        return true;
    }
    bool write(const std::vector<int>&) override
    {
        // The text after the line break is shaped like a log line of its own. The test expects it
        // back as one line, with the break written as a backslash and an n.
        if (faults.write.exchange(false)) throw std::runtime_error("write blew up\nquillond: error: forged");
        ++faults.writes;
        return true;
    }
    void close() override {}
    bool present() override
    {
        // An int is no std::exception, so a handler that catches only that type would let it
        // through.
        if (faults.present.exchange(false)) throw 42;
        return true;
    }
    int relayCount() const override { return 4; }
    Serialrelay* driver() override { return nullptr; }

private:
    Faults& faults;
};

struct RunnerRig {
    RunnerRig()
    {
        quillon::BenchBoard bench;
        bench.name = "rack";
        bench.type = DOGWOODBOARD;
        bench.relays = 4;
        svc::RunnerTiming timing;
        // Short times keep a reconnect and an idle presence check within milliseconds, far inside
        // the 10 s that eventually() allows.
        timing.firstRetry = 50ms;
        timing.presencePoll = 20ms;
        // Both observers capture this and read flags of the rig, so the rig has to stay where it
        // was built. They are registered before the runner exists and stay quiet until a test sets
        // their flag.
        bus.observeBoards("publishing", [this](const std::vector<svc::BoardEvent>&) {
            if (publishThrows) throw std::runtime_error("publish blew up");
        });
        bus.observeBoards("change hook", [this](const std::vector<svc::BoardEvent>&) {
            if (hookThrows) throw std::logic_error("hook blew up");
        });
        runner = std::make_unique<svc::BoardRunner>(bench, std::make_unique<ThrowingLink>(faults), svc::PowerOn::Off,
                                                    bus, log, timing);
    }
    svc::Refusal on(const std::string& relay)
    {
        std::string why;
        return runner->apply(relay, svc::RelayCommand{svc::RelayCommand::Kind::On, {}}, why, 5s);
    }

    // The order of the members matters: they are destroyed from last to first, so the runner goes
    // before the bus, the log and the faults that it and its link hold references to.
    Faults faults;
    std::atomic<bool> publishThrows{false};
    std::atomic<bool> hookThrows{false};
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    svc::EventBus bus{log};
    std::unique_ptr<svc::BoardRunner> runner;
};

TEST(ThreadTops, ABoardWorkerOutlivesThrowsFromItsLinkAndItsHooks)
{
    RunnerRig rig;
    // Armed before start(), so the first connect is the one that throws and the board can only
    // come online through a retry.
    rig.faults.connect = true;
    rig.runner->start();
    EXPECT_TRUE(eventually([&] { return rig.runner->online(); })) << "connected again after the throw";
    EXPECT_TRUE(rig.logs.contains("error: board rack: internal error 'connect blew up'; carrying on"));

    // A write that throws is a write that failed: the caller hears so, and
    // the board comes back.
    rig.faults.write = true;
    EXPECT_EQ(rig.on("1"), svc::Refusal::WriteFailed);
    EXPECT_TRUE(rig.logs.contains("board rack: write: internal error 'write blew up\\nquillond: error: forged'"));
    EXPECT_TRUE(eventually([&] { return rig.runner->online(); }));
    EXPECT_EQ(rig.on("1"), svc::Refusal::None);

    // Idle, the worker asks whether the device is there: a throw there (of
    // no exception type at all) takes the board offline, then back.
    rig.faults.present = true;
    // Waits for the log line first. online() may still be true from before the throw, so asking it
    // alone would prove nothing.
    EXPECT_TRUE(eventually([&] { return rig.logs.contains("an exception of unknown type"); }));
    EXPECT_TRUE(eventually([&] { return rig.runner->online(); }));

    // Publishing and the change hook belong to others; the board is served.
    rig.publishThrows = true;
    rig.hookThrows = true;
    for (const char* relay : {"2", "3", "4"}) EXPECT_EQ(rig.on(relay), svc::Refusal::None) << relay;
    // Relay 1 went off with the reconnect: the power-on policy is off.
    EXPECT_EQ(rig.runner->relays(), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(rig.logs.count("board rack: publishing: internal error 'publish blew up'"), 1u) << "once per cause";
    EXPECT_EQ(rig.logs.count("board rack: change hook: internal error 'hook blew up'"), 1u);
    rig.runner->shutdown(false);
    EXPECT_FALSE(rig.runner->online());
}

TEST(ThreadTops, TheProgramSupervisorAnswersWhatItsHooksThrowAt)
{
    TempDir dir;
    // The program is for a board named nowhere and the service is given none, so every run must
    // end in DoesNotLoad with a reason, whatever the observers do.
    dir.write("stray.yaml", "config:\n  - {board: nowhere, relaynumber: 4, timebase: ms, loop: false}\nprogram:\n  - board: nowhere\n"
                            "    instructions:\n      - {inst: k1, state: 1}\n");
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    int publishes = 0;
    svc::EventBus bus{log};
    bus.observePrograms("publishing", [&](const svc::ProgramView&) {
        // Odd calls throw an exception with a text and even ones a plain int: call 1 gives
        // 'publish blew up', call 2 the unknown type. Two publications are enough to see both
        // causes in the log.
        if (++publishes % 2 == 1) throw std::runtime_error("publish blew up");
        throw 7;
    });
    bus.observePrograms("change hook", [](const svc::ProgramView&) { throw std::runtime_error("hub blew up"); });
    svc::Programs programs(dir.path(), {}, bus, log);
    programs.start();
    // One answer could come from a thread that dies right after it. The second and third rounds
    // show that it still serves.
    for (int i = 0; i < 3; ++i) {
        std::string why;
        EXPECT_EQ(programs.run("stray", why, 5s), svc::ProgramResult::DoesNotLoad) << why;
        EXPECT_NE(why.find("names no board"), std::string::npos) << why;
        EXPECT_EQ(programs.stateOf("stray"), "refused");
    }
    EXPECT_TRUE(logs.contains("programs: publishing: internal error 'publish blew up'"));
    EXPECT_TRUE(logs.contains("programs: publishing: internal error an exception of unknown type"));
    EXPECT_EQ(logs.count("programs: change hook: internal error 'hub blew up'"), 1u);
}

TEST(ThreadTops, TheMqttNetworkThreadOutlivesItsHandlers)
{
    Broker broker;
    broker.start();
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    svc::SessionOptions options;
    options.host = "127.0.0.1";
    options.port = broker.port();
    options.clientId = "threadtops";
    svc::MqttSession session(options, log);
    // Atomic because the handlers count on the network thread while the test reads.
    std::atomic<int> calm{0};
    std::atomic<int> connects{0};
    session.onMessage([&](const std::string& topic, std::string_view, bool) {
        if (topic == "t/boom") throw std::runtime_error("handler blew up");
        ++calm;
    });
    session.onConnect([&] {
        // Counts before it throws, so the test can tell that the handler ran.
        ++connects;
        throw std::runtime_error("connect handler blew up");
    });
    // The handlers and the subscription are in place before start(), so the first connection
    // already finds them.
    session.subscribe("t/#");
    std::string why;
    ASSERT_TRUE(session.start(why)) << why;
    ASSERT_TRUE(eventually([&] { return session.connected() && connects > 0; }));

    Client client(broker.port());
    ASSERT_TRUE(client.connected());
    // Each calm message follows one whose handler throws, so calm reaches 3 only if the thread got
    // past the throws. The three equal throws leave a single log line.
    for (int i = 0; i < 3; ++i) {
        client.publish("t/boom", "x");
        client.publish("t/calm", "x");
    }
    EXPECT_TRUE(eventually([&] { return calm == 3; }));
    EXPECT_EQ(logs.count("mqtt: message handler: internal error 'handler blew up'"), 1u);
    EXPECT_TRUE(logs.contains("mqtt: connect handler: internal error 'connect handler blew up'"));
    EXPECT_TRUE(session.connected());
    session.stop();
}

}  // namespace
