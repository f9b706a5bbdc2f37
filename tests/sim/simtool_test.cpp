// quillon-sim's faults from its command line and its control channel, seen
// from the driver's side of the wire: the tool as users run it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "process.h"
#include "serialib.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests `done` before the clock, so the condition is tried at least once. The limit is looked at
// only between tries: a slow `done` may overrun it by one call, and false means the last try
// failed too.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// 1 a byte came (in `byte`), 0 none within the time, -2 the device went away.
int ask(const std::string& link, std::uint8_t query, std::uint8_t& byte, unsigned int timeoutMs = 300)
{
    // The link is opened anew for each question, so after a replug the same name leads to the
    // board's new terminal.
    serialib port;
    // -3 keeps a failed open apart from the three results above, so a caller polling for 0 or 1
    // just tries again while the link is away.
    if (port.openDevice(link.c_str(), 9600) != 1) return -3;
    if (port.writeChar(static_cast<char>(query)) != 1) return -2;
    char answer = 0;
    const int got = port.readChar(&answer, timeoutMs);
    byte = static_cast<std::uint8_t>(answer);
    return got;
}

TEST(SimTool, FaultsFromTheCommandLineAndTheControlChannel)
{
    testsupport::TempDir dir;
    const std::string control = dir.file("control");
    // Two boards here are dogwood-16. The first keeps the plain name and the second becomes
    // dogwood-16-2, which is why `late` has the suffix.
    const int pid = testsupport::startProcess({QUILLON_SIM_PATH, "--dir", dir.path(), "--control", control,
                                           "--board", "dogwood-16,silent", "--board", "alder-4,garbage=0x55",
                                           "--board", "dogwood-16,late=200", "--board", "birch-2,unplug-after=4",
                                           "--board", "alder-8"});
    ASSERT_GT(pid, 0);
    const std::string silent = dir.file("dogwood-16"), garbage = dir.file("alder-4"), late = dir.file("dogwood-16-2"),
                      doomed = dir.file("birch-2"), plain = dir.file("alder-8");
    // startProcess does not wait, so nothing may be asked before the links and the FIFO exist.
    ASSERT_TRUE(waitFor([&] { return fs::is_symlink(plain) && fs::exists(control); }, 10s));

    std::uint8_t byte = 0;
    EXPECT_EQ(ask(silent, 0x0D, byte), 0) << "silent";
    EXPECT_EQ(ask(garbage, 0x50, byte), 1);
    EXPECT_EQ(byte, 0x55) << "garbage=0x55";
    EXPECT_EQ(ask(late, 0x0D, byte, 50), 0) << "late=200 is not there after 50 ms";
    EXPECT_EQ(ask(late, 0x0D, byte, 1000), 1) << "but comes";
    EXPECT_EQ(ask(plain, 0x50, byte), 1);
    EXPECT_EQ(byte, 0xAC) << "an ALDER-BOARD of 8 relays";
    {
        serialib port;
        ASSERT_EQ(port.openDevice(doomed.c_str(), 9600), 1);
        // The last byte is the checksum, 0xA0 + 1 + 1 = 0xA2. The frame's four bytes are just what
        // unplug-after=4 counts to.
        const std::uint8_t frame[4] = {0xA0, 1, 1, 0xA2};
        port.writeBytes(frame, 4);
        char answer = 0;
        EXPECT_EQ(port.readChar(&answer, 2000), -2) << "unplug-after=4 hangs up after the frame";
    }
    // symlink_status looks at the link itself. A plain exists() follows it and would be false as
    // soon as the terminal is gone, with the link still there.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(fs::symlink_status(doomed)); }, 5s)) << "its link goes too";

    // An unplug at a moment of the test's choosing, and a fault switched on
    // and off again, through the FIFO.
    std::ofstream(control) << "silent alder-8\n";
    // A command takes effect some time after it is written, so its result is polled for and not
    // asked once.
    EXPECT_TRUE(waitFor([&] { return ask(plain, 0x50, byte, 100) == 0; }, 5s)) << "silent by command";
    // The commands after the bogus line must still work, which shows that a bad line does not end
    // the channel.
    std::ofstream(control) << "normal alder-8\nbogus line\n";
    EXPECT_TRUE(waitFor([&] { return ask(plain, 0x50, byte, 100) == 1; }, 5s)) << "normal again";
    std::ofstream(control) << "stall alder-8\n";
    EXPECT_TRUE(waitFor(
        [&] {
            // Early writes may still find room, so each try sends one more byte until a write
            // fails.
            serialib port;
            return port.openDevice(plain.c_str(), 9600) == 1 && port.writeChar(0x50) == -1;
        },
        10s))
        << "stalled by command: a write finds no room";
    std::ofstream(control) << "normal alder-8\n";
    EXPECT_TRUE(waitFor([&] { return ask(plain, 0x50, byte, 100) == 1; }, 5s)) << "reads again";
    // This port stays open across the unplug, so the hang-up is seen by a driver in the middle of
    // a read.
    serialib held;
    ASSERT_EQ(held.openDevice(plain.c_str(), 9600), 1);
    std::ofstream(control) << "unplug alder-8\n";
    char answer = 0;
    EXPECT_EQ(held.readChar(&answer, 5000), -2) << "unplugged by command";
    EXPECT_TRUE(waitFor([&] { return !fs::exists(fs::symlink_status(plain)); }, 5s));

    // Plugged in again: a freshly powered board, on a new terminal, behind
    // the same name; and a started board replugged answers its query again.
    for (int round = 0; round < 2; ++round) {
        // Round 0 replugs an unplugged board, round 1 the board that round 0 left started and
        // still plugged in.
        SCOPED_TRACE(round);
        std::ofstream(control) << "replug alder-8\n";
        ASSERT_TRUE(waitFor([&] { return ask(plain, 0x50, byte, 100) == 1; }, 5s)) << "replugged";
        EXPECT_EQ(byte, 0xAC);
        {
            serialib start;
            ASSERT_EQ(start.openDevice(plain.c_str(), 9600), 1);
            ASSERT_EQ(start.writeChar(0x51), 1);
            // Gives the simulator time to take the start byte before the next question is asked.
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(ask(plain, 0x50, byte, 200), 0) << "started: no answer until it is replugged";
    }

    ::kill(pid, SIGTERM);
    // The directory is looked at after the process has ended, since the tool clears it on its way
    // out.
    EXPECT_EQ(testsupport::waitProcess(pid), 0);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "links, their locks and the FIFO all go";
}

// Each spec gets its own run, which must end by itself with 2. The edges include a missing value,
// a fault with no name after the comma, and 0x100, one more than a byte holds.
TEST(SimTool, WrongFaultsAreUsageErrors)
{
    testsupport::TempDir dir;
    for (const char* spec : {"alder-8,loud", "alder-8,late", "alder-8,late=x", "alder-8,garbage=0x100",
                             "alder-8,unplug-after=0", "alder-8,"}) {
        const auto result = testsupport::runProcess({QUILLON_SIM_PATH, "--dir", dir.path(), "--board", spec});
        EXPECT_EQ(result.exitCode, 2) << spec << "\n" << result.out;
    }
}

}  // namespace
