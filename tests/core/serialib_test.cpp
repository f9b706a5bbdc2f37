// serialib on real pseudo-terminals, with a simulated board on the far side.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "process.h"
#include "serialib.h"
#include "serialrelay.h"
#include "simfixture.h"

using namespace serialtest;
using quillon::sim::Fault;

namespace {

// The terminal's exclusive-use flag (TIOCEXCL), read through a descriptor of
// our own: 1 set, 0 clear, -1 unreadable. Only root gets past a set flag;
// anyone else is refused with EBUSY, which says the same.
int exclusiveFlag(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? 1 : -1;
    int flag = -1;
    if (::ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
    ::close(fd);
    return flag;
}

struct OpenCase {
    const char* what;
    unsigned int bauds;
    int databits;
    int parity;
    int stopbits;
    int expected;
};

// Printed into the test's listed name (ctest -N) instead of a byte dump.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.what; }

class OpenCodes : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenCodes, OnAPseudoTerminal)
{
    const OpenCase& c = GetParam();
    SimBoard sim(board(BoardKind::Birch, 4));
    serialib port;
    EXPECT_EQ(port.openDevice(sim.devicePath().c_str(), c.bauds, static_cast<SerialDataBits>(c.databits),
                              static_cast<SerialParity>(c.parity), static_cast<SerialStopBits>(c.stopbits)),
              c.expected)
        << c.what;
    // Refused settings leave the port open; only closeDevice closes it.
    EXPECT_TRUE(port.isDeviceOpen()) << c.what;
    port.closeDevice();
    EXPECT_FALSE(port.isDeviceOpen());
}

// Values outside an enumeration are taken from the range its type can hold
// (0-7, and 0-3 for the stop bits): converting any other number to it is
// undefined behaviour before serialib even sees it.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenCodes,
    ::testing::Values(OpenCase{"9600 8N1", 9600, SERIAL_DATABITS_8, SERIAL_PARITY_NONE, SERIAL_STOPBITS_1, 1},
                      OpenCase{"110", 110, 3, 0, 0, 1}, OpenCase{"300", 300, 3, 0, 0, 1},
                      OpenCase{"600", 600, 3, 0, 0, 1}, OpenCase{"1200", 1200, 3, 0, 0, 1},
                      OpenCase{"2400", 2400, 3, 0, 0, 1}, OpenCase{"4800", 4800, 3, 0, 0, 1},
                      OpenCase{"14400 (no Bxxx constant)", 14400, 3, 0, 0, 1},
                      OpenCase{"19200", 19200, 3, 0, 0, 1}, OpenCase{"38400", 38400, 3, 0, 0, 1},
                      OpenCase{"56000 (no Bxxx constant)", 56000, 3, 0, 0, 1},
                      OpenCase{"57600", 57600, 3, 0, 0, 1}, OpenCase{"115200", 115200, 3, 0, 0, 1},
                      OpenCase{"128000 (no Bxxx constant)", 128000, 3, 0, 0, 1},
                      OpenCase{"256000 (no Bxxx constant)", 256000, 3, 0, 0, 1},
                      OpenCase{"speed 9601", 9601, 3, 0, 0, -4}, OpenCase{"speed 0", 0, 3, 0, 0, -4},
                      OpenCase{"7E2", 9600, SERIAL_DATABITS_7, SERIAL_PARITY_EVEN, SERIAL_STOPBITS_2, 1},
                      OpenCase{"mark parity", 9600, 3, SERIAL_PARITY_MARK, 0, 1},
                      OpenCase{"space parity", 9600, 3, SERIAL_PARITY_SPACE, 0, 1},
                      OpenCase{"5 bits with 1.5 stop bits", 9600, SERIAL_DATABITS_5, 0, SERIAL_STOPBITS_1_5, 1},
                      OpenCase{"data bits outside the enumeration", 9600, 7, 0, 0, -7},
                      OpenCase{"stop bits outside the enumeration", 9600, 3, 0, 3, -8},
                      OpenCase{"parity outside the enumeration", 9600, 3, 7, 0, -9},
                      OpenCase{"speed is checked before data bits", 9601, 7, 7, 3, -4},
                      OpenCase{"16 data bits cannot be applied", 9600, SERIAL_DATABITS_16, 0, 0, -5},
                      OpenCase{"1.5 stop bits with 8 data bits cannot be applied", 9600, 3, 0,
                               SERIAL_STOPBITS_1_5, -5}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(SerialOpen, MissingDeviceIsMinusOneAndClosed)
{
    serialib port;
    EXPECT_EQ(port.openDevice("/dev/quillon-no-such-port", 9600), -1);
    EXPECT_FALSE(port.isDeviceOpen());
}

// Anything that is not a terminal is refused and left closed, so that a
// board's frames can never be written into it.
TEST(SerialOpen, WhatIsNoTerminalIsRefusedAndNeverWritten)
{
    const testsupport::TempDir dir;
    const std::filesystem::path file = dir.write("notes.txt", "keep me");
    for (const std::string& device : {std::string("/dev/null"), std::string("/"), file.string()}) {
        serialib port;
        EXPECT_EQ(port.openDevice(device.c_str(), 9600), -2) << device;
        EXPECT_FALSE(port.isDeviceOpen()) << device;
        EXPECT_EQ(port.writeChar(0x50), -1) << device;
    }
    Serialrelay relay(0, DOGWOODBOARD, file.string(), 16);
    EXPECT_EQ(relay.openCom(), -1);
    EXPECT_EQ(relay.initBoard(), -1);
    EXPECT_EQ(testsupport::readFile(file), "keep me");
}

// Terminals that are no board, by their device numbers: what the port checks
// on every descriptor it opens (so no name or symlink hides them). Refused
// through the check itself; nothing here opens a console.
struct TerminalCase {
    const char* what;
    unsigned int major, minor;
    bool controlling;
    bool refused;
};

class TerminalRefusal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalRefusal, ByDeviceNumbers)
{
    const TerminalCase& c = GetParam();
    EXPECT_EQ(quillon::terminalRefusal(c.major, c.minor, c.controlling) != nullptr, c.refused) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalRefusal,
    ::testing::Values(TerminalCase{"/dev/console", 5, 1, false, true},
                      TerminalCase{"/dev/ptmx and /dev/pts/ptmx", 5, 2, false, true},
                      TerminalCase{"/dev/tty", 5, 0, false, true},
                      TerminalCase{"/dev/tty0", 4, 0, false, true},
                      TerminalCase{"/dev/tty1, typed for /dev/ttyS1", 4, 1, false, true},
                      TerminalCase{"/dev/tty63", 4, 63, false, true},
                      TerminalCase{"/dev/ttyS0", 4, 64, false, false},
                      TerminalCase{"/dev/ttyUSB0", 188, 0, false, false},
                      TerminalCase{"/dev/ttyACM0", 166, 0, false, false},
                      TerminalCase{"a pseudo-terminal", 136, 3, false, false},
                      TerminalCase{"a pseudo-terminal that is our controlling terminal", 136, 3, true, true},
                      TerminalCase{"/dev/ttyS0 as our controlling terminal", 4, 64, true, true}));

// The same check on a real descriptor: a simulated board's terminal made the
// controlling terminal of a child process is refused there, and only there.
TEST(SerialOpen, TheControllingTerminalIsRefused)
{
    SimBoard sim(board(BoardKind::Alder, 8));
    const std::string path = sim.devicePath();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new session, whose first terminal opened without O_NOCTTY
        // becomes its controlling terminal.
        if (::setsid() < 0) ::_exit(10);
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || ::tcgetsid(fd) < 0) ::_exit(11);
        serialib port;
        const int code = port.openDevice(path.c_str(), 9600);
        ::_exit(code == -2 && !port.isDeviceOpen() ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setsid, 11 no controlling terminal, 12 not refused";
    EXPECT_EQ(sim.receivedCount(), 0u);
    serialib here;
    EXPECT_EQ(here.openDevice(path.c_str(), 9600), 1) << "no controlling terminal of ours";
}

// The reason a front end words when a path is no port, found without a byte
// written: one row per kind of refusal.
TEST(SerialOpen, ThePortProblemNamesTheRealReason)
{
    namespace fs = std::filesystem;
    const testsupport::TempDir temp;
    const fs::path dir = temp.path();
    temp.write("notes.txt", "keep me");
    fs::create_symlink(dir / "loop", dir / "loop");
    SimBoard sim(board(BoardKind::Alder, 8));
    SimBoard held(board(BoardKind::Alder, 8));
    serialib holder;
    ASSERT_EQ(holder.openDevice(held.devicePath().c_str(), 9600), 1);
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {(dir / "missing").string(), "no such file or directory"},
        {(dir / "notes.txt").string(), "not a terminal"},
        {"/dev/null", "not a terminal"},
        {dir.string(), "a directory"},
        {(dir / "loop").string(), "too many levels of symbolic links"},
        {held.devicePath(), "in use by another program"},
        {sim.devicePath(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quillon::serialPortProblem(c.path), c.why) << c.path;
    EXPECT_EQ(sim.receivedCount(), 0u);
}

TEST(SerialOpen, SymlinkToTheTerminalOpensLikeItsPath)
{
    SimBoard sim(board(BoardKind::Alder, 8));
    const testsupport::TempDir dir;
    const std::filesystem::path link = dir.file("link");
    std::filesystem::create_symlink(sim.devicePath(), link);
    serialib port;
    EXPECT_EQ(port.openDevice(link.c_str(), 9600), 1);
}

TEST(SerialOpen, SecondOpenOfAHeldPortIsMinusTwoUntilItIsClosed)
{
    SimBoard sim(board(BoardKind::Alder, 8));
    serialib first;
    serialib second;
    ASSERT_EQ(first.openDevice(sim.devicePath().c_str(), 9600), 1);
    EXPECT_EQ(second.openDevice(sim.devicePath().c_str(), 9600), -2);
    EXPECT_FALSE(second.isDeviceOpen());
    // The refused opener must leave the holder's exclusive flag alone, or
    // any program that does not take the lock could open the port again.
    EXPECT_EQ(exclusiveFlag(sim.devicePath()), 1);
    first.closeDevice();
    EXPECT_EQ(exclusiveFlag(sim.devicePath()), 0);
    EXPECT_EQ(second.openDevice(sim.devicePath().c_str(), 9600), 1);
}

TEST(SerialOpen, ReopeningTheSameObjectReleasesTheEarlierPort)
{
    SimBoard a(board(BoardKind::Alder, 8));
    SimBoard b(board(BoardKind::Alder, 8));
    serialib port;
    ASSERT_EQ(port.openDevice(a.devicePath().c_str(), 9600), 1);
    ASSERT_EQ(port.openDevice(b.devicePath().c_str(), 9600), 1);
    serialib other;
    EXPECT_EQ(other.openDevice(a.devicePath().c_str(), 9600), 1) << "the first port is still held";
}

TEST(SerialOpen, StartsWithAnEmptyInputQueue)
{
    SimBoard sim(board(BoardKind::Alder, 8));
    sim.setFault(Fault::Late, 100ms);
    serialib port;
    ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
    ASSERT_EQ(port.writeChar(0x50), 1);
    char byte = 0;
    EXPECT_EQ(port.readChar(&byte, 20), 0);
    port.closeDevice();
    ASSERT_TRUE(sim.waitForSent(1, 5s)) << "the late answer lands in the closed terminal";
    ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
    EXPECT_EQ(port.readChar(&byte, 100), 0) << "an answer meant for the earlier opener";
}

TEST(SerialClose, TwiceOrNeverOpenedIsHarmless)
{
    serialib never;
    never.closeDevice();
    never.closeDevice();
    EXPECT_FALSE(never.isDeviceOpen());

    SimBoard sim(board(BoardKind::Alder, 8));
    serialib port;
    ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
    port.closeDevice();
    port.closeDevice();
    EXPECT_FALSE(port.isDeviceOpen());
    EXPECT_EQ(port.writeChar(0x50), -1);
    char byte = 0;
    EXPECT_EQ(port.readChar(&byte, 10), -1);
}

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1); }
    SimBoard sim{board(BoardKind::Alder, 8)};
    serialib port;
};

TEST_F(SerialLine, ReadOnASilentLineTimesOutAfterItsTime)
{
    char byte = 0x33;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readChar(&byte, 300), 0);
    EXPECT_GE(msSince(start), 299.0);
    EXPECT_EQ(byte, 0x33) << "a timeout leaves the byte alone";
}

TEST_F(SerialLine, ReadWithTimeoutZeroWaitsForTheByte)
{
    sim.setFault(Fault::Late, 400ms);
    ASSERT_EQ(port.writeChar(0x50), 1);
    char byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readChar(&byte, 0), 1);
    EXPECT_GE(msSince(start), 380.0);
    EXPECT_EQ(static_cast<unsigned char>(byte), 0xAC);
}

TEST_F(SerialLine, HangUpWhileWaitingIsAReadFailure)
{
    std::thread unplugger([&] {
        std::this_thread::sleep_for(100ms);
        sim.unplug();
    });
    char byte = 0;
    EXPECT_EQ(port.readChar(&byte, 0), -2) << "a vanished device must not look like silence";
    unplugger.join();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readChar(&byte, 500), -2);
    EXPECT_LT(msSince(start), 400.0) << "hang-up is reported at once, not after the timeout";
    EXPECT_EQ(port.writeChar(0x50), -1);
    const char frame[4] = {'\xA0', 1, 0, '\xA1'};
    EXPECT_EQ(port.writeBytes(frame, 4), -1);
}

// A board that stops reading (a hung adapter) costs a write its timeout,
// never more; none of the refused frame reaches the board when it reads
// again, and the port closes at once.
TEST_F(SerialLine, AWriteToABoardThatStoppedReadingEndsAtItsTimeout)
{
    sim.setFault(Fault::Stalled);
    const std::uint8_t refused[4] = {0xA0, 1, 1, 0xA2};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.writeBytes(refused, 4), -1);
    EXPECT_GE(msSince(start), 900.0) << "the board had its write timeout to take the bytes";
    EXPECT_LT(msSince(start), 5000.0);

    sim.setFault(Fault::None);
    const std::uint8_t taken[4] = {0xA0, 2, 1, 0xA3};
    EXPECT_EQ(port.writeBytes(taken, 4), 1);
    ASSERT_TRUE(sim.waitForBytes(4, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sim.receivedBytes(), std::vector<std::uint8_t>(taken, taken + 4));

    sim.setFault(Fault::Stalled);
    EXPECT_EQ(port.writeChar(0x50), -1);
    start = std::chrono::steady_clock::now();
    port.closeDevice();
    EXPECT_LT(msSince(start), 3000.0);
    EXPECT_FALSE(port.isDeviceOpen());
}

TEST_F(SerialLine, UnpluggedDeviceIsNotFoundAnyMore)
{
    port.closeDevice();
    sim.unplug();
    EXPECT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), -1);
}

TEST_F(SerialLine, EveryByteValuePassesToTheBoard)
{
    std::vector<std::uint8_t> all(256);
    for (int k = 0; k < 256; ++k) all[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k);
    // 0x50 would make the board answer; that does not disturb the check.
    ASSERT_EQ(port.writeBytes(all.data(), 256), 1);
    ASSERT_TRUE(sim.waitForBytes(256, 2s));
    EXPECT_EQ(sim.receivedBytes(), all);
}

class SerialReplyBytes : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(SerialReplyBytes, ControlCharactersComeBackUnchanged)
{
    BoardConfig config = board(BoardKind::Alder, 8);
    config.garbageByte = GetParam();
    SimBoard sim(config);
    sim.setFault(Fault::Garbage);
    serialib port;
    ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1);
    ASSERT_EQ(port.writeChar(0x50), 1);
    char byte = 0;
    ASSERT_EQ(port.readChar(&byte, 1000), 1);
    EXPECT_EQ(static_cast<std::uint8_t>(byte), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SerialReplyBytes,
                         ::testing::Values(0x00, 0x03, 0x04, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF),
                         [](const auto& param) { return "byte" + std::to_string(param.param); });

TEST_F(SerialLine, BlockReadsAndStringReads)
{
    sim.setFault(Fault::Garbage);  // answers 0x50 with 0x00
    ASSERT_EQ(port.writeString("PP"), 1);
    char buffer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int got = 0;
    for (int tries = 0; tries < 10 && got < 2; ++tries) {
        const int n = port.readBytes(buffer + got, static_cast<unsigned>(2 - got), 500);
        ASSERT_GE(n, 0);
        got += n;
    }
    EXPECT_EQ(got, 2);
    EXPECT_EQ(port.readBytes(buffer, 8, 50), 0);

    ASSERT_EQ(port.writeChar(0x50), 1);
    char text[8] = {};
    EXPECT_EQ(port.readString(text, '\0', 4, 500), 1) << "the final character counts";
    EXPECT_EQ(port.readString(text, 'x', 4, 100), 0) << "timeout";
}

TEST_F(SerialLine, ModemLinesOfAPseudoTerminalReadFalse)
{
    EXPECT_FALSE(port.isCTS());
    EXPECT_FALSE(port.isDSR());
    EXPECT_FALSE(port.isDCD());
    EXPECT_FALSE(port.isRI());
    port.clearDTR();
    EXPECT_FALSE(port.isDTR());
    port.setRTS();
    EXPECT_TRUE(port.isRTS());
    EXPECT_EQ(port.available(), 0);
    EXPECT_NE(port.flushReceiver(), 0);
}

TEST(SerialWireTime, OneCharacterAtTheSpeedAndFormat)
{
    struct Case {
        unsigned int bauds;
        SerialDataBits bits;
        SerialParity parity;
        SerialStopBits stop;
        long long ns;  // rounded up
    };
    for (const Case& c : std::vector<Case>{
             {9600, SERIAL_DATABITS_8, SERIAL_PARITY_NONE, SERIAL_STOPBITS_1, 1041667},   // 10 bits
             {9600, SERIAL_DATABITS_7, SERIAL_PARITY_EVEN, SERIAL_STOPBITS_2, 1145834},   // 11 bits
             {1200, SERIAL_DATABITS_5, SERIAL_PARITY_NONE, SERIAL_STOPBITS_1_5, 6250000}, // 7.5 bits
             {115200, SERIAL_DATABITS_8, SERIAL_PARITY_MARK, SERIAL_STOPBITS_1, 95487},   // 11 bits
             {0, SERIAL_DATABITS_8, SERIAL_PARITY_NONE, SERIAL_STOPBITS_1, 0}}) {
        EXPECT_EQ(quillon::byteTime(c.bauds, c.bits, c.parity, c.stop).count(), c.ns) << c.bauds;
    }
}

// What a pause is counted from: never before the bytes can have left at the
// line's speed, whether the port's drain knows it (a paced line, as a UART)
// or returns at once (a pseudo-terminal, an unpaced line, as many USB
// adapters); bytes written while others are still on the wire queue behind them.
TEST(SerialWireTime, WaitSentNeverSaysTheBytesLeftBeforeTheyCould)
{
    struct Case {
        const char* what;
        quillon::sim::Line line;
        bool paced;
    };
    const auto byte = quillon::byteTime(9600);
    const std::uint8_t frame[4] = {0xA0, 1, 0, 0xA1};
    for (const Case& c : {Case{"terminal", quillon::sim::Line::Terminal, false},
                          Case{"in-process line", quillon::sim::Line::InProcess, false},
                          Case{"paced in-process line", quillon::sim::Line::InProcess, true}}) {
        BoardConfig config = board(BoardKind::Birch, 4);
        config.line = c.line;
        config.paced = c.paced;
        SimBoard sim(config);
        serialib port;
        ASSERT_EQ(port.openDevice(sim.devicePath().c_str(), 9600), 1) << c.what;
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(port.writeBytes(frame, 4), 1) << c.what;
        ASSERT_EQ(port.writeBytes(frame, 4), 1) << c.what;
        std::chrono::steady_clock::time_point first;
        ASSERT_EQ(port.waitSent(first), 1) << c.what;
        const auto returned = std::chrono::steady_clock::now();
        EXPECT_GE(first - before, 8 * byte) << c.what;
        ASSERT_EQ(port.writeBytes(frame, 4), 1) << c.what;
        std::chrono::steady_clock::time_point second;
        ASSERT_EQ(port.waitSent(second), 1) << c.what;
        EXPECT_GE(second - first, 4 * byte) << c.what << ": behind the bytes still on the wire";
        ASSERT_TRUE(sim.waitForBytes(12, 2s)) << c.what;
        // A paced line's drain waits for the bytes themselves.
        if (c.paced) {
            EXPECT_LE(sim.received()[7].at, returned) << c.what;
        }
    }
}

TEST(SerialStopwatch, MeasuresMilliseconds)
{
    timeOut timer;
    timer.initTimer();
    std::this_thread::sleep_for(30ms);
    const unsigned long elapsed = timer.elapsedTime_ms();
    EXPECT_GE(elapsed, 30UL);
    EXPECT_LT(elapsed, 5000UL);
}

}  // namespace
