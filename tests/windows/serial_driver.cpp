// The Windows side of serial_wine.sh: drives simulated boards through COM
// ports that Wine maps to the boards' pseudo-terminals, so that the serial
// port and the board driver run on the Windows communications functions.
//
//   serial_driver demo COMn TYPE RELAYS   the session quillon-sim --demo runs
//   serial_driver port COMn COMm          port checks; COMn a silent board,
//                                         COMm no port at all
//   serial_driver vanish COMn             an ALDER-BOARD that vanishes
//   serial_driver gone COMn               the port of a board that vanishes
//
// Every check prints one line; the exit code is the number of failed ones
// (2 for wrong arguments).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boardtypes.h"
#include "platform.h"
#include "serialib.h"
#include "serialrelay.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace platform = quillon::platform;

int failures = 0;

void check(bool good, const std::string& what)
{
    std::printf("%s %s\n", good ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!good) ++failures;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

relayboard typeNamed(const std::string& name)
{
    if (name == "alder") return ALDERBOARD;
    if (name == "birch") return BIRCHBOARD;
    if (name == "dogwood") return DOGWOODBOARD;
    return NOBOARD;
}

// Relay 1 on, then also the last relay, then all off: quillon-sim --demo's
// session, whose bytes on Linux the script compares with these.
int demo(const std::string& port, relayboard type, int relays)
{
    Serialrelay relay(0, type, port, relays);
    check(relay.openCom() == 1, "openCom " + port);
    check(relay.initBoard() == 1, "initBoard " + port);
    const int count = relay.getRelayNumber();
    std::vector<int> state(16, 0);
    state[0] = 1;
    check(relay.setState(state) == 1, "setState relay 1 on");
    state[static_cast<std::size_t>(count - 1)] = 1;
    check(relay.setState(state) == 1, "setState relay " + std::to_string(count) + " on");
    state.assign(16, 0);
    check(relay.setState(state) == 1, "setState all off");
    check(relay.closeCom() == 1, "closeCom");
    return failures;
}

int ports(const std::string& live, const std::string& unmapped)
{
    struct Open {
        std::string name;
        int result;
        bool staysOpen;
    };
    // Only COM names are serial ports: a file, a console or the null device
    // would take board frames as writes.
    const std::string lower = "com" + live.substr(3);
    const std::vector<Open> opens = {
        {live, 1, true},
        {"\\\\.\\" + live, 1, true},
        {lower, 1, true},
        {unmapped, -1, false},
        {"COM0", -2, false},
        {"NUL", -2, false},
        {"CON", -2, false},
        {"C:\\windows\\win.ini", -2, false},
    };
    for (const Open& o : opens) {
        serialib port;
        const int got = port.openDevice(o.name.c_str(), 9600);
        check(got == o.result && port.isDeviceOpen() == o.staysOpen,
              "openDevice(" + o.name + ") = " + std::to_string(got) + ", expected " + std::to_string(o.result));
    }

    {
        // The port opens exclusively on Windows (the serial drivers allow one
        // opener); Wine does not, so only a reopen after a close is shown.
        serialib first;
        check(first.openDevice(live.c_str(), 9600) == 1, "first open of " + live);
        first.closeDevice();
        check(first.openDevice(live.c_str(), 9600) == 1, "the port opens again once closed");
    }

    {
        serialib port;
        check(port.openDevice(live.c_str(), 9601) == -4 && port.isDeviceOpen(),
              "speed 9601 is refused and the port stays open");
        port.closeDevice();
        port.closeDevice();
        check(!port.isDeviceOpen(), "closed twice, closed");
        for (const unsigned bauds : {14400u, 56000u, 128000u, 256000u, 115200u}) {
            check(port.openDevice(live.c_str(), bauds) == 1, "speed " + std::to_string(bauds) + " is taken");
            port.closeDevice();
        }
    }

    {
        serialib port;
        port.openDevice(live.c_str(), 9600);
        char byte = 0x55;
        const auto start = Clock::now();
        const int got = port.readChar(&byte, 500);
        const double took = msSince(start);
        check(got == 0 && byte == 0x55, "readChar on a silent line times out, byte unchanged");
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", took);
        check(took >= 499.0, std::string("the timeout took its 500 ms (") + text + " ms)");
    }

    const std::vector<std::string> listed = platform::serialPortCandidates();
    std::string names;
    for (const auto& n : listed) names += " " + n;
    auto has = [&](const std::string& n) {
        for (const auto& l : listed)
            if (l == n) return true;
        return false;
    };
    check(has("\\\\.\\" + live), "the device map lists \\\\.\\" + live + " (listed:" + names + ")");
    check(platform::examineDevice(live) == platform::DeviceNode::Terminal, live + " is a serial port");
    platform::NodeIdentity node;
    platform::NodeIdentity again;
    const bool identified = platform::identifyNode(live, node) && platform::identifyNode(lower, again);
    check(identified && node.target == "\\\\.\\" + live && again == node,
          live + " is identified, the same under each of its names (" + node.target + ")");
    check(!platform::identifyNode(unmapped, node) && !platform::identifyNode("C:\\windows\\win.ini", node),
          "no port, no identity");
    check(platform::examineDevice(unmapped) == platform::DeviceNode::Missing, unmapped + " is missing");
    check(platform::examineDevice("C:\\windows\\win.ini") == platform::DeviceNode::Other, "a file is no port");
    return failures;
}

// The board vanishes after its fifth byte (the script starts it so): the
// failed write is seen, nothing hangs, and the port is gone for a new open.
int vanish(const std::string& port)
{
    Serialrelay relay(0, ALDERBOARD, port, 8);
    check(relay.openCom() == 1, "openCom " + port);
    check(relay.initBoard() == 1, "initBoard (three bytes)");
    std::vector<int> state(16, 0);
    const auto start = Clock::now();
    int failedAt = 0;
    for (int step = 1; step <= 5 && failedAt == 0; ++step) {
        state[0] = step % 2;
        if (relay.setState(state) != 1) failedAt = step;
    }
    check(failedAt >= 2 && failedAt <= 4, "a write after the board vanished fails (at step " +
                                              std::to_string(failedAt) + ")");
    const double took = msSince(start);
    check(took < 3000.0, "the failure came without a hang (" + std::to_string(static_cast<int>(took)) + " ms)");
    relay.closeCom();
    serialib again;
    const int reopened = again.openDevice(port.c_str(), 9600);
    // Windows takes the port away with its adapter (-1); Wine keeps the
    // port and fails its settings (-3). Either way it is no board's.
    check(reopened < 0, "the vanished port does not open (" + std::to_string(reopened) + ")");
    return failures;
}

// The port itself when its board vanishes after two bytes: reads fail (-2)
// rather than time out as on a silent line, writes fail, nothing hangs.
int gone(const std::string& port)
{
    serialib line;
    check(line.openDevice(port.c_str(), 9600) == 1, "open " + port);
    check(line.writeChar('\x01') == 1 && line.writeChar('\x02') == 1, "two bytes written");
    const auto start = Clock::now();
    int got = 0;
    char byte = 0;
    for (int read = 0; read < 20 && got >= 0; ++read) got = line.readChar(&byte, 500);
    const double took = msSince(start);
    check(got == -2, "a read on the vanished line fails (" + std::to_string(got) + ")");
    check(took < 2000.0, "and says so without waiting out its timeouts (" + std::to_string(static_cast<int>(took)) +
                             " ms)");
    // Under load Wine has been seen to take one more write of a line whose
    // far end had gone; the next one failed.
    int wrote = 1;
    int writes = 0;
    while (wrote == 1 && writes < 3) {
        wrote = line.writeChar('\x03');
        ++writes;
    }
    check(wrote == -1, "a write on the vanished line fails (write " + std::to_string(writes) + ")");
    return failures;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "demo" && typeNamed(args[2]) != NOBOARD)
        return demo(args[1], typeNamed(args[2]), std::stoi(args[3]));
    if (args.size() == 3 && args[0] == "port") return ports(args[1], args[2]);
    if (args.size() == 2 && args[0] == "vanish") return vanish(args[1]);
    if (args.size() == 2 && args[0] == "gone") return gone(args[1]);
    std::fprintf(stderr, "usage: serial_driver demo COMn alder|birch|dogwood RELAYS | port COMn COMm | vanish COMn | gone COMn\n");
    return 2;
}
