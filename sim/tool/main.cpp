// quillon-sim: simulated serial relay boards on pseudo-terminals, published
// under readable names for the window and the tools to connect to.
// CLI11 2.1's inlined string handling trips GCC 12's -Wnull-dereference
// analysis (a false positive inside libstdc++); nothing of ours is hidden.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardtypes.h"
#include "cliparse.h"
#include "lab.h"
#include "serialrelay.h"
#include "simboard.h"
#include "simfaults.h"

namespace sim = quillon::sim;
using Clock = std::chrono::steady_clock;

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) { stopRequested = 1; }

std::mutex outputLock;

std::string hex(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

double msSince(Clock::time_point origin, Clock::time_point at)
{
    return std::chrono::duration<double, std::milli>(at - origin).count();
}

std::string relayLine(const std::vector<int>& relays)
{
    std::string line;
    for (std::size_t k = 0; k < relays.size(); ++k) {
        line += "K" + std::to_string(k + 1) + (relays[k] ? "=on " : "=off ");
    }
    return line;
}

// The bytes the board received since `from`, one line per burst, with their
// times after `origin`.
std::size_t printWire(const sim::SimBoard& board, std::size_t from, Clock::time_point origin)
{
    const auto received = board.received();
    std::ostringstream out;
    for (std::size_t k = from; k < received.size();) {
        char when[32];
        std::snprintf(when, sizeof when, "%9.1f ms", msSince(origin, received[k].at));
        out << "    " << when << " ";
        const auto at = received[k].at;
        for (; k < received.size() && received[k].at == at; ++k) out << " " << hex(received[k].byte);
        out << "\n";
    }
    std::cout << out.str();
    return received.size();
}

// One step of the scripted session: run it, then show what reached the wire.
bool demoStep(const char* what, const sim::SimBoard& board, std::size_t& seen, Clock::time_point origin,
              const std::function<int()>& action)
{
    // Every write is followed by its pause, so the board has read it by now.
    const int result = action();
    std::cout << "  " << what << ": " << (result == 1 ? "ok" : "FAILED") << "\n";
    seen = printWire(board, seen, origin);
    return result == 1;
}

int runDemo(const std::vector<sim::BoardConfig>& configs)
{
    std::cout << "Each simulated board is driven through Serialrelay; below each step are\n"
                 "the bytes the board received (hex) and when, from the board's opening.\n\n";
    bool allGood = true;
    int id = 0;
    for (const sim::BoardConfig& config : configs) {
        sim::SimBoard board(config);
        Serialrelay relay(id++, sim::boardType(config.kind), board.devicePath(), config.relays);
        const auto origin = Clock::now();
        std::size_t seen = 0;
        std::cout << board.name() << " on " << board.devicePath() << "\n";
        bool good = demoStep("openCom", board, seen, origin, [&] { return relay.openCom(); }) &&
                    demoStep("initBoard", board, seen, origin, [&] { return relay.initBoard(); });
        const int count = relay.getRelayNumber();
        const auto width = static_cast<std::size_t>(quillon::maxStateWidth);
        std::vector<int> state(width, 0);
        for (int step = 0; good && step < 3; ++step) {
            // Relay 1 on, then also the last relay, then all off again.
            if (step == 0) state[0] = 1;
            if (step == 1) state[static_cast<std::size_t>(count - 1)] = 1;
            if (step == 2) state.assign(width, 0);
            const std::string what = "setState " + relayLine(std::vector<int>(state.begin(), state.begin() + count));
            good = demoStep(what.c_str(), board, seen, origin, [&] { return relay.setState(state); });
            if (step == 1) std::cout << "    board now: " << relayLine(board.relays()) << "\n";
        }
        relay.closeCom();
        std::cout << board.name() << (good ? ": initialised and switched\n\n" : ": FAILED\n\n");
        allGood = allGood && good;
    }
    return allGood ? 0 : 1;
}

void traceBoard(sim::SimBoard& board, const std::string& name, Clock::time_point origin)
{
    board.setObserver([name, origin](const sim::RxByte& rx) {
        std::lock_guard<std::mutex> guard(outputLock);
        char when[32];
        std::snprintf(when, sizeof when, "%10.1f ms", msSince(origin, rx.at));
        std::cout << when << "  " << name << "  " << hex(rx.byte) << std::endl;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Simulated serial relay boards on pseudo-terminals.\n"
                 "Each board is published as a link with a readable name (alder-8, birch-4,\n"
                 "dogwood-16) in the per-user directory that device discovery lists."};
    std::vector<std::string> boardNames;
    std::string dir;
    bool trace = false;
    bool demo = false;
    bool pace = false;
    std::string control;
    app.add_option("-b,--board", boardNames,
                   "Board to simulate: alder-2|4|8, birch-1..16, dogwood-16 (repeatable; "
                   "default: alder-8 birch-4 dogwood-16), optionally with faults after commas: "
                   "silent, stalled, late=MS, garbage[=BYTE], unplug-after=BYTES, unplug=SECONDS "
                   "(e.g. dogwood-16,late=300)");
    app.add_option("-c,--control", control,
                   "Make a FIFO at this path and take commands from it, one a line, for a board's "
                   "published name or 'all': unplug NAME, replug NAME (a freshly powered board behind the "
                   "same name), silent NAME, stall NAME, late NAME MS, garbage NAME, "
                   "normal NAME, unplug-after NAME BYTES (e.g. echo 'unplug alder-8' > FIFO)");
    app.add_option("-d,--dir", dir, "Directory for the device links, made private (mode 0700) when missing "
                                    "(default: $XDG_RUNTIME_DIR/quillon-sim or /tmp/quillon-sim-<uid>)");
    app.add_flag("-t,--trace", trace, "Print every byte the boards receive, with its time and the board's published name");
    app.add_flag("--pace", pace,
                 "Pass bytes at the boards' line speed, both ways, as a real serial line does (9600 baud: "
                 "about 1.04 ms a byte) instead of at once; a byte's time in the trace is then the end of its stop bit");
    app.add_flag("--demo", demo, "Initialise and switch each board through the driver, print the wire trace, exit");
    app.set_version_flag("--version", "quillon-sim 0.1.0");
    app.footer("Exit codes: 0 stopped by Ctrl+C, SIGTERM or SIGHUP (or --demo succeeded); 1 a board could not\n"
               "be published or --demo failed; 2 wrong options.");
    // One code for every usage error, the same as an unknown board name.
    if (const auto code = quillon::cli::parse(app, argc, argv, 2)) return *code;

    if (boardNames.empty()) boardNames = {"alder-8", "birch-4", "dogwood-16"};
    std::vector<sim::BoardConfig> configs;
    std::vector<sim::FaultPlan> plans;
    for (const std::string& name : boardNames) {
        sim::BoardConfig config;
        sim::FaultPlan plan;
        std::string why;
        if (!sim::parseBoardSpec(name, config, plan, why)) {
            std::cerr << "quillon-sim: " << why << "\n";
            return 2;
        }
        config.paced = pace;
        configs.push_back(config);
        plans.push_back(plan);
    }

    if (demo) {
        try {
            return runDemo(configs);
        } catch (const std::exception& e) {
            std::cerr << "quillon-sim: " << e.what() << "\n";
            return 1;
        }
    }

    if (!dir.empty()) {
        if (const std::string why = sim::Lab::prepareDirectory(dir); !why.empty()) {
            std::cerr << "quillon-sim: --dir: " << why << "\n";
            return 1;
        }
    }
    if (dir.empty()) dir = quillon::simulatedPortDir();
    if (dir.empty()) {
        std::cerr << "quillon-sim: no private directory for the device links "
                     "(it exists but is not yours alone?); use --dir\n";
        return 1;
    }

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // Closing the terminal must remove the links too: a link left behind
    // names a pseudo-terminal number that the system hands out again, to the
    // next simulator or to someone's shell. Started under nohup, stay so.
    if (std::signal(SIGHUP, onStopSignal) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
    // Output piped into a reader that has quit (`--trace | head`) must not
    // kill the boards and leave their links behind; the output is just lost.
    std::signal(SIGPIPE, SIG_IGN);

    // Boards here run for days and only the trace looks at what they
    // receive: keep a short history, so memory stays flat however long.
    // And they are for other programs: on pseudo-terminals, whatever the
    // environment says (a line inside this process would reach nobody).
    for (sim::BoardConfig& config : configs) {
        config.historyLimit = 256;
        config.line = sim::Line::Terminal;
    }

    const auto origin = Clock::now();
    sim::Lab lab;
    lab.useDirectory(dir);
    try {
        for (const sim::BoardConfig& config : configs) {
            std::string error;
            sim::SimBoard* board = lab.addBoard(config, error);
            if (board == nullptr) {
                std::cerr << "quillon-sim: cannot publish " << sim::defaultName(config) << " in " << dir << ": " << error << "\n";
                return 1;
            }
            const std::size_t k = lab.boards().size() - 1;
            const sim::DeviceLink& link = lab.link(k);
            // The published name: two boards of one kind are told apart by
            // their suffix (alder-8, alder-8-2) as a driver sees them.
            if (trace) traceBoard(*board, std::filesystem::path(link.path()).filename().string(), origin);
            {
                std::lock_guard<std::mutex> guard(outputLock);
                std::cout << link.path() << " -> " << board->devicePath() << std::endl;
            }
            sim::applyFaults(*board, plans[k]);
        }
    } catch (const std::exception& e) {
        std::cerr << "quillon-sim: " << e.what() << "\n";
        return 1;
    }
    sim::ControlChannel channel;
    if (!control.empty()) {
        std::string why;
        if (!channel.open(control, why)) {
            std::cerr << "quillon-sim: " << why << "\n";
            return 1;
        }
    }
    {
        std::lock_guard<std::mutex> guard(outputLock);
        std::cout << "Boards are running; Ctrl+C stops them and removes the links." << std::endl;
    }
    const auto published = Clock::now();
    const auto& boards = lab.boards();
    while (stopRequested == 0) {
        for (const std::string& line : channel.readLines(50)) {
            std::string why;
            const auto command = sim::parseControlLine(line, why);
            if (!command) {
                std::cerr << "quillon-sim: control: " << why << std::endl;
                continue;
            }
            bool found = false;
            for (std::size_t k = 0; k < boards.size(); ++k) {
                // By the name it was published under: an unplugged board
                // has no link, and can still be plugged in again.
                if (command->board != "all" && lab.name(k) != command->board) continue;
                found = true;
                if (command->action != sim::ControlCommand::Action::Replug) {
                    sim::applyControl(*boards[k], *command);
                    continue;
                }
                std::string error;
                boards[k]->setObserver(nullptr);
                plans[k].unplugAfterTime.reset();  // the new board stays until told
                sim::SimBoard* fresh = lab.replug(k, error);
                std::lock_guard<std::mutex> guard(outputLock);
                if (fresh == nullptr) {
                    std::cerr << "quillon-sim: control: cannot plug " << lab.name(k) << " in again: " << error
                              << std::endl;
                    continue;
                }
                if (trace) traceBoard(*fresh, lab.name(k), origin);
                std::cout << lab.link(k).path() << " -> " << fresh->devicePath() << " (replugged)" << std::endl;
            }
            if (!found) std::cerr << "quillon-sim: control: no board " << command->board << std::endl;
        }
        for (std::size_t k = 0; k < boards.size(); ++k) {
            const auto& at = plans[k].unplugAfterTime;
            if (at && Clock::now() - published >= *at && !boards[k]->unplugged()) boards[k]->unplug();
            // An unplugged board's device is gone, like a real adapter's: so
            // is its name.
            if (boards[k]->unplugged() && lab.link(k).valid()) {
                std::string name = lab.link(k).path();
                lab.link(k).remove();
                std::lock_guard<std::mutex> guard(outputLock);
                std::cout << name << " unplugged" << std::endl;
            }
        }
    }
    for (const auto& board : boards) board->setObserver(nullptr);
    return 0;
}
