// Restarts, reconnects and a state that survives them: a started
// ALDER-BOARD is never queried again, the simulated relays never take a
// state nobody commanded, and `last` means the same after a restart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "boardprotocol.h"
#include "hidsim.h"
#include "process.h"
#include "rig.h"
#include "serialrelay.h"
#include "statekeeper.h"

using namespace servicetest;

namespace {

std::string stateDirOf(Rig& rig)
{
    const std::string dir = rig.dir.file("state");
    std::filesystem::create_directories(dir);
    return dir;
}

// A rig on one board "b" of `kind`, state kept in its directory.
std::unique_ptr<Rig> makeRig(const std::string& policy)
{
    auto rig = std::make_unique<Rig>();
    rig->readConfig("broker: {host: 127.0.0.1, port: " + std::to_string(rig->broker.port()) +
                    "}\nhost: rig\npower_on: " + policy + "\nstate_dir: " + stateDirOf(*rig) + "\n");
    return rig;
}

std::string benchOf(Rig& rig, const char* type, int relays = 0)
{
    return std::string("boards:\n  - {name: b, type: ") + type + ", device: " + rig.linkOf("b") +
           (relays != 0 ? ", relays: " + std::to_string(relays) : std::string()) + "}\n";
}

void restart(Rig& rig, const std::string& bench)
{
    rig.service.reset();
    rig.start(bench);
}

bool onlineSoon(Rig& rig)
{
    return eventually([&] { return rig.service->board("b")->online(); });
}

std::vector<int> first(const std::vector<int>& relays, std::size_t n)
{
    return {relays.begin(), relays.begin() + static_cast<std::ptrdiff_t>(std::min(n, relays.size()))};
}

TEST(Restart, AStartedAlderBoardIsNeverQueriedAgain)
{
    struct Case {
        const char* policy;
        std::vector<int> after;  // the board's relays after the restart
        bool confirmed;
    };
    const std::vector<int> commanded = {1, 0, 1, 0, 0, 0, 0, 1};
    const Case cases[] = {
        {"off", {0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"keep", commanded, false},
        {"last", commanded, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        auto rig = makeRig(c.policy);
        auto& board = rig->addBoard("b", sim::BoardKind::Alder, 8);
        rig->start(benchOf(*rig, "alder"));
        ASSERT_TRUE(onlineSoon(*rig));
        EXPECT_EQ(board.receivedBytes().front(), boardprotocol::alderQuery);
        std::string why;
        std::vector<std::optional<bool>> mask;
        for (int v : commanded) mask.push_back(v == 1);
        ASSERT_EQ(rig->service->board("b")->applyMask(mask, why, 5s), svc::Refusal::None) << why;
        ASSERT_EQ(board.relays(), commanded);

        // Stopped and started twice, as on an upgrade and then a watchdog kill.
        board.clearReceived();
        for (int round = 0; round < 2; ++round) {
            restart(*rig, benchOf(*rig, "alder"));
            ASSERT_TRUE(onlineSoon(*rig));
        }
        std::this_thread::sleep_for(300ms);
        const auto wire = board.receivedBytes();
        EXPECT_EQ(std::count(wire.begin(), wire.end(), boardprotocol::alderQuery), 0) << "a query reached it";
        // Every byte it got is a state somebody meant: the policy's.
        const auto meant = boardprotocol::alderStateByte(c.after, 8);
        for (auto byte : wire) EXPECT_EQ(byte, meant);
        EXPECT_EQ(board.relays(), c.after);
        const auto view = rig->service->board("b")->view();
        EXPECT_EQ(view.relays, c.after);
        EXPECT_EQ(view.confirmed, c.confirmed);
    }
}

TEST(Restart, ABoardThatDoesNotAnswerWaitsForAReinitialise)
{
    auto rig = makeRig("off");
    auto& board = rig->addBoard("b", sim::BoardKind::Alder, 4);
    {
        // Started by a program that kept no record, relays 1 and 2 on.
        Serialrelay other(0, ALDERBOARD, board.devicePath(), 0);
        ASSERT_EQ(other.openCom(), 1);
        ASSERT_EQ(other.initBoard(), 1);
        ASSERT_EQ(other.setState({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1);
    }
    board.clearReceived();
    rig->start(benchOf(*rig, "alder"));
    Client client(rig->broker.port());
    client.subscribe(rig->topic("b/#"));
    ASSERT_TRUE(client.waitUntil([&](const std::vector<Message>& all) {
        for (const auto& m : all)
            if (m.topic == rig->topic("b/state") && m.payload.find("reinitialise") != std::string::npos) return true;
        return false;
    }));
    // Several retry periods: no second query.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(board.receivedBytes(), (std::vector<std::uint8_t>{boardprotocol::alderQuery}));
    const auto view = rig->service->board("b")->view();
    EXPECT_FALSE(view.online);
    EXPECT_TRUE(view.needsReinitialise);
    EXPECT_NE(view.problem.find("power cycle"), std::string::npos) << view.problem;

    // Power-cycled behind the adapter, then reinitialised over MQTT.
    board.powerCycle();
    board.clearReceived();
    client.publish(rig->topic("b/reinit"), "1");
    ASSERT_TRUE(onlineSoon(*rig));
    const auto off = boardprotocol::alderStateByte({0, 0, 0, 0}, 4);
    EXPECT_EQ(board.receivedBytes(), (std::vector<std::uint8_t>{0x50, 0x51, 0xFF, off}));
    EXPECT_EQ(board.relays(), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Restart, UnplugAndReplugOfAnAlderBoardQueriesTheFreshBoardOnce)
{
    auto rig = makeRig("last");
    rig->addBoard("b", sim::BoardKind::Alder, 4);
    rig->start(benchOf(*rig, "alder"));
    ASSERT_TRUE(onlineSoon(*rig));
    std::string why;
    ASSERT_EQ(rig->service->board("b")->applyMask({true, std::nullopt, std::nullopt, true}, why, 5s), svc::Refusal::None);
    rig->unplug(0);
    ASSERT_TRUE(eventually([&] { return !rig->service->board("b")->online(); }));
    auto& fresh = rig->replug(0, "b");
    ASSERT_TRUE(onlineSoon(*rig));
    const std::vector<int> last = {1, 0, 0, 1};
    EXPECT_EQ(fresh.receivedBytes(),
              (std::vector<std::uint8_t>{0x50, 0x51, 0xFF, boardprotocol::alderStateByte(last, 4)}));
    EXPECT_EQ(fresh.relays(), last);
    // And a restart after the replug: the new board is the started one.
    fresh.clearReceived();
    restart(*rig, benchOf(*rig, "alder"));
    ASSERT_TRUE(onlineSoon(*rig));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fresh.receivedBytes(), (std::vector<std::uint8_t>{boardprotocol::alderStateByte(last, 4)}));
}

TEST(Restart, LastSurvivesARestartOnEveryBoardType)
{
    struct Case {
        const char* type;
        sim::BoardKind kind;
        int relays;
    };
    const Case cases[] = {
        {"alder", sim::BoardKind::Alder, 8},
        {"birch", sim::BoardKind::Birch, 4},
        {"dogwood", sim::BoardKind::Dogwood, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto rig = makeRig("last");
        rig->addBoard("b", c.kind, c.relays);
        const std::string bench = benchOf(*rig, c.type, c.kind == sim::BoardKind::Birch ? c.relays : 0);
        rig->start(bench);
        ASSERT_TRUE(onlineSoon(*rig));
        std::string why;
        ASSERT_EQ(rig->service->board("b")->apply("2", {svc::RelayCommand::Kind::On, {}}, why, 5s),
                  svc::Refusal::None)
            << why;
        // A power cut: the board comes back fresh, on the same link.
        rig->service.reset();
        rig->unplug(0);
        auto& fresh = rig->replug(0, "b");
        rig->start(bench);
        ASSERT_TRUE(onlineSoon(*rig));
        EXPECT_EQ(first(fresh.relays(), 3), (std::vector<int>{0, 1, 0}));
        const auto view = rig->service->board("b")->view();
        EXPECT_EQ(first(view.relays, 3), (std::vector<int>{0, 1, 0}));
        EXPECT_TRUE(view.confirmed);
    }
}

TEST(Restart, LastSurvivesARestartOnAnHidModuleAndIsReadBack)
{
    auto rig = makeRig("last");
    const std::string modules = rig->dir.file("modules.yaml");
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {{"LAST1", 4, {}}}));
    ::setenv("USB_RELAY_SIM", modules.c_str(), 1);
    const std::string bench = "boards:\n  - {name: b, type: cedar, serial: LAST1}\n";
    rig->start(bench);
    ASSERT_TRUE(onlineSoon(*rig));
    std::string why;
    ASSERT_EQ(rig->service->board("b")->apply("3", {svc::RelayCommand::Kind::On, {}}, why, 5s), svc::Refusal::None)
        << why;
    // A power cut: the module comes back with every channel off.
    rig->service.reset();
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {{"LAST1", 4, {}}}));
    rig->start(bench);
    ASSERT_TRUE(onlineSoon(*rig));
    EXPECT_EQ(quillon::sim::readHidState(modules).at(0).state, (std::vector<int>{0, 0, 1, 0}));
    const auto view = rig->service->board("b")->view();
    EXPECT_EQ(view.relays, (std::vector<int>{0, 0, 1, 0}));
    EXPECT_TRUE(view.confirmed);
    rig->service.reset();
    ::unsetenv("USB_RELAY_SIM");
}

TEST(Restart, ADamagedStateFileIsReportedAndTheBoardStartsOff)
{
    const char* damaged[] = {"{not json", R"({"version": 1, "commanded": {"b": [1, 7]}})", R"([1, 2])"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        auto rig = makeRig("last");
        std::ofstream(rig->dir.file("state") + "/board-states.json") << text;
        auto& board = rig->addBoard("b", sim::BoardKind::Dogwood, 16);
        board.setFault(sim::Fault::None);
        rig->start(benchOf(*rig, "dogwood"));
        ASSERT_TRUE(onlineSoon(*rig));
        EXPECT_TRUE(rig->logs.contains("board-states.json is damaged"));
        EXPECT_EQ(board.relays(), std::vector<int>(16, 0));
        EXPECT_TRUE(rig->service->board("b")->view().confirmed) << "the off write was made";
        // The next command is kept again, whole.
        std::string why;
        ASSERT_EQ(rig->service->board("b")->apply("3", {svc::RelayCommand::Kind::On, {}}, why, 5s),
                  svc::Refusal::None);
        rig->service.reset();
        const std::string kept = testsupport::readFile(rig->dir.file("state") + "/board-states.json");
        EXPECT_NE(kept.find("\"b\""), std::string::npos) << kept;
    }
}

// Judged from the wire: relay 3 of an ALDER-4 limited to 2 s. Its limit
// counts from the write that switched it on, through a restart; one that ran
// out while the service was down, or while the board was unplugged, is never
// written on again.
TEST(Restart, ALimitIsADeadlineThatSurvivesRestartsAndUnplugs)
{
    const std::vector<int> heatOn = {0, 0, 1, 0};
    const auto onByte = boardprotocol::alderStateByte(heatOn, 4);
    const auto offByte = boardprotocol::alderStateByte({0, 0, 0, 0}, 4);
    const auto switchOn = [&](Rig& rig) {
        std::string why;
        ASSERT_EQ(rig.service->board("b")->apply("3", {svc::RelayCommand::Kind::On, {}}, why, 5s), svc::Refusal::None)
            << why;
    };
    const auto benchText = [](Rig& rig) {
        return "boards:\n  - {name: b, type: alder, device: " + rig.linkOf("b") + ", max-on: {3: 2s}}\n";
    };
    {
        SCOPED_TRACE("a restart within the limit leaves what remains of it");
        auto rig = makeRig("last");
        auto& board = rig->addBoard("b", sim::BoardKind::Alder, 4);
        rig->start(benchText(*rig));
        ASSERT_TRUE(onlineSoon(*rig));
        switchOn(*rig);
        std::this_thread::sleep_for(700ms);
        restart(*rig, benchText(*rig));
        ASSERT_TRUE(onlineSoon(*rig));
        ASSERT_TRUE(eventually([&] { return board.relays() == std::vector<int>{0, 0, 0, 0}; }, 5s));
        const auto wire = board.received();
        const auto on = std::find_if(wire.begin(), wire.end(), [&](const auto& rx) { return rx.byte == onByte; });
        const auto off = std::find_if(on, wire.end(), [&](const auto& rx) { return rx.byte == offByte; });
        ASSERT_NE(on, wire.end());
        ASSERT_NE(off, wire.end());
        const auto held = off->at - on->at;
        EXPECT_GE(held, 2s) << "never early";
        // A fresh limit at the restart would have given it 2.7 s.
        EXPECT_LT(held, 2400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms on";
    }
    {
        SCOPED_TRACE("a limit that ran out while the service was down");
        auto rig = makeRig("last");
        auto& board = rig->addBoard("b", sim::BoardKind::Alder, 4);
        rig->start(benchText(*rig));
        ASSERT_TRUE(onlineSoon(*rig));
        switchOn(*rig);
        rig->service.reset();
        std::this_thread::sleep_for(2200ms);
        board.clearReceived();
        rig->start(benchText(*rig));
        ASSERT_TRUE(onlineSoon(*rig));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(board.receivedBytes(), (std::vector<std::uint8_t>{offByte}));
        EXPECT_EQ(rig->service->board("b")->view().relays, (std::vector<int>{0, 0, 0, 0}));
    }
    {
        SCOPED_TRACE("a limit that ran out while the board was unplugged");
        auto rig = makeRig("last");
        rig->addBoard("b", sim::BoardKind::Alder, 4);
        rig->start(benchText(*rig));
        ASSERT_TRUE(onlineSoon(*rig));
        switchOn(*rig);
        rig->unplug(0);
        ASSERT_TRUE(eventually([&] { return !rig->service->board("b")->online(); }));
        std::this_thread::sleep_for(2200ms);
        auto& fresh = rig->replug(0, "b");
        ASSERT_TRUE(onlineSoon(*rig));
        std::this_thread::sleep_for(200ms);
        // Queried and started, then its relays as commanded less the one
        // whose limit has passed: no blip of it.
        EXPECT_EQ(fresh.receivedBytes(), (std::vector<std::uint8_t>{0x50, 0x51, 0xFF, offByte}));
    }
}

// Under `keep`, a started ALDER-BOARD whose service ended during a write to
// it (kept as such before the write) may hold the state before or after it:
// it is shown as unknown on every interface, not as the record's guess, and
// nothing is sent until a command sets every relay.
TEST(Restart, UnderKeepABoardLeftDuringAWriteIsShownUnknown)
{
    auto rig = makeRig("keep");
    auto& board = rig->addBoard("b", sim::BoardKind::Alder, 4);
    rig->start(benchOf(*rig, "alder"));
    ASSERT_TRUE(onlineSoon(*rig));
    std::string why;
    ASSERT_EQ(rig->service->board("b")->applyMask({true, false, false, true}, why, 5s), svc::Refusal::None) << why;
    rig->service.reset();
    const std::string states = rig->dir.file("state") + "/board-states.json";
    auto doc = nlohmann::json::parse(testsupport::readFile(states));
    EXPECT_EQ(doc["writing"], nlohmann::json::array()) << "the write's result is kept: no longer under way";
    // As a kill -9 between the write and its record leaves it.
    doc["writing"] = {"b"};
    std::ofstream(states) << doc.dump();
    board.clearReceived();

    rig->start(benchOf(*rig, "alder"));
    Client client(rig->broker.port());
    client.subscribe(rig->topic("b/#"));
    ASSERT_TRUE(onlineSoon(*rig));
    const auto view = rig->service->board("b")->view();
    EXPECT_FALSE(view.relaysKnown);
    EXPECT_FALSE(view.confirmed);
    ASSERT_TRUE(client.waitFor(rig->topic("b/1/state"), "None"));
    // The board's state follows its relays' on the wire.
    EXPECT_TRUE(client.waitUntil([&](const std::vector<Message>& all) {
        for (const auto& m : all) {
            if (m.topic != rig->topic("b/state")) continue;
            const auto state = nlohmann::json::parse(m.payload, nullptr, false);
            if (state.is_object() && state.contains("relays") && state["relays"]["4"] == "unknown") return true;
        }
        return false;
    })) << client.last(rig->topic("b/state")).value_or("");
    EXPECT_TRUE(board.receivedBytes().empty());

    ASSERT_EQ(rig->service->board("b")->applyMask({false, true, std::nullopt, std::nullopt}, why, 5s),
              svc::Refusal::None)
        << why;
    EXPECT_TRUE(rig->service->board("b")->view().relaysKnown);
    EXPECT_TRUE(client.waitFor(rig->topic("b/2/state"), "ON"));
    EXPECT_EQ(board.receivedBytes().size(), 1u) << "one state byte, no query";
}

// A command whose state cannot be kept (the state directory gone, read-only
// or full) is refused with the reason, and the board is not written: an
// answer of success would be undone by the next restart.
TEST(Restart, ACommandThatCannotBeKeptIsRefusedAndNotWritten)
{
    auto rig = makeRig("last");
    auto& board = rig->addBoard("b", sim::BoardKind::Dogwood, 16);
    rig->start(benchOf(*rig, "dogwood"));
    ASSERT_TRUE(onlineSoon(*rig));
    std::string why;
    ASSERT_EQ(rig->service->board("b")->apply("1", {svc::RelayCommand::Kind::On, {}}, why, 5s), svc::Refusal::None);
    const std::string stateDir = rig->dir.file("state");
    std::filesystem::remove_all(stateDir);
    board.clearReceived();
    EXPECT_EQ(rig->service->board("b")->apply("2", {svc::RelayCommand::Kind::On, {}}, why, 5s),
              svc::Refusal::NotKept);
    EXPECT_NE(why.find("state not kept: " + stateDir + "/board-states.json cannot be written"), std::string::npos)
        << why;
    EXPECT_NE(why.find("make the state directory writable"), std::string::npos) << why;
    EXPECT_TRUE(board.receivedBytes().empty()) << "the refused command reached the board";
    EXPECT_EQ(rig->service->board("b")->view().relays[1], 0);
    EXPECT_TRUE(rig->service->board("b")->online());

    // The disk mended: the next command is carried out and kept, whole.
    std::filesystem::create_directories(stateDir);
    ASSERT_EQ(rig->service->board("b")->apply("3", {svc::RelayCommand::Kind::On, {}}, why, 5s), svc::Refusal::None)
        << why;
    const auto kept = nlohmann::json::parse(testsupport::readFile(stateDir + "/board-states.json"));
    std::vector<int> expected(16, 0);
    expected[0] = expected[2] = 1;
    EXPECT_EQ(kept["commanded"]["b"].get<std::vector<int>>(), expected);
}

// A reinitialise queries a board, which a started one takes as a relay
// state: it is refused, with nothing sent, unless the board waits for its
// power cycle; an empty message on a command topic (a retained one cleared)
// runs nothing at all.
TEST(Restart, AReinitialiseOfABoardNotWaitingForAPowerCycleSendsNothing)
{
    auto rig = makeRig("off");
    auto& board = rig->addBoard("b", sim::BoardKind::Alder, 8);
    rig->dir.write("programs/once.yaml", R"(
config:
  - {board: b, relaynumber: 8, timebase: ms, loop: false}
program:
  - board: b
    instructions:
      - {inst: k5, state: 1}
)");
    rig->start(benchOf(*rig, "alder"));
    ASSERT_TRUE(onlineSoon(*rig));
    Client client(rig->broker.port());
    board.clearReceived();
    std::string why;
    EXPECT_FALSE(rig->service->board("b")->reinitialise(why));
    EXPECT_NE(why.find("is online"), std::string::npos) << why;
    EXPECT_NE(why.find("unplug the adapter and plug it in again"), std::string::npos) << why;
    client.publish(rig->topic("b/reinit"), "1");
    ASSERT_TRUE(eventually([&] { return rig->logs.contains("b/reinit'") && rig->logs.contains("is online"); }));
    for (const char* topic : {"b/reinit", "program/once/run", "program/once/stop"}) client.publish(rig->topic(topic), "");
    ASSERT_TRUE(eventually([&] { return rig->logs.contains("an empty message is no command"); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(board.receivedBytes().empty()) << "a byte reached the started board";
    EXPECT_TRUE(rig->service->board("b")->online());
    EXPECT_EQ(board.relays()[4], 0) << "the program did not run";

    // Offline, but not for want of a power cycle: refused too.
    rig->unplug(0);
    ASSERT_TRUE(eventually([&] { return !rig->service->board("b")->online(); }));
    EXPECT_FALSE(rig->service->board("b")->reinitialise(why));
    EXPECT_NE(why.find("is not waiting for a power cycle"), std::string::npos) << why;
}

TEST(StateKeeper, FormatAndParseAgreeAndDeadlinesKeepTheirMoment)
{
    using Time = quillon::RelayModel::Time;
    const quillon::ClockReading then{"boot-a", Time(100s), std::chrono::system_clock::time_point(1'800'000'000s)};
    svc::StateKeeper::Board pump{{1, 0, 1}, {{Time(40s), std::nullopt, Time(90s)}, {std::nullopt, Time(103s), std::nullopt}}};
    const std::map<std::string, svc::StateKeeper::Board> states = {{"pump", pump},
                                                                   {"rack", {std::vector<int>(16, 1), {}}}};
    const std::string text = svc::StateKeeper::format(states, then);
    struct Case {
        const char* what;
        quillon::ClockReading now;
        std::optional<Time> onSince;  // relay 1's, as read back
        std::optional<Time> pulseEnd;  // relay 2's
    };
    const auto wall = then.wall;
    const Case cases[] = {
        {"the same boot reads the monotonic clock", {"boot-a", Time(500s), wall + 9999s}, Time(40s), Time(103s)},
        {"after a reboot the wall clock links the boots", {"boot-b", Time(20s), wall + 30s}, Time(20s - 90s),
         Time(20s - 27s)},
        {"a clock set back since is read as long ago", {"boot-b", Time(20s), wall - 3600s}, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, svc::StateKeeper::Board> back;
        std::string error;
        ASSERT_TRUE(svc::StateKeeper::parse(text, c.now, back, error)) << error;
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back["rack"], states.at("rack"));
        const auto& timers = back["pump"].timers;
        EXPECT_EQ(back["pump"].commanded, pump.commanded);
        ASSERT_EQ(timers.onSince.size(), 3u);
        EXPECT_FALSE(timers.onSince[1]);
        if (c.onSince) {
            EXPECT_EQ(timers.onSince[0], c.onSince);
            EXPECT_EQ(timers.pulseEnd[1], c.pulseEnd);
        } else {
            // Long enough ago for any limit (30 days at most) to have passed.
            EXPECT_LT(*timers.onSince[0], c.now.steady - std::chrono::hours(24 * 31));
            EXPECT_LT(*timers.pulseEnd[1], c.now.steady);
        }
    }
    // A file from before the timers were kept is still read.
    std::map<std::string, svc::StateKeeper::Board> back;
    std::string error;
    ASSERT_TRUE(svc::StateKeeper::parse(R"({"version": 1, "commanded": {"b": [0, 1]}})", then, back, error)) << error;
    EXPECT_EQ(back["b"], (svc::StateKeeper::Board{{0, 1}, {}}));
    for (const char* bad : {R"({"version": 1, "commanded": {"b": [0, 1]}, "timers": {"b": {"on_since": {"3": [1, 2]}, "pulse_end": {}}}})",
                            R"({"version": 1, "commanded": {"b": [0, 1]}, "timers": {"c": {"on_since": {}, "pulse_end": {}}}})",
                            R"({"version": 1, "commanded": {"b": [0, 1]}, "timers": {"b": {"on_since": {"1": "x"}, "pulse_end": {}}}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(svc::StateKeeper::parse(bad, then, back, error));
    }
}

}  // namespace
