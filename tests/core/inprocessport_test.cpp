// Simulated boards on lines inside the process, as on a system without
// pseudo-terminals: what a port on such a line does that a pseudo-terminal
// does too, and the names under which they are found and connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect.h"
#include "discovery.h"
#include "inprocessport.h"
#include "lab.h"
#include "serialib.h"
#include "simfixture.h"
#include "startedboards.h"

namespace {

namespace fs = std::filesystem;
using namespace serialtest;
using quillon::sim::Fault;
using quillon::sim::Line;

BoardConfig inProcess(BoardKind kind, int relays)
{
    BoardConfig config = board(kind, relays);
    config.line = Line::InProcess;
    return config;
}

// The tests below rely on its codes: 1 for an opened port, -1 when there is no such board, -2 when
// another opener holds it.
signed char open(serialib& port, const std::string& name) { return port.openDevice(name.c_str(), 9600); }

TEST(InProcessNames, PublishedUniqueAndFreedByTheUnplug)
{
    struct Case {
        std::string name;
        bool published;
    };
    for (const Case& c : std::vector<Case>{{"", false},
                                           {"a/b", false},
                                           {"a\\b", false},
                                           {"line\nbreak", false},
                                           {std::string(65, 'x'), false},
                                           {"alder-8", true}}) {
        // The returned line is not kept. The first board below expects the plain name alder-8, so
        // what the last case published must be gone by then.
        EXPECT_EQ(quillon::publishInProcessLine(c.name) != nullptr, c.published) << c.name;
    }

    SimBoard first(inProcess(BoardKind::Alder, 8));
    SimBoard second(inProcess(BoardKind::Alder, 8));
    EXPECT_EQ(first.devicePath(), "sim:alder-8");
    EXPECT_EQ(second.devicePath(), "sim:alder-8-2");
    // The board object lives on, so it is the unplug and not the destructor that frees the name.
    first.unplug();
    EXPECT_EQ(quillon::findInProcessLine("sim:alder-8"), nullptr);
    const std::vector<std::string> plugged = quillon::inProcessLines();
    EXPECT_EQ(plugged, (std::vector<std::string>{"sim:alder-8-2"}));
    SimBoard third(inProcess(BoardKind::Alder, 8));
    EXPECT_EQ(third.devicePath(), "sim:alder-8") << "the unplugged board's name is free again";
}

// A "sim:" name is answered inside the process, published or not: on
// Windows it would name a stream of a file "sim", here a file in the
// working directory.
TEST(InProcessNames, AnUnpublishedNameNeverReachesTheSystem)
{
    const fs::path dir = fs::temp_directory_path() / ("quillon-inprocess-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    const fs::path before = fs::current_path();
    // The name is relative, so a system open would look in the working directory. That setting
    // belongs to the whole process and is put back before the directory is removed.
    fs::current_path(dir);
    // A real file under the same name. Its size of 4 bytes afterwards shows that the open neither
    // truncated it nor added to it.
    std::ofstream("sim:ghost") << "kept";
    serialib port;
    EXPECT_EQ(open(port, "sim:ghost"), -1);
    EXPECT_FALSE(port.isDeviceOpen());
    EXPECT_EQ(quillon::serialPortProblem("sim:ghost"), "no such simulated board");
    EXPECT_EQ(fs::file_size("sim:ghost"), 4u);
    fs::current_path(before);
    fs::remove_all(dir);
}

TEST(InProcessPort, OneOpenerAtATimeAndSettingsCheckedAsOnAPort)
{
    SimBoard sim(inProcess(BoardKind::Dogwood, 16));
    serialib first;
    serialib second;
    ASSERT_EQ(open(first, sim.devicePath()), 1);
    EXPECT_EQ(open(second, sim.devicePath()), -2);
    EXPECT_EQ(quillon::serialPortProblem(sim.devicePath()), "in use by another program");
    first.closeDevice();
    EXPECT_EQ(quillon::serialPortProblem(sim.devicePath()), "");

    struct Case {
        unsigned int bauds;
        SerialDataBits bits;
        SerialStopBits stop;
        int code;
    };
    // The code tells which setting was refused: -4 for the speed 9601, -5 for 16 data bits or 1.5
    // stop bits, -7 for the data bits value made by the cast.
    for (const Case& c : std::vector<Case>{{9600, SERIAL_DATABITS_8, SERIAL_STOPBITS_1, 1},
                                           {256000, SERIAL_DATABITS_8, SERIAL_STOPBITS_2, 1},
                                           {9601, SERIAL_DATABITS_8, SERIAL_STOPBITS_1, -4},
                                           {9600, SERIAL_DATABITS_16, SERIAL_STOPBITS_1, -5},
                                           {9600, SERIAL_DATABITS_8, SERIAL_STOPBITS_1_5, -5},
                                           {9600, static_cast<SerialDataBits>(7), SERIAL_STOPBITS_1, -7}}) {
        // The port is not closed between cases. Opening it again through the same object has to
        // let go of its own earlier hold, or the second case would already get -2.
        EXPECT_EQ(second.openDevice(sim.devicePath().c_str(), c.bauds, c.bits, SERIAL_PARITY_NONE, c.stop), c.code)
            << c.bauds;
        EXPECT_TRUE(second.isDeviceOpen()) << "a refused setting leaves the port open";
        EXPECT_EQ(open(first, sim.devicePath()), -2);
    }
}

TEST(InProcessPort, EachOpenStartsWithAnEmptyInputQueue)
{
    SimBoard sim(inProcess(BoardKind::Dogwood, 16));
    serialib port;
    ASSERT_EQ(open(port, sim.devicePath()), 1);
    ASSERT_EQ(port.writeChar(0x0D), 1);
    // Waits until the board has answered, so that the byte really belongs to the first opening;
    // closing sooner could let the answer come after the second open and spoil the test.
    ASSERT_TRUE(sim.waitForSent(1, 1s));
    port.closeDevice();
    ASSERT_EQ(open(port, sim.devicePath()), 1);
    char byte = 0;
    EXPECT_EQ(port.readChar(&byte, 50), 0) << "the answer meant for the earlier opener";
}

TEST(InProcessPort, AStalledBoardGetsNoHalfFrameAndTheWriteFails)
{
    SimBoard sim(inProcess(BoardKind::Birch, 4));
    serialib port;
    ASSERT_EQ(open(port, sim.devicePath()), 1);
    sim.setFault(Fault::Stalled);
    // The last byte is the sum of the three before it: 0xA0 + 1 + 1 = 0xA2, and for the second
    // frame 0xA0 + 2 + 1 = 0xA3.
    const std::uint8_t on[4] = {0xA0, 1, 1, 0xA2};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.writeBytes(on, 4), -1);
    EXPECT_GE(msSince(start), 900.0) << "gave up before the write timeout";
    sim.setFault(Fault::None);
    // Switches relay 2 on, another relay than in the refused frame, so a leftover of that one
    // would show in relay 1 or in the received bytes.
    const std::uint8_t off[4] = {0xA0, 2, 1, 0xA3};
    ASSERT_EQ(port.writeBytes(off, 4), 1);
    ASSERT_TRUE(sim.waitForBytes(4, 1s));
    // The wait above is over once four bytes are in; the pause gives stray ones time to arrive
    // before the exact comparison.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sim.receivedBytes(), std::vector<std::uint8_t>(off, off + 4));
    EXPECT_EQ(sim.relays(), (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(sim.badFrames(), 0);
}

// Paced, a line is as slow as a real one both ways: the board has a byte
// one byte time after it was written (the end of its stop bit), the answer
// reaches the port one byte time after the board sent it, and a stalled
// board holds a drain until it times out, dropping what had not arrived.
TEST(InProcessPort, APacedLineCarriesBytesAtTheLineSpeedBothWays)
{
    using Clock = std::chrono::steady_clock;
    // Ten bits a byte (start, eight data, stop) at 9600 baud take about 1.04 ms, so query and
    // answer together need at least about 2.08 ms.
    const auto byte = quillon::byteTime(9600);
    BoardConfig config = inProcess(BoardKind::Alder, 8);
    config.paced = true;
    SimBoard sim(config);
    serialib port;
    ASSERT_EQ(open(port, sim.devicePath()), 1);
    // Taken before the write, as answered is taken after the read. Delays of the machine can only
    // lengthen the spans, so they are checked against a lower bound alone.
    const auto before = Clock::now();
    ASSERT_EQ(port.writeChar(0x50), 1);
    EXPECT_EQ(port.available(), 0) << "the answer cannot be there before the query arrived";
    char answer = 0;
    ASSERT_EQ(port.readChar(&answer, 1000), 1);
    const auto answered = Clock::now();
    EXPECT_EQ(static_cast<std::uint8_t>(answer), 0xAC);
    const auto rx = sim.received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_GE(rx[0].at - before, byte);
    EXPECT_GE(answered - rx[0].at, byte);

    sim.setFault(Fault::Stalled);
    quillon::InProcessLine& line = *quillon::findInProcessLine(sim.devicePath());
    const std::uint8_t frame[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(line.hostWrite(frame, 3, Clock::now() + 100ms), -1) << "a stalled board takes no bytes";
    sim.setFault(Fault::None);
    // Accepted means queued, not arrived: three bytes need about 3 ms on the line, so the stall
    // set right after catches them on the way.
    ASSERT_EQ(line.hostWrite(frame, 3, Clock::now() + 1s), 1);
    sim.setFault(Fault::Stalled);
    EXPECT_EQ(line.hostDrain(Clock::now() + 100ms), -1);
    sim.setFault(Fault::None);
    // Succeeds because the drain that timed out has already emptied the queue.
    EXPECT_EQ(line.hostDrain(Clock::now() + 100ms), 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sim.receivedCount(), 1u) << "the bytes of a drain that timed out never arrive";
}

TEST(InProcessPort, AnUnpluggedLineFailsAtOnceAndIsGone)
{
    SimBoard sim(inProcess(BoardKind::Alder, 8));
    serialib port;
    ASSERT_EQ(open(port, sim.devicePath()), 1);
    // Pulls the board while the read below is blocked. It uses sim by reference, so it is joined
    // before the end of the test.
    std::thread pull([&] {
        std::this_thread::sleep_for(50ms);
        sim.unplug();
    });
    char byte = 0;
    const auto start = std::chrono::steady_clock::now();
    // -2 is a failed port, where a timeout would give 0; ending well before the allowed 5 s shows
    // that the unplug broke the wait.
    EXPECT_EQ(port.readChar(&byte, 5000), -2);
    EXPECT_LT(msSince(start), 2000.0);
    pull.join();
    EXPECT_EQ(port.writeChar(0x50), -1);
    serialib again;
    EXPECT_EQ(open(again, sim.devicePath()), -1);
}

TEST(InProcessLab, BoardsAreFoundConnectedAndReplugUnderTheirName)
{
    quillon::sim::Lab lab;
    std::string error;
    ASSERT_TRUE(lab.makeDirectory(error)) << error;
    for (const BoardConfig& c : {inProcess(BoardKind::Alder, 8), inProcess(BoardKind::Birch, 8)})
        ASSERT_NE(lab.addBoard(c, error), nullptr) << error;
    const std::vector<std::string> links = lab.links();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_TRUE(quillon::isInProcessName(links[0])) << links[0];
    EXPECT_TRUE(fs::is_empty(lab.directory())) << "an in-process board needs no link";

    quillon::ScanSources sources;
    sources.candidates = links;
    const onlinedev found = quillon::scanBoard(sources);
    EXPECT_EQ(found.names(), links);

    quillon::Connection birch = quillon::connectBoard(BIRCHBOARD, links[1], 8, found, {});
    ASSERT_TRUE(birch) << static_cast<int>(birch.error);
    EXPECT_EQ(birch.key, links[1]);
    birch = {};

    ASSERT_NE(lab.replug(1, error), nullptr) << error;
    EXPECT_EQ(lab.links(), links);
    EXPECT_TRUE(quillon::connectBoard(BIRCHBOARD, links[1], 8, found, {}));
    lab.boards()[1]->unplug();
    // found still lists the board, so the error has to come from looking at the line now and not
    // from the old scan.
    EXPECT_EQ(quillon::connectBoard(BIRCHBOARD, links[1], 8, found, {}).error, quillon::ConnectError::NoSuchDevice);
}

// A started ALDER-BOARD reads every byte as its relay state: connecting it
// again must not query it, or the query would switch its relays. A board
// plugged in again under the same name is a fresh one and is queried.
TEST(InProcessStarted, AStartedBoardIsNotQueriedAgainUntilItIsReplugged)
{
    auto alder = std::make_unique<SimBoard>(inProcess(BoardKind::Alder, 8));
    const std::string name = alder->devicePath();
    quillon::StartedBoards record{std::string()};
    quillon::ConnectOptions options;
    options.started = &record;
    onlinedev none;
    {
        // The block closes this connection at its end, leaving the line free for the next opener.
        quillon::Connection first = quillon::connectBoard(ALDERBOARD, name, 0, none, options);
        ASSERT_TRUE(first) << static_cast<int>(first.error);
        std::vector<int> state(16, 0);
        state[2] = 1;
        ASSERT_EQ(first.board->setState(state), 1);
        record.wrote(name, state);
        EXPECT_EQ(record.flush(), "");
    }
    const std::vector<int> relays = alder->relays();
    // Empties the log, so that a byte found later was sent by the second connect.
    alder->clearReceived();
    quillon::Connection again = quillon::connectBoard(ALDERBOARD, name, 0, none, options);
    ASSERT_TRUE(again) << static_cast<int>(again.error);
    EXPECT_TRUE(again.resumed);
    const auto assumed = again.board->getState();
    EXPECT_EQ(assumed[2], 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(alder->receivedBytes().empty()) << "a byte reached a started board";
    EXPECT_EQ(alder->relays(), relays);
    again = {};

    // The old board has to go first. With the assignment alone the new one would be built while
    // the name was still taken and be called sim:alder-8-2.
    alder.reset();
    alder = std::make_unique<SimBoard>(inProcess(BoardKind::Alder, 8));
    ASSERT_EQ(alder->devicePath(), name);
    quillon::Connection fresh = quillon::connectBoard(ALDERBOARD, name, 0, none, options);
    ASSERT_TRUE(fresh) << static_cast<int>(fresh.error);
    EXPECT_FALSE(fresh.resumed);
    // Still in command mode, as the fresh board has been queried but sent no relay state.
    EXPECT_TRUE(alder->commandMode());
}

}  // namespace
