// quillon-run: runs a relay program headless, from a shell, a script or a CI
// job. Loads and pairs the program exactly as the window does, connects the
// boards named on the command line, binds them, runs, and answers with its
// exit code.
// CLI11 2.1's inlined string handling trips GCC 12's -Wnull-dereference
// analysis (a false positive inside libstdc++); nothing of ours is hidden.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery.h"
#include "interpreter.h"
#include "serialrelay.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitInstructionFailed = 1;
constexpr int kExitSetup = 2;

// How long a stopped run may take to end: a worker ends within one board
// write once stopped, and the slowest write (16 BIRCH-BOARD frames) takes
// about a third of a second.
constexpr auto kStopGrace = 5s;

volatile std::sig_atomic_t stopSignal = 0;
// Exit code for a second signal while this thread itself may be held in a
// board write (connecting the boards, or switching them off at the end); 0
// while the run goes on, when the main thread only watches the workers and a
// second signal (timeout(1) sends one to the process and one to its group)
// must not cut the clean stop short.
volatile std::sig_atomic_t forcedExit = kExitSetup;

extern "C" void onStopSignal(int signal) {
    // A board that takes no more bytes holds its writer for ever; a second
    // signal is the way out.
    if (stopSignal != 0 && forcedExit != 0) std::_Exit(forcedExit);
    stopSignal = signal;
}

struct BoardSpec {
    std::string id;
    relayboard type = NOBOARD;
    std::string device;
    int relays = 0;  // 0: not given
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<relayboard> boardType(const std::string& text) {
    static const std::map<std::string, relayboard> names = {
        {"alder-board", ALDERBOARD},     {"alder", ALDERBOARD},     {"1", ALDERBOARD},
        {"birch-board", BIRCHBOARD},     {"birch", BIRCHBOARD},     {"2", BIRCHBOARD},
        {"cedar-board", CEDARBOARD},     {"cedar", CEDARBOARD},     {"3", CEDARBOARD},
        {"dogwood-board", DOGWOODBOARD}, {"dogwood", DOGWOODBOARD}, {"4", DOGWOODBOARD},
    };
    const auto it = names.find(lower(text));
    if (it == names.end()) return std::nullopt;
    return it->second;
}

const char* typeName(relayboard type) {
    switch (type) {
    case ALDERBOARD: return "ALDER-BOARD";
    case BIRCHBOARD: return "BIRCH-BOARD";
    case CEDARBOARD: return "CEDAR-BOARD";
    case DOGWOODBOARD: return "DOGWOOD-BOARD";
    default: return "?";
    }
}

// ID=TYPE:DEVICE[:RELAYS]. A device path may itself hold a colon, so RELAYS
// is only what follows the last colon when it is all digits.
std::optional<BoardSpec> parseBoard(const std::string& text, std::string& why) {
    BoardSpec spec;
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        why = "expected ID=TYPE:DEVICE[:RELAYS]";
        return std::nullopt;
    }
    spec.id = text.substr(0, eq);
    const std::string rest = text.substr(eq + 1);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) {
        why = "expected ID=TYPE:DEVICE[:RELAYS]";
        return std::nullopt;
    }
    const auto type = boardType(rest.substr(0, colon));
    if (!type) {
        why = "unknown board type '" + rest.substr(0, colon) +
              "' (ALDER-BOARD, BIRCH-BOARD, CEDAR-BOARD, DOGWOOD-BOARD or alder, birch, cedar, dogwood)";
        return std::nullopt;
    }
    spec.type = *type;
    spec.device = rest.substr(colon + 1);
    const auto last = spec.device.rfind(':');
    if (last != std::string::npos) {
        const std::string count = spec.device.substr(last + 1);
        if (!count.empty() && count.size() <= 2 &&
            std::all_of(count.begin(), count.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            spec.relays = std::stoi(count);
            spec.device.erase(last);
            if (spec.relays < 1 || spec.relays > 16) {
                why = "a board has 1 to 16 relays";
                return std::nullopt;
            }
        }
    }
    if (spec.device.empty()) {
        why = "no device given";
        return std::nullopt;
    }
    if (spec.type == BIRCHBOARD && spec.relays == 0) {
        why = "a BIRCH-BOARD cannot report its relay count: give it as ID=birch:DEVICE:RELAYS";
        return std::nullopt;
    }
    return spec;
}

std::string describe(const inst& in) {
    if (in.function == "all") return "all=" + in.stringparameter;
    if (in.function == "time") return "time=" + std::to_string(in.intparameter);
    if (in.function == "mask") {
        std::string text = "mask=";
        for (std::size_t i = 0; i < in.arrayparameter.size(); ++i)
            text += (i ? "," : "") + std::to_string(in.arrayparameter[i]);
        return text;
    }
    return in.function + "=" + std::to_string(in.intparameter);
}

int fail(const std::string& message) {
    std::cerr << "quillon-run: " << message << '\n';
    return kExitSetup;
}

// Opens, initialises and keeps the run's boards; closes them when it goes.
class Boards {
public:
    ~Boards() {
        for (auto& b : boards)
            if (b) b->closeCom();
    }

    // nullptr with `why` set when the board cannot be used.
    Serialrelay* connect(const BoardSpec& spec, int number, std::string& why) {
        std::unique_ptr<Serialrelay> board;
        if (spec.type == CEDARBOARD) {
            std::string present, name;
            pusb_relay_device_info_t module = findModule(spec.device, present, name);
            if (module == nullptr) {
                // The window numbers modules after the serial ports it lists,
                // this tool after none: show the names that work here.
                why = "no HID relay module with serial number or name '" + spec.device + "' (" +
                      (present.empty() ? std::string("no module found") : "found: " + present) + ")";
                return nullptr;
            }
            if (!claim(name, "module " + name, spec.id, why)) return nullptr;
            board = std::make_unique<Serialrelay>(number, CEDARBOARD, module);
        } else {
            if (!isSerialDevice(spec.device, why)) return nullptr;
            std::error_code error;
            const auto real = std::filesystem::canonical(spec.device, error);
            if (!claim(error ? spec.device : real.string(), spec.device, spec.id, why)) return nullptr;
            board = std::make_unique<Serialrelay>(number, spec.type, spec.device, spec.relays);
        }
        Serialrelay* raw = board.get();
        boards.push_back(std::move(board));
        if (raw->openCom() != 1) {
            why = "cannot open " + spec.device + " (in use by another program, or no permission)";
            return nullptr;
        }
        if (raw->initBoard() != 1) {
            why = std::string("no ") + typeName(spec.type) + " answers on " + spec.device;
            // The board leaves its query mode for good once started: a second
            // run on the same board cannot find it until it is powered off.
            if (spec.type == ALDERBOARD) why += " (a started ALDER-BOARD answers again only after a power cycle)";
            return nullptr;
        }
        if (raw->getRelayNumber() < 1) {
            why = "the board on " + spec.device + " did not report its relay count: give it as " + spec.id +
                  "=TYPE:DEVICE:RELAYS";
            return nullptr;
        }
        // A count that contradicts the board's own is a wrong board or a
        // wrong command line; running anyway would drive relays nobody meant.
        if (spec.relays != 0 && raw->getRelayNumber() != spec.relays) {
            why = "the board on " + spec.device + " has " + std::to_string(raw->getRelayNumber()) +
                  " relays, not " + std::to_string(spec.relays);
            return nullptr;
        }
        return raw;
    }

private:
    // One device, one board: two workers would drive it at once (an HID
    // module opens more than once; a serial port would only fail to open).
    bool claim(const std::string& device, const std::string& shown, const std::string& id, std::string& why) {
        const auto earlier = claimed.find(device);
        if (earlier != claimed.end()) {
            why = shown + " is already board " + earlier->second;
            return false;
        }
        claimed.emplace(device, id);
        return true;
    }

    // A serial port opens like any file, so a mistyped path (a program file,
    // a log) would be opened read-write and overwritten by board frames.
    // Only character devices are taken.
    static bool isSerialDevice(const std::string& device, std::string& why) {
        std::error_code error;
        const auto status = std::filesystem::status(device, error);
        if (status.type() == std::filesystem::file_type::not_found) {
            why = "no device " + device;
            return false;
        }
        if (!error && status.type() != std::filesystem::file_type::character) {
            why = device + " is not a serial device";
            return false;
        }
        return true;
    }

    // `present` gets the names of the modules found, for the message.
    static pusb_relay_device_info_t findModule(const std::string& wanted, std::string& present, std::string& name) {
        quillon::ScanSources sources = quillon::defaultScanSources();
        sources.candidates.clear();  // modules only: no serial port is probed
        const onlinedev found = quillon::scanBoard(sources);
        for (std::size_t i = 0; i < found.usbdevice.size(); ++i) {
            pusb_relay_device_info_t module = found.cedarptr[i];
            if (module == nullptr) continue;
            present += (present.empty() ? "" : ", ") + found.usbdevice[i];
            if (found.usbdevice[i] == wanted ||
                (module->serial_number != nullptr && wanted == module->serial_number)) {
                name = found.usbdevice[i];
                return module;
            }
        }
        return nullptr;
    }

    std::vector<std::unique_ptr<Serialrelay>> boards;
    std::map<std::string, std::string> claimed;  // device or module name -> board id
};

// Trace lines are made on the worker threads and printed by the main thread,
// so a slow terminal never holds a worker up.
class TraceQueue {
public:
    void push(std::string line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(std::move(line));
    }
    // False once standard output cannot be written (a closed pipe).
    bool flush() {
        std::vector<std::string> out;
        {
            std::lock_guard<std::mutex> guard(lock);
            out.swap(lines);
        }
        for (const auto& line : out) std::cout << line << '\n';
        std::cout << std::flush;
        return static_cast<bool>(std::cout);
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

const char* const kExitCodes =
    "Exit codes:\n"
    "  0  the run completed and no instruction failed\n"
    "  1  an instruction failed during the run (the error text goes to stderr)\n"
    "  2  usage, load, validation, pairing, board-open or binding error\n"
    "\n"
    "Without --duration the run ends when every non-looping program has ended\n"
    "(looping programs are then stopped); looping programs alone run until stopped.\n"
    "With --duration the run ends after that long, or earlier when every program ended.\n"
    "SIGINT, SIGTERM and SIGHUP stop the run cleanly: workers are awaited, boards closed;\n"
    "so does a closed standard output under --trace (a reader such as head that quits);\n"
    "the exit code then follows the rules above. A board whose write does not end within\n"
    "5 s of the stop is left behind (exit code 1); while the boards are connected or\n"
    "switched off at the end, a second signal ends quillon-run at once.\n"
    "\n"
    "Example:\n"
    "  quillon-run examples/two-boards.yaml --board A=ALDER-BOARD:/dev/ttyUSB0 \\\n"
    "      --board B=birch:/dev/ttyUSB1:8 --trace\n";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs a Quillon relay program on connected relay boards, without a window."};
    std::string file;
    std::vector<std::string> boardTexts;
    bool check = false;
    bool trace = false;
    bool allOff = false;
    double duration = 0;
    app.add_option("PROGRAM", file, "Relay program (YAML)")->required();
    app.add_option("--board", boardTexts,
                   "Board for the program item of board identifier ID. TYPE: ALDER-BOARD, BIRCH-BOARD, "
                   "CEDAR-BOARD, DOGWOOD-BOARD (or alder, birch, cedar, dogwood). DEVICE: a serial device "
                   "path, or an HID module's serial number or discovery name. RELAYS: the relay count "
                   "(needed for BIRCH-BOARD)")
        ->type_name("ID=TYPE:DEVICE[:RELAYS]")
        // One board per --board, so that the program may follow the options.
        ->allow_extra_args(false);
    app.add_flag("--check", check, "Validate and pair only; open no board");
    app.add_option("--duration", duration, "Stop the run after SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                double seconds = 0;
                // "nan" would never end the run, and "inf" and huge values are no time at all.
                if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0)
                    return "SECONDS must be a number above 0, not '" + text + "'";
                return {};
            },
            "", ""));
    app.add_flag("--trace", trace,
                 "One line per executed instruction, printed when it completes: milliseconds from the run's start to the instruction's start, board id, instruction, ok/failed");
    app.add_flag("--all-off", allOff, "Switch the run's boards off when the run ends");
    app.set_version_flag("--version", std::string("quillon-run ") + QUILLON_VERSION);
    app.footer(kExitCodes);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitSetup;
    }

    std::vector<BoardSpec> specs;
    for (const auto& text : boardTexts) {
        std::string why;
        auto spec = parseBoard(text, why);
        if (!spec) return fail("--board " + text + ": " + why);
        for (const auto& earlier : specs)
            if (earlier.id == spec->id) return fail("--board " + text + ": board " + spec->id + " given twice");
        specs.push_back(*spec);
    }

    // 1-2. Load and pair, with the window's messages.
    bool started = false;
    Interpreter interp(file, &started);
    const std::string loadError = interp.get_errorString();
    if (!loadError.empty()) {
        // A validation message has already gone to standard output, with no
        // line end; finish that line.
        if (loadError != "Error: Fail to load file check syntax") std::cout << std::endl;
        // The window's message blames the syntax for every load fault; from
        // a shell a mistyped path is the likelier one, so name it.
        std::error_code error;
        const auto kind = std::filesystem::status(file, error).type();
        const char* why = kind == std::filesystem::file_type::not_found   ? " (no such file)"
                          : kind == std::filesystem::file_type::directory ? " (a directory)"
                                                                          : "";
        return fail(file + ": " + loadError + why);
    }
    if (interp.match_conf_prog() != 1) return fail(file + ": " + interp.get_errorString());
    const std::vector<boardprogram> programs = interp.get_boardprogram();
    auto programOf = [&](const std::string& id) -> const boardprogram* {
        for (const auto& p : programs)
            if (p.id == id) return &p;
        return nullptr;
    };
    for (const auto& spec : specs)
        if (programOf(spec.id) == nullptr) return fail("--board " + spec.id + ": the program has no board " + spec.id);

    if (check) {
        std::cout << file << ": valid, " << programs.size() << " board program" << (programs.size() == 1 ? "" : "s")
                  << " paired\n";
        return kExitOk;
    }
    if (specs.empty()) return fail("no --board given: nothing to run");
    for (const auto& p : programs)
        if (std::none_of(specs.begin(), specs.end(), [&](const BoardSpec& s) { return s.id == p.id; }))
            std::cerr << "quillon-run: board program " << p.id << " has no --board; it does not run\n";

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // A closed terminal or a dropped remote login ends the run the same
    // clean way, so a long run is not cut off in a board write and --all-off
    // still applies. Started under nohup, stay so.
    if (std::signal(SIGHUP, onStopSignal) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
    // A trace piped into a reader that quits (`| head`) would otherwise kill
    // the run in the middle of a board write; the failed write ends it cleanly.
    std::signal(SIGPIPE, SIG_IGN);

    // 3-4. Connect and bind each board.
    Boards boards;
    std::vector<Serialrelay*> bound;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const BoardSpec& spec = specs[i];
        std::string why;
        Serialrelay* board = boards.connect(spec, static_cast<int>(i), why);
        if (board == nullptr) return fail("board " + spec.id + ": " + why);
        if (interp.match_hardware(board, spec.id) != 1) {
            return fail("board " + spec.id + ": " + interp.get_errorString() + " (the board has " +
                        std::to_string(board->getRelayNumber()) + " relays, the program expects " +
                        std::to_string(programOf(spec.id)->configuration.relaynumber) + ")");
        }
        bound.push_back(board);
        if (stopSignal != 0) return fail("stopped by signal before the run started");
    }

    // What decides the end: the non-looping programs, when there are any.
    std::map<std::string, std::size_t> oneShotLength;
    for (const auto& spec : specs) {
        const boardprogram* p = programOf(spec.id);
        if (!p->configuration.loop) oneShotLength[p->id] = p->program.size();
    }
    const std::size_t oneShots = oneShotLength.size();
    std::size_t emptyOneShots = 0;
    for (const auto& [id, length] : oneShotLength) emptyOneShots += length == 0 ? 1 : 0;

    std::atomic<std::size_t> oneShotsDone{emptyOneShots};
    std::atomic<int> failures{0};
    TraceQueue traceLines;
    const Clock::time_point origin = Clock::now();
    // When each board last finished an instruction, and whether its program
    // ran to its end: after a stop, a board that finished nothing since is
    // the one a worker still waits on.
    std::mutex progressLock;
    std::map<std::string, std::pair<Clock::time_point, bool>> progress;
    for (const auto& spec : specs) {
        const auto it = oneShotLength.find(spec.id);
        progress[spec.id] = {origin, it != oneShotLength.end() && it->second == 0};
    }
    interp.set_observer([&](const InstructionEvent& e) {
        if (e.result != 1) failures.fetch_add(1);
        const auto it = oneShotLength.find(e.id);
        const bool last = it != oneShotLength.end() && static_cast<std::size_t>(e.index) + 1 == it->second;
        if (last) oneShotsDone.fetch_add(1);
        {
            std::lock_guard<std::mutex> guard(progressLock);
            progress[e.id] = {Clock::now(), last};
        }
        if (trace) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.started - origin).count();
            traceLines.push(std::to_string(ms) + " " + e.id + " " + describe(e.instruction) + " " +
                            (e.result == 1 ? "ok" : "failed"));
        }
    });

    // 5. Start.
    if (interp.create_thread() != 1) return fail(interp.get_errorString());
    forcedExit = 0;
    interp.start_thread();

    // 6. Wait for the end of the run.
    // Compared in seconds as doubles: a long --duration converted to clock
    // ticks would overflow and end the run at once.
    auto pastDeadline = [&] {
        return duration > 0 && std::chrono::duration<double>(Clock::now() - origin).count() >= duration;
    };
    for (;;) {
        const bool allEnded = interp.wait_threads_for(20ms);
        if (trace && !traceLines.flush()) {
            std::cerr << "quillon-run: standard output closed; stopping\n";
            break;
        }
        if (allEnded) break;
        if (stopSignal != 0) {
            std::cerr << "quillon-run: stopped by signal\n";
            break;
        }
        if (pastDeadline()) break;
        if (duration <= 0 && oneShots > 0 && oneShotsDone.load() >= oneShots) break;
    }
    const Clock::time_point stopped = Clock::now();
    interp.stop_thread();
    if (!interp.wait_threads_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) {
        // Neither the workers nor this program can end normally now (both
        // wait for the write); leave without them.
        if (trace) traceLines.flush();
        std::string stuck;
        {
            std::lock_guard<std::mutex> guard(progressLock);
            for (const auto& spec : specs) {
                const auto& [when, ended] = progress[spec.id];
                if (!ended && when < stopped) stuck += (stuck.empty() ? "" : ", ") + spec.id + " on " + spec.device;
            }
        }
        std::cerr << "quillon-run: board " << (stuck.empty() ? std::string("?") : stuck)
                  << " takes no more bytes: its write did not end within " << kStopGrace.count()
                  << " s of the stop; ending without it" << std::endl;
        std::_Exit(kExitInstructionFailed);
    }
    forcedExit = kExitInstructionFailed;
    if (trace) traceLines.flush();

    int code = failures.load() > 0 ? kExitInstructionFailed : kExitOk;
    if (code != kExitOk) std::cerr << "quillon-run: " << interp.get_errorString() << '\n';
    if (allOff) {
        for (std::size_t i = 0; i < bound.size(); ++i) {
            if (bound[i]->setState(std::vector<int>(16, 0)) != 1) {
                std::cerr << "quillon-run: board " << specs[i].id << ": switching the relays off failed\n";
                code = kExitInstructionFailed;
            }
        }
    }
    return code;
}
