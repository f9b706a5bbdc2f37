// quillon-run from the outside: exit codes, messages, --check, --duration,
// SIGINT, and a trace compared with what the simulated board received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "hidsim.h"
#include "process.h"
#include "simboard.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

class Runner : public testing::Test {
protected:
    void SetUp() override {
        // Every run keeps its record of started boards here, never in the home.
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        // Nor in the machine's shared record, where the packages made one.
        ::setenv("QUILLON_SHARED_DIR", "", 1);
    }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir / name;
        std::ofstream(path) << text;
        return path.string();
    }

    static std::string slurp(const fs::path& path) { return testsupport::readFile(path.string()); }

    // Runs quillon-run through the shell; `prefix` goes before it (e.g. timeout).
    Result run(const std::string& args, const std::string& prefix = "") {
        const auto out = dir / "out", err = dir / "err", code = dir / "code";
        const std::string command = prefix + " '" QUILLON_RUN_PATH "' " + args + " >'" + out.string() + "' 2>'" +
                                    err.string() + "'; echo $? >'" + code.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        Result r;
        r.code = std::stoi(slurp(code));
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    testsupport::TempDir temp;
    const fs::path dir{temp.path()};
};

std::string program(int relays, bool loop, const std::string& instructions, const std::string& id = "A") {
    return "config:\n  - board: " + id + "\n    relaynumber: " + std::to_string(relays) +
           "\n    timebase: ms\n    loop: " + (loop ? "true" : "false") + "\nprogram:\n  - board: " + id +
           "\n    instructions:\n" + instructions;
}

const std::string kBlink = "      - inst: k1\n        state: 1\n      - inst: time\n        delay: 20\n"
                           "      - inst: k1\n        state: 0\n      - inst: time\n        delay: 20\n";

TEST_F(Runner, SetupErrorsExitWithTwoAndNameWhatFailed) {
    const std::string good = write("good.yaml", program(16, false, kBlink));
    const std::string invalid = write("invalid.yaml", program(16, false, "      - inst: K1\n        state: 1\n"));
    const std::string unpaired = write("unpaired.yaml", program(16, false, kBlink) + "  - board: B\n    instructions: []\n");
    const std::string four = write("four.yaml", program(4, false, kBlink));
    std::string two = program(16, false, kBlink);
    two.insert(two.find("program:"), "  - {board: B, relaynumber: 16, timebase: ms, loop: false}\n");
    const std::string pairs = write("pairs.yaml", two + "  - board: B\n    instructions: []\n");
    SimBoard dogwood(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    // A mistyped device path must not be written to.
    const std::string notes = write("notes.txt", "keep me\n");
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    const std::string loop = (dir / "loop-a").string();
    const std::string fifo = (dir / "program.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = write("huge.yaml", "");
    fs::resize_file(huge, (std::uintmax_t{16} << 20) + 1);  // sparse: no disk, no parse

    struct Case {
        std::string args;
        std::string inErr;
        std::string inOut;
    };
    const std::vector<Case> cases = {
        {"", "PROGRAM is required", ""},
        {good + " --bogus", "bogus", ""},
        {good + " --duration -1", "duration", ""},
        {good + " --duration abc", "--duration: SECONDS must be a number above 0, not 'abc'", ""},
        {good + " --duration nan", "--duration: SECONDS must be a number above 0, not 'nan'", ""},
        {good + " --duration inf", "--duration: SECONDS must be a number above 0, not 'inf'", ""},
        {(dir / "missing.yaml").string() + " --check", "Error: Fail to load file check syntax (no such file)", ""},
        {dir.string() + " --check", "Error: Fail to load file check syntax (a directory)", ""},
        {write("broken.yaml", "config: [\n") + " --check", "broken.yaml: Error: Fail to load file check syntax\n", ""},
        // Standard output carries quillon-run's own output only.
        {invalid + " --check", "invalid.yaml: Error: Unknown instruction type: K1\n", ""},
        {loop + " --check", "Error: Fail to load file check syntax (too many levels of symbolic links)", ""},
        {fifo + " --check", "Error: Fail to load file check syntax (not a regular file)", ""},
        {huge + " --check", "Error: Fail to load file check syntax (larger than the 16 MiB limit)", ""},
        {unpaired + " --check", "Error : Please match configs and programs", ""},
        {good + " --check --board Z=dogwood:/dev/null", "the program has no board Z", ""},
        // --check refuses what the run would refuse before opening a board.
        {four + " --check --board A=dogwood:/nonexistent",
         "board A: Fail to match a program and a hardware device (the board has 16 relays, the program expects 4)",
         ""},
        {good + " --check --board A=birch:/nonexistent:8",
         "board A: Fail to match a program and a hardware device (the board has 8 relays, the program expects 16)",
         ""},
        {good + " --check --board A=dogwood:/nonexistent:8", "board A: the board on /nonexistent has 16 relays, not 8",
         ""},
        {good + " --check --bench " + write("bench-4.yaml", "boards:\n  - {name: A, type: birch, device: /x, relays: 4}\n"),
         "board A: Fail to match a program and a hardware device (the board has 4 relays, the program expects 16)",
         ""},
        {good + " --check --bench " + write("bench-other.yaml", "boards:\n  - {name: B, type: dogwood, device: /x}\n"),
         "(use --map ID=BENCHNAME): nothing to run", ""},
        {good + " --board A", "expected ID=TYPE:DEVICE[:RELAYS]", ""},
        {good + " --board A=oak:/dev/null", "unknown board type 'oak'", ""},
        {good + " --board A=birch:/dev/null", "give it as ID=birch:DEVICE:RELAYS", ""},
        {good + " --board A=dogwood:x --board A=dogwood:y", "board A given twice", ""},
        {pairs + " --board A=dogwood:" + dogwood.devicePath() + " --board B=dogwood:" + dogwood.devicePath(),
         "board B: " + dogwood.devicePath() + " is already board A", ""},
        {good, "no --board given", ""},
        {good + " --board A=dogwood:" + (dir / "no-such-port").string(), "board A: no device", ""},
        {good + " --board A=dogwood:" + notes, "board A: " + notes + " is not a serial device", ""},
        {good + " --board A=alder:" + dir.string(), "board A: " + dir.string() + " is not a serial device", ""},
        {good + " --board A=alder:/dev/null", "board A: /dev/null is not a serial device", ""},
        // Names that are not UTF-8 or hold a terminal escape are shown escaped.
        {good + " --board 'A=dogwood:" + (dir / "caf\xE9\x1B[2J").string() + "'",
         "board A: no device " + (dir / "caf\\xE9\\x1B[2J").string() + "\n", ""},
        {good + " --board A=alder:" + loop, "board A: cannot open " + loop + " (too many levels of symbolic links)", ""},
        {good + " --board A=dogwood:" + dogwood.devicePath() + ":8",
         "board A: the board on " + dogwood.devicePath() + " has 16 relays, not 8", ""},
        {good + " --board A=alder:" + dogwood.devicePath(),
         "board A: no ALDER-BOARD answers on " + dogwood.devicePath() +
             " (a started ALDER-BOARD answers again only after a power cycle)",
         ""},
        {four + " --board A=dogwood:" + dogwood.devicePath(),
         "board A: Fail to match a program and a hardware device (the board has 16 relays, the program expects 4)",
         ""},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, c.inOut) << c.args;
    }
    EXPECT_EQ(slurp(notes), "keep me\n");
}

TEST_F(Runner, HelpVersionAndCheckSucceed) {
    const Result help = run("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
    EXPECT_NE(help.out.find("2  usage, load, validation, pairing, board-open or binding error"), std::string::npos);
    const Result version = run("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("quillon-run ", 0), 0u);

    std::string text = program(16, false, kBlink);
    text.insert(text.find("program:"), "  - board: B\n    relaynumber: 8\n    timebase: s\n    loop: true\n");
    text += "  - board: B\n    instructions: []\n";
    const Result check = run(write("pair.yaml", text) + " --check --board A=dogwood:/nonexistent");
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_NE(check.out.find("2 board programs paired"), std::string::npos);
    // Options may come first: a --board takes one value and leaves the program file alone.
    const Result first = run("--board A=dogwood:/nonexistent " + write("first.yaml", text) + " --check");
    EXPECT_EQ(first.code, 0) << first.err;
    // Counts that agree, or that only the board can tell (an ALDER-BOARD's),
    // pass; an item left without a board is named, as the run names it.
    const std::string bench = write("bench.yaml", "boards:\n  - {name: A, type: dogwood, device: /x}\n"
                                                  "  - {name: lights, type: alder, device: /y}\n");
    for (const std::string& args : std::vector<std::string>{" --bench " + bench + " --map B=lights",
                                                            " --board B=birch:/y:8 --bench " + bench,
                                                            " --board A=dogwood:/x:16 --board B=alder:/y"}) {
        const Result r = run(write("pair.yaml", text) + " --check" + args);
        EXPECT_EQ(r.code, 0) << args << "\n" << r.err;
        EXPECT_NE(r.out.find("2 board programs paired"), std::string::npos) << args;
    }
    const Result alone = run(write("pair.yaml", text) + " --check --bench " + bench);
    EXPECT_EQ(alone.code, 0) << alone.err;
    EXPECT_NE(alone.err.find("board program B has no bench board or --board; it does not run"), std::string::npos)
        << alone.err;
}

// The largest program the size limit lets in checks within 1 GiB of address
// space, as on a board with 1 GB of memory; its tree alone would take more.
TEST_F(Runner, TheLargestProgramChecksWithinAGibibyte) {
#if defined(QUILLON_NO_ADDRESS_LIMIT)
    GTEST_SKIP() << "no address-space limit under a sanitizer or an emulator";
#endif
    constexpr int boards = 16;
    constexpr std::size_t limit = std::size_t{16} << 20;
    std::string text = "config:\n";
    for (int b = 0; b < boards; ++b)
        text += "  - {board: B" + std::to_string(b) + ", relaynumber: 16, timebase: ms, loop: true}\n";
    text += "program:\n";
    const std::vector<std::string> kinds = {
        "      - inst: k7\n        state: 1\n", "      - inst: time\n        delay: 250\n",
        "      - inst: all\n        state: 0\n",
        "      - inst: mask\n        commandarray: [1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0]\n"};
    const std::size_t perBoard = (limit - text.size()) / boards - 64;
    for (int b = 0; b < boards; ++b) {
        const std::size_t end = text.size() + perBoard;
        text += "  - board: B" + std::to_string(b) + "\n    instructions:\n";
        for (std::size_t i = 0; text.size() + kinds[i % kinds.size()].size() <= end; ++i) text += kinds[i % kinds.size()];
    }
    ASSERT_LE(text.size(), limit);
    ASSERT_GT(text.size(), limit - (std::size_t{4} << 10));
    const Result r = run(write("large.yaml", text) + " --check", "ulimit -v 1048576;");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("valid, 16 board programs paired"), std::string::npos) << r.out;
}

TEST_F(Runner, TraceMatchesWhatTheBoardReceived) {
    SimBoard board(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    const std::string file = write("trace.yaml", program(16, false,
                                                          "      - inst: all\n        state: 1\n"
                                                          "      - inst: k2\n        state: 0\n"
                                                          "      - inst: time\n        delay: 50\n"
                                                          "      - inst: mask\n        commandarray: [1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]\n"));
    const Result r = run(file + " --trace --board A=DOGWOOD-BOARD:" + board.devicePath());
    ASSERT_EQ(r.code, 0) << r.err;

    std::vector<std::vector<std::string>> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        lines.push_back(f);
    }
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const std::vector<std::string> expected = {"all=1", "k2=0", "time=50", "mask=1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1"};
    long previous = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 4u);
        const long ms = std::stol(lines[i][0]);
        EXPECT_GE(ms, previous);
        previous = ms;
        EXPECT_EQ(lines[i][1], "A");
        EXPECT_EQ(lines[i][2], expected[i]);
        EXPECT_EQ(lines[i][3], "ok");
    }
    // The mask came at least the pause after the relay instruction.
    EXPECT_GE(std::stol(lines[3][0]) - std::stol(lines[1][0]), 50);

    // The board's initialisation (0x0D, 0C 00 00), then one frame per write.
    const std::vector<std::uint8_t> wire = {0x0D, 0x0C, 0x00, 0x00, 0x0C, 0xFF, 0xFF,
                                            0x0C, 0xFD, 0xFF, 0x0C, 0x01, 0x80};
    EXPECT_EQ(board.receivedBytes(), wire);
}

TEST_F(Runner, FailedInstructionExitsWithOne) {
    SimBoard board(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    const std::string file = write("short.yaml", program(16, false,
                                                          "      - inst: mask\n        commandarray: [1, 0]\n"
                                                          "      - inst: all\n        state: 1\n"));
    const Result r = run(file + " --board A=dogwood:" + board.devicePath());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Error : A Failed"), std::string::npos) << r.err;
}

TEST_F(Runner, DurationStopsALoopingRunAndAllOffSwitchesTheBoardOff) {
    SimBoard board(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    const std::string file = write("loop.yaml", program(16, true, kBlink));
    const auto before = std::chrono::steady_clock::now();
    const Result r = run(file + " --duration 0.5 --all-off --board A=dogwood:" + board.devicePath());
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s);
    const auto bytes = board.receivedBytes();
    ASSERT_GE(bytes.size(), 4u + 3 * 4);
    // The last frame is the all-off.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), (std::vector<std::uint8_t>{0x0C, 0x00, 0x00}));
}

TEST_F(Runner, StopSignalsStopCleanly) {
    const std::string file = write("forever.yaml", program(16, true, kBlink));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        SimBoard board(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
        const std::string output = (dir / "output").string();
        // A duration too long for the clock's ticks still leaves the run to the signal.
        testsupport::Child runner({QUILLON_RUN_PATH, file, "--duration", "1e300", "--all-off", "--board",
                                   "A=dogwood:" + board.devicePath()},
                                  output);
        // The signal goes once the program writes to its board (a few frames
        // in), whatever the machine's load: the run is under way by then.
        ASSERT_TRUE(board.waitForBytes(12, 10s)) << testsupport::readFile(output);
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(runner.id(), signal);
        int code = -1;
        while (!runner.ended(code) && std::chrono::steady_clock::now() - signalled < 10s)
            std::this_thread::sleep_for(20ms);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
        const std::string err = testsupport::readFile(output);
        EXPECT_EQ(code, 0) << err;
        EXPECT_NE(err.find("stopped by signal"), std::string::npos) << err;
        // The run ended on a whole frame (the all-off), and nothing writes
        // to the board once the runner has gone.
        const auto bytes = board.receivedBytes();
        ASSERT_GT(bytes.size(), 4u);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), (std::vector<std::uint8_t>{0x0C, 0x00, 0x00}));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(board.receivedBytes().size(), bytes.size());
    }
}

// Voluntary context switches of every thread of a process so far.
long contextSwitches(int pid) {
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    return total;
}

// While its program pauses, nothing in quillon-run wakes: a main loop that
// looks at its workers 50 times a second would switch 50 times a second.
TEST_F(Runner, SleepsWhileItsProgramPauses) {
    SimBoard board(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    const std::string file = write("pause.yaml", program(16, false,
                                                         "      - inst: all\n        state: 1\n"
                                                         "      - inst: time\n        delay: 2500\n"));
    const std::string output = (dir / "output").string();
    testsupport::Child runner({QUILLON_RUN_PATH, file, "--board", "A=dogwood:" + board.devicePath()}, output);
    // Query, all off, all on: the pause has begun.
    ASSERT_TRUE(board.waitForBytes(7, 10s)) << testsupport::readFile(output);
    std::this_thread::sleep_for(100ms);
    const long before = contextSwitches(runner.id());
    std::this_thread::sleep_for(1s);
    const long during = contextSwitches(runner.id()) - before;
    // A polling loop makes 50; the bound leaves room for a sanitizer's own
    // background thread, which wakes about ten times a second.
    EXPECT_LT(during, 25) << "wake-ups in one second of a pause";
    EXPECT_EQ(runner.wait(), 0) << testsupport::readFile(output);
}

// `quillon-run --trace | head -n 1`: the reader goes, the run must still end
// through its own end (here the all-off) rather than die in a board write.
TEST_F(Runner, ClosedTraceOutputStopsCleanly) {
    SimBoard board(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    const std::string file = write("on.yaml", program(16, true,
                                                       "      - inst: all\n        state: 1\n"
                                                       "      - inst: time\n        delay: 20\n"));
    const auto err = dir / "err", code = dir / "code";
    const std::string command = "bash -c \"timeout -s KILL 20 '" QUILLON_RUN_PATH "' " + file +
                                " --trace --all-off --board A=dogwood:" + board.devicePath() + " 2>'" +
                                err.string() + "' | head -n 1 >/dev/null; echo \\${PIPESTATUS[0]} >'" +
                                code.string() + "'\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(std::stoi(slurp(code)), 0) << slurp(err);
    EXPECT_NE(slurp(err).find("standard output closed; stopping"), std::string::npos) << slurp(err);
    const auto bytes = board.receivedBytes();
    ASSERT_GE(bytes.size(), 7u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), (std::vector<std::uint8_t>{0x0C, 0x00, 0x00}));
}

// A reader that never reads (a pager left open, a frozen remote session):
// the run still ends at --duration, and the trace it could not take costs
// lines, counted, not memory.
TEST_F(Runner, StalledTraceReaderHoldsNeitherTheRunNorMemory) {
    SimBoard board(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    // Pauses of no time: a trace line for each, tens of thousands a second.
    std::string pauses;
    for (int k = 0; k < 50; ++k) pauses += "      - {inst: time, delay: 0}\n";
    const std::string file = write("fast.yaml", program(16, true, "      - {inst: all, state: 1}\n" + pauses));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);  // out[0] is never read
    const std::string err = (dir / "err").string();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string device = "A=dogwood:" + board.devicePath();
    std::vector<std::string> args = {QUILLON_RUN_PATH, file, "--trace", "--duration", "3", "--board", device};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(::posix_spawn(&pid, QUILLON_RUN_PATH, &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Its resident memory, sampled until it ends (or a generous limit).
    long peakKb = 0;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - before < 30s) {
        std::ifstream statusFile("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(statusFile, line);)
            if (line.rfind("VmRSS:", 0) == 0) peakKb = std::max(peakKb, std::stol(line.substr(6)));
        std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::steady_clock::now() - before;
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    ASSERT_EQ(ended, pid) << "still running after 30 s: " << slurp(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 10s);
    EXPECT_LT(peakKb, 64 * 1024);
    EXPECT_NE(slurp(err).find("trace lines not written (standard output did not keep up)"), std::string::npos)
        << slurp(err);
}

// Boards that fail are given up: an unplugged one at its first failure,
// others after --max-failures failures in a row. Each is reported once, the
// run ends with exit code 1 when no program is left, and the end names every
// failed board.
TEST_F(Runner, FailingBoardsAreGivenUpAndNamed) {
    SimBoard a(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    SimBoard b(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    std::string text = program(16, true, kBlink);
    text.insert(text.find("program:"), "  - {board: B, relaynumber: 16, timebase: ms, loop: true}\n");
    text += "  - board: B\n    instructions:\n      - {inst: all, state: 1}\n      - {inst: time, delay: 20}\n";
    const std::string two = write("two.yaml", text);
    Result unplugged;
    std::thread runner([&] {
        unplugged = run(two + " --board A=dogwood:" + a.devicePath() + " --board B=dogwood:" + b.devicePath(),
                        "timeout -s KILL 30");
    });
    ASSERT_TRUE(a.waitForBytes(4 + 3 * 3, 10s));
    ASSERT_TRUE(b.waitForBytes(4 + 3 * 3, 10s));
    a.unplug();
    std::this_thread::sleep_for(200ms);  // A given up, B running on
    b.unplug();
    runner.join();
    EXPECT_EQ(unplugged.code, 1) << unplugged.err;
    auto count = [](const std::string& in, const std::string& part) {
        std::size_t n = 0;
        for (auto at = in.find(part); at != std::string::npos; at = in.find(part, at + 1)) ++n;
        return n;
    };
    for (const SimBoard* board : {&a, &b}) {
        const std::string id = board == &a ? "A" : "B";
        EXPECT_EQ(count(unplugged.err, "board " + id + " on " + board->devicePath() + ": "), 1u) << unplugged.err;
    }
    EXPECT_NE(unplugged.err.find("failed boards: A on " + a.devicePath() + ", B on " + b.devicePath()),
              std::string::npos)
        << unplugged.err;

    // A board that stays but whose instruction keeps failing (a mask too
    // short): exactly --max-failures of them, then its program stops.
    SimBoard c(BoardConfig{BoardKind::Dogwood, 16, 0x01, 0x00, ""});
    const std::string shortMask = write("short-loop.yaml", program(16, true,
                                                                   "      - inst: mask\n        commandarray: [1, 0]\n"
                                                                   "      - inst: time\n        delay: 1\n"));
    const Result given = run(shortMask + " --trace --max-failures 3 --board A=dogwood:" + c.devicePath(),
                             "timeout -s KILL 30");
    EXPECT_EQ(given.code, 1) << given.err;
    EXPECT_EQ(count(given.out, " failed\n"), 3u) << given.out;
    // Its first failure may be reported on its own line, if the stop came later.
    const std::string board = "board A on " + c.devicePath() + ": ";
    EXPECT_LE(count(given.err, board + "an instruction failed"), 1u) << given.err;
    EXPECT_EQ(count(given.err, board + "3 instructions failed in a row; its program stops"), 1u) << given.err;
}

// A board that stops taking bytes (a hung adapter) fails its write after
// the port's write timeout instead of holding its worker for ever; either
// way a stop ends quillon-run promptly, naming the board.
TEST_F(Runner, BoardThatTakesNoMoreBytesDoesNotHoldTheStop) {
    // The board's end of a pseudo-terminal is played here: it answers the
    // DOGWOOD-BOARD query, then reads nothing more, and its input is filled
    // up so that the run's first write blocks.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    std::thread board([&] {
        pollfd ready{master, POLLIN, 0};
        unsigned char byte = 0;
        while (::poll(&ready, 1, 10000) > 0 && ::read(master, &byte, 1) == 1 && byte != 0x0D) {
        }
        const unsigned char reply = 0x02;  // 16 relays, already off
        EXPECT_EQ(::write(master, &reply, 1), 1);
        // Blocking writes of our own fill the terminal's buffer and keep it
        // full; they end when the master is closed.
        const int flags = ::fcntl(slave, F_GETFL);
        ::fcntl(slave, F_SETFL, flags & ~O_NONBLOCK);
        const std::vector<unsigned char> junk(256, 0x55);
        while (::write(slave, junk.data(), junk.size()) > 0) {
        }
    });

    const std::string file = write("forever.yaml", program(16, true, kBlink));
    const auto before = std::chrono::steady_clock::now();
    const Result r = run(file + " --board A=dogwood:" + name, "timeout -s KILL 30 timeout --preserve-status -s INT 1");
    const auto took = std::chrono::steady_clock::now() - before;
    ::close(master);
    board.join();
    ::close(slave);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("board A on ") + name + ": an instruction failed"), std::string::npos) << r.err;
    EXPECT_LT(took, 15s);
}

TEST_F(Runner, RunsOnASimulatedHidModuleNamedBySerialNumber) {
    const std::string modules = (dir / "modules.yaml").string();
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {{"ABCDE", 4, {}}}));
    const std::string file = write("hid.yaml", program(4, false,
                                                        "      - inst: k2\n        state: 1\n"
                                                        "      - inst: mask\n        commandarray: [1, 0, 1, 1]\n"));
    const Result r = run(file + " --board A=cedar:ABCDE", "USB_RELAY_SIM='" + modules + "'");
    EXPECT_EQ(r.code, 0) << r.err;
    const auto state = quillon::sim::readHidState(modules);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].state, (std::vector<int>{1, 0, 1, 1}));

    const Result missing = run(file + " --board A=cedar:XYZ", "USB_RELAY_SIM='" + modules + "'");
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("no HID relay module with serial number or name 'XYZ' (found: ABCDE_0)"),
              std::string::npos)
        << missing.err;

    // Two boards on one module would be driven by two workers at once.
    std::string two = program(4, false, "      - inst: all\n        state: 1\n");
    two.insert(two.find("program:"), "  - {board: B, relaynumber: 4, timebase: ms, loop: false}\n");
    two += "  - board: B\n    instructions:\n      - {inst: all, state: 0}\n";
    const Result twice = run(write("two.yaml", two) + " --board A=cedar:ABCDE --board B=cedar:ABCDE_0",
                             "USB_RELAY_SIM='" + modules + "'");
    EXPECT_EQ(twice.code, 2);
    EXPECT_NE(twice.err.find("board B: module ABCDE_0 is already board A"), std::string::npos) << twice.err;

    const Result miscounted = run(file + " --board A=cedar:ABCDE:8", "USB_RELAY_SIM='" + modules + "'");
    EXPECT_EQ(miscounted.code, 2);
    EXPECT_NE(miscounted.err.find("board A: the board on ABCDE has 4 relays, not 8"), std::string::npos)
        << miscounted.err;
}

}  // namespace

namespace {

// Items A (ALDER-BOARD, 4 relays), B (BIRCH-BOARD, 8), left and right (HID
// modules of 2 and 4 channels), one instruction each.
const char* const kBenchProgram =
    "config:\n"
    "  - {board: A, relaynumber: 4, timebase: ms, loop: false}\n"
    "  - {board: B, relaynumber: 8, timebase: ms, loop: false}\n"
    "  - {board: left, relaynumber: 2, timebase: ms, loop: false}\n"
    "  - {board: right, relaynumber: 4, timebase: ms, loop: false}\n"
    "program:\n"
    "  - {board: A, instructions: [{inst: k1, state: 1}, {inst: k2, state: 1}]}\n"
    "  - {board: B, instructions: [{inst: all, state: 1}]}\n"
    "  - {board: left, instructions: [{inst: k2, state: 1}]}\n"
    "  - {board: right, instructions: [{inst: k4, state: 1}]}\n";

}  // namespace

TEST_F(Runner, BenchBoardsRunTheirItemsWithoutADevicePathAndTwinModulesByPort) {
    SimBoard alder(BoardConfig{BoardKind::Alder, 4, 0x01, 0x00, ""});
    SimBoard birch(BoardConfig{BoardKind::Birch, 8, 0x01, 0x00, ""});
    const std::string modules = (dir / "modules.yaml").string();
    const quillon::sim::HidModule left{"QAAMZ", 2, {}, "1-1.4"}, right{"QAAMZ", 4, {}, "1-1.5"};
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {right, left}));
    const std::string bench = write("bench.yaml", "boards:\n"
                                                  "  - {name: A, type: alder, device: '" + alder.devicePath() +
                                                      "', relay-names: [lamp]}\n"
                                                      "  - {name: lights, type: birch, device: '" +
                                                      birch.devicePath() +
                                                      "', relays: 8}\n"
                                                      "  - {name: left, type: cedar, usb-port: 1-1.4, relay-names: "
                                                      "[fan, pump]}\n"
                                                      "  - {name: right, type: cedar, serial: QAAMZ, usb-port: "
                                                      "1-1.5}\n");
    const std::string file = write("bench-program.yaml", kBenchProgram);
    const std::string env = "USB_RELAY_SIM='" + modules + "'";

    Result r = run(file + " --bench " + bench + " --map B=lights --trace", env);
    ASSERT_EQ(r.code, 0) << r.err;
    // Relay names beside the relay numbers, where the bench gives them.
    EXPECT_NE(r.out.find(" A k1(lamp)=1 ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" A k2=1 ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" left k2(pump)=1 ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" right k4=1 ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" B all=1 ok\n"), std::string::npos) << r.out;
    auto state = quillon::sim::readHidState(modules);
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0].state, (std::vector<int>{0, 0, 0, 1}));  // right, at 1-1.5
    EXPECT_EQ(state[1].state, (std::vector<int>{0, 1}));        // left, at 1-1.4

    // Replugged the other way round: each item still reaches its module.
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {left, right}));
    alder.powerCycle();
    r = run(file + " --bench " + bench + " --map B=lights", env);
    ASSERT_EQ(r.code, 0) << r.err;
    state = quillon::sim::readHidState(modules);
    EXPECT_EQ(state[0].state, (std::vector<int>{0, 1}));
    EXPECT_EQ(state[1].state, (std::vector<int>{0, 0, 0, 1}));

    // Without --map, B has no board: it does not run, and says so.
    alder.powerCycle();
    r = run(file + " --bench " + bench, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("board program B has no bench board or --board; it does not run"), std::string::npos)
        << r.err;
}

TEST_F(Runner, AStartedAlderBoardIsNeverQueriedByALaterRun) {
    SimBoard alder(BoardConfig{BoardKind::Alder, 4, 0x01, 0x00, ""});
    const std::string board = " --board A=alder:" + alder.devicePath();
    const auto set = [&](int relay) {
        return write("k" + std::to_string(relay) + ".yaml",
                     program(4, false, "      - {inst: k" + std::to_string(relay) + ", state: 1}\n"));
    };
    Result r = run(set(1) + board);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(alder.receivedBytes().front(), 0x50);
    alder.clearReceived();
    for (int relay = 2; relay <= 3; ++relay) {
        r = run(set(relay) + board);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    const auto wire = alder.receivedBytes();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x50), 0) << "a later run queried the started board";
    // Each run starts from what the one before left: nothing switched back.
    EXPECT_EQ(alder.relays(), (std::vector<int>{1, 1, 1, 0}));
}

TEST_F(Runner, AnAlderBoardThatDidNotAnswerWaitsForReinitialise) {
    SimBoard alder(BoardConfig{BoardKind::Alder, 4, 0x01, 0x00, ""});
    alder.setFault(quillon::sim::Fault::Silent);
    const std::string file = write("on.yaml", program(4, false, "      - {inst: k4, state: 1}\n"));
    const std::string board = " --board A=alder:" + alder.devicePath();
    Result r = run(file + board);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("then run with --reinitialise"), std::string::npos) << r.err;
    r = run(file + board);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("it is not queried again"), std::string::npos) << r.err;
    EXPECT_EQ(alder.receivedBytes(), (std::vector<std::uint8_t>{0x50}));

    // Powered off and on behind its adapter; the operator says so.
    alder.setFault(quillon::sim::Fault::None);
    alder.powerCycle();
    r = run(file + board + " --reinitialise");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(alder.relays(), (std::vector<int>{0, 0, 0, 1}));
}

// Where the record cannot be kept or read, a run starts nothing: it exits
// with 2 before its first byte, says which file and why, and hangs on
// nothing (a FIFO in the record's place waits for no writer).
TEST_F(Runner, ARecordThatCannotBeKeptOrReadStartsNothing) {
    SimBoard alder(BoardConfig{BoardKind::Alder, 8, 0x01, 0x00, ""});
    const std::string file = write("on.yaml", program(8, false, "      - {inst: k1, state: 1}\n"));
    const std::string board = " --board A=alder:" + alder.devicePath();
    const fs::path state = dir / "state" / "quillon";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);
    const fs::path record = state / "started-boards";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string prefix, said;
    };
    const bool namespaces = std::system("unshare -m true 2>/dev/null") == 0;
    std::vector<Case> cases = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, "timeout 20",
         record.string() + ": not a regular file"},
        {"garbage", [&] { std::ofstream(record) << "not a record\n"; }, "", record.string() + ": it is no record"},
        {"directory", [&] { fs::create_directory(record); }, "", record.string() + ": a directory"},
    };
    if (namespaces)
        cases.push_back({"read-only", [] {},
                         "unshare -m sh -c 'mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"' '" + state.string() + "'",
                         "state not kept: " + record.string() + ": cannot be written (Read-only file system)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(record);
        c.make();
        const Result r = run(file + board, c.prefix);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(alder.receivedCount(), 0u) << "a byte reached a board whose record cannot be kept";
    }
    // Mended: the next run starts the board.
    fs::remove_all(record);
    const Result r = run(file + board);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(alder.relays()[0], 1);
}

// The state a run leaves on a started board is kept before the run says it
// is done: where the record cannot take it any more (the disk turned
// read-only during the run), the run ends with 1 and says so.
TEST_F(Runner, AnEndStateThatCannotBeKeptFailsTheRun) {
    if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
    SimBoard alder(BoardConfig{BoardKind::Alder, 8, 0x01, 0x00, ""});
    const std::string file = write("on.yaml", program(8, false, "      - {inst: k1, state: 1}\n"
                                                                "      - {inst: time, delay: 300}\n"));
    const fs::path state = dir / "state" / "quillon";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);
    const fs::path record = state / "started-boards";
    // The run, and the remount once its board is started, in one mount
    // namespace of their own: the machine's mounts stay as they are.
    const std::string script = write("remount.sh", "'" QUILLON_RUN_PATH "' '" + file + "' --board A=alder:" +
                                                       alder.devicePath() + " & run=$!\n"
                                                       "until grep -qs '^started' '" + record.string() +
                                                       "'; do sleep 0.02; done\n"
                                                       "mount --bind -o ro '" + state.string() + "' '" +
                                                       state.string() + "'\nwait $run\n");
    // (The script leaves aside the program name run() passes it.)
    const Result r = run("", "unshare -m sh '" + script + "'");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("state not kept: " + record.string() + ": cannot be written (Read-only file system)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(alder.relays()[0], 1);
}

TEST_F(Runner, BenchSetupErrorsExitWithTwoAndNameWhatFailed) {
    SimBoard birch(BoardConfig{BoardKind::Birch, 8, 0x01, 0x00, ""});
    const std::string modules = (dir / "modules.yaml").string();
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {{"QAAMZ", 2, {}, "1-1.4"}, {"QAAMZ", 4, {}, "1-1.5"}}));
    const std::string file = write("bench-program.yaml", kBenchProgram);
    const std::string bench =
        write("bench.yaml", "boards:\n  - {name: lights, type: birch, device: '" + birch.devicePath() +
                                "', relays: 8}\n  - {name: left, type: cedar, serial: QAAMZ}\n");
    const std::string broken = write("broken-bench.yaml", "boards:\n  - {name: x, type: oak, device: /dev/x}\n");
    const struct {
        std::string args, inErr;
    } cases[] = {
        {file + " --map B=lights", "--map needs --bench FILE"},
        {file + " --bench " + broken, broken + ":2: board x: type: unknown board type 'oak'"},
        {file + " --bench " + (dir / "none.yaml").string(), (dir / "none.yaml").string() + ": no such file"},
        {file + " --bench " + bench + " --map B=pumps",
         "--map B=pumps: " + bench + " has no board pumps (boards: lights, left)"},
        {file + " --bench " + bench + " --map Z=lights", "--map Z=lights: the program has no board Z"},
        {file + " --bench " + bench + " --map B=lights --map B=lights", "--map B=lights: board B given twice"},
        {file + " --bench " + bench + " --map A=lights --map B=lights",
         "--map B=lights: bench board lights is already board A"},
        {file + " --bench " + bench + " --map B",  "--map B: expected ID=BENCHNAME"},
        // Two modules share the serial number and the entry gives no port.
        {file + " --bench " + bench + " --map B=lights",
         "board left: bench board left: 2 HID modules with serial number QAAMZ: QAAMZ_0 (serial number QAAMZ, USB "
         "port 1-1.4) and QAAMZ_1 (serial number QAAMZ, USB port 1-1.5); give the board its usb-port to say which"},
        {"--list " + file, "--list takes no program, --board or --bench"},
        {"--json", "--json goes with --list"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args, "USB_RELAY_SIM='" + modules + "'");
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args << "\n" << r.err;
    }
}

TEST_F(Runner, ListShowsEachDeviceWithWhatTellsItApart) {
    SimBoard alder(BoardConfig{BoardKind::Alder, 8, 0x01, 0x00, ""});
    // A fake /dev with a stable link to the simulated board, and the board
    // published where discovery looks for extra devices.
    const fs::path devRoot = dir / "dev";
    fs::create_directories(devRoot / "serial" / "by-id");
    fs::create_symlink(alder.devicePath(), devRoot / "serial/by-id/usb-FTDI_FT232R_A50-if00-port0");
    const fs::path runtime = dir / "run";
    fs::create_directories(runtime / "quillon-sim");
    fs::permissions(runtime / "quillon-sim", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(alder.devicePath(), runtime / "quillon-sim" / "alder-8");
    const std::string modules = (dir / "modules.yaml").string();
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {{"QAAMZ", 2, {}, "1-1.4"}, {"ABCDE", 8, {}}}));
    const std::string env = "XDG_RUNTIME_DIR='" + runtime.string() + "' USB_RELAY_SIM='" + modules + "'";
    const std::string board = (runtime / "quillon-sim" / "alder-8").string();
    const std::string link = (devRoot / "serial/by-id/usb-FTDI_FT232R_A50-if00-port0").string();

    const Result text = run("--list --dev-root '" + devRoot.string() + "'", env);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, board + "  (serial device)\n"
                                "    link      " + link + "\n"
                                "QAAMZ_0  (HID relay module, 2 relays)\n"
                                "    serial    QAAMZ\n"
                                "    usb-port  1-1.4\n"
                                "ABCDE_1  (HID relay module, 8 relays)\n"
                                "    serial    ABCDE\n"
                                "    usb-port  (unknown)\n");

    const Result json = run("--list --json --dev-root '" + devRoot.string() + "'", env);
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("\"name\": \"" + board + "\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"links\": [\n      \"" + link + "\"\n    ]"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"kind\": \"hid\",\n    \"links\": [],\n    \"name\": \"QAAMZ_0\",\n    \"relays\": 2,\n"
                            "    \"serial\": \"QAAMZ\",\n    \"usb_port\": \"1-1.4\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"usb_port\": null"), std::string::npos) << json.out;
}

TEST_F(Runner, ListLeavesOutSerialSlotsWithoutAUart) {
    SimBoard empty(BoardConfig{BoardKind::Alder, 8, 0x01, 0x00, ""});
    SimBoard uart(BoardConfig{BoardKind::Alder, 4, 0x01, 0x00, ""});
    // Two motherboard slots as the kernel shows them: ttyS0 has no UART
    // behind it (type 0), ttyS1 has a 16550A (type 4).
    const fs::path devRoot = dir / "dev", sysRoot = dir / "sys";
    fs::create_directories(devRoot);
    fs::create_symlink(empty.devicePath(), devRoot / "ttyS0");
    fs::create_symlink(uart.devicePath(), devRoot / "ttyS1");
    for (const auto& [name, type] : {std::pair{"ttyS0", "0\n"}, std::pair{"ttyS1", "4\n"}}) {
        fs::create_directories(sysRoot / "class/tty" / name);
        std::ofstream(sysRoot / "class/tty" / name / "type") << type;
    }
    const std::string modules = (dir / "modules.yaml").string();
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {}));
    const Result r = run("--list --dev-root '" + devRoot.string() + "' --sys-root '" + sysRoot.string() + "'",
                         "XDG_RUNTIME_DIR='" + dir.string() + "' USB_RELAY_SIM='" + modules + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("ttyS0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find((devRoot / "ttyS1").string() + "  (serial device)"), std::string::npos) << r.out;
}

namespace {

// The states an ALDER-BOARD took, in order, with when: every byte after
// its 0x51 is its relay register, a cleared bit a relay on.
std::vector<quillon::sim::RxByte> alderStates(const SimBoard& board) {
    const auto bytes = board.received();
    const auto start = std::find_if(bytes.begin(), bytes.end(), [](const auto& b) { return b.byte == 0x51; });
    return start == bytes.end() ? std::vector<quillon::sim::RxByte>{}
                                : std::vector<quillon::sim::RxByte>(start + 1, bytes.end());
}

std::string ruledBench(const SimBoard& board, const std::string& rules) {
    return "boards:\n  - {name: A, type: alder, device: '" + board.devicePath() +
           "', relays: 4, relay-names: [fwd, rev, heat], interlocks: [[fwd, rev]], " + rules + "}\n";
}

}  // namespace

TEST_F(Runner, AProgramThatBreaksAnInterlockIsRefusedBeforeTheBoardIsTouched) {
    SimBoard alder(BoardConfig{BoardKind::Alder, 4, 0x01, 0x00, ""});
    const std::string bench = write("bench.yaml", ruledBench(alder, "interlock-delay: 0ms"));
    const struct {
        const char* what;
        std::string instructions;
        std::string error;
    } cases[] = {
        {"one relay after the other", "      - {inst: k1, state: 1}\n      - {inst: time, delay: 5}\n"
                                      "      - {inst: k2, state: 1}\n",
         "instruction 3: interlock group [fwd, rev]: fwd and rev cannot be on together"},
        {"a mask", "      - {inst: mask, commandarray: [0, 1, 1, 0]}\n      - {inst: mask, commandarray: [1, 1, 0, 0]}\n",
         "instruction 2: interlock group [fwd, rev]: fwd and rev cannot be on together"},
        {"all on", "      - {inst: all, state: 1}\n",
         "instruction 1: interlock group [fwd, rev]: fwd and rev cannot be on together"},
    };
    for (const auto& c : cases) {
        const std::string file = write("p.yaml", program(4, false, c.instructions));
        const Result r = run(file + " --bench " + bench);
        EXPECT_EQ(r.code, 2) << c.what;
        EXPECT_NE(r.err.find("board A (bench board A): Error : A " + c.error), std::string::npos) << c.what << r.err;
    }
    // The second pass of a loop starts where the first ended.
    const std::string looping = write("loop.yaml", program(4, true, "      - {inst: k2, state: 0}\n"
                                                                   "      - {inst: k1, state: 1}\n"
                                                                   "      - {inst: k2, state: 1}\n"
                                                                   "      - {inst: k1, state: 0}\n"));
    const Result r = run(looping + " --bench " + bench);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("instruction 3: interlock group"), std::string::npos) << r.err;
    EXPECT_EQ(alder.receivedCount(), 0u) << "not even the query went out";
}

TEST_F(Runner, AGroupHandsOverBreakBeforeMakeAndALimitSwitchesOff) {
    SimBoard alder(BoardConfig{BoardKind::Alder, 4, 0x01, 0x00, ""});
    const std::string bench =
        write("bench.yaml", ruledBench(alder, "interlock-delay: 150ms, max-on: {heat: 1s}"));
    const std::string file =
        write("p.yaml", program(4, false,
                                "      - {inst: mask, commandarray: [1, 0, 0, 0]}\n"
                                "      - {inst: mask, commandarray: [0, 1, 1, 0]}\n"   // rev hands over from fwd
                                "      - {inst: time, delay: 2500}\n"                   // heat's limit ends it
                                "      - {inst: mask, commandarray: [1, 0, 0, 0]}\n"));   // fwd from rev
    const Result r = run(file + " --bench " + bench);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("quillon-run: board A: heat reached its on-time limit (1s) and was switched off"),
              std::string::npos)
        << r.err;
    const auto states = alderStates(alder);
    std::vector<int> bytes;
    for (const auto& s : states) bytes.push_back(~s.byte & 0x0F);
    // Connected all off; fwd; rev held off while heat goes on; rev; heat's
    // limit; fwd held off; fwd.
    ASSERT_EQ(bytes, (std::vector<int>{0x0, 0x1, 0x4, 0x6, 0x2, 0x0, 0x1}));
    EXPECT_GE(states[3].at - states[2].at, 150ms) << "the group stays off for its delay";
    EXPECT_GE(states[4].at - states[2].at, 1s) << "heat's limit counts from its write";
    EXPECT_LT(states[4].at - states[2].at, 2300ms) << "and ends within the pause";
    EXPECT_GE(states[6].at - states[5].at, 150ms);
}
