// CLI11 2.1's inlined string handling trips GCC 12's -Wnull-dereference
// analysis (a false positive inside libstdc++); nothing of ours is hidden.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>

#include "runoptions.h"

#include <chrono>
#include <cmath>
#include <iostream>

#include "boardtypes.h"
#include "cliparse.h"
#include "programsession.h"
#include "textsafety.h"

#ifndef QUILLON_VERSION
// Lets the file compile when the build defines no version; --version then prints "quillon-run
// unknown".
#define QUILLON_VERSION "unknown"
#endif

namespace quillonrun {

namespace {

// The types whose relay count must be given, for the help text.
std::string countedTypes()
{
    std::string names;
    // Read from the profile table, so a type whose count the operator must give appears in the
    // help without an edit here.
    for (const auto& p : quillon::boardProfiles)
        if (p.countSource == quillon::RelayCountSource::Operator)
            names += (names.empty() ? "" : ", ") + std::string(p.screenName);
    return names;
}

// The help text in the words of the system it runs on: its device names,
// its way of stopping a console program, its shell's line continuation and
// its place for the user's settings.
#ifdef _WIN32
constexpr const char* kDeviceWords =
    "a serial port (COM3, or the port's device instance ID or location path as --list shows them)";
constexpr const char* kStopWords = "Ctrl+C, Ctrl+Break and closing the console window";
constexpr const char* kSecondStop = "Ctrl+C";
constexpr const char* kExamples =
    "  quillon-run examples\\two-boards.yaml --board A=ALDER-BOARD:COM3 ^\n"
    "      --board B=birch:COM4:8 --trace\n"
    "  quillon-run --list\n"
    "  quillon-run examples\\two-boards.yaml --bench %LOCALAPPDATA%\\quillon\\bench.yaml --map B=lights\n";
#else
// The same four names as in the Windows branch: the help code below uses them without asking for
// the system, so a name added on one side is needed on the other.
constexpr const char* kDeviceWords = "a serial device path";
constexpr const char* kStopWords = "SIGINT, SIGTERM and SIGHUP";
constexpr const char* kSecondStop = "signal";
constexpr const char* kExamples =
    "  quillon-run examples/two-boards.yaml --board A=ALDER-BOARD:/dev/ttyUSB0 \\\n"
    "      --board B=birch:/dev/ttyUSB1:8 --trace\n"
    "  quillon-run --list\n"
    "  quillon-run examples/two-boards.yaml --bench ~/.config/quillon/bench.yaml --map B=lights\n";
#endif

// The help text's end.
std::string exitCodes() {
    // Taken from the session's own limit, so the help follows a change of it. The cast drops
    // fractions: a limit of 2500 ms would read as 2 s.
    const auto grace = std::chrono::duration_cast<std::chrono::seconds>(quillon::ProgramSession::kStopGrace);
    // The codes are typed out by hand, so a change to the kExit constants has to be made here too.
    // The stop words are wrapped in std::string because two plain character pointers cannot be
    // added.
    return "Exit codes:\n"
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
    "Trace lines that standard output does not take in time are dropped and counted.\n" +
    std::string(kStopWords) + " stop the run cleanly: workers are awaited, boards closed;\n"
    "so does a closed standard output under --trace (a reader such as head that quits);\n"
    "the exit code then follows the rules above. A board whose write does not end within\n" +
    std::to_string(grace.count()) + " s of the stop is left behind (exit code 1); while the boards are connected or\n"
    "switched off at the end, a second " + kSecondStop + " ends quillon-run at once.\n"
    "\n"
    "Example:\n" + kExamples;
}

}  // namespace

// Messages quote names from the command line and from files: a name that is
// not UTF-8, or holds a terminal escape, is shown escaped on one line.
int fail(const std::string& message) {
    std::cerr << "quillon-run: " << quillon::oneLine(message, 2000) << '\n';
    // Handing back the code lets a caller report and leave in one statement, "return fail(...)".
    return kExitSetup;
}

// Works in two stages: CLI11 fills options and boardTexts, then the rules that span several
// options are checked by hand, the bench file is loaded and the board texts are parsed. An empty
// result means go on; a value is the exit code main returns at once.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    CLI::App app{"Runs a Quillon relay program on connected relay boards, without a window."};
    // Kept as raw text until the parse is over, so that a bad board is reported through fail()
    // with the text as it was typed. CLI11 holds a reference to it, so it has to live until then.
    std::vector<std::string> boardTexts;
    app.add_option("PROGRAM", options.file, "Relay program (YAML); not with --list");
    app.add_option("--board", boardTexts,
                   "Board for the program item of board identifier ID. TYPE: " + typeNames(" (or ", ")") +
                       ". DEVICE: " + kDeviceWords +
                       ", or an HID module's serial number or discovery name. RELAYS: the relay count "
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
    // The empty group name keeps both options out of the help.
    app.add_option("--sys-root", options.sysRoot, "")->group("");
    app.add_flag("--check", options.check, "Validate and pair only; open no board");
    app.add_option("--duration", options.duration, "Stop the run after SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Only checks the text; CLI11 converts it again for options.duration. "0.5"
                // passes, "0" and "-3" are refused. Zero must not get through, because the run
                // takes a duration of 0 as no time limit.
                double seconds = 0;
                // "nan" would never end the run, and "inf" and huge values are no time at all.
                if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0)
                    return "SECONDS must be a number above 0, not '" + text + "'";
                // An empty string tells CLI11 that the value is good; other text becomes the error
                // message.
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
    // Both ends of the range are allowed: 1 stops a program at its first failure, while 0 is
    // refused during the parse. The description is blanked so that the help does not print the
    // range.
    app.add_option("--max-failures", options.maxFailures,
                   "Stop a board's program after N failed instructions in a row (default 10); at its "
                   "first failure when its device has gone")
        ->type_name("N")
        ->check(CLI::Range(1ul, 1000000ul).description(""));
    app.set_version_flag("--version", std::string("quillon-run ") + QUILLON_VERSION);
    // Has to be set before the parse, since --help is answered from inside it.
    app.footer(exitCodes());
    if (const auto code = quillon::cli::parse(app, argc, argv, kExitSetup)) return *code;
    // Settled before the checks for a run, because a listing has no PROGRAM and would be refused
    // by them. Past this branch --json has nothing to act on, so it is an error.
    if (options.list) {
        if (!options.file.empty() || !boardTexts.empty() || !options.benchFile.empty())
            return fail("--list takes no program, --board or --bench");
        return std::nullopt;
    }
    if (options.json) return fail("--json goes with --list");
    // Not marked as required in CLI11, since --list goes without it; the check is made here
    // instead.
    if (options.file.empty()) {
        std::cerr << "PROGRAM is required\nRun with --help for more information.\n";
        return kExitSetup;
    }
    if (!options.maps.empty() && options.benchFile.empty()) return fail("--map needs --bench FILE");
    if (!options.benchFile.empty()) {
        // Loaded while still reading the options, so a bad bench file ends the program before a
        // relay program is loaded or a board is opened. It can have several errors, and each gets
        // its own line.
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
        // Compares with the boards accepted so far, so the second of two boards for A is the one
        // named in the message. Later steps look boards up by this identifier, so it has to be
        // unique.
        for (const auto& earlier : options.boards)
            if (earlier.id == spec->id) return fail("--board " + text + ": board " + spec->id + " given twice");
        // The order of the command line is kept, and the boards are connected in that order.
        options.boards.push_back(*spec);
    }
    return std::nullopt;
}

}  // namespace quillonrun
