// latchctl as scripts use it: the real binary against simulated modules. Each
// case checks the exit code, that nothing was printed, and the modules' state
// afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "hidsim.h"
#include "process.h"

using quillon::sim::HidModule;
using quillon::sim::readHidState;
using quillon::sim::writeHidState;

namespace {

// Runs the built latchctl and hammer programs as child processes and judges them by exit code,
// output and the module state left in a YAML file. Each test has its own temporary directory;
// where modules are simulated, USB_RELAY_SIM carries the file's path to the child, so that file is
// all that test and child share. The order is therefore fixed: write the state, run the child to
// its end, then read the state back. The table test does this once per row, and the last test runs
// two children on one file.
struct Case {
    const char* what;
    // What follows the program name; the test puts LATCHCTL_PATH in front.
    std::vector<std::string> args;
    int exitCode;
    std::vector<int> abcde;   // module ABCDE (2 channels) afterwards
    std::vector<int> qwert;   // module QWERT (8 channels) afterwards
};

// Mixed states make both directions visible: opening channel 1 gives {1, 1}, closing channel 2
// gives {0, 0}.
const std::vector<int> kAbcdeBefore = {0, 1};
const std::vector<int> kQwertBefore = {1, 1, 1, 1, 0, 0, 0, 0};

// Channel above the module's count: the library's own failure code.
constexpr int kLibraryBadChannel = 2;

// The oversized channels are chosen to show wrapping. Cut to 32 bits, 4294967297 (2^32 + 1)
// becomes 1 and -4294967041 (255 - 2^32) becomes 255, which means all; either would switch off
// QWERT channels that start on, so the state check would catch it.
const Case kCases[] = {
    {"no arguments", {}, 1, kAbcdeBefore, kQwertBefore},
    {"two arguments", {"ABCDE", "open"}, 1, kAbcdeBefore, kQwertBefore},
    {"four arguments", {"ABCDE", "open", "1", "1"}, 1, kAbcdeBefore, kQwertBefore},
    {"unknown serial", {"NOPE1", "open", "1"}, 1, kAbcdeBefore, kQwertBefore},
    {"serial prefix only", {"ABC", "open", "1"}, 1, kAbcdeBefore, kQwertBefore},
    {"empty serial", {"", "open", "1"}, 1, kAbcdeBefore, kQwertBefore},
    {"Open capitalised", {"ABCDE", "Open", "1"}, 1, kAbcdeBefore, kQwertBefore},
    {"CLOSE in capitals", {"QWERT", "CLOSE", "1"}, 1, kAbcdeBefore, kQwertBefore},
    {"channel 0", {"ABCDE", "open", "0"}, 1, kAbcdeBefore, kQwertBefore},
    {"channel 256", {"QWERT", "close", "256"}, 1, kAbcdeBefore, kQwertBefore},
    {"channel -1", {"ABCDE", "open", "-1"}, 1, kAbcdeBefore, kQwertBefore},
    {"channel x", {"ABCDE", "open", "x"}, 1, kAbcdeBefore, kQwertBefore},
    {"channel too large for an int", {"QWERT", "close", "4294967297"}, 1, kAbcdeBefore, kQwertBefore},
    {"channel -4294967041", {"QWERT", "close", "-4294967041"}, 1, kAbcdeBefore, kQwertBefore},
    {"open 1", {"ABCDE", "open", "1"}, 0, {1, 1}, kQwertBefore},
    {"close 2", {"ABCDE", "close", "2"}, 0, {0, 0}, kQwertBefore},
    {"leading blanks like atoi", {"ABCDE", "open", "  1"}, 0, {1, 1}, kQwertBefore},
    {"trailing text like atoi", {"ABCDE", "close", "2abc"}, 0, {0, 0}, kQwertBefore},
    {"open 8 of 8", {"QWERT", "open", "8"}, 0, kAbcdeBefore, {1, 1, 1, 1, 0, 0, 0, 1}},
    {"open 255 is all", {"ABCDE", "open", "255"}, 0, {1, 1}, kQwertBefore},
    {"close 255 is all", {"QWERT", "close", "255"}, 0, kAbcdeBefore, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"open 255 on eight", {"QWERT", "open", "255"}, 0, kAbcdeBefore, {1, 1, 1, 1, 1, 1, 1, 1}},
    {"open 3 of 2", {"ABCDE", "open", "3"}, kLibraryBadChannel, kAbcdeBefore, kQwertBefore},
    {"close 254 of 8", {"QWERT", "close", "254"}, kLibraryBadChannel, kAbcdeBefore, kQwertBefore},
};

TEST(Latchctl, CommandLineTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new directory for each row keeps one row's switching out of the next row's starting
        // state.
        testsupport::TempDir dir;
        const std::string file = dir.file("modules.yaml");
        ASSERT_TRUE(writeHidState(file, {{"ABCDE", 2, kAbcdeBefore}, {"QWERT", 8, kQwertBefore}}));

        std::vector<std::string> argv = {LATCHCTL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::runProcess(argv, {{"USB_RELAY_SIM", file}});

        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "");
        const auto after = readHidState(file);
        // Stops the test here on a wrong count, because the indexing below needs both modules.
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(after[0].state, c.abcde);
        EXPECT_EQ(after[1].state, c.qwert);
    }
}

TEST(Latchctl, WithoutModulesRefusesQuietly) {
    testsupport::TempDir dir;
    // The arguments are well formed and none.yaml is never written, so the refusal comes from the
    // absent module.
    const auto r = testsupport::runProcess({LATCHCTL_PATH, "ABCDE", "open", "1"},
                                       {{"USB_RELAY_SIM", dir.file("none.yaml")}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
}

// --help and --version alone print and succeed; with anything more they
// are wrong arguments like any other, refused without a word.
TEST(Latchctl, HelpAndVersion) {
    const auto help = testsupport::runProcess({LATCHCTL_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: latchctl SERIAL open|close CHANNEL"), std::string::npos);
    const auto version = testsupport::runProcess({LATCHCTL_PATH, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(version.out.rfind("latchctl ", 0), 0u) << version.out;
    // Three arguments is the right number, so here --help stands where the serial number would.
    const auto extra = testsupport::runProcess({LATCHCTL_PATH, "--help", "open", "1"});
    EXPECT_EQ(extra.exitCode, 1);
    EXPECT_EQ(extra.out, "");
}

// Two processes switching channels of one module at once: with the file
// lock, no update is lost and the file stays whole.
TEST(HidSimFile, TwoProcessesSwitchingAtOnceLoseNothing) {
    testsupport::TempDir dir;
    const std::string file = dir.file("modules.yaml");
    ASSERT_TRUE(writeHidState(file, {{"ABCDE", 8, {}}, {"QWERT", 2, {1, 0}}}));
    const std::vector<std::pair<std::string, std::string>> env = {{"USB_RELAY_SIM", file}};

    const int a = testsupport::startProcess({HAMMER_PATH, "ABCDE", "1", "4", "150"}, env);
    // Started before the first is waited for, so that the two can overlap.
    const int b = testsupport::startProcess({HAMMER_PATH, "ABCDE", "5", "8", "150"}, env);
    EXPECT_EQ(testsupport::waitProcess(a), 0);
    EXPECT_EQ(testsupport::waitProcess(b), 0);

    const auto after = readHidState(file);
    ASSERT_EQ(after.size(), 2u);
    // Parentheses matter: (8, 1) is eight ones, while {8, 1} would be two elements.
    EXPECT_EQ(after[0].state, std::vector<int>(8, 1));
    // QWERT is named to neither process, so its state must come through their writes to the shared
    // file unchanged.
    EXPECT_EQ(after[1].state, (std::vector<int>{1, 0}));
    // Nothing left behind but the state file and its lock.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_TRUE(e.path().filename() == "modules.yaml" ||
                    e.path().filename() == "modules.yaml.lock")
            << e.path();
    }
    // Names in a directory are unique, so two entries that both passed the name check mean each
    // file is there once.
    EXPECT_EQ(entries, 2);
}

}  // namespace
