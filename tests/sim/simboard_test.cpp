// The simulator itself: its terminal's lifetime, firmware details the driver
// tests do not reach, device links and the per-user directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "discovery.h"
#include "livenesslock.h"
#include "process.h"
#include "serialib.h"
#include "simfixture.h"

using namespace serialtest;
namespace fs = std::filesystem;
using quillon::sim::DeviceLink;

namespace {

TEST(SimTerminal, SurvivesADriverClosingItAndOpensAgain)
{
    SimBoard sim(board(BoardKind::Birch, 2));
    for (int round = 0; round < 3; ++round) {
        serialib port;
        ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1) << round;
        const std::uint8_t frame[4] = {0xA0, 2, static_cast<std::uint8_t>(round % 2), static_cast<std::uint8_t>(0xA2 + round % 2)};
        ASSERT_EQ(port.writeBytes(frame, 4), 1);
        ASSERT_TRUE(sim.waitForBytes(static_cast<std::size_t>(4 * (round + 1)), 1s));
        port.closeDevice();
    }
    EXPECT_EQ(sim.relays(), (std::vector<int>{0, 0}));
    EXPECT_FALSE(sim.unplugged());
}

// The kernel gives a freed terminal number to the next terminal made: an
// unplugged board's name must not come back as another board while a driver
// may still be retrying it.
TEST(SimTerminal, UnplugRemovesTheDeviceAndKeepsItsNameFromOthers)
{
    SimBoard sim(board(BoardKind::Alder, 2));
    const std::string path = sim.devicePath();
    ASSERT_TRUE(fs::exists(path));
    sim.unplug();
    EXPECT_TRUE(sim.unplugged());
    EXPECT_FALSE(fs::exists(path));
    sim.unplug();  // twice is fine

    SimBoard next(board(BoardKind::Alder, 2));
    EXPECT_NE(next.devicePath(), path);
    EXPECT_FALSE(fs::exists(path));
}

// quillon-sim --pace: a pseudo-terminal takes a whole write at once, the
// paced board still has its bytes one byte time apart, and its answer comes
// a byte time after it was due.
TEST(SimTerminal, APacedTerminalTimesBytesAsTheWireDoes)
{
    using Clock = std::chrono::steady_clock;
    const auto byte = quillon::byteTime(9600);
    BoardConfig config = board(BoardKind::Alder, 8);
    config.line = quillon::sim::Line::Terminal;
    config.paced = true;
    SimBoard sim(config);
    serialib port;
    ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
    const std::uint8_t query[4] = {0x50, 0x50, 0x50, 0x50};
    const auto before = Clock::now();
    ASSERT_EQ(port.writeBytes(query, 4), 1);
    ASSERT_TRUE(sim.waitForBytes(4, 1s));
    const auto rx = sim.received();
    EXPECT_GE(rx[0].at - before, byte);
    for (std::size_t k = 1; k < rx.size(); ++k) EXPECT_GE(rx[k].at - rx[k - 1].at, byte) << k;
    char answer = 0;
    ASSERT_EQ(port.readChar(&answer, 1000), 1);
    EXPECT_GE(Clock::now() - rx[0].at, byte);
}

TEST(SimFirmware, BirchCountsBadFramesAndIgnoresThem)
{
    SimBoard sim(board(BoardKind::Birch, 4));
    serialib port;
    ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
    const std::uint8_t wire[] = {
        0xA0, 1, 1, 0xA3,  // wrong checksum
        0xA0, 5, 1, 0xA6,  // relay 5 on a 4-relay board
        0xA0, 2, 1, 0xA3,  // good
    };
    ASSERT_EQ(port.writeBytes(wire, sizeof wire), 1);
    ASSERT_TRUE(sim.waitForBytes(sizeof wire, 1s));
    EXPECT_EQ(sim.badFrames(), 2);
    EXPECT_EQ(sim.relays(), (std::vector<int>{0, 1, 0, 0}));
}

TEST(SimFirmware, AlderIgnoresStateBytesBeforeCommandMode)
{
    SimBoard sim(board(BoardKind::Alder, 2));
    serialib port;
    ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
    ASSERT_EQ(port.writeChar(0x03), 1);
    ASSERT_TRUE(sim.waitForBytes(1, 1s));
    EXPECT_EQ(sim.relays(), (std::vector<int>{0, 0}));
    const char start[2] = {0x51, 0x02};
    ASSERT_EQ(port.writeBytes(start, 2), 1);
    ASSERT_TRUE(sim.waitForBytes(3, 1s));
    EXPECT_EQ(sim.relays(), (std::vector<int>{0, 1})) << "two-relay boards are active-high";
}

// A board that runs for days keeps only its newest bytes, but counts them all;
// a limit of 0 keeps everything.
TEST(SimHistory, KeepsTheNewestBytesUpToItsLimitAndCountsEvery)
{
    for (const std::size_t limit : {std::size_t{4}, std::size_t{0}}) {
        BoardConfig config = board(BoardKind::Birch, 2);
        config.historyLimit = limit;
        SimBoard sim(config);
        serialib port;
        ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
        const std::uint8_t wire[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_EQ(port.writeBytes(wire, sizeof wire), 1);
        ASSERT_TRUE(sim.waitForBytes(10, 1s)) << limit;
        EXPECT_EQ(sim.receivedCount(), 10u) << limit;
        const auto kept = limit == 0 ? std::vector<std::uint8_t>(wire, wire + 10)
                                     : std::vector<std::uint8_t>{7, 8, 9, 10};
        EXPECT_EQ(sim.receivedBytes(), kept) << limit;
        EXPECT_EQ(sim.received().size(), kept.size()) << limit;
    }
}

TEST(SimBoardConfig, RejectsCountsTheBoardCannotHave)
{
    EXPECT_THROW(SimBoard(board(BoardKind::Alder, 3)), std::invalid_argument);
    EXPECT_THROW(SimBoard(board(BoardKind::Birch, 17)), std::invalid_argument);
    EXPECT_THROW(SimBoard(board(BoardKind::Dogwood, 8)), std::invalid_argument);
}

TEST(SimBoardNames, ParseAndDefault)
{
    BoardConfig config;
    ASSERT_TRUE(quillon::sim::parseBoardName("alder-4", config));
    EXPECT_EQ(config.kind, BoardKind::Alder);
    EXPECT_EQ(config.relays, 4);
    EXPECT_EQ(quillon::sim::defaultName(config), "alder-4");
    ASSERT_TRUE(quillon::sim::parseBoardName("birch-16", config));
    EXPECT_EQ(config.relays, 16);
    ASSERT_TRUE(quillon::sim::parseBoardName("dogwood", config));
    EXPECT_EQ(quillon::sim::defaultName(config), "dogwood-16");
    for (const char* bad : {"alder-3", "birch-0", "birch-17", "dogwood-8", "elm-4", "alder-", "alder-x", ""}) {
        EXPECT_FALSE(quillon::sim::parseBoardName(bad, config)) << bad;
    }
}

TEST(SimDeviceLink, PublishesReplacesStaleLinksAndCleansUp)
{
    const testsupport::TempDir dirTemp;
    const fs::path dir = dirTemp.path();
    SimBoard a(board(BoardKind::Alder, 8));
    SimBoard b(board(BoardKind::Alder, 8));
    {
        DeviceLink first = DeviceLink::publish(dir.string(), "alder-8", a.devicePath());
        ASSERT_TRUE(first.valid());
        EXPECT_EQ(fs::read_symlink(first.path()), a.devicePath());
        serialib port;
        EXPECT_EQ(port.openDevice(first.path().c_str(), 9600), 1) << "the link opens like the device";

        DeviceLink second = DeviceLink::publish(dir.string(), "alder-8", b.devicePath());
        ASSERT_TRUE(second.valid());
        EXPECT_EQ(fs::path(second.path()).filename(), "alder-8-2") << "a live link keeps its name";
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "links go with their owners";

    fs::create_symlink("/dev/pts/quillon-gone", dir / "birch-4");
    DeviceLink reused = DeviceLink::publish(dir.string(), "birch-4", b.devicePath());
    ASSERT_TRUE(reused.valid());
    EXPECT_EQ(fs::path(reused.path()).filename(), "birch-4") << "a dead link's name is taken over";
    reused.remove();
}

// After kill -9 of a simulator its link stays, and the system hands the
// terminal behind it to the next program that asks (here: a board standing in
// for someone's shell). With the link's lock file there but held by nobody,
// discovery does not list it, the port does not open it, and the next
// simulator takes its name.
TEST(SimDeviceLink, AKilledSimulatorsLinkIsNeitherListedNorOpened)
{
    const testsupport::TempDir dirTemp;
    const fs::path dir = dirTemp.path();
    SimBoard shell(board(BoardKind::Birch, 2));
    const fs::path link = dir / "birch-8";
    fs::create_symlink(shell.devicePath(), link);
    { std::ofstream(quillon::livenessLockPath(link.string())) << ""; }
    EXPECT_EQ(quillon::deviceLinkState(link.string()), quillon::LinkState::Dead);

    EXPECT_TRUE(quillon::serialPortCandidates((dir / "no-dev").string(), dir.string()).empty());
    serialib port;
    EXPECT_EQ(port.openDevice(link.c_str(), 9600), -1);
    EXPECT_FALSE(port.isDeviceOpen());
    EXPECT_EQ(port.writeChar(0x50), -1);
    EXPECT_EQ(shell.receivedCount(), 0u) << "not a byte into the shell";

    SimBoard next(board(BoardKind::Birch, 8));
    {
        DeviceLink taken = DeviceLink::publish(dir.string(), "birch-8", next.devicePath());
        ASSERT_TRUE(taken.valid());
        EXPECT_EQ(taken.path(), link.string()) << "the dead link's name is taken over";
        EXPECT_EQ(quillon::deviceLinkState(link.string()), quillon::LinkState::Alive);
        EXPECT_EQ(quillon::serialPortCandidates((dir / "no-dev").string(), dir.string()),
                  std::vector<std::string>{link.string()});
        EXPECT_EQ(port.openDevice(link.c_str(), 9600), 1);
        port.closeDevice();
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "link and lock file go with their owner";
}

TEST(SimulatedPortDir, FollowsXdgRuntimeDirAndIsPrivate)
{
    const testsupport::TempDir runtimeTemp;
    const fs::path runtime = runtimeTemp.path();
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    const std::string dir = quillon::simulatedPortDir();
    EXPECT_EQ(dir, (runtime / "quillon-sim").string());
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(quillon::simulatedPortDir(), dir) << "an existing directory of ours is reused";

    // Someone else's directory (or a link) in its place is refused.
    fs::remove(dir);
    fs::create_directory_symlink(runtime, dir);
    EXPECT_EQ(quillon::simulatedPortDir(), "");
    fs::remove(dir);
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_write);
    EXPECT_EQ(quillon::simulatedPortDir(), "") << "others could plant links in it";
}

TEST(SimulatedPortDir, FallsBackToTmpWithTheUserId)
{
    ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
    const std::string dir = quillon::simulatedPortDir();
    EXPECT_EQ(dir.rfind("/tmp/quillon-sim-", 0), 0u) << dir;
}

}  // namespace
