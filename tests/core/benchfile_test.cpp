// Bench files: every fault is reported with the file, line, board and field;
// a good file reads back what was written; saving never leaves half a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "bench.h"
#include "process.h"

namespace fs = std::filesystem;
using quillon::Bench;
using quillon::BenchBoard;

namespace {


// One row of the fault table. A row is a whole bench file held as text plus every message the
// parser must give for it, so adding a case needs no new test code.
struct FaultCase {
    // Doubles as the test's name suffix, and gtest accepts only letters, digits and underscores
    // there, each name once. That is why the rows use CamelCase words instead of phrases.
    const char* what;
    // A NUL-terminated string, so a row cannot hold a NUL byte inside its text.
    const char* text;
    // Full texts in the order they are reported. The comparison is of whole vectors, so a fault
    // too many, one too few or two swapped fail the row.
    std::vector<std::string> errors;
};

// Needs no body: TestWithParam supplies GetParam(), and the rows carry everything that differs
// between cases.
class BenchFaults : public ::testing::TestWithParam<FaultCase> {};

// Runs once per row of kFaults. Loading is all or nothing: one faulty board withholds the whole
// bench, even when the boards beside it are fine.
TEST_P(BenchFaults, AreAllReportedAndNothingLoads) {
    // The text is parsed from memory; "b.yaml" is only the label that the messages start with, so
    // no such file has to exist.
    const auto result = quillon::parseBench(GetParam().text, "b.yaml");
    EXPECT_FALSE(result.bench.has_value());
    EXPECT_EQ(result.errors, GetParam().errors);
}

const FaultCase kFaults[] = {
    {"NotYaml", "boards: [\n", {"b.yaml:2: not YAML: end of sequence flow not found"}},
    {"NoBoardsList", "board:\n  - name: a\n", {"b.yaml: no 'boards' list (a bench without boards is 'boards: []')"}},
    {"EmptyFile", "", {"b.yaml: no 'boards' list (a bench without boards is 'boards: []')"}},
    {"BoardsNotAList", "boards: pumps\n", {"b.yaml:1: 'boards' must be a list of boards"}},
    {"UnknownTopField",
     "boards: []\nversion: 2\n",
     {"b.yaml:2: unknown field 'version' (a bench file holds 'boards')"}},
    {"BoardNotAMap", "boards:\n  - pumps\n", {"b.yaml:2: board #1: must be a map of fields (name, type, ...)"}},
    {"UnknownType",
     "boards:\n  - name: a\n    type: ALDR\n    device: /dev/x\n",
     {"b.yaml:3: board a: type: unknown board type 'ALDR' (ALDER-BOARD, BIRCH-BOARD, CEDAR-BOARD, "
      "DOGWOOD-BOARD or alder, birch, cedar, dogwood)"}},
    {"NoNameNoType",
     "boards:\n  - device: /dev/x\n",
     {"b.yaml:2: board #1: name: missing", "b.yaml:2: board #1: type: missing"}},
    {"BadName",
     "boards:\n  - {name: 'pump rig', type: alder, device: /dev/x}\n",
     {"b.yaml:2: board pump rig: name: use 1 to 64 letters, digits, '-', '_' or '.'"}},
    {"DuplicateName",
     "boards:\n  - {name: a, type: alder, device: /dev/x}\n  - {name: a, type: alder, device: /dev/y}\n",
     {"b.yaml:3: board a: name: another board has this name"}},
    {"UnknownField",
     "boards:\n  - name: a\n    type: alder\n    device: /dev/x\n    relay_names: [p]\n",
     {"b.yaml:5: board a: relay_names: unknown field (known: name, type, device, serial, usb-port, relays, "
      "relay-names, interlocks, interlock-delay, max-on, pulse-ms)"}},
    {"TwoBoardsOnOneDevice",
     "boards:\n  - {name: a, type: alder, device: /dev/ttyUSB0}\n  - {name: b, type: dogwood, device: "
     "/dev/../dev/ttyUSB0}\n",
     {"b.yaml:3: board b: device: board a is on /dev/../dev/ttyUSB0 too"}},
    {"TwoBoardsOnOnePort",
     "boards:\n  - {name: a, type: cedar, usb-port: 1-1.4}\n  - {name: b, type: cedar, serial: QAAMZ, usb-port: "
     "1-1.4}\n",
     {"b.yaml:3: board b: usb-port: board a is at USB port 1-1.4 too"}},
    {"OneSerialWithoutPorts",
     "boards:\n  - {name: a, type: cedar, serial: QAAMZ, usb-port: 1-1.4}\n  - {name: b, type: cedar, serial: "
     "QAAMZ}\n",
     {"b.yaml:3: board b: serial: board a names HID module QAAMZ too: give each its usb-port to tell them apart"}},
    {"RelayCountTheTypeDoesNotAllow",
     "boards:\n  - {name: a, type: ALDER-BOARD, device: /dev/x, relays: 3}\n  - {name: b, type: dogwood, device: "
     "/dev/y, relays: 8}\n  - {name: c, type: birch, device: /dev/z, relays: 17}\n",
     {"b.yaml:2: board a: relays: an ALDER-BOARD has 2, 4 or 8 relays, not 3",
      "b.yaml:3: board b: relays: a DOGWOOD-BOARD has 16 relays, not 8",
      "b.yaml:4: board c: relays: a BIRCH-BOARD has 1 to 16 relays, not 17"}},
    {"RelayCountNotANumber",
     "boards:\n  - {name: a, type: birch, device: /dev/x, relays: eight}\n",
     {"b.yaml:2: board a: relays: 'eight' is not a relay count"}},
    {"BirchWithoutCount",
     "boards:\n  - {name: a, type: birch, device: /dev/x}\n",
     {"b.yaml:2: board a: relays: missing: a BIRCH-BOARD cannot report its relay count (1 to 16)"}},
    {"MoreNamesThanRelays",
     "boards:\n  - {name: a, type: birch, device: /dev/x, relays: 2, relay-names: [p, q, r]}\n"
     "  - {name: b, type: cedar, serial: QAAMZ, relay-names: [a, b, c, d, e, f, g, h, i]}\n",
     {"b.yaml:2: board a: relay-names: 3 names for 2 relays", "b.yaml:3: board b: relay-names: 9 names for 8 relays"}},
    {"DuplicateRelayNames",
     "boards:\n  - {name: a, type: alder, device: /dev/x, relay-names: [pump, '', pump]}\n",
     {"b.yaml:2: board a: relay-names: 'pump' names two relays"}},
    {"RelayNamesNotAList",
     "boards:\n  - {name: a, type: alder, device: /dev/x, relay-names: pump}\n",
     {"b.yaml:2: board a: relay-names: must be a list, relay 1 first: [pump, lamp]"}},
    {"SerialBoardWithoutDevice",
     "boards:\n  - {name: a, type: alder, serial: QAAMZ}\n",
     {"b.yaml:2: board a: serial: an ALDER-BOARD is a serial board: give its device path",
      "b.yaml:2: board a: device: missing (a path such as /dev/serial/by-id/...)"}},
    {"RelativeDevice",
     "boards:\n  - {name: a, type: alder, device: ttyUSB0}\n",
     {"b.yaml:2: board a: device: 'ttyUSB0' is not an absolute device path"}},
    {"ModuleWithDevicePath",
     "boards:\n  - {name: a, type: cedar, device: /dev/hidraw0}\n",
     {"b.yaml:2: board a: device: a CEDAR-BOARD is an HID module: give its serial and/or usb-port",
      "b.yaml:2: board a: serial: give the module's serial number, usb-port, or both"}},
    {"BadSerialAndPort",
     "boards:\n  - {name: a, type: cedar, serial: TOOLONG, usb-port: /dev/bus/usb/001}\n",
     {"b.yaml:2: board a: serial: 'TOOLONG' is not a module serial number (1 to 5 characters, no blanks)",
      "b.yaml:2: board a: usb-port: '/dev/bus/usb/001' is not a USB port path such as 1-1.4"}},
    {"InterlockGroupsThatNameNoRelayOrOne",
     "boards:\n  - name: a\n    type: alder\n    device: /dev/x\n    relays: 4\n"
     "    relay-names: [fwd, rev]\n    interlocks: [[fwd, bwd], [fwd], [rev, 2], [1, 5], [3, 03]]\n",
     {"b.yaml:2: board a: interlocks: [fwd, bwd]: 'bwd' is neither a relay name of this board nor a relay number",
      "b.yaml:2: board a: interlocks: [fwd]: a group needs two relays or more",
      "b.yaml:2: board a: interlocks: [rev, 2]: relay 2 is in the group twice",
      "b.yaml:2: board a: interlocks: [1, 5]: relay 5 is beyond the board's 4 relays",
      "b.yaml:2: board a: interlocks: [3, 03]: '03' is neither a relay name of this board nor a relay number"}},
    {"InterlocksOfTheWrongShape",
     "boards:\n  - {name: a, type: alder, device: /dev/x, interlocks: [fwd, rev]}\n"
     "  - {name: b, type: alder, device: /dev/y, interlocks: fwd}\n"
     "  - {name: c, type: alder, device: /dev/z, interlocks: [[1, [2]]]}\n",
     {"b.yaml:2: board a: interlocks: a group is a list of relays: [fwd, rev]",
      "b.yaml:3: board b: interlocks: must be a list of groups: [[fwd, rev], [heat, cool]]",
      "b.yaml:4: board c: interlocks: a relay is a name or a number"}},
    {"TimesWithoutAUnitOrOutOfRange",
     "boards:\n  - {name: a, type: alder, device: /dev/x, interlock-delay: 50, max-on: 10}\n"
     "  - {name: b, type: alder, device: /dev/y, interlock-delay: 11s, max-on: 500ms}\n"
     "  - {name: c, type: alder, device: /dev/z, max-on: {1: 10m, 9: 1m, 2: 31d}}\n"
     "  - {name: d, type: alder, device: /dev/w, max-on: [10m]}\n",
     {"b.yaml:2: board a: interlock-delay: '50' is not a time such as 50ms",
      "b.yaml:2: board a: max-on: '10' is not a time such as 10m, 90s or 2h",
      "b.yaml:4: board c: max-on: '31d' is not a time such as 10m, 90s or 2h",
      "b.yaml:5: board d: max-on: a time for every relay (10m), or a map of relays and times ({heater: 10m})",
      "b.yaml:3: board b: interlock-delay: from 0ms to 10s",
      "b.yaml:3: board b: max-on: a limit is from 1s to 30 days"}},
    {"PulseOutOfRangeOrWithAUnit",
     "boards:\n  - {name: a, type: alder, device: /dev/x, pulse-ms: 0}\n"
     "  - {name: b, type: alder, device: /dev/y, pulse-ms: 500ms}\n"
     "  - {name: c, type: alder, device: /dev/z, pulse-ms: 60001}\n",
     {"b.yaml:2: board a: pulse-ms: '0' is not a time in milliseconds from 1 to 60000",
      "b.yaml:3: board b: pulse-ms: '500ms' is not a time in milliseconds from 1 to 60000",
      "b.yaml:4: board c: pulse-ms: '60001' is not a time in milliseconds from 1 to 60000"}},
    {"LimitOfARelayTheBoardLacks",
     "boards:\n  - {name: a, type: alder, device: /dev/x, relays: 2, max-on: {1: 10m, 3: 1m, 1: 5m}}\n",
     {"b.yaml:2: board a: max-on: relay 3 is beyond the board's 2 relays",
      "b.yaml:2: board a: max-on: relay 1 has two limits"}},
    {"NamesThatAreNotUtf8",
     "boards:\n  - name: a\n    type: alder\n    device: /dev/x\n    relay-names: [pump, caf\xE9]\n"
     "  - name: b\xE9\n    type: alder\n    device: /dev/y\n",
     {"b.yaml:5: board a: relay-names: 'caf\\xE9' is not UTF-8 text",
      "b.yaml:6: board b\\xE9: name: 'b\\xE9' is not UTF-8 text"}},
    {"ListWhereAValueGoes",
     "boards:\n  - {name: a, type: [alder], device: /dev/x}\n",
     {"b.yaml:2: board a: type: must be a single value"}},
};

// Builds one test per row, named like Table/BenchFaults.AreAllReportedAndNothingLoads/NotYaml.
// Without the naming function gtest would number the rows, and a failure would not say which fault
// it was about.
INSTANTIATE_TEST_SUITE_P(Table, BenchFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& row) { return std::string(row.param.what); });

// A raw string, so the backslashes and quotes of "stairs \"up\"" reach the YAML parser untouched.
// The boards vary on purpose: long, short and mixed-case type names, a null (~) among the relay
// names, fewer names than relays, and two modules with the same serial that are allowed only
// because their usb-port values differ.
constexpr const char* kExample = R"(# A rig.
boards:
  - name: pumps
    type: ALDER-BOARD
    device: /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0
    relays: 4
    relay-names: [pump, valve-in, valve-out, heater]
  - name: lights
    type: birch
    device: /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0
    relays: 8
    relay-names: [hall, ~, "stairs \"up\""]
  - name: left
    type: CEDAR-BOARD
    serial: QAAMZ
    usb-port: 1-1.4
  - name: right
    type: Cedar
    serial: QAAMZ
    usb-port: 1-1.5
)";

// Checks the fields against the text first, then sends the bench through formatBench and
// parseBench again. The first half matters: a field the parser dropped would be lost on both sides
// of the round trip and still compare equal.
TEST(BenchFile, ReadsEveryFieldAndWritesWhatItReads) {
    const auto loaded = quillon::parseBench(kExample, "b.yaml");
    // ASSERT and not EXPECT, because the next line dereferences the optional. The message looks at
    // front() only when there are errors, since front() of an empty vector is undefined.
    ASSERT_TRUE(loaded.bench) << (loaded.errors.empty() ? "" : loaded.errors.front());
    const Bench& bench = *loaded.bench;
    ASSERT_EQ(bench.boards.size(), 4u);
    const BenchBoard* lights = bench.find("lights");
    ASSERT_NE(lights, nullptr);
    EXPECT_EQ(lights->type, BIRCHBOARD);
    EXPECT_EQ(lights->relays, 8);
    // Relay numbers start at 1 here. Relay 2 has a null for a name and relay 4 lies past the end
    // of the three names; both give an empty string, so callers need not tell the two apart.
    EXPECT_EQ(lights->relayName(1), "hall");
    EXPECT_EQ(lights->relayName(2), "");
    EXPECT_EQ(lights->relayName(3), "stairs \"up\"");
    EXPECT_EQ(lights->relayName(4), "");
    const BenchBoard* right = bench.find("right");
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(right->type, CEDARBOARD);
    EXPECT_EQ(right->serial, "QAAMZ");
    EXPECT_EQ(right->usbPort, "1-1.5");
    // 0 stands for a count that the file did not give. The cedar entries leave it out, which a
    // birch entry may not do.
    EXPECT_EQ(right->relays, 0);
    // An unknown name gives a null pointer, so results of find() have to be checked before use.
    EXPECT_EQ(bench.find("nobody"), nullptr);

    // The label "again" shows in the messages that the written text was refused, not the example.
    const auto again = quillon::parseBench(quillon::formatBench(bench), "again");
    ASSERT_TRUE(again.bench) << (again.errors.empty() ? "" : again.errors.front());
    ASSERT_EQ(again.bench->boards.size(), bench.boards.size());
    for (std::size_t i = 0; i < bench.boards.size(); ++i) {
        const BenchBoard& a = bench.boards[i];
        const BenchBoard& b = again.bench->boards[i];
        // std::tie compares all seven fields in one go without needing an operator== on
        // BenchBoard. A field added to the board has to be added to both lists, or its loss in
        // writing goes unnoticed.
        EXPECT_EQ(std::tie(a.name, a.type, a.device, a.serial, a.usbPort, a.relays, a.relayNames),
                  std::tie(b.name, b.type, b.device, b.serial, b.usbPort, b.relays, b.relayNames));
    }
    // A bench without boards must still be written with its list, as in "boards: []": the parser
    // refuses an empty text, as the EmptyFile row shows.
    const auto empty = quillon::parseBench(quillon::formatBench(Bench{}), "empty");
    ASSERT_TRUE(empty.bench);
    EXPECT_TRUE(empty.bench->boards.empty());
}

// The two boards cover both forms of max-on: rig has a map with a time for single relays, lamps
// has one time for the whole board. Each form fills a field of its own.
TEST(BenchFile, ReadsInterlocksAndLimitsAndWritesThemBack) {
    const auto loaded = quillon::parseBench("boards:\n"
                                            "  - name: rig\n    type: alder\n    device: /dev/x\n    relays: 8\n"
                                            "    relay-names: [fwd, rev, heat, cool]\n"
                                            "    interlocks: [[fwd, rev], [heat, 4, 7]]\n"
                                            "    interlock-delay: 200ms\n"
                                            "    max-on: {heat: 10m, 8: 90s}\n"
                                            "    pulse-ms: 250\n"
                                            "  - {name: lamps, type: alder, device: /dev/y, max-on: 2h}\n",
                                            "b.yaml");
    ASSERT_TRUE(loaded.bench) << (loaded.errors.empty() ? "" : loaded.errors.front());
    const BenchBoard& rig = loaded.bench->boards[0];
    using Groups = std::vector<std::vector<std::string>>;
    // Members stay as the strings the file used: 4 is not turned into cool, though cool is the
    // name of relay 4. Whoever uses the groups has to resolve names and numbers.
    EXPECT_EQ(rig.interlocks, (Groups{{"fwd", "rev"}, {"heat", "4", "7"}}));
    EXPECT_EQ(rig.interlockDelay, std::chrono::milliseconds(200));
    // Limits for single relays leave the board-wide limit unset, so an empty maxOn does not mean
    // that no relay has a limit.
    EXPECT_FALSE(rig.maxOn);
    ASSERT_EQ(rig.relayMaxOn.size(), 2u);
    // The entries keep the file's order and its spelling of the relay: heat comes first, with 10m
    // = 10 * 60 * 1000 = 600,000 ms, and the second entry is the one for relay 8.
    EXPECT_EQ(rig.relayMaxOn[0], std::make_pair(std::string("heat"), std::chrono::milliseconds(600'000)));
    const BenchBoard& lamps = loaded.bench->boards[1];
    EXPECT_EQ(lamps.interlockDelay, std::chrono::milliseconds(50)) << "the default";
    EXPECT_EQ(lamps.maxOn, std::chrono::milliseconds(7'200'000));
    EXPECT_EQ(rig.pulseMs, 250);
    // 0 can serve as the mark for "not given" because the parser refuses a written pulse-ms of 0;
    // the accepted range is 1 to 60000.
    EXPECT_EQ(lamps.pulseMs, 0) << "not given: the service's default";

    const auto again = quillon::parseBench(quillon::formatBench(*loaded.bench), "again");
    ASSERT_TRUE(again.bench) << (again.errors.empty() ? "" : again.errors.front());
    for (std::size_t i = 0; i < 2; ++i) {
        const BenchBoard& a = loaded.bench->boards[i];
        const BenchBoard& b = again.bench->boards[i];
        EXPECT_EQ(a.pulseMs, b.pulseMs);
        // interlockDelayGiven is compared along with the delay itself. For lamps the delay is the
        // 50 ms default, and writing that out as if it had been chosen would leave the delay equal
        // but change the flag.
        EXPECT_EQ(std::tie(a.interlocks, a.interlockDelay, a.interlockDelayGiven, a.maxOn, a.relayMaxOn),
                  std::tie(b.interlocks, b.interlockDelay, b.interlockDelayGiven, b.maxOn, b.relayMaxOn));
    }
}

// A time is a whole number directly followed by ms, s, m or h. Only zero may go without a unit, as
// it is the same in all of them; "10" is refused because it could mean any. Fractions, signs,
// blanks, days and a count as large as 9999999999s give nullopt.
TEST(BenchFile, DurationsReadBackAsWritten) {
    using std::chrono::milliseconds;
    const struct {
        const char* text;
        std::optional<milliseconds> value;
    } cases[] = {{"50ms", milliseconds(50)}, {"0ms", milliseconds(0)}, {"0", milliseconds(0)},        {"90s", milliseconds(90'000)},
                 {"10m", milliseconds(600'000)}, {"2h", milliseconds(7'200'000)}, {"10", std::nullopt},
                 {"m", std::nullopt},        {"1.5s", std::nullopt},          {"-5s", std::nullopt},
                 {"10 m", std::nullopt},     {"5d", std::nullopt},            {"9999999999s", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(quillon::parseBenchDuration(c.text), c.value) << c.text;
        if (c.value) {
            // Compares the time and not the text, so the formatter may choose another unit, such
            // as 0ms for "0". What it may not do is write something the parser refuses or reads as
            // another time.
            EXPECT_EQ(quillon::parseBenchDuration(quillon::formatBenchDuration(*c.value)), c.value);
        }
    }
    // 1500 ms is no whole number of seconds and "1.5s" cannot be read back, so the formatter has
    // to stay with milliseconds.
    EXPECT_EQ(quillon::formatBenchDuration(milliseconds(1500)), "1500ms");
}

// gtest builds a new fixture object for each test, so every test gets a directory object of its
// own and files from one do not turn up in another.
class BenchFiles : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(BenchFiles, WhatIsNotARegularFileOfSensibleSizeIsRefusedUnread) {
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // reading it would wait for ever
    // 2 << 20 is 2,097,152 bytes. The content is one long YAML comment, so only its size can be
    // what the loader objects to. The unnamed stream closes at the end of the statement, so the
    // data is on file before loadBench looks.
    std::ofstream(dir.file("huge")) << std::string(2 << 20, '#');
    const struct {
        std::string path, error;
    } cases[] = {
        {dir.file("none.yaml"), dir.file("none.yaml") + ": no such file"},
        {dir.path(), dir.path() + ": not a regular file"},
        {dir.file("fifo"), dir.file("fifo") + ": not a regular file"},
        {dir.file("huge"), dir.file("huge") + ": too large for a bench file"},
    };
    // Each refusal is a single message with the path and no line number, since no text was parsed.
    // The directory shows that the check is for a regular file, not merely for something that
    // exists.
    for (const auto& c : cases) {
        const auto result = quillon::loadBench(c.path);
        EXPECT_FALSE(result.bench) << c.path;
        EXPECT_EQ(result.errors, std::vector<std::string>{c.error});
    }
    // Once a file is read, loadBench hands its path on as the label, so the parser's messages name
    // the real file and line.
    std::ofstream(dir.file("bad.yaml")) << "boards:\n  - {name: a, type: alder}\n";
    const auto bad = quillon::loadBench(dir.file("bad.yaml"));
    EXPECT_EQ(bad.errors,
              std::vector<std::string>{dir.file("bad.yaml") + ":2: board a: device: missing (a path such as "
                                                              "/dev/serial/by-id/...)"});
}

// Goes through four saves of one bench: into directories that do not exist yet, over an existing
// file, with a bench that must be refused, and to a place where no directory can be made.
// saveBench returns an empty string for success and the error text otherwise.
TEST_F(BenchFiles, SaveReplacesTheWholeFileKeepsItsModeAndLeavesNothingBeside) {
    const std::string path = dir.file("conf/quillon/bench.yaml");  // directories made on the way
    Bench bench = *quillon::parseBench(kExample, "b.yaml").bench;
    ASSERT_EQ(quillon::saveBench(bench, path), "");
    // Under the common umask of 022 a new file would not come out as 0600, so the later check of
    // the mode notices a save that puts a fresh file in place without carrying the old mode over.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    // Drops the last board, which makes the new text shorter than the old. Reading back exactly
    // three boards shows that no tail of the longer file was left behind.
    bench.boards.pop_back();
    ASSERT_EQ(quillon::saveBench(bench, path), "");
    const auto loaded = quillon::loadBench(path);
    ASSERT_TRUE(loaded.bench);
    EXPECT_EQ(loaded.bench->boards.size(), 3u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::vector<std::string> names;
    // Lists everything in the directory, so a temporary file left by either save would show up as
    // a second name.
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"bench.yaml"});

    // A bench the loader would refuse is not written: the file stays whole.
    const std::string before = testsupport::readFile(path);
    // Adds a second pumps, so the bench breaks a rule the parser also enforces. The message has no
    // line number, because this bench comes from memory and not from a text. The copy shares the
    // device too, but the expected text names only the clash of names.
    bench.boards.push_back(bench.boards.front());
    EXPECT_EQ(quillon::saveBench(bench, path), path + ": board pumps: name: another board has this name");
    EXPECT_EQ(testsupport::readFile(path), before);

    // A file in a directory that cannot be made fails with the file's name.
    std::ofstream(dir.file("plain")) << "x";
    // rfind with position 0 tests for a prefix: it gives 0 only when the message starts with the
    // path. The rest is left open, as the reason may be worded by the system. The parent here is a
    // plain file, so making the directory fails even for root, which a directory without write
    // permission would not ensure.
    EXPECT_EQ(quillon::saveBench(Bench{}, dir.file("plain/bench.yaml")).rfind(dir.file("plain/bench.yaml") + ": ", 0),
              0u);
}

// Covers a bench file kept elsewhere and linked into place. The save has to update the target;
// replacing the link would leave the linked file with its old content.
TEST_F(BenchFiles, SavingThroughALinkWritesWhereItPoints) {
    fs::create_directory(dir.file("dotfiles"));
    std::ofstream(dir.file("dotfiles/bench.yaml")) << "boards: []\n";
    fs::create_symlink(dir.file("dotfiles/bench.yaml"), dir.file("bench.yaml"));
    Bench bench;
    // The values are matched to the fields by position, so this line depends on the order in which
    // BenchBoard declares them. Two neighbouring strings swapped there would still compile.
    bench.boards.push_back({"door", DOGWOODBOARD, "/dev/ttyS0", "", "", 0, {}});
    ASSERT_EQ(quillon::saveBench(bench, dir.file("bench.yaml")), "");
    // Renaming a new file onto the link's own path would turn the link into a regular file. This
    // check catches that, and the load below reads the target directly and not through the link.
    EXPECT_TRUE(fs::is_symlink(dir.file("bench.yaml")));
    const auto loaded = quillon::loadBench(dir.file("dotfiles/bench.yaml"));
    ASSERT_TRUE(loaded.bench);
    EXPECT_NE(loaded.bench->find("door"), nullptr);
}

// XDG_CONFIG_HOME counts only when it is an absolute path; unset, empty and relative values all
// fall back to .config under HOME. With neither variable set the path is empty, which callers have
// to expect.
TEST(BenchPath, FollowsTheBaseDirectoryRules) {
    const struct {
        const char *config, *home, *expected;
    } cases[] = {
        {"/x/conf", "/home/u", "/x/conf/quillon/bench.yaml"},
        {nullptr, "/home/u", "/home/u/.config/quillon/bench.yaml"},
        {"", "/home/u", "/home/u/.config/quillon/bench.yaml"},
        {"relative/conf", "/home/u", "/home/u/.config/quillon/bench.yaml"},
        {nullptr, nullptr, ""},
    };
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copies the values before anything is changed, because setenv and unsetenv may invalidate the
    // pointers getenv gave. Afterwards those pointers serve only to tell an unset variable from an
    // empty one.
    const std::string keepConfig = savedConfig ? savedConfig : "", keepHome = savedHome ? savedHome : "";
    // setenv needs a real string, so a null stands for removing the variable. The 1 makes it
    // overwrite the value left by the case before.
    auto set = [](const char* name, const char* value) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const auto& c : cases) {
        set("XDG_CONFIG_HOME", c.config);
        set("HOME", c.home);
        // EXPECT and not ASSERT: an ASSERT would leave the function at the first mismatch, skip
        // the two restoring calls below and leave the changed environment to later tests in this
        // process.
        EXPECT_EQ(quillon::defaultBenchPath(), c.expected) << (c.config ? c.config : "(unset)");
    }
    set("XDG_CONFIG_HOME", savedConfig ? keepConfig.c_str() : nullptr);
    set("HOME", savedHome ? keepHome.c_str() : nullptr);
}

}  // namespace
