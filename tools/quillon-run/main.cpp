// quillon-run: runs a relay program headless, from a shell, a script or a CI
// job. Loads and pairs the program exactly as the window does, connects the
// boards named on the command line, binds them, runs, and answers with its
// exit code.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench.h"
#include "benchpairing.h"
#include "boardspec.h"
#include "boardtypes.h"
#include "devicelist.h"
#include "failurewatch.h"
#include "discovery.h"
#include "inputfile.h"
#include "interpreter.h"
#include "programsession.h"
#include "relayrules.h"
#include "runboards.h"
#include "runoptions.h"
#include "runprogress.h"
#include "serialrelay.h"
#include "stopsignals.h"
#include "textsafety.h"
#include "tracewriter.h"
#include "wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillon::ProgramSession;
using quillonrun::BoardSpec;
using quillonrun::Boards;
using quillonrun::FailureWatch;
using quillonrun::fail;
using quillonrun::kExitInstructionFailed;
using quillonrun::kExitOk;
using quillonrun::kExitSetup;
using quillonrun::Options;
using quillonrun::TraceWriter;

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
    if (has != 0 && has != expected) return ProgramSession::countMismatch(has, expected);
    return std::nullopt;
}

// Loads and pairs with the window's messages; an exit code when the run
// cannot go on (or, under --check, is done).
std::optional<int> loadAndPair(ProgramSession& session, Options& options) {
    const std::string& file = options.file;
    const std::string& loadError = session.loadError();
    if (!loadError.empty()) {
        // The window's message blames the syntax for every load fault; from
        // a shell a mistyped path, a device or a huge file is as likely, so
        // name the file's own fault when it has one.
        const std::string problem = quillon::inputFileProblem(file, quillon::kMaxProgramBytes);
        const std::string why = problem.empty() ? "" : " (" + problem + ")";
        return fail(file + ": " + loadError + why);
    }
    if (!session.pairError().empty()) return fail(file + ": " + session.pairError());
    const std::vector<boardprogram>& programs = session.programs();
    for (const auto& spec : options.boards)
        if (session.program(spec.id) == nullptr)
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
            const int relays = session.program(spec.id)->configuration.relaynumber;
            if (const std::string broken = session.setRules(spec.id, quillon::relayRulesOf(*spec.bench, relays));
                !broken.empty())
                return fail("board " + spec.id + " (bench board " + spec.bench->name + "): " + broken);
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
            if (const auto why = knownMismatch(spec, session.program(spec.id)->configuration.relaynumber))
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
std::optional<int> connectAll(ProgramSession& session, Options& options, Boards& boards,
                              std::vector<Serialrelay*>& bound) {
    for (std::size_t i = 0; i < options.boards.size(); ++i) {
        BoardSpec& spec = options.boards[i];
        std::string why;
        Serialrelay* board = boards.connect(spec, static_cast<int>(i), why);
        if (board == nullptr) return fail(why);
        if (const std::string unbound = session.bind(spec.id, board); !unbound.empty())
            return fail("board " + spec.id + ": " + unbound);
        bound.push_back(board);
        if (stopSignal != 0) return fail("stopped by signal before the run started");
    }
    return std::nullopt;
}

// Starts the run and waits for its end: every one-shot program ended (when
// there is one), no program left running, --duration past, a signal, or a
// closed output. Then stops it; an exit code when a worker did not end in
// time.
std::optional<int> runUntilDone(ProgramSession& session, const Options& options, FailureWatch& failures,
                                TraceWriter* trace) {
    std::map<std::string, const quillon::BenchBoard*> benchOf;
    for (const auto& spec : options.boards) benchOf[spec.id] = spec.bench;
    // A board keeps failing: its program stops before its next instruction,
    // after exactly --max-failures failures in a row.
    session.setFailurePolicy({options.maxFailures, false});
    session.onInstruction([&session, benchOf, trace](const InstructionEvent& e) {
        // A failure is looked at by the main thread at once: the first is
        // reported, a gone device stops its program.
        if (e.result != 1) runWakeup->raise();
        if (trace != nullptr) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(e.started - session.startedAt()).count();
            const auto named = benchOf.find(e.id);
            trace->push(std::to_string(ms) + " " + e.id + " " +
                        describe(e.instruction, named != benchOf.end() ? named->second : nullptr) + " " +
                        (e.result == 1 ? "ok" : "failed"));
        }
    });
    session.onEnd([] { runWakeup->raise(); });
    session.onRule([](const std::string& id, const std::string& why) {
        static std::mutex printing;
        const std::lock_guard<std::mutex> guard(printing);
        std::cerr << "quillon-run: board " << id << ": " << why << std::endl;
    });
    if (const std::string why = session.start(); !why.empty()) return fail(why);
    forcedExit = 0;
    const Clock::time_point origin = session.startedAt();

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
    quillon::RunProgress& progress = session.progress();
    for (bool first = true;; first = false) {
        if (!first) runWakeup->waitUntil(nextWake());
        const bool allEnded = session.ended();
        failures.check(session);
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
    session.stop();
    if (!session.wait()) {
        // Neither the workers nor this program can end normally now (both
        // wait for the write); leave without them. The board a worker still
        // waits on is one that finished nothing since the stop.
        if (trace != nullptr) trace->finish(kTraceGrace);
        const std::string stuck = failures.boards(session.stuck());
        const auto grace = std::chrono::duration_cast<std::chrono::seconds>(ProgramSession::kStopGrace);
        std::cerr << "quillon-run: board " << (stuck.empty() ? std::string("?") : stuck)
                  << " takes no more bytes: its write did not end within " << grace.count()
                  << " s of the stop; ending without it" << std::endl;
        std::_Exit(kExitInstructionFailed);
    }
    forcedExit = kExitInstructionFailed;
    // What the workers reported last: a board that failed only then.
    failures.check(session);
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
            if (bound[i]->setState(std::vector<int>(quillon::maxStateWidth, 0)) != 1) {
                std::cerr << "quillon-run: board " << options.boards[i].id << ": switching the relays off failed\n";
                code = kExitInstructionFailed;
            }
        }
    }
    return code;
}

// Connects the boards, runs and ends the run; the exit code. The boards are
// closed when it returns.
int runOnBoards(ProgramSession& session, Options& options, TraceWriter* trace) {
    Boards boards(options.reinitialise);
    std::vector<Serialrelay*> bound;
    if (const auto code = connectAll(session, options, boards, bound)) return *code;

    FailureWatch failures(options);
    if (const auto code = runUntilDone(session, options, failures, trace)) return *code;
    int code = shutDown(options, session.progress(), failures, bound);
    // Not done until its record says so: a later run would take the relays
    // as the ones this run found.
    if (const std::string why = boards.keep(); !why.empty()) {
        std::cerr << "quillon-run: state not kept: " << why
                  << " (a later run takes the board's relays as this run found them)\n";
        code = std::max(code, static_cast<int>(kExitInstructionFailed));
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard error is tied to standard output by default: every message
    // would first flush the trace, and wait for a reader that may never read.
    std::cerr.tie(nullptr);
    Options options;
    if (const auto code = quillonrun::parseOptions(argc, argv, options)) return *code;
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

    // Standard output is this tool's own: the validation message is worded
    // on standard error below, once.
    ProgramSession session(options.file, Interpreter::LoadMessages::Kept);
    if (const auto code = loadAndPair(session, options)) return *code;

    runWakeup = new quillon::Wakeup;
    quillonrun::catchStopSignals(onStopSignal);
    std::optional<TraceWriter> trace;
    if (options.trace) trace.emplace([] { runWakeup->raise(); });
    const int code = runOnBoards(session, options, trace ? &*trace : nullptr);
    // A reader that stalls for good holds the writer in its write; the run
    // has ended, so leave it there rather than wait for the reader.
    if (trace && trace->finish(kTraceGrace)) std::_Exit(code);
    return code;
}
