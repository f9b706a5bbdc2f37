// quillond as a process: how it treats its credentials, its HTTP API, and
// how it ends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <map>
#include <memory>

#include "boardprotocol.h"
#include "hidsim.h"
#include "process.h"
#include "rig.h"

using namespace servicetest;

namespace {

using testsupport::Child;
using testsupport::readFile;

// quillond keeps its state in $STATE_DIRECTORY, else $XDG_STATE_HOME/quillon:
// for every daemon these tests start, a throw-away directory.
class PrivateState : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir = std::make_unique<TempDir>();
        ::unsetenv("STATE_DIRECTORY");
        ::setenv("XDG_STATE_HOME", dir->path().c_str(), 1);
        // Nor the machine's shared record, where the packages made one.
        ::setenv("QUILLON_SHARED_DIR", "", 1);
    }
    void TearDown() override { dir.reset(); }

private:
    std::unique_ptr<TempDir> dir;
};
const auto* const privateState = ::testing::AddGlobalTestEnvironment(new PrivateState);

// An ALDER-BOARD of `relays` relays on a pseudo-terminal, and in `bench` the
// path of a bench file in `dir` that names it "rack".
std::unique_ptr<sim::SimBoard> alderRack(TempDir& dir, int relays, std::string& bench)
{
    sim::BoardConfig c;
    c.kind = sim::BoardKind::Alder;
    c.relays = relays;
    auto board = std::make_unique<sim::SimBoard>(c);
    bench = dir.write("bench.yaml", "boards:\n  - {name: rack, type: alder, device: " + board->devicePath() + "}\n");
    return board;
}

// Stopped and started again as systemd does it (SIGTERM, a new process), on
// a started ALDER-BOARD: not one query, the relays as they were, and the
// state published as assumed under `keep`.
TEST(Quillond, ARestartLeavesAStartedAlderBoardAsItIs)
{
    TempDir dir;
    Broker broker;
    broker.start();
    const std::string config = dir.write("quillond.yaml", "broker: {host: 127.0.0.1, port: " +
                                                              std::to_string(broker.port()) +
                                                              "}\nhost: proc\npower_on: keep\n");
    std::string bench;
    const auto alder = alderRack(dir, 8, bench);
    sim::SimBoard& board = *alder;
    const std::string log = dir.file("quillond.log");
    Client client(broker.port());
    client.subscribe("quillon/proc/#");
    {
        Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
        ASSERT_TRUE(client.waitFor("quillon/proc/rack/status", "online")) << readFile(log);
        client.publish("quillon/proc/rack/set", "[1,0,0,1,0,0,0,1]");
        ASSERT_TRUE(client.waitFor("quillon/proc/rack/8/state", "ON"));
        EXPECT_EQ(daemon.terminate(), 0) << readFile(log);
    }
    const auto before = board.relays();
    board.clearReceived();
    client.clear();
    for (int round = 0; round < 2; ++round) {
        Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
        ASSERT_TRUE(client.waitFor("quillon/proc/rack/status", "online")) << readFile(log);
        const auto state = nlohmann::json::parse(client.last("quillon/proc/rack/state").value_or("{}"));
        EXPECT_EQ(state["relays"]["4"], "ON");
        EXPECT_EQ(state["confirmed"], false);
        EXPECT_EQ(daemon.terminate(), 0) << readFile(log);
        client.clear();
    }
    EXPECT_TRUE(board.receivedBytes().empty()) << "a byte reached the started board";
    EXPECT_EQ(board.relays(), before);
}

// The packaged layout: the service's own state directory, and the machine's
// shared place for the record (both throw-away here, found as the packaged
// programs find them). An operator's quillon-run after the service never
// queries the board the service started, whether it may write the shared
// record or only read it (it then says where its own changes go).
TEST(Quillond, AnOperatorsRunAfterTheServiceNeverQueriesTheBoardItStarted)
{
    TempDir dir;
    const std::string shared = dir.file("var-lib-quillon");
    const std::string own = dir.file("var-lib-quillond");
    std::filesystem::create_directory(shared);
    std::filesystem::create_directory(own);
    const std::string config = dir.write("quillond.yaml", "broker: off\nhost: proc\nhttp: {port: 0}\n");
    std::string bench;
    const auto alder = alderRack(dir, 8, bench);
    sim::SimBoard& board = *alder;
    const std::string log = dir.file("quillond.log");
    {
        Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log, Child::Output::Truncate,
                     {{"STATE_DIRECTORY", own}, {"QUILLON_SHARED_DIR", shared}});
        ASSERT_TRUE(eventually([&] { return readFile(log).find("board rack online") != std::string::npos; }))
            << readFile(log);
        EXPECT_EQ(daemon.terminate(), 0) << readFile(log);
    }
    EXPECT_NE(readFile(shared + "/started-boards").find("started 8 "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(own + "/started-boards"));
    ASSERT_TRUE(board.commandMode());
    board.clearReceived();

    const auto program = [&](int relay) {
        return dir.write("k" + std::to_string(relay) + ".yaml",
                         "config:\n  - {board: A, relaynumber: 8, timebase: ms, loop: false}\nprogram:\n"
                         "  - board: A\n    instructions:\n      - {inst: k" + std::to_string(relay) + ", state: 1}\n");
    };
    const std::string where = "A=alder:" + board.devicePath();
    auto r = testsupport::runProcess({QUILLON_RUN_PATH, program(1), "--board", where},
                                     {{"XDG_STATE_HOME", dir.file("ann")}, {"QUILLON_SHARED_DIR", shared}});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    auto wire = board.receivedBytes();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x50), 0) << "the operator's run queried the started board";
    EXPECT_EQ(board.relays()[0], 1);

    // Only readable for this run (a bind mount of its own, read-only).
    if (testsupport::runProcess({"unshare", "-m", "true"}).exitCode != 0) GTEST_SKIP() << "no mount namespace here";
    r = testsupport::runProcess({"unshare", "-m", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", shared,
                                 QUILLON_RUN_PATH, program(2), "--board", where},
                                {{"XDG_STATE_HOME", dir.file("bob")}, {"QUILLON_SHARED_DIR", shared}});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("is read-only for this user: it is obeyed, and this program's own changes go to " +
                         dir.file("bob") + "/quillon/started-boards"),
              std::string::npos)
        << r.out;
    wire = board.receivedBytes();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x50), 0) << "a run that may only read the record queried";
    EXPECT_EQ(board.relays()[1], 1);
    EXPECT_NE(readFile(dir.file("bob") + "/quillon/started-boards").find("started 8 11000000"), std::string::npos);
}

// Where its state cannot be read or kept, quillond still starts, serves and
// stops on SIGTERM, but starts no ALDER-BOARD: offline, with the reason.
TEST(Quillond, AStateThatCannotBeReadOrKeptStartsNoBoardAndHangsNothing)
{
    struct Case {
        std::string name;
        std::vector<std::string> files;  // made FIFOs in the state directory
        bool readOnly;
        std::string said;
    };
    std::vector<Case> cases = {
        {"fifos", {"board-states.json", "started-boards"}, false, "started-boards: not a regular file"},
    };
    if (testsupport::runProcess({"unshare", "-m", "true"}).exitCode == 0)
        cases.push_back({"read-only", {}, true, "state not kept: "});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string own = dir.file("state");
        std::filesystem::create_directory(own);
        for (const std::string& f : k.files) ASSERT_EQ(::mkfifo((own + "/" + f).c_str(), 0600), 0);
        const std::string config = dir.write("quillond.yaml", "broker: off\nhost: proc\nhttp: {port: 0}\n");
        std::string bench;
        const auto alder = alderRack(dir, 4, bench);
        sim::SimBoard& board = *alder;
        const std::string log = dir.file("quillond.log");
        std::vector<std::string> argv = {QUILLOND_PATH, "--bench", bench, "--config", config};
        if (k.readOnly)
            argv.insert(argv.begin(), {"unshare", "-m", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", own});
        Child daemon(argv, log, Child::Output::Truncate, {{"STATE_DIRECTORY", own}});
        ASSERT_TRUE(eventually([&] { return readFile(log).find("serving on http://") != std::string::npos; }))
            << readFile(log);
        ASSERT_TRUE(eventually([&] { return readFile(log).find(k.said) != std::string::npos; })) << readFile(log);
        EXPECT_EQ(readFile(log).find("board rack online"), std::string::npos) << readFile(log);
        EXPECT_EQ(daemon.terminate(std::chrono::seconds(5)), 0) << readFile(log);
        EXPECT_EQ(board.receivedCount(), 0u) << "a byte reached a board whose record cannot be read or kept";
    }
}

// quillon-sim's trace: for each board, how many times each node it was
// plugged in on got `query` (a replug starts a node, the board's bytes go to
// the latest).
std::map<std::string, std::vector<int>> queriesPerNode(const std::string& trace,
                                                       const std::map<std::string, int>& query)
{
    std::map<std::string, std::vector<int>> counts;
    for (const auto& [name, byte] : query) counts[name].push_back(0);
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, second, name, byte;
        fields >> first >> second >> name >> byte;
        if (line.find(" (replugged)") != std::string::npos) {
            for (auto& [board, nodes] : counts)
                if (first.size() > board.size() && first.ends_with("/" + board)) nodes.push_back(0);
        } else if (second == "ms" && counts.count(name) != 0 && std::stoi(byte, nullptr, 16) == query.at(name)) {
            ++counts[name].back();
        }
    }
    return counts;
}

// Replugs 150 ms apart, faster than a board's start: after the last, each
// board is on a fresh node and back online within the first retry period,
// queried once there; no node was queried twice.
TEST(Quillond, AReplugStormEndsWithEachBoardOnlineAndNoNodeQueriedTwice)
{
    TempDir dir;
    const std::string links = dir.file("links");
    ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
    const std::string control = dir.file("control");
    const std::string trace = dir.file("trace");
    Child sim({QUILLON_SIM_PATH, "-d", links, "-c", control, "-t", "-b", "alder-8", "-b", "dogwood-16"}, trace);
    ASSERT_TRUE(eventually([&] { return readFile(trace).find("Boards are running") != std::string::npos; }))
        << readFile(trace);
    const std::string config =
        dir.write("quillond.yaml", "broker: off\nhost: proc\nhttp: {port: 0}\nstate_dir: " + dir.file("state") + "\n");
    const std::string bench = dir.write("bench.yaml", "boards:\n  - {name: a, type: alder, device: " + links +
                                                          "/alder-8}\n  - {name: d, type: dogwood, device: " + links +
                                                          "/dogwood-16}\n");
    const std::string log = dir.file("quillond.log");
    Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
    const auto online = [&](const std::string& text, std::size_t from) {
        return text.find("board a online", from) != std::string::npos &&
               text.find("board d online", from) != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return online(readFile(log), 0); })) << readFile(log);
    {
        std::ofstream commands(control);
        for (int k = 0; k < 12; ++k) {
            commands << "replug all" << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    // Both went offline in the storm; both come back, on their last nodes.
    const std::size_t vanished = readFile(log).rfind("offline: its device vanished");
    ASSERT_NE(vanished, std::string::npos) << readFile(log);
    EXPECT_TRUE(eventually([&] { return online(readFile(log), vanished); }, std::chrono::seconds(4))) << readFile(log);
    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_EQ(sim.terminate(), 0);
    const auto counts = queriesPerNode(readFile(trace), {{"alder-8", 0x50}, {"dogwood-16", 0x0D}});
    for (const auto& [board, nodes] : counts) {
        SCOPED_TRACE(board);
        ASSERT_EQ(nodes.size(), 13u) << readFile(trace);
        EXPECT_EQ(nodes.back(), 1) << "the last node was not queried exactly once";
        if (board == "alder-8") {
            EXPECT_EQ(*std::max_element(nodes.begin(), nodes.end()), 1) << "a started node was queried again";
        }
    }
}

TEST(Quillond, CredentialsNeverReachTheLogOrTheCommandLine)
{
    const std::string secret = "pw-Zq81x-never-shown";
    TempDir dir;
    Broker broker;
    broker.requireUser("relayd", secret);
    broker.start();
    const std::string credentials = dir.write("credentials", "username: relayd\npassword: " + secret + "\n");
    ::chmod(credentials.c_str(), 0600);
    const std::string config = dir.write(
        "quillond.yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) +
                             ", credentials: " + credentials + "}\nhost: proc\n");
    sim::BoardConfig c;
    c.kind = sim::BoardKind::Dogwood;
    c.relays = 16;
    sim::SimBoard board(c);
    const std::string bench = dir.write(
        "bench.yaml", "boards:\n  - {name: rack, type: dogwood, device: " + board.devicePath() + "}\n");
    const std::string log = dir.file("quillond.log");

    Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
    Client client(broker.port(), "relayd", secret);
    client.subscribe("quillon/proc/#");
    ASSERT_TRUE(client.waitFor("quillon/proc/rack/status", "online")) << readFile(log);
    client.publish("quillon/proc/rack/1/set", "ON");
    ASSERT_TRUE(client.waitFor("quillon/proc/rack/1/state", "ON"));

    const std::string proc = "/proc/" + std::to_string(daemon.id());
    const std::string cmdline = readFile(proc + "/cmdline");
    EXPECT_NE(cmdline.find("--config"), std::string::npos) << "read the right process";
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(readFile(proc + "/environ").find(secret), std::string::npos);
    EXPECT_EQ(daemon.terminate(), 0);
    const std::string output = readFile(log);
    EXPECT_NE(output.find("connected to the MQTT broker"), std::string::npos) << output;
    EXPECT_EQ(output.find(secret), std::string::npos) << output;
    EXPECT_EQ(output.find("relayd"), std::string::npos) << "not even the user name: " << output;
}

TEST(Quillond, SigtermSwitchesOffWhenAskedPublishesOfflineAndExitsZero)
{
    TempDir dir;
    Broker broker;
    broker.start();
    const std::string config =
        dir.write("quillond.yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) +
                                       "}\nhost: proc\nall_off_at_exit: true\n");
    sim::BoardConfig c;
    c.kind = sim::BoardKind::Dogwood;
    c.relays = 16;
    sim::SimBoard board(c);
    const std::string bench = dir.write(
        "bench.yaml", "boards:\n  - {name: rack, type: dogwood, device: " + board.devicePath() +
                          "}\n  - {name: absent, type: dogwood, device: " + dir.file("no-such-board") + "}\n");
    const std::string log = dir.file("quillond.log");

    Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
    Client client(broker.port());
    client.subscribe("quillon/proc/#");
    ASSERT_TRUE(client.waitFor("quillon/proc/rack/status", "online")) << readFile(log);
    ASSERT_TRUE(client.waitFor("quillon/proc/absent/status", "offline")) << "runs without every board";
    client.publish("quillon/proc/rack/set", "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]");
    ASSERT_TRUE(client.waitFor("quillon/proc/rack/16/state", "ON"));

    EXPECT_EQ(daemon.terminate(), 0) << readFile(log);
    EXPECT_EQ(board.relays(), std::vector<int>(16, 0));
    const auto bytes = board.receivedBytes();
    ASSERT_GE(bytes.size(), 3u);
    const std::vector<std::uint8_t> tail(bytes.end() - 3, bytes.end());
    const auto off = boardprotocol::dogwoodAllOff();
    EXPECT_EQ(tail, std::vector<std::uint8_t>(off.begin(), off.end())) << "a whole frame last";
    EXPECT_TRUE(client.waitFor("quillon/proc/status", "offline"));
    EXPECT_TRUE(client.waitFor("quillon/proc/rack/status", "offline"));
}

// Two hosts of one name under one prefix: the second says who holds it and
// exits 2 (not restarted by systemd), leaving the first's topics as they are.
TEST(Quillond, ASecondInstanceOfOneTopicTreeExitsTwoNamingTheHolder)
{
    TempDir dir;
    Broker broker;
    broker.start();
    sim::BoardConfig c;
    c.kind = sim::BoardKind::Dogwood;
    c.relays = 16;
    sim::SimBoard first(c);
    sim::SimBoard second(c);
    auto files = [&](const std::string& name, const sim::SimBoard& board) {
        const std::string config =
            dir.write(name + ".yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) +
                                          ", client_id: " + name + "}\nhost: proc\nstate_dir: " +
                                          dir.file(name + "-state") + "\n");
        const std::string bench = dir.write(name + "-bench.yaml", "boards:\n  - {name: rack, type: dogwood, device: " +
                                                                      board.devicePath() + "}\n");
        return std::vector<std::string>{QUILLOND_PATH, "--bench", bench, "--config", config};
    };
    const std::string firstLog = dir.file("first.log");
    Child holder(files("first", first), firstLog);
    Client client(broker.port());
    client.subscribe("quillon/proc/#");
    ASSERT_TRUE(client.waitFor("quillon/proc/rack/status", "online")) << readFile(firstLog);
    client.clear();

    const std::string secondLog = dir.file("second.log");
    Child clone(files("second", second), secondLog);
    int code = -1;
    ASSERT_TRUE(eventually([&] { return clone.ended(code); }, 20s)) << readFile(secondLog);
    EXPECT_EQ(code, 2) << readFile(secondLog);
    EXPECT_NE(readFile(secondLog).find("another quillond serves quillon/proc: host"), std::string::npos)
        << readFile(secondLog);
    EXPECT_NE(readFile(secondLog).find("client id 'first'"), std::string::npos) << readFile(secondLog);
    for (const auto& m : client.messages())
        if (m.topic.find("/instance/probe/") == std::string::npos)
            ADD_FAILURE() << "the second instance published " << m.topic << " " << m.payload;
    EXPECT_EQ(holder.terminate(), 0) << readFile(firstLog);
}

TEST(Quillond, FaultyFilesEndItAtOnceWithAMessage)
{
    TempDir dir;
    const std::string bench = dir.write("bench.yaml", "boards:\n  - {name: a, type: elm, device: /x}\n");
    const std::string good = dir.write("good.yaml", "boards: []\n");
    const std::string config = dir.write("c.yaml", "broker: {credentials: " + dir.file("missing") + "}\n");
    const std::string latinBench =
        dir.write("latin.yaml", "boards:\n  - name: rack\n    type: dogwood\n    device: /x\n    relay-names: [caf\xE9]\n");
    const std::string latinConfig = dir.write("latin-c.yaml", "broker: off\nhost: caf\xE9\n");
    struct Case {
        std::vector<std::string> argv;
        const char* message;
    };
    const Case cases[] = {
        {{QUILLOND_PATH, "--bench", bench}, "unknown board type 'elm'"},
        {{QUILLOND_PATH, "--bench", good, "--config", config}, "no such file"},
        {{QUILLOND_PATH, "--bench", latinBench, "--check"}, "latin.yaml:5: board rack: relay-names: 'caf\\xE9' is not UTF-8"},
        {{QUILLOND_PATH, "--bench", good, "--config", latinConfig, "--check"}, "latin-c.yaml: line 2: not UTF-8 text"},
        {{QUILLOND_PATH}, "--bench is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string log = dir.file("out.log");
        Child daemon(c.argv, log);
        EXPECT_EQ(daemon.wait(), 2);
        EXPECT_NE(readFile(log).find(c.message), std::string::npos) << readFile(log);
    }
}

// --check opens nothing and says, board by board, what the service would
// serve and whether the device is there now.
TEST(Quillond, CheckNamesEachBoardAndWhetherItsDeviceIsThere)
{
    TempDir dir;
    sim::BoardConfig c;
    c.kind = sim::BoardKind::Dogwood;
    c.relays = 16;
    sim::SimBoard board(c);
    const std::string modules = dir.file("modules.yaml");
    ASSERT_TRUE(sim::writeHidState(modules, {{"QAAMZ", 2, {}, "1-1.4"}}));
    const std::string gone = dir.file("dogwood-16");
    const std::string bench = dir.write(
        "bench.yaml", "boards:\n"
                      "  - {name: rack, type: dogwood, device: " + board.devicePath() + ", relay-names: [pump]}\n"
                      "  - {name: spare, type: dogwood, device: " + gone + "}\n"
                      "  - {name: fans, type: cedar, usb-port: 1-1.4}\n"
                      "  - {name: lamps, type: cedar, serial: ZZZZZ}\n");
    const std::string config = dir.write("quillond.yaml", "broker: off\n");
    const auto result = testsupport::runProcess({QUILLOND_PATH, "--check", "--bench", bench, "--config", config},
                                                {{"USB_RELAY_SIM", modules}});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    const std::string expected[] = {
        "  rack: DOGWOOD-BOARD, 16 relays, " + board.devicePath() + ": present\n"
        "    relays: pump 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
        "  spare: DOGWOOD-BOARD, 16 relays, " + gone + ": not present (no device " + gone + ")\n",
        "  fans: CEDAR-BOARD, at USB port 1-1.4: present\n",
        "  lamps: CEDAR-BOARD, with serial number ZZZZZ: not present (",
    };
    for (const auto& line : expected) EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    EXPECT_TRUE(board.received().empty()) << "nothing is written to a board";
}

// Run from the build tree without http.page, quillond serves the sources'
// page, and says where it found it.
TEST(Quillond, FromTheBuildTreeServesThePageOfTheSources)
{
    TempDir dir;
    const std::string bench = dir.write("bench.yaml", "boards: []\n");
    const std::string config = dir.write("quillond.yaml", "broker: off\nhttp: {port: 0}\n");
    const std::string log = dir.file("quillond.log");
    Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
    const std::string serving = "serving on http://127.0.0.1:";
    ASSERT_TRUE(eventually([&] { return readFile(log).find(serving) != std::string::npos; })) << readFile(log);
    const std::string output = readFile(log);
    const int port = std::stoi(output.substr(output.find(serving) + serving.size()));
    EXPECT_NE(output.find("web page from " + std::filesystem::path(QUILLOND_PATH).parent_path().string() + "/web"),
              std::string::npos)
        << output;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Quillon relays</title>"), std::string::npos);
    EXPECT_EQ(daemon.terminate(), 0) << readFile(log);
}

// HTTP only (no broker): a relay switched with a PUT, an event stream open
// at SIGTERM, and a prompt, clean exit.
// A board that stops reading holds neither the commands to it nor the stop:
// SIGTERM ends quillond within 5 s while a request waits on that board.
TEST(Quillond, SigtermEndsItPromptlyWhileABoardStopsReading)
{
    TempDir dir;
    const std::string config = dir.write("quillond.yaml", "broker: off\nhost: proc\nhttp: {port: 0}\n");
    sim::BoardConfig c;
    c.kind = sim::BoardKind::Dogwood;
    c.relays = 16;
    sim::SimBoard board(c);
    const std::string bench =
        dir.write("bench.yaml", "boards:\n  - {name: rack, type: dogwood, device: " + board.devicePath() + "}\n");
    const std::string log = dir.file("quillond.log");
    Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
    const std::string serving = "serving on http://127.0.0.1:";
    ASSERT_TRUE(eventually([&] { return readFile(log).find("board rack online") != std::string::npos; })) << readFile(log);
    const std::string output = readFile(log);
    const auto at = output.find(serving);
    ASSERT_NE(at, std::string::npos) << output;
    const int port = std::stoi(output.substr(at + serving.size()));

    board.setFault(sim::Fault::Stalled);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto first = client.Put("/api/v1/boards/rack/relays/1", R"({"state": "on"})", "application/json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 503) << first->body;
    EXPECT_TRUE(eventually([&] { return readFile(log).find("board rack offline") != std::string::npos; }));
    std::thread waiting([port] {
        httplib::Client other("127.0.0.1", port);
        other.set_read_timeout(20, 0);
        other.Put("/api/v1/boards/rack/relays/2", R"({"state": "on"})", "application/json");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.terminate(std::chrono::seconds(5)), 0) << readFile(log);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    waiting.join();
}

TEST(Quillond, ServesHttpWithoutABrokerAndStopsWithAStreamOpen)
{
    TempDir dir;
    const std::string tokens = dir.write("tokens", "ci 0123456789abcdef0123\n");
    ::chmod(tokens.c_str(), 0600);
    const std::string config =
        dir.write("quillond.yaml", "broker: off\nhost: proc\nhttp: {port: 0, tokens: " + tokens + "}\n");
    sim::BoardConfig c;
    c.kind = sim::BoardKind::Dogwood;
    c.relays = 16;
    sim::SimBoard board(c);
    const std::string bench = dir.write("bench.yaml", "boards:\n  - {name: rack, type: dogwood, device: " +
                                                          board.devicePath() + ", relay-names: [pump]}\n");
    const std::string log = dir.file("quillond.log");

    Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
    const std::string serving = "serving on http://127.0.0.1:";
    ASSERT_TRUE(eventually([&] { return readFile(log).find("board rack online") != std::string::npos; })) << readFile(log);
    const std::string output = readFile(log);
    const auto at = output.find(serving);
    ASSERT_NE(at, std::string::npos) << output;
    const int port = std::stoi(output.substr(at + serving.size()));

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer 0123456789abcdef0123"}};
    auto put = client.Put("/api/v1/boards/rack/relays/pump", auth, R"({"state": "on"})", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(board.relays()[0], 1);
    EXPECT_EQ(client.Get("/api/v1/boards")->status, 401);

    std::mutex lock;
    std::string events;
    bool ended = false;
    httplib::Client streamClient("127.0.0.1", port);
    streamClient.set_read_timeout(60, 0);
    std::thread reader([&] {
        streamClient.Get("/api/v1/events", auth, [&](const char* data, std::size_t length) {
            std::lock_guard<std::mutex> guard(lock);
            events.append(data, length);
            return true;
        });
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
    });
    const bool snapshot = eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        return events.find("event: board") != std::string::npos;
    });
    EXPECT_TRUE(snapshot);
    EXPECT_EQ(daemon.terminate(), 0) << readFile(log);
    if (!eventually([&] {
            std::lock_guard<std::mutex> guard(lock);
            return ended;
        }))
        streamClient.stop();
    reader.join();
    EXPECT_EQ(readFile(log).find("0123456789abcdef0123"), std::string::npos) << "never the token";
}

TEST(Quillond, RefusesAnOpenApiOffLoopbackAndAMissingTokenFile)
{
    TempDir dir;
    const std::string bench = dir.write("bench.yaml", "boards: []\n");
    struct Case {
        const char* http;
        const char* message;
    };
    const Case cases[] = {
        {"{listen: 0.0.0.0}", "not a loopback address: set 'http.tokens'"},
        {"{tokens: /nonexistent/tokens}", "token file /nonexistent/tokens: no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.http);
        const std::string config = dir.write("c.yaml", std::string("broker: off\nhttp: ") + c.http + "\n");
        const std::string log = dir.file("out.log");
        Child daemon({QUILLOND_PATH, "--bench", bench, "--config", config}, log);
        EXPECT_EQ(daemon.wait(), 2);
        EXPECT_NE(readFile(log).find(c.message), std::string::npos) << readFile(log);
    }
}

std::unique_ptr<sim::SimBoard> simulated(sim::BoardKind kind, int relays)
{
    sim::BoardConfig c;
    c.kind = kind;
    c.relays = relays;
    return std::make_unique<sim::SimBoard>(c);
}

// A daemon on one simulated board with HTTP and no broker, its state in
// `stateDir`; started anew by start(), killed without a word by crash().
class HttpDaemon {
public:
    HttpDaemon(TempDir& d, sim::SimBoard& b, const std::string& type, const std::string& policy,
               const std::string& stateDir, const std::string& extra = "")
        : dir(d), board(b)
    {
        config = dir.write("quillond.yaml", "broker: off\nhost: proc\nhttp: {port: 0}\npower_on: " + policy +
                                                "\nstate_dir: " + stateDir + "\n");
        bench = dir.write("bench.yaml", "boards:\n  - {name: rack, type: " + type + ", device: " + board.devicePath() +
                                            extra + "}\n");
        log = dir.file("quillond.log");
    }
    // Started, the board online: the HTTP client.
    httplib::Client& start()
    {
        daemon = std::make_unique<Child>(std::vector<std::string>{QUILLOND_PATH, "--bench", bench, "--config", config},
                                         log);
        const std::string serving = "serving on http://127.0.0.1:";
        if (!eventually([&] {
                const std::string output = readFile(log);
                return output.find("board rack online") != std::string::npos &&
                       output.find(serving) != std::string::npos;
            }))
            throw std::runtime_error("quillond did not come up: " + readFile(log));
        const std::string output = readFile(log);
        client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(output.substr(output.find(serving) + serving.size())));
        client->set_read_timeout(10, 0);
        return *client;
    }
    void crash()
    {
        ::kill(daemon->id(), SIGKILL);
        daemon->wait();
        daemon.reset();
    }
    // The relays the API says the board holds, and whether it says it knows.
    std::vector<int> published(bool& confirmed)
    {
        const auto got = client->Get("/api/v1/boards/rack");
        if (!got || got->status != 200) throw std::runtime_error("no board state");
        const auto doc = nlohmann::json::parse(got->body);
        std::vector<int> relays;
        for (const auto& r : doc["relays"]) relays.push_back(r["state"] == "on" ? 1 : 0);
        confirmed = doc["confirmed"];
        return relays;
    }
    Child& process() { return *daemon; }

    TempDir& dir;
    sim::SimBoard& board;
    std::string config, bench, log;
    std::unique_ptr<Child> daemon;
    std::unique_ptr<httplib::Client> client;
};

std::string maskBody(const std::vector<int>& state)
{
    nlohmann::json relays = nlohmann::json::array();
    for (int v : state) relays.push_back(v);
    return nlohmann::json{{"relays", relays}}.dump();
}

// Some state of `relays` relays, different for each round.
std::vector<int> stateOfRound(int round, int relays)
{
    std::vector<int> state(static_cast<std::size_t>(relays));
    for (int i = 0; i < relays; ++i) state[static_cast<std::size_t>(i)] = ((round * 7 + i * 3) % 5) < 2 ? 1 : 0;
    return state;
}

// kill -9 at once after a burst's last 200: the restart under `last`
// restores exactly what was acknowledged, round after round.
TEST(Quillond, AKillRightAfterAnAcknowledgementRestoresTheAcknowledgedState)
{
    TempDir dir;
    auto made = simulated(sim::BoardKind::Dogwood, 16);
    sim::SimBoard& board = *made;
    HttpDaemon daemon(dir, board, "dogwood", "last", dir.file("state"));
    std::optional<std::vector<int>> acknowledged;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        board.powerCycle();  // relays off: only the restart's write brings them back
        auto& client = daemon.start();
        if (acknowledged) {
            EXPECT_EQ(board.relays(), *acknowledged) << readFile(daemon.log);
        }
        for (int step = 0; step < 3; ++step) {
            const auto state = stateOfRound(round * 3 + step, 16);
            const auto put = client.Put("/api/v1/boards/rack/state", maskBody(state), "application/json");
            ASSERT_TRUE(put);
            ASSERT_EQ(put->status, 200) << put->body;
            acknowledged = state;
        }
        daemon.crash();
    }
}

// A crash loop (kill -9 every 400 ms) around a relay limited to 2 s: judged
// from the board's wire, the relay is off within its limit and one restart's
// start-up of the write that switched it on, not a fresh limit per start.
TEST(Quillond, ACrashLoopDoesNotKeepALimitedRelayOnPastItsLimit)
{
    TempDir dir;
    auto made = simulated(sim::BoardKind::Dogwood, 16);
    sim::SimBoard& board = *made;
    HttpDaemon daemon(dir, board, "dogwood", "last", dir.file("state"), ", max-on: {3: 2s}");
    auto& client = daemon.start();
    board.clearReceived();
    const auto put = client.Put("/api/v1/boards/rack/relays/3", R"({"state": "on"})", "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << put->body;
    const auto begun = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration startUp{};
    while (std::chrono::steady_clock::now() - begun < 3s) {
        std::this_thread::sleep_for(400ms);
        daemon.crash();
        const auto restarted = std::chrono::steady_clock::now();
        daemon.start();
        startUp = std::max(startUp, std::chrono::steady_clock::now() - restarted);
    }
    std::vector<int> heat(16, 0);
    heat[2] = 1;
    const auto onFrame = boardprotocol::dogwoodFrame(heat, 16);
    const auto offFrame = boardprotocol::dogwoodFrame(std::vector<int>(16, 0), 16);
    const auto wire = board.received();
    const auto frameAt = [&](std::size_t from, const auto& frame) {
        for (std::size_t i = from; i + frame.size() <= wire.size(); ++i)
            if (std::equal(frame.begin(), frame.end(), wire.begin() + static_cast<std::ptrdiff_t>(i),
                           [](std::uint8_t f, const auto& rx) { return f == rx.byte; }))
                return i;
        return wire.size();
    };
    // Each start queries the board, which takes every relay off, and then
    // writes the state restored: the relay's time on runs from the first
    // frame that switched it on to the off after the last such frame.
    const std::size_t on = frameAt(0, onFrame);
    ASSERT_LT(on, wire.size());
    std::size_t lastOn = on;
    for (std::size_t next = on; next < wire.size(); next = frameAt(next + 1, onFrame)) lastOn = next;
    const std::size_t off = frameAt(lastOn, offFrame);
    ASSERT_LT(off, wire.size()) << "the relay never went off";
    const auto held = wire[off].at - wire[on].at;
    EXPECT_GE(held, 2s) << "never early";
    EXPECT_LE(held, 2s + startUp + 200ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms on, a start-up took up to "
        << std::chrono::duration_cast<std::chrono::milliseconds>(startUp).count() << " ms";
    EXPECT_EQ(daemon.process().terminate(), 0);
}

// Under `keep` a started ALDER-BOARD is not written at all after a restart:
// what the service says it holds is what the record kept, and that is what
// the relays hold, however soon after its last answer the service was killed.
TEST(Quillond, UnderKeepAKilledServiceSaysWhatAStartedAlderBoardHolds)
{
    TempDir dir;
    auto made = simulated(sim::BoardKind::Alder, 8);
    sim::SimBoard& board = *made;
    HttpDaemon daemon(dir, board, "alder", "keep", dir.file("state"));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto& client = daemon.start();
        if (round > 0) {
            bool confirmed = true;
            EXPECT_EQ(daemon.published(confirmed), board.relays()) << readFile(daemon.log);
            EXPECT_FALSE(confirmed) << "nothing was written since the restart";
        }
        const auto put = client.Put("/api/v1/boards/rack/state", maskBody(stateOfRound(round, 8)), "application/json");
        ASSERT_TRUE(put);
        ASSERT_EQ(put->status, 200) << put->body;
        daemon.crash();
    }
    const auto wire = board.receivedBytes();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), boardprotocol::alderQuery), 1) << "queried once, at the first start";
}

// One instance per state directory, whatever its topic tree: the second
// exits 2 naming the first.
TEST(Quillond, ASecondInstanceOnOneStateDirectoryExitsTwoNamingTheHolder)
{
    TempDir dir;
    auto made = simulated(sim::BoardKind::Dogwood, 16);
    auto otherMade = simulated(sim::BoardKind::Dogwood, 16);
    sim::SimBoard& board = *made;
    sim::SimBoard& other = *otherMade;
    HttpDaemon first(dir, board, "dogwood", "last", dir.file("state"));
    first.start();
    TempDir secondDir;
    HttpDaemon second(secondDir, other, "dogwood", "last", dir.file("state"));
    other.clearReceived();
    Child clone({QUILLOND_PATH, "--bench", second.bench, "--config", second.config}, second.log);
    int code = -1;
    ASSERT_TRUE(eventually([&] { return clone.ended(code); }, 20s)) << readFile(second.log);
    EXPECT_EQ(code, 2) << readFile(second.log);
    const std::string said = readFile(second.log);
    EXPECT_NE(said.find("another quillond uses the state directory " + dir.file("state") + ": pid " +
                        std::to_string(first.process().id()) + " on host "),
              std::string::npos)
        << said;
    EXPECT_TRUE(other.receivedBytes().empty()) << "the second touched its board";
    EXPECT_EQ(first.process().terminate(), 0);
    // Once the first has gone, the directory is free again.
    second.start();
    EXPECT_EQ(second.process().terminate(), 0) << readFile(second.log);
}

}  // namespace
