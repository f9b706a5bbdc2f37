// The MQTT adapter alone, as one observer of the service's bus: events in,
// retained topics out at a real mosquitto on loopback, no board and no
// worker. And the bus itself: an observer's fault stays its own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "broker.h"
#include "bus.h"
#include "mqttadapter.h"
#include "rig.h"

using namespace servicetest;

namespace {

// Labels and relays pair up by position, 1 reading as ON and 0 as OFF in the expected payloads.
// Confirmed copies online, so no case built here can show a board that is online but unconfirmed.
svc::BoardView board(const std::string& name, bool online, std::vector<std::string> labels, std::vector<int> relays,
                     std::string problem = {})
{
    svc::BoardView v;
    v.name = name;
    v.type = "DOGWOOD-BOARD";
    v.online = online;
    v.confirmed = online;
    v.labels = std::move(labels);
    v.relays = std::move(relays);
    v.problem = std::move(problem);
    return v;
}

// All cases share one adapter, session and bus, so what was sent for a board in one case still
// counts in the next. Each case therefore uses a board name of its own, a to f; reusing one could
// suppress messages that the case expects.
TEST(MqttAdapter, EachEventIsWordedAsItsRetainedTopicsStatusLast)
{
    Broker broker;
    broker.start();
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    svc::SessionOptions options = loopbackSession(broker.port());
    svc::MqttSession session(options, log);
    svc::TopicLayout layout;
    layout.base = "q/h";
    svc::EventBus bus{log};
    svc::MqttAdapter adapter(session, layout, {}, [](const std::string&) { return svc::DiscoveryBoard{}; }, log);
    adapter.observe(bus);
    std::string why;
    ASSERT_TRUE(session.start(why)) << why;
    // A successful start is not taken as a connection, so the test polls until the session reports
    // one before it raises any event.
    ASSERT_TRUE(eventually([&] { return session.connected(); }));
    // Subscribing before the first event matters: a late subscriber would get just the last
    // retained payload of each topic, while case f expects two successive payloads on q/h/f/state.
    Client client(broker.port());
    client.subscribe("q/h/#");

    using What = svc::BoardEvent::What;
    // Payloads are compared as text, so key order counts: relays follow the order of the labels,
    // pump before 2, and are not sorted.
    const std::string off = R"({"relays":{"pump":"OFF","2":"OFF"},"confirmed":false,"online":false})";
    struct Case {
        const char* what;
        std::vector<svc::BoardEvent> events;
        std::vector<std::pair<std::string, std::string>> sent;  // topic, payload, in order
    };
    // In the last case three events give five messages. The first sends relay, state and status,
    // the identical second sends nothing, and the third changes only online and confirmed, so
    // state and status go out again but the relay topic does not.
    const Case cases[] = {
        {"relays: each relay, the board's state, then its status",
         {{What::Relays, board("a", true, {"pump", "2"}, {1, 0})}},
         {{"q/h/a/pump/state", "ON"},
          {"q/h/a/2/state", "OFF"},
          {"q/h/a/state", R"({"relays":{"pump":"ON","2":"OFF"},"confirmed":true,"online":true})"},
          {"q/h/a/status", "online"}}},
        {"a status leaves the relay topics alone", {{What::Status, board("b", false, {"pump", "2"}, {0, 0})}},
         {{"q/h/b/state", off}, {"q/h/b/status", "offline"}}},
        {"an offline board of unknown count still says why",
         {{What::Status, board("c", false, {}, {}, "no such device")}},
         {{"q/h/c/state", R"({"relays":{},"confirmed":false,"online":false,"reason":"no such device"})"},
          {"q/h/c/status", "offline"}}},
        {"without a count or a reason, only the status", {{What::Status, board("d", false, {}, {})}},
         {{"q/h/d/status", "offline"}}},
        {"a program's hold is not the board's news", {{What::Program, board("e", true, {"pump"}, {1})}}, {}},
        {"what did not change is not sent again",
         {{What::Relays, board("f", true, {"pump"}, {1})}, {What::Relays, board("f", true, {"pump"}, {1})},
          {What::Status, board("f", false, {"pump"}, {1})}},
         {{"q/h/f/pump/state", "ON"},
          {"q/h/f/state", R"({"relays":{"pump":"ON"},"confirmed":true,"online":true})"},
          {"q/h/f/status", "online"},
          {"q/h/f/state", R"({"relays":{"pump":"ON"},"confirmed":false,"online":false})"},
          {"q/h/f/status", "offline"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.clear();
        bus.boards(c.events);
        // A program's state after it marks the end of what the board's events sent.
        bus.program({c.what, "ended", "", {}});
        // The case text becomes part of a topic, so keep it unique and free of '/', '+' and '#'.
        const std::string mark = "q/h/program/" + std::string(c.what) + "/state";
        // Waiting for the marker also lets the program case prove that nothing was sent, without a
        // fixed delay.
        ASSERT_TRUE(client.waitFor(mark, R"({"state":"ended","error":"","boards":[]})"));
        std::vector<std::pair<std::string, std::string>> sent;
        for (const auto& m : client.messages())
            if (m.topic != mark) sent.emplace_back(m.topic, m.payload);
        // Comparing whole vectors makes an extra, missing or reordered message fail the case.
        EXPECT_EQ(sent, c.sent);
    }
    session.stop();
}

TEST(EventBus, AnObserverThatThrowsKeepsNoEventFromTheOthers)
{
    svc::LogRecorder logs;
    svc::Log log{logs.sink()};
    svc::EventBus bus{log};
    std::vector<std::string> seen;
    // It records before throwing, so seen proves the call was made. Calling back() needs a
    // non-empty batch, which holds only because the bus drops empty ones.
    bus.observeBoards("first", [&](const std::vector<svc::BoardEvent>& events) {
        seen.push_back("first " + events.back().view.name);
        throw std::runtime_error("first blew up");
    });
    bus.observeBoards("second", [&](const std::vector<svc::BoardEvent>& events) {
        for (const auto& e : events) seen.push_back("second " + e.view.name);
    });
    // An int carries no what() text, so this takes the path for exceptions not derived from
    // std::exception, and its log line quotes no message.
    bus.observePrograms("first", [&](const svc::ProgramView&) { throw 1; });
    bus.observePrograms("second", [&](const svc::ProgramView& p) { seen.push_back("program " + p.name); });
    bus.boards({{svc::BoardEvent::What::Status, board("a", false, {}, {})},
                {svc::BoardEvent::What::Relays, board("a", true, {}, {})}});
    bus.boards({});  // nothing happened: nobody is called
    bus.program({"p", "running", "", {"a"}});
    // Two events in one batch reach each observer as a single call: "first a" appears once, while
    // the second observer loops and adds two entries.
    EXPECT_EQ(seen, (std::vector<std::string>{"first a", "second a", "second a", "program p"}));
    EXPECT_TRUE(logs.contains("board a: first: internal error 'first blew up'"));
    EXPECT_TRUE(logs.contains("programs: first: internal error"));
}

}  // namespace
