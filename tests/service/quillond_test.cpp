// quillond as a process: how it treats its credentials, and how it ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "boardprotocol.h"
#include "process.h"
#include "rig.h"

using namespace servicetest;

namespace {

using testsupport::Child;
using testsupport::readFile;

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

TEST(Quillond, FaultyFilesEndItAtOnceWithAMessage)
{
    TempDir dir;
    const std::string bench = dir.write("bench.yaml", "boards:\n  - {name: a, type: elm, device: /x}\n");
    const std::string good = dir.write("good.yaml", "boards: []\n");
    const std::string config = dir.write("c.yaml", "broker: {credentials: " + dir.file("missing") + "}\n");
    struct Case {
        std::vector<std::string> argv;
        const char* message;
    };
    const Case cases[] = {
        {{QUILLOND_PATH, "--bench", bench}, "unknown board type 'elm'"},
        {{QUILLOND_PATH, "--bench", good, "--config", config}, "no such file"},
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

}  // namespace
