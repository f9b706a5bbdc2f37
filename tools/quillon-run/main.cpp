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
#include <condition_variable>
#include <deque>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "benchpairing.h"
#include "boardspec.h"
#include "boardtypes.h"
#include "cliparse.h"
#include "connect.h"
#include "devicelist.h"
#include "discovery.h"
#include "inputfile.h"
#include "interpreter.h"
#include "relayrules.h"
#include "runprogress.h"
#include "serialib.h"
#include "serialrelay.h"
#include "startedboards.h"
#include "stopsignals.h"
#include "textsafety.h"
#include "wakeup.h"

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
// How long the trace lines still queued at the end may take to be written.
constexpr auto kTraceGrace = std::chrono::milliseconds(1000);

volatile std::sig_atomic_t stopSignal = 0;
// Exit code for a second signal while this thread itself may be held in a
// board write (connecting the boards, or switching them off at the end); 0
// while the run goes on, when the main thread only watches the workers and a
// second signal (timeout(1) sends one to the process and one to its group)
// must not cut the clean stop short.
volatile std::sig_atomic_t forcedExit = kExitSetup;

// What the main thread sleeps on while the run goes: a signal, a worker's
// end, a failed instruction or a closed output raises it. Made before the
// handlers and never destroyed, since a signal may come at any time.
quillon::Wakeup* runWakeup = nullptr;

extern "C" void onStopSignal(int signal) {
    // A board that takes no more bytes holds its writer for ever; a second
    // signal is the way out.
    if (stopSignal != 0 && forcedExit != 0) std::_Exit(forcedExit);
    stopSignal = signal;
    if (runWakeup != nullptr) runWakeup->raise();
}

using quillonrun::BoardSpec;
using quillonrun::parseBoard;
using quillonrun::typeName;
using quillonrun::typeNames;

struct Options {
    std::string file;
    std::vector<BoardSpec> boards;
    std::string benchFile;
    std::vector<std::string> maps;  // --map ID=BENCHNAME
    std::optional<quillon::Bench> bench;
    bool list = false;
    bool json = false;
    std::string devRoot = "/dev";  // where --list looks for serial devices
    std::string sysRoot = "/sys";  // and what their drivers say of them
    bool check = false;
    bool trace = false;
    bool allOff = false;
    bool reinitialise = false;  // query ALDER-BOARDs even when the record holds them
    double duration = 0;  // seconds; 0: until the programs end
    unsigned long maxFailures = 10;  // failed instructions in a row that stop a board's program
};

// The types whose relay count must be given, for the help text.
std::string countedTypes()
{
    std::string names;
    for (const auto& p : quillon::boardProfiles)
        if (p.countSource == quillon::RelayCountSource::Operator)
            names += (names.empty() ? "" : ", ") + std::string(p.screenName);
    return names;
}

// "k3=1", or "k3(pump)=1" when relay 3 has a name on the bench.
std::string describe(const inst& in, const quillon::BenchBoard* bench) {
    if (in.function == "all") return "all=" + in.stringparameter;
    if (in.function == "time") return "time=" + std::to_string(in.intparameter);
    if (in.function == "mask") {
        std::string text = "mask=";
        for (std::size_t i = 0; i < in.arrayparameter.size(); ++i)
            text += (i ? "," : "") + std::to_string(in.arrayparameter[i]);
        return text;
    }
    const std::string name = bench != nullptr && in.function.size() > 1
                                 ? bench->relayName(std::atoi(in.function.c_str() + 1))
                                 : std::string();
    return in.function + (name.empty() ? "" : "(" + name + ")") + "=" + std::to_string(in.intparameter);
}

// Messages quote names from the command line and from files: a name that is
// not UTF-8, or holds a terminal escape, is shown escaped on one line.
int fail(const std::string& message) {
    std::cerr << "quillon-run: " << quillon::oneLine(message, 2000) << '\n';
    return kExitSetup;
}

// Connects and keeps the run's boards; closes them when it goes.
class Boards {
public:
    explicit Boards(bool reinitialise = false) : reinit(reinitialise) {}
    ~Boards() {
        for (auto& b : boards) {
            if (!b) continue;
            // The next run reads what this one left on a started board.
            if (record && b->getType() == ALDERBOARD && b->started()) record->wrote(b->getPort(), b->getState());
            b->closeCom();
        }
        if (record) {
            const std::string why = record->flush();
            if (!why.empty()) std::cerr << "quillon-run: the record of started boards was not kept: " << why << '\n';
        }
    }

    // The HID modules, found once for the run. The window numbers modules
    // after the serial ports it lists, this tool after none: module names are
    // those of a modules-only discovery.
    const onlinedev& modules() {
        if (!moduleScan) moduleScan = quillon::scanModules();
        return *moduleScan;
    }

    // nullptr with `why` set when the board cannot be used.
    Serialrelay* connect(const BoardSpec& spec, int number, std::string& why) {
        const quillon::BoardProfile* profile = quillon::findProfile(spec.type);
        const bool module = profile != nullptr && profile->transport == quillon::Transport::Hid;
        const onlinedev none;
        const onlinedev& found = module ? modules() : none;
        std::set<std::string> inUse;
        for (const auto& [key, id] : claimed) inUse.insert(key);
        quillon::ConnectOptions options;
        options.number = number;
        options.claimed = &inUse;
        if (spec.type == ALDERBOARD) {
            options.started = &startedRecord();
            options.reinitialise = reinit;
        }
        quillon::Connection c = quillon::connectBoard(spec.type, spec.device, spec.relays, found, options);
        if (!c) {
            why = explain(c, spec, found);
            return nullptr;
        }
        claimed.emplace(c.key, spec.id);
        boards.push_back(std::move(c.board));
        return boards.back().get();
    }

private:
    std::string explain(const quillon::Connection& c, const BoardSpec& spec, const onlinedev& modules) const {
        using quillon::ConnectError;
        const std::string& device = spec.device;
        switch (c.error) {
        case ConnectError::WrongDeviceKind:
            if (quillon::deviceKind(device) == quillon::DeviceKind::HidModule) return "no device " + device;
            [[fallthrough]];
        case ConnectError::NoSuchModule: {
            std::string present;
            for (std::size_t i = 0; i < modules.usbdevice.size(); ++i)
                if (modules.cedarptr[i] != nullptr) present += (present.empty() ? "" : ", ") + modules.usbdevice[i];
            return "no HID relay module with serial number or name '" + device + "' (" +
                   (present.empty() ? std::string("no module found") : "found: " + present) + ")";
        }
        case ConnectError::AlreadyClaimed: {
            const auto holder = claimed.find(c.key);
            const std::string shown = c.moduleName.empty() ? device : "module " + c.moduleName;
            return shown + " is already board " + (holder != claimed.end() ? holder->second : "?");
        }
        case ConnectError::NoSuchDevice: return "no device " + device;
        case ConnectError::NotSerialDevice: return device + " is not a serial device";
        case ConnectError::DeviceBusy: {
            // The port layer knows why it refused; only when it opens now
            // (it was busy a moment ago) is the cause a guess.
            const std::string problem = quillon::serialPortProblem(device);
            return "cannot open " + device + " (" +
                   (problem.empty() ? std::string("in use by another program, or no permission") : problem) + ")";
        }
        case ConnectError::NoAnswer: {
            std::string why = "no " + typeName(spec.type) + " answers on " + device;
            // The board leaves its query mode for good once started: it
            // answers again only after a power cycle, and is not queried
            // again until then (the query would switch its relays).
            if (spec.type == ALDERBOARD)
                why += " (a started " + typeName(spec.type) +
                       " answers again only after a power cycle); power it off and on, then run with --reinitialise";
            return why;
        }
        case ConnectError::NeedsPowerCycle:
            return "the " + typeName(spec.type) + " on " + device +
                   " did not answer before and may have been started: it is not queried again (that would switch "
                   "its relays); power it off and on, then run with --reinitialise";
        case ConnectError::RelayCountMissing:
            return "the board on " + device + " did not report its relay count: give it as " +
                   (spec.bench != nullptr ? "'relays' in the bench file" : spec.id + "=TYPE:DEVICE:RELAYS");
        case ConnectError::RelayCountContradicted:
            return "the board on " + device + " has " + std::to_string(c.boardRelays) + " relays, not " +
                   std::to_string(spec.relays);
        case ConnectError::NoBoardType:
        case ConnectError::RelayCountNeeded:
        case ConnectError::None: break;
        }
        return "cannot connect " + device;
    }

    // Made only when an ALDER-BOARD is connected: other runs leave no trace.
    quillon::StartedBoards& startedRecord() {
        if (!record) {
            const std::string dir = quillon::userStateDir();
            record.emplace(dir.empty() ? std::string() : dir + "/started-boards");
            if (const std::string problem = record->check(); !problem.empty())
                std::cerr << "quillon-run: " << problem << '\n';
        }
        return *record;
    }

    bool reinit = false;
    std::optional<quillon::StartedBoards> record;
    std::vector<std::unique_ptr<Serialrelay>> boards;
    std::map<std::string, std::string> claimed;  // claim key -> board id
    std::optional<onlinedev> moduleScan;
};

// Trace lines are made on the worker threads and written by a thread of
// their own, so that neither a worker nor the main thread, which alone
// watches --duration and the signals, ever waits for standard output. A
// reader that stalls (a pager, a frozen remote session, a terminal after
// Ctrl+S) costs lines, never memory or the run's end: the queue is bounded
// and what does not fit is counted.
class TraceWriter {
public:
    // A few seconds of the fastest programs.
    static constexpr std::size_t kMaxQueued = 4096;

    // `outputClosed` is called, on the writer's thread, when standard
    // output fails for the first time.
    explicit TraceWriter(std::function<void()> outputClosed)
        : closedOutput(std::move(outputClosed)), writer([this] { writeLines(); }) {}
    ~TraceWriter() {
        if (writer.joinable()) {
            close();
            writer.join();
        }
    }
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    void push(std::string line) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (closed || queue.size() >= kMaxQueued) {
                ++dropped;
                return;
            }
            queue.push_back(std::move(line));
        }
        wake.notify_one();
    }
    // True once standard output cannot be written (a closed pipe).
    bool outputClosed() const { return failed.load(); }

    // The run is over: waits up to `grace` for the lines still queued to be
    // written. False when standard output took them in time; true when it
    // did not, and the writer is left blocked (the caller must then leave
    // with std::_Exit, which does not wait for it). Says on standard error
    // how many lines were lost, unless standard output was closed.
    bool finish(std::chrono::milliseconds grace) {
        close();
        std::unique_lock<std::mutex> guard(lock);
        const bool done = drained.wait_for(guard, grace, [this] { return writerDone; });
        const unsigned long long lost = dropped + (done ? 0 : queue.size() + inFlight);
        guard.unlock();
        if (done) writer.join();
        // A reader that quit on purpose (head) wants no count.
        if (lost > 0 && !failed.load())
            std::cerr << "quillon-run: " << lost << " trace line" << (lost == 1 ? "" : "s")
                      << " not written (standard output did not keep up)" << std::endl;
        return !done;
    }

private:
    void close() {
        {
            std::lock_guard<std::mutex> guard(lock);
            closed = true;
        }
        wake.notify_one();
    }

    void writeLines() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return closed || !queue.empty(); });
            if (queue.empty()) break;
            std::deque<std::string> out;
            out.swap(queue);
            inFlight = out.size();
            guard.unlock();
            std::string text;
            for (const auto& line : out) (text += line) += '\n';
            const bool ok = !failed.load() && static_cast<bool>(std::cout.write(text.data(),
                                                                                 static_cast<std::streamsize>(text.size()))
                                                                     .flush());
            guard.lock();
            inFlight = 0;
            if (!ok) {
                if (!failed.exchange(true) && closedOutput) closedOutput();
                dropped += out.size();
            }
        }
        writerDone = true;
        drained.notify_all();
    }

    std::mutex lock;
    std::condition_variable wake, drained;
    std::deque<std::string> queue;
    std::size_t inFlight = 0;  // taken from the queue, being written
    unsigned long long dropped = 0;
    bool closed = false;
    bool writerDone = false;
    std::atomic<bool> failed{false};
    std::function<void()> closedOutput;
    std::thread writer;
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
    "A board that keeps failing (see --max-failures) has its program stopped, the others\n"
    "run on; the run ends (exit code 1) when no program is left running. Each failing\n"
    "board is reported once, and the failed boards are named at the end.\n"
    "Trace lines that standard output does not take in time are dropped and counted.\n"
    "SIGINT, SIGTERM and SIGHUP stop the run cleanly: workers are awaited, boards closed;\n"
    "so does a closed standard output under --trace (a reader such as head that quits);\n"
    "the exit code then follows the rules above. A board whose write does not end within\n"
    "5 s of the stop is left behind (exit code 1); while the boards are connected or\n"
    "switched off at the end, a second signal ends quillon-run at once.\n"
    "\n"
    "Example:\n"
    "  quillon-run examples/two-boards.yaml --board A=ALDER-BOARD:/dev/ttyUSB0 \\\n"
    "      --board B=birch:/dev/ttyUSB1:8 --trace\n"
    "  quillon-run --list\n"
    "  quillon-run examples/two-boards.yaml --bench ~/.config/quillon/bench.yaml --map B=lights\n";


// Parses the command line into `options`; an exit code when there is nothing
// more to do (help, version, a usage error).
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    CLI::App app{"Runs a Quillon relay program on connected relay boards, without a window."};
    std::vector<std::string> boardTexts;
    app.add_option("PROGRAM", options.file, "Relay program (YAML); not with --list");
    app.add_option("--board", boardTexts,
                   "Board for the program item of board identifier ID. TYPE: " + typeNames(" (or ", ")") +
                       ". DEVICE: a serial device "
                       "path, or an HID module's serial number or discovery name. RELAYS: the relay count "
                       "(needed for " + countedTypes() + ")")
        ->type_name("ID=TYPE:DEVICE[:RELAYS]")
        // One board per --board, so that the program may follow the options.
        ->allow_extra_args(false);
    app.add_option("--bench", options.benchFile,
                   "Bench file: each program item runs on the bench board of the same name")
        ->type_name("FILE")
        ->allow_extra_args(false);
    app.add_option("--map", options.maps, "Run the program item of board ID on bench board BENCHNAME")
        ->type_name("ID=BENCHNAME")
        ->allow_extra_args(false);
    app.add_flag("--list", options.list,
                 "Print the serial devices and HID relay modules found, with their serial numbers, USB port "
                 "paths and stable links, and exit");
    app.add_flag("--json", options.json, "With --list: print the devices as JSON");
    // For tests: list the serial devices of fake /dev and /sys trees instead.
    app.add_option("--dev-root", options.devRoot, "")->group("");
    app.add_option("--sys-root", options.sysRoot, "")->group("");
    app.add_flag("--check", options.check, "Validate and pair only; open no board");
    app.add_option("--duration", options.duration, "Stop the run after SECONDS")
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
    app.add_flag("--trace", options.trace,
                 "One line per executed instruction, printed when it completes: milliseconds from the run's start to the instruction's start, board id, instruction, ok/failed");
    app.add_flag("--all-off", options.allOff, "Switch the run's boards off when the run ends");
    app.add_flag("--reinitialise", options.reinitialise,
                 "Query ALDER-BOARDs even when they were started before (after a power cycle behind an adapter "
                 "that stayed plugged in); without it a started board is taken as started, and one that did not "
                 "answer is not queried again");
    app.add_option("--max-failures", options.maxFailures,
                   "Stop a board's program after N failed instructions in a row (default 10); at its "
                   "first failure when its device has gone")
        ->type_name("N")
        ->check(CLI::Range(1ul, 1000000ul).description(""));
    app.set_version_flag("--version", std::string("quillon-run ") + QUILLON_VERSION);
    app.footer(kExitCodes);
    if (const auto code = quillon::cli::parse(app, argc, argv, kExitSetup)) return *code;
    if (options.list) {
        if (!options.file.empty() || !boardTexts.empty() || !options.benchFile.empty())
            return fail("--list takes no program, --board or --bench");
        return std::nullopt;
    }
    if (options.json) return fail("--json goes with --list");
    if (options.file.empty()) {
        std::cerr << "PROGRAM is required\nRun with --help for more information.\n";
        return kExitSetup;
    }
    if (!options.maps.empty() && options.benchFile.empty()) return fail("--map needs --bench FILE");
    if (!options.benchFile.empty()) {
        quillon::BenchLoad loaded = quillon::loadBench(options.benchFile);
        if (!loaded.bench) {
            for (const auto& line : loaded.errors) std::cerr << "quillon-run: " << line << '\n';
            return kExitSetup;
        }
        options.bench = std::move(loaded.bench);
    }
    for (const auto& text : boardTexts) {
        std::string why;
        auto spec = parseBoard(text, why);
        if (!spec) return fail("--board " + text + ": " + why);
        for (const auto& earlier : options.boards)
            if (earlier.id == spec->id) return fail("--board " + text + ": board " + spec->id + " given twice");
        options.boards.push_back(*spec);
    }
    return std::nullopt;
}

const boardprogram* programOf(const std::vector<boardprogram>& programs, const std::string& id) {
    for (const auto& p : programs)
        if (p.id == id) return &p;
    return nullptr;
}

// The binding fault a run meets, worded as the run words it: the program
// item expects `expected` relays, the board has `has`.
std::string bindingFault(const std::string& interpreterError, int has, int expected) {
    return interpreterError + " (the board has " + std::to_string(has) + " relays, the program expects " +
           std::to_string(expected) + ")";
}

// What the run would refuse about a board's relay count, known without
// opening it: a count given (--board ...:N, a bench's relays) or fixed by the
// type, against the program item's. A count the board reports itself is only
// known once it is connected.
std::optional<std::string> knownMismatch(const BoardSpec& spec, int expected) {
    const quillon::BoardProfile* profile = quillon::findProfile(spec.type);
    const int fixed = profile != nullptr && profile->countSource == quillon::RelayCountSource::Fixed
                          ? profile->relayCounts.front()
                          : 0;
    if (fixed != 0 && spec.relays != 0 && spec.relays != fixed)
        return "the board on " + spec.device + " has " + std::to_string(fixed) + " relays, not " +
               std::to_string(spec.relays);
    const int has = spec.relays != 0 ? spec.relays : fixed;
    if (has != 0 && has != expected) return bindingFault(Interpreter::kNoMatchingHardware, has, expected);
    return std::nullopt;
}

// Loads and pairs with the window's messages; an exit code when the run
// cannot go on (or, under --check, is done).
std::optional<int> loadAndPair(Interpreter& interp, Options& options) {
    const std::string& file = options.file;
    const std::string loadError = interp.get_errorString();
    if (!loadError.empty()) {
        // The window's message blames the syntax for every load fault; from
        // a shell a mistyped path, a device or a huge file is as likely, so
        // name the file's own fault when it has one.
        const std::string problem = quillon::inputFileProblem(file, quillon::kMaxProgramBytes);
        const std::string why = problem.empty() ? "" : " (" + problem + ")";
        return fail(file + ": " + loadError + why);
    }
    if (interp.match_conf_prog() != 1) return fail(file + ": " + interp.get_errorString());
    const std::vector<boardprogram> programs = interp.get_boardprogram();
    for (const auto& spec : options.boards)
        if (programOf(programs, spec.id) == nullptr)
            return fail("--board " + spec.id + ": the program has no board " + spec.id);
    if (options.bench) {
        std::vector<std::string> ids;
        std::set<std::string> given;
        for (const auto& p : programs) ids.push_back(p.id);
        for (const auto& spec : options.boards) given.insert(spec.id);
        std::string why;
        const auto pairs = quillonrun::pairWithBench(*options.bench, options.benchFile, ids, options.maps, given, why);
        if (!why.empty()) return fail(why);
        for (const auto& [id, board] : pairs) {
            BoardSpec spec;
            spec.id = id;
            spec.type = board->type;
            spec.relays = board->relays;
            spec.bench = board;
            options.boards.push_back(spec);
        }
        // Before any board is touched: a program that breaks a bench
        // board's interlocks does not start at all.
        for (const auto& spec : options.boards) {
            if (spec.bench == nullptr) continue;
            const int relays = programOf(programs, spec.id)->configuration.relaynumber;
            if (interp.set_rules(spec.id, quillon::relayRulesOf(*spec.bench, relays)) != 1)
                return fail("board " + spec.id + " (bench board " + spec.bench->name + "): " + interp.get_errorString());
        }
    }

    auto valid = [&] {
        std::cout << quillon::oneLine(file, 2000) << ": valid, " << programs.size() << " board program" << (programs.size() == 1 ? "" : "s")
                  << " paired\n";
        return kExitOk;
    };
    // A check without boards validates the file alone; with them it also
    // refuses what the run would refuse before connecting anything.
    if (options.check && options.boards.empty() && !options.bench) return valid();
    if (options.check)
        for (const auto& spec : options.boards)
            if (const auto why = knownMismatch(spec, programOf(programs, spec.id)->configuration.relaynumber))
                return fail("board " + spec.id + ": " + *why);
    if (options.boards.empty())
        return fail(options.bench ? "no program item names a board of " + options.benchFile +
                                        " (use --map ID=BENCHNAME): nothing to run"
                                  : std::string("no --board given: nothing to run"));
    for (const auto& p : programs)
        if (std::none_of(options.boards.begin(), options.boards.end(),
                         [&](const BoardSpec& s) { return s.id == p.id; }))
            std::cerr << "quillon-run: board program " << p.id << " has no "
                      << (options.bench ? "bench board or --board" : "--board") << "; it does not run\n";
    if (options.check) return valid();
    return std::nullopt;
}

// Connects and binds each board, in the order given; an exit code on the
// first that fails.
std::optional<int> connectAll(Interpreter& interp, Options& options, Boards& boards,
                              std::vector<Serialrelay*>& bound) {
    const std::vector<boardprogram> programs = interp.get_boardprogram();
    for (std::size_t i = 0; i < options.boards.size(); ++i) {
        BoardSpec& spec = options.boards[i];
        std::string why;
        if (spec.bench != nullptr) {
            // Found by port path or serial number among the modules this run
            // connects from, never by a name that a replug may have moved.
            const quillon::BenchDevice where = quillon::resolveBenchBoard(*spec.bench, boards.modules());
            if (!where.error.empty()) return fail("board " + spec.id + ": bench " + where.error);
            spec.device = where.device;
        }
        Serialrelay* board = boards.connect(spec, static_cast<int>(i), why);
        if (board == nullptr)
            return fail("board " + spec.id + (spec.bench ? " (bench board " + spec.bench->name + ")" : "") + ": " +
                        why);
        if (interp.match_hardware(board, spec.id) != 1) {
            return fail("board " + spec.id + ": " +
                        bindingFault(interp.get_errorString(), board->getRelayNumber(),
                                     programOf(programs, spec.id)->configuration.relaynumber));
        }
        bound.push_back(board);
        if (stopSignal != 0) return fail("stopped by signal before the run started");
    }
    return std::nullopt;
}

// The boards that fail, watched from the main thread as the run goes: each
// is reported once, on its first failure; its program stops after
// --max-failures failed instructions in a row, or at its first failure when
// its device has gone (an unplugged adapter does not come back under the
// same run). The other boards' programs run on.
class FailureWatch {
public:
    explicit FailureWatch(const Options& runOptions) : options(runOptions) {}

    void check(Interpreter& interp, quillon::RunProgress& progress) {
        for (const auto& p : progress.programs()) {
            if (p.failed == 0) continue;
            const BoardSpec* spec = specOf(p.id);
            if (spec == nullptr) continue;
            const bool first = std::find(failed.begin(), failed.end(), spec) == failed.end();
            if (first) failed.push_back(spec);
            const bool running = p.state == quillon::ProgramState::Running && p.consecutiveFailures > 0;
            const bool gone = running && deviceGone(*spec);
            const bool tooMany = running && p.consecutiveFailures >= options.maxFailures;
            if (gone || tooMany) {
                interp.stop_program(p.id);
                progress.stopProgram(p.id);
                std::cerr << "quillon-run: " << name(*spec) << ": "
                          << (gone ? std::string("the device has gone")
                                   : std::to_string(p.consecutiveFailures) + " instructions failed in a row")
                          << "; its program stops\n";
            } else if (first) {
                std::cerr << "quillon-run: " << name(*spec) << ": an instruction failed\n";
            }
        }
    }

    // "A on /dev/x, B on ABCDE", in the order they first failed.
    std::string failedBoards() const {
        std::string text;
        for (const BoardSpec* spec : failed) text += (text.empty() ? "" : ", ") + spec->id + " on " + spec->device;
        return text;
    }

private:
    static std::string name(const BoardSpec& spec) { return "board " + spec.id + " on " + spec.device; }

    const BoardSpec* specOf(const std::string& id) const {
        for (const auto& spec : options.boards)
            if (spec.id == id) return &spec;
        return nullptr;
    }

    // A serial port whose path went away (an unplugged adapter, a simulator
    // that ended). A module's name is no path; its failures are counted.
    static bool deviceGone(const BoardSpec& spec) {
        if (quillon::deviceKind(spec.device) != quillon::DeviceKind::SerialPort) return false;
        std::error_code error;
        return !std::filesystem::exists(spec.device, error) && !error;
    }

    const Options& options;
    std::vector<const BoardSpec*> failed;
};

// Starts the run and waits for its end: every one-shot program ended (when
// there is one), no program left running, --duration past, a signal, or a
// closed output. Then stops it; an exit code when a worker did not end in
// time.
std::optional<int> runUntilDone(Interpreter& interp, const Options& options, quillon::RunProgress& progress,
                                FailureWatch& failures, TraceWriter* trace) {
    const Clock::time_point origin = Clock::now();
    progress.addBound(interp.get_boardprogram(), origin);
    std::map<std::string, const quillon::BenchBoard*> benchOf;
    for (const auto& spec : options.boards) benchOf[spec.id] = spec.bench;
    interp.set_observer([&](const InstructionEvent& e) {
        progress.record(e, Clock::now());
        // A failure is looked at by the main thread at once: the first is
        // reported, a gone device stops its program.
        if (e.result != 1) runWakeup->raise();
        // Stopped here, the board's worker ends before its next instruction:
        // exactly --max-failures failures in a row, however fast they come.
        if (e.result != 1 && progress.consecutiveFailures(e.id) >= options.maxFailures) interp.stop_program(e.id);
        if (trace != nullptr) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.started - origin).count();
            const auto named = benchOf.find(e.id);
            trace->push(std::to_string(ms) + " " + e.id + " " +
                        describe(e.instruction, named != benchOf.end() ? named->second : nullptr) + " " +
                        (e.result == 1 ? "ok" : "failed"));
        }
    });
    interp.set_end_observer([] { runWakeup->raise(); });
    interp.set_rule_observer([](const std::string& id, const std::string& why) {
        static std::mutex printing;
        const std::lock_guard<std::mutex> guard(printing);
        std::cerr << "quillon-run: board " << id << ": " << why << std::endl;
    });
    if (interp.create_thread() != 1) return fail(interp.get_errorString());
    forcedExit = 0;
    interp.start_thread();

    // Compared in seconds as doubles: a long --duration converted to clock
    // ticks would overflow and end the run at once.
    auto pastDeadline = [&] {
        return options.duration > 0 &&
               std::chrono::duration<double>(Clock::now() - origin).count() >= options.duration;
    };
    // The main thread sleeps between the things that end a run; only a
    // --duration longer than a day is looked at again once a day.
    constexpr double kDay = 86400;
    auto nextWake = [&] {
        if (options.duration <= 0) return Clock::time_point::max();
        const double left = options.duration - std::chrono::duration<double>(Clock::now() - origin).count();
        return Clock::now() + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(std::min(left, kDay)));
    };
    for (bool first = true;; first = false) {
        if (!first) runWakeup->waitUntil(nextWake());
        const bool allEnded = interp.wait_threads_for(0ms);
        failures.check(interp, progress);
        if (trace != nullptr && trace->outputClosed()) {
            std::cerr << "quillon-run: standard output closed; stopping\n";
            break;
        }
        if (allEnded || !progress.anyRunning()) break;
        if (stopSignal != 0) {
            std::cerr << "quillon-run: stopped by signal\n";
            break;
        }
        if (pastDeadline()) break;
        if (options.duration <= 0 && progress.allOneShotsEnded()) break;
    }
    const Clock::time_point stopped = Clock::now();
    interp.stop_thread();
    if (!interp.wait_threads_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) {
        // Neither the workers nor this program can end normally now (both
        // wait for the write); leave without them. The board a worker still
        // waits on is one that finished nothing since the stop.
        if (trace != nullptr) trace->finish(kTraceGrace);
        std::string stuck;
        for (const auto& p : progress.idleSince(stopped)) {
            for (const auto& spec : options.boards)
                if (spec.id == p.id) stuck += (stuck.empty() ? "" : ", ") + spec.id + " on " + spec.device;
        }
        std::cerr << "quillon-run: board " << (stuck.empty() ? std::string("?") : stuck)
                  << " takes no more bytes: its write did not end within " << kStopGrace.count()
                  << " s of the stop; ending without it" << std::endl;
        std::_Exit(kExitInstructionFailed);
    }
    forcedExit = kExitInstructionFailed;
    // What the workers reported last: a board that failed only then.
    failures.check(interp, progress);
    return std::nullopt;
}

// The exit code of a run that ended, after --all-off.
int shutDown(const Options& options, const quillon::RunProgress& progress, const FailureWatch& failures,
             const std::vector<Serialrelay*>& bound) {
    int code = progress.failures() > 0 ? kExitInstructionFailed : kExitOk;
    if (code != kExitOk) {
        std::cerr << "quillon-run: " << progress.lastFailure() << '\n';
        const std::string boards = failures.failedBoards();
        if (!boards.empty()) std::cerr << "quillon-run: failed boards: " << boards << '\n';
    }
    if (options.allOff) {
        for (std::size_t i = 0; i < bound.size(); ++i) {
            if (bound[i]->setState(std::vector<int>(16, 0)) != 1) {
                std::cerr << "quillon-run: board " << options.boards[i].id << ": switching the relays off failed\n";
                code = kExitInstructionFailed;
            }
        }
    }
    return code;
}

// Connects the boards, runs and ends the run; the exit code. The boards are
// closed when it returns.
int runOnBoards(Interpreter& interp, Options& options, TraceWriter* trace) {
    Boards boards(options.reinitialise);
    std::vector<Serialrelay*> bound;
    if (const auto code = connectAll(interp, options, boards, bound)) return *code;

    quillon::RunProgress progress;
    FailureWatch failures(options);
    if (const auto code = runUntilDone(interp, options, progress, failures, trace)) return *code;
    return shutDown(options, progress, failures, bound);
}

}  // namespace

int main(int argc, char** argv) {
    // Standard error is tied to standard output by default: every message
    // would first flush the trace, and wait for a reader that may never read.
    std::cerr.tie(nullptr);
    Options options;
    if (const auto code = parseOptions(argc, argv, options)) return *code;
    if (options.list) {
        quillon::ScanSources sources = quillon::defaultScanSources();
        // The system's own ports unless a test names other roots (on Windows
        // the ports come from the system's device map, not from a folder).
        if (options.devRoot != "/dev" || options.sysRoot != "/sys")
            sources.candidates = quillon::serialPortCandidates(options.devRoot, quillon::userDeviceDir(), options.sysRoot);
        const auto devices = quillon::listDevices(quillon::scanBoard(sources), options.devRoot);
        if (options.json) quillonrun::printDeviceListJson(devices, std::cout);
        else quillonrun::printDeviceList(devices, std::cout);
        return std::cout.flush() ? kExitOk : kExitSetup;
    }

    bool started = false;
    // Standard output is this tool's own: the validation message is worded
    // on standard error below, once.
    Interpreter interp(options.file, &started, Interpreter::LoadMessages::Kept);
    if (const auto code = loadAndPair(interp, options)) return *code;

    runWakeup = new quillon::Wakeup;
    quillonrun::catchStopSignals(onStopSignal);
    std::optional<TraceWriter> trace;
    if (options.trace) trace.emplace([] { runWakeup->raise(); });
    const int code = runOnBoards(interp, options, trace ? &*trace : nullptr);
    // A reader that stalls for good holds the writer in its write; the run
    // has ended, so leave it there rather than wait for the reader.
    if (trace && trace->finish(kTraceGrace)) std::_Exit(code);
    return code;
}
