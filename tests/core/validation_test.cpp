// Validation and loading of relay programs: every message, the order in which
// faults are reported, and what a load leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "inputfile.h"
#include "interpreter.h"
#include "process.h"

namespace {

// Loader's single message for whatever stops a load outside its own checks: YAML syntax faults,
// values that do not convert after the checks have passed, and files that cannot be read. The
// tests compare it whole, so a change in wording shows up here first.
const std::string kLoadFailed = "Error: Fail to load file check syntax";

// A valid two-board program (the worked example); cases replace one line.
const char* const kWorked = R"(config:
  - board: A
    relaynumber: 4
    timebase: ms
    loop: true
  - board: B
    relaynumber: 8
    timebase: s
    loop: false
program:
  - board: A
    instructions:
      - inst: all
        state: 0
      - inst: k1
        state: 1
      - inst: time
        delay: 500
      - inst: k1
        state: 0
      - inst: time
        delay: 500
  - board: B
    instructions:
      - inst: mask
        commandarray: [1, 0, 1, 0, 1, 0, 1, 0]
      - inst: time
        delay: 2
      - inst: all
        state: 1
)";

// Ends with a line end, because withInstructions appends the program section straight to it;
// without that break "program:" would run into the loop value.
const char* const kOneConfig = R"(config:
  - board: A
    relaynumber: 4
    timebase: ms
    loop: true
)";

// One config A and one program A whose instruction list is `body`.
std::string withInstructions(const std::string& body) {
    // The caller supplies the list already indented: six spaces before each dash, eight before
    // further keys, and a line end on the last line. With less indentation the items would fall
    // outside 'instructions' and a case would fail for the wrong reason.
    return std::string(kOneConfig) + "program:\n  - board: A\n    instructions:\n" + body;
}

// Replaces the first occurrence and nothing after it, so `from` has to be long enough to hit the
// intended spot. For example "inst: k1\n        state: 1" picks the instruction that switches k1
// on, and "timebase: s" finds board B because board A's line reads "timebase: ms".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // A pattern that is no longer in the text is reported, since otherwise the case would quietly
    // test the unedited program. It is EXPECT because the ASSERT macros return without a value and
    // cannot be used in a function that returns a string.
    EXPECT_NE(at, std::string::npos) << from;
    // Calling replace at npos would throw std::out_of_range, so a missing pattern leaves the text
    // as it was.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Loads a text and gives back the stored message, empty when the text was accepted. The null
// second argument is what every Interpreter in these tests gets. Pairing is a separate call, so a
// program for a board without a config still counts as accepted here.
std::string loadMessage(const std::string& yaml) {
    // A validation fault is also printed; capturing it keeps the test log readable.
    testing::internal::CaptureStdout();
    Interpreter interp(Interpreter::FromText{yaml}, nullptr);
    // The text is dropped on purpose, but the call is needed to end the capture: googletest allows
    // one capture of standard output at a time, and the next load starts another.
    testing::internal::GetCapturedStdout();
    return interp.get_errorString();
}

// Googletest accepts only letters, digits and underscores in the name of a parameterised test, so
// other characters become underscores: "mask 1, x" turns into "mask_1__x". Different names can end
// up equal this way, which callers have to allow for.
std::string testName(const char* text) {
    std::string name;
    // The cast matters because isalnum is undefined for negative values, and a plain char may be
    // signed.
    for (const char* c = text; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// One row of a table: a whole document and the exact message its load must leave. Both the
// Validation and the Streaming suite use it.
struct Case {
    const char* name;
    std::string yaml;
    std::string message;  // empty: accepted
};

// Printed into the test's listed name (ctest -N) instead of a byte dump.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds the validation table. Cases start from a valid text and break it in a chosen place, so
// the expected message can be traced to that edit. The messages are spelled out here in full,
// which makes their wording part of what is tested.
std::vector<Case> validationCases() {
    const std::string w = kWorked;
    const std::string configMissing = "Error: 'config' section is missing or is not a sequence.";
    const std::string programMissing = "Error: 'program' section is missing or is not a sequence.";
    const std::string boardMsg = "Error: Each 'config' item must have a 'board' key of string type.";
    const std::string relayMsg = "Error: Each 'config' item must have a 'relaynumber' key of int type.";
    const std::string timebaseMsg = "Error: Each 'config' item must have a 'timebase' key of string type.";
    const std::string loopMsg = "Error: Each 'config' item must have a 'loop' key of bool type.";
    const std::string progBoardMsg = "Error: Each 'program' item must have a 'board' key of string type.";
    const std::string instructionsMsg =
        "Error: Each 'program' item must have an 'instructions' key of sequence type.";
    const std::string instMsg = "Error: Each instruction must have an 'inst' key of string type.";
    const std::string maskSeq = "Error: 'mask' instructions must have a 'commandarray' key of sequence type.";
    // Two different faults of a mask list: this one is for an element that is not a scalar at all,
    // such as [0] or ~, the next for a scalar that does not read as an integer, such as x.
    const std::string maskIntType = "Error: All elements in 'commandarray' must be of int type.";
    const std::string maskIntegers = "Error: All elements in 'commandarray' must be integers.";
    const std::string delayKey = "Error: 'time' instructions must have a 'delay' key of int type.";
    const std::string delayInt = "Error: 'delay' must be an integer for 'time' instruction.";
    // The worked example cut at "program:", so that configPart + programPart gives the whole text
    // again. Cases can then pair a sound half with a broken or missing one.
    const std::string programPart = w.substr(w.find("program:"));
    const std::string configPart = w.substr(0, w.find("program:"));

    // Where a name says "passes", the value gets through the check in question, which need not
    // mean that the load succeeds. "relaynumber: four" is a scalar and passes its check, then
    // fails to convert and ends in kLoadFailed, while "relaynumber: [4]" is stopped by the check
    // itself. Likewise a board named 12 is accepted although no program uses it, because a load
    // does not compare identifiers between the sections.
    return {
        {"worked example", w, ""},
        // Top level and sections.
        {"no config", programPart, configMissing},
        {"config a mapping", "config:\n  board: A\n" + programPart, configMissing},
        {"both missing", "other: 1\n", configMissing},
        {"empty file", "", configMissing},
        {"top level a sequence", "- config\n- program\n", configMissing},
        {"no program", configPart, programMissing},
        {"program a scalar", configPart + "program: 5\n", programMissing},
        {"program a mapping", configPart + "program:\n  board: A\n", programMissing},
        // Config items, each test in its order.
        {"board empty", replaced(w, "board: A\n    relaynumber", "board:\n    relaynumber"), boardMsg},
        {"board missing", replaced(w, "  - board: A\n    relaynumber", "  - relaynumber"), boardMsg},
        {"board a number", replaced(w, "board: A\n    relaynumber", "board: 12\n    relaynumber"), ""},
        {"config item a sequence", "config:\n  - [A, 4]\n" + programPart, boardMsg},
        {"config item null", "config:\n  -\n" + programPart, boardMsg},
        {"relaynumber missing", replaced(w, "    relaynumber: 4\n", ""), relayMsg},
        {"relaynumber a sequence", replaced(w, "relaynumber: 4", "relaynumber: [4]"), relayMsg},
        {"relaynumber a word passes", replaced(w, "relaynumber: 4", "relaynumber: four"), kLoadFailed},
        {"timebase missing", replaced(w, "    timebase: ms\n", ""), timebaseMsg},
        {"timebase empty", replaced(w, "timebase: ms", "timebase:"), timebaseMsg},
        {"timebase min", replaced(w, "timebase: s", "timebase: min"),
         "Error: 'timebase' must be either 'ms' or 's'. Found: min"},
        {"timebase MS", replaced(w, "timebase: ms", "timebase: MS"),
         "Error: 'timebase' must be either 'ms' or 's'. Found: MS"},
        {"loop missing", replaced(w, "    loop: false\n", ""), loopMsg},
        {"loop a mapping", replaced(w, "loop: false", "loop: {a: 1}"), loopMsg},
        // Order: the first failing test of one item before the next test.
        {"relaynumber before timebase",
         replaced(replaced(w, "    relaynumber: 4\n", ""), "timebase: ms", "timebase: x"), relayMsg},
        // Config faults come before program faults, wherever they are.
        {"config fault before program fault",
         replaced(replaced(w, "    loop: false\n", ""), "inst: all\n        state: 0", "inst: jump"),
         loopMsg},
        {"first config lacks relaynumber, program unknown instruction",
         replaced(replaced(w, "    relaynumber: 4\n", ""), "inst: k1\n        state: 1", "inst: k0\n        state: 1"),
         relayMsg},
        // Program items.
        {"program board missing", replaced(w, "  - board: B\n    instructions", "  - instructions"), progBoardMsg},
        {"program board empty", replaced(w, "  - board: B\n    instructions", "  - board:\n    instructions"),
         progBoardMsg},
        {"instructions missing", configPart + "program:\n  - board: A\n", instructionsMsg},
        {"instructions a mapping", configPart + "program:\n  - board: A\n    instructions:\n      inst: all\n",
         instructionsMsg},
        {"instructions empty sequence", configPart + "program:\n  - board: A\n    instructions: []\n", ""},
        {"program item a sequence", configPart + "program:\n  - [A]\n", progBoardMsg},
        // Instructions.
        {"inst missing", withInstructions("      - state: 1\n"), instMsg},
        {"inst a sequence", withInstructions("      - inst: [k1]\n        state: 1\n"), instMsg},
        {"inst empty", withInstructions("      - inst:\n        state: 1\n"), instMsg},
        {"relay without state", replaced(w, "inst: k1\n        state: 1", "inst: k1"),
         "Error: 'k1' instructions must have a 'state' key of int type."},
        {"relay state empty", withInstructions("      - inst: k3\n        state:\n"),
         "Error: 'k3' instructions must have a 'state' key of int type."},
        {"all state a word", withInstructions("      - inst: all\n        state: on\n"),
         "Error: 'state' must be an integer for 'all' instruction."},
        {"all state missing", withInstructions("      - inst: all\n"),
         "Error: 'all' instructions must have a 'state' key of int type."},
        {"relay state fraction", withInstructions("      - inst: k12\n        state: 1.5\n"),
         "Error: 'state' must be an integer for 'k12' instruction."},
        {"relay state a sequence", withInstructions("      - inst: k2\n        state: [1]\n"),
         "Error: 'k2' instructions must have a 'state' key of int type."},
        {"relay state 2 passes", withInstructions("      - inst: k16\n        state: 2\n"), ""},
        {"k16 state 1", withInstructions("      - inst: k16\n        state: 1\n"), ""},
        {"k10 and k9", withInstructions("      - inst: k10\n        state: 1\n      - inst: k9\n        state: 0\n"), ""},
        {"k17", withInstructions("      - inst: k17\n        state: 1\n"), "Error: Unknown instruction type: k17"},
        {"K1", withInstructions("      - inst: K1\n        state: 1\n"), "Error: Unknown instruction type: K1"},
        {"k0", withInstructions("      - inst: k0\n        state: 1\n"), "Error: Unknown instruction type: k0"},
        {"k01", withInstructions("      - inst: k01\n        state: 1\n"), "Error: Unknown instruction type: k01"},
        {"k 1", withInstructions("      - inst: k 1\n        state: 1\n"), "Error: Unknown instruction type: k 1"},
        {"a number as inst", withInstructions("      - inst: 7\n"), "Error: Unknown instruction type: 7"},
        {"time without delay", withInstructions("      - inst: time\n"), delayKey},
        {"time delay empty", withInstructions("      - inst: time\n        delay:\n"), delayKey},
        {"time delay fraction", withInstructions("      - inst: time\n        delay: 1.5\n"), delayInt},
        {"time delay beyond 32 bits", withInstructions("      - inst: time\n        delay: 2147483648\n"), delayInt},
        {"time delay negative passes", withInstructions("      - inst: time\n        delay: -5\n"), ""},
        {"time delay octal passes", withInstructions("      - inst: time\n        delay: 010\n"), ""},
        {"time ignores state", withInstructions("      - inst: time\n        state: 1\n"), delayKey},
        {"mask scalar", withInstructions("      - inst: mask\n        commandarray: 1\n"), maskSeq},
        {"mask missing", withInstructions("      - inst: mask\n"), maskSeq},
        {"mask 1, x", withInstructions("      - inst: mask\n        commandarray: [1, x]\n"), maskIntegers},
        {"mask nested sequence", withInstructions("      - inst: mask\n        commandarray: [1, [0]]\n"), maskIntType},
        {"mask null element", withInstructions("      - inst: mask\n        commandarray: [1, ~]\n"), maskIntType},
        {"mask type before value of a later element",
         withInstructions("      - inst: mask\n        commandarray: [x, [0]]\n"), maskIntegers},
        {"mask empty", withInstructions("      - inst: mask\n        commandarray: []\n"), ""},
        // Only the first fault of the program section.
        {"first program fault only",
         withInstructions("      - inst: time\n      - inst: k17\n        state: 1\n"), delayKey},
        {"faults of a later program item after earlier ones pass",
         replaced(w, "inst: all\n        state: 1", "inst: all\n        state: x"),
         "Error: 'state' must be an integer for 'all' instruction."},
        // A key looked up in a plain scalar is a fault of the YAML library.
        {"top level a scalar", "hello\n", kLoadFailed},
        {"config item a scalar", "config:\n  - A\n" + programPart, kLoadFailed},
        {"program item a scalar", configPart + "program:\n  - A\n", kLoadFailed},
        {"instruction a scalar", withInstructions("      - k1\n"), kLoadFailed},
        // Parsing faults after a successful validation.
        {"loop not a boolean", replaced(w, "loop: true", "loop: maybe"), kLoadFailed},
        {"loop 1 is no boolean", replaced(w, "loop: true", "loop: 1"), kLoadFailed},
        {"syntax error", "config: [\n", kLoadFailed},
    };
}

// Adds nothing to the base class; googletest needs a type of its own to tie the table to the test
// body below.
class Validation : public testing::TestWithParam<Case> {};

// Runs once per row. An accepted document is expected to leave an empty message, so valid and
// faulty rows go through the same comparison, and a failure prints the YAML that caused it.
TEST_P(Validation, GivesTheFirstFaultsMessage) {
    EXPECT_EQ(loadMessage(GetParam().yaml), GetParam().message) << GetParam().yaml;
}

INSTANTIATE_TEST_SUITE_P(Table, Validation, testing::ValuesIn(validationCases()),
                         [](const testing::TestParamInfo<Case>& p) {
                             // The row number keeps names unique even if two rows look alike once
                             // testName has replaced their punctuation, as duplicates are refused
                             // by googletest. The first row is listed as "worked_example_0".
                             return testName(p.param.name) + "_" + std::to_string(p.index);
                         });

// Checks the printed side of a fault, which loadMessage throws away.
TEST(Validation, MessageAlsoGoesToStandardOutputWithoutLineEnd) {
    testing::internal::CaptureStdout();
    Interpreter bad(Interpreter::FromText{withInstructions("      - inst: K1\n        state: 1\n")}, nullptr);
    // The comparison is with the whole captured text, so an added line end or a second message
    // would fail it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Unknown instruction type: K1");
    // A rejected text leaves no records behind, not even the config for board A, which was valid
    // in itself.
    EXPECT_TRUE(bad.get_conf().empty());
    EXPECT_TRUE(bad.get_boardprogram().empty());

    // Library faults and valid files write nothing.
    testing::internal::CaptureStdout();
    // Both loads share one capture: the unclosed bracket stops the YAML library, the worked
    // example loads. The single empty comparison below covers the two of them.
    Interpreter broken(Interpreter::FromText{"config: ["}, nullptr);
    Interpreter good(Interpreter::FromText{kWorked}, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(good.get_errorString(), "");
}

// ---- Reading as the text streams ----------------------------------------
// A load is worked out from the parser's events, without the document's
// tree; a document whose aliases make a cycle is read again and its events
// recorded whole before they are checked. Each case gives its message, and
// both ways of reading agree on every message and every record.

// Everything a load leaves behind, as one text to compare.
std::string outcome(const std::string& yaml) {
    // The capture spans the constructor, where the load happens, and ends while the first line of
    // the result is being put together. Message and printed text both go into the result, so two
    // ways of reading that agree on one but not the other still compare unequal.
    testing::internal::CaptureStdout();
    Interpreter interp(Interpreter::FromText{yaml}, nullptr);
    std::ostringstream s;
    s << "error [" << interp.get_errorString() << "] printed [" << testing::internal::GetCapturedStdout() << "]\n";
    // Records are written in the order the interpreter holds them, so a change of order counts as
    // a difference too.
    for (const config& c : interp.get_conf())
        s << "config " << c.id << " " << c.relaynumber << " " << c.timebase << " " << c.loop << "\n";
    for (const boardprogram& bp : interp.get_boardprogram()) {
        // Both sizes are written because the loop below stops at the shorter list; a surplus on
        // either side would otherwise go unnoticed.
        s << "program " << bp.id << " " << bp.program.size() << " " << bp.steps.size() << "\n";
        // An instruction and the step at the same index are printed together, which ties the two
        // lists to each other position by position.
        for (std::size_t i = 0; i < bp.program.size() && i < bp.steps.size(); ++i) {
            const inst& in = bp.program[i];
            const auto& step = bp.steps[i];
            s << "  " << in.function << " [" << in.stringparameter << "] " << in.intparameter << " [";
            // The comma after every element keeps lists apart that would otherwise print alike: 1,
            // 0 gives "1,0," and a single 10 gives "10,".
            for (const auto v : in.arrayparameter) s << v << ",";
            s << "] step " << static_cast<int>(step.kind) << " " << step.relay << " " << step.on << "\n";
        }
    }
    return s.str();
}

// The same document with a cycle under a key nothing looks up: it cannot be
// judged as it streams, so the whole document is recorded and read that way.
// `yaml` is a mapping whose first line is one of its keys.
std::string readWhole(const std::string& yaml) {
    // A document in flow style has no room for a line in front, so the extra key goes just inside
    // the brace: "{config: ..." becomes "{zz_cycle: &zz_cycle [*zz_cycle], config: ...". The key
    // has to come first and must not be one the checks look up, or it would change the result that
    // is being compared.
    if (!yaml.empty() && yaml[0] == '{') return "{zz_cycle: &zz_cycle [*zz_cycle], " + yaml.substr(1);
    return "zz_cycle: &zz_cycle [*zz_cycle]\n" + yaml;
}

// Builds the table for the two ways of reading. Its rows concentrate on what is hard to judge
// while the text goes by: repeated keys, sections and keys in an unusual order, and aliases to
// parts read earlier.
std::vector<Case> streamingCases() {
    const std::string w = kWorked;
    const std::string programPart = w.substr(w.find("program:"));
    const std::string configPart = w.substr(0, w.find("program:"));
    // A program section whose first instruction is unknown, and below it a config section whose
    // board B has no 'loop'. Joined with the program part in front, they show that the config
    // fault is reported even though the program fault stands earlier in the text.
    const std::string badInst = replaced(programPart, "inst: all\n        state: 0", "inst: jump");
    const std::string noLoop = replaced(configPart, "    loop: false\n", "");
    // Anchors for the alias rows, placed at the top because YAML requires an anchor to come before
    // its aliases. The list blink holds four instructions, and its first one is itself an alias
    // whose state is another alias. The 'junk' key nests further aliases under a name the checks
    // do not look up, so they have to be stepped over without any effect.
    const std::string defs = "defs:\n"
                             "  cfg: &cfg {board: A, relaynumber: 4, timebase: ms, loop: true}\n"
                             "  on: &on 1\n"
                             "  k: &k board\n"
                             "  arr: &arr [1, 0, 1]\n"
                             "  first: &first {inst: all, state: *on}\n"
                             "  blink: &blink\n"
                             "    - *first\n"
                             "    - {inst: k2, state: *on, junk: [*arr, {deep: *first}]}\n"
                             "    - {inst: mask, commandarray: *arr}\n"
                             "    - {inst: time, delay: 5}\n";
    // Several rows hold two faults and thereby fix which one wins. With "relaynumber: four" and
    // "inst: jump", the unknown instruction is reported, since values are converted after both
    // sections have been checked. With an instruction that is a plain scalar next to a faulty one,
    // the earlier of the two decides. "<<" is not expanded, so a relaynumber that could come only
    // through a merge counts as missing.
    return {
        {"worked example", w, ""},
        // Only the first of two equal keys counts.
        {"second config ignored", w + "config: 5\n", ""},
        {"first config decides", "config: 5\n" + w, "Error: 'config' section is missing or is not a sequence."},
        {"second board of an item ignored", replaced(w, "board: A\n    relaynumber", "board: A\n    board: [x]\n    relaynumber"), ""},
        {"first board of an item decides", replaced(w, "board: A\n    relaynumber", "board: [x]\n    board: A\n    relaynumber"), "Error: Each 'config' item must have a 'board' key of string type."},
        {"second inst ignored", replaced(w, "inst: k1\n        state: 1", "inst: k1\n        inst: bogus\n        state: 1"), ""},
        {"first state decides", replaced(w, "inst: k1\n        state: 1", "inst: k1\n        state: x\n        state: 1"), "Error: 'state' must be an integer for 'k1' instruction."},
        // Faults by the checks' order, not the file's.
        {"program section first", programPart + configPart, ""},
        {"config fault after program fault in the file", badInst + noLoop, "Error: Each 'config' item must have a 'loop' key of bool type."},
        {"program fault beats a relay count that does not convert",
         replaced(configPart, "relaynumber: 4", "relaynumber: four") + badInst, "Error: Unknown instruction type: jump"},
        {"program missing beats a config fault", noLoop, "Error: 'program' section is missing or is not a sequence."},
        {"program not a sequence after config fault", noLoop + "program: 3\n", "Error: 'program' section is missing or is not a sequence."},
        {"board of a program item after its instructions",
         configPart + "program:\n  - instructions:\n      - inst: bogus\n", "Error: Each 'program' item must have a 'board' key of string type."},
        {"instruction keys in any order", replaced(w, "inst: k1\n        state: 1", "state: 1\n        inst: k1"), ""},
        {"plain-scalar instruction after a fault", withInstructions("      - state: 1\n      - k1\n"), "Error: Each instruction must have an 'inst' key of string type."},
        {"fault after a plain-scalar instruction", withInstructions("      - k1\n      - state: 1\n"), "Error: Fail to load file check syntax"},
        {"plain-scalar instruction of a program item without board",
         configPart + "program:\n  - instructions:\n      - k1\n", "Error: Each 'program' item must have a 'board' key of string type."},
        {"plain-scalar config item after a faulty one", "config:\n  - {board: A}\n  - A\n" + programPart, "Error: Each 'config' item must have a 'relaynumber' key of int type."},
        {"element type after a bad value", withInstructions("      - inst: mask\n        commandarray: [[0], x]\n"), "Error: All elements in 'commandarray' must be of int type."},
        {"later instruction after a bad mask", withInstructions("      - inst: mask\n        commandarray: [x]\n      - inst: k99\n"), "Error: All elements in 'commandarray' must be integers."},
        // Anchors and aliases, wherever the checks look.
        {"aliases everywhere",
         defs + "config:\n  - *cfg\nprogram:\n  - board: A\n    instructions: *blink\n", ""},
        {"an instruction list shared by two boards",
         defs + "config:\n  - *cfg\n  - {board: B, relaynumber: 8, timebase: s, loop: false}\n"
                "program:\n  - board: A\n    instructions: *blink\n  - board: B\n    instructions: *blink\n",
         ""},
        {"an alias as a key", defs + "config:\n  - *k : A\n    relaynumber: 4\n    timebase: ms\n    loop: true\n" + programPart, ""},
        {"a container alias as a key", defs + "config:\n  - *cfg : A\n    relaynumber: 4\n    timebase: ms\n    loop: true\n" + programPart, "Error: Each 'config' item must have a 'board' key of string type."},
        {"an alias to a bad state", "bad: &bad x\n" + withInstructions("      - inst: k1\n        state: *bad\n"), "Error: 'state' must be an integer for 'k1' instruction."},
        {"a config item that is an alias to a scalar", "s: &s A\nconfig:\n  - *s\n" + programPart, "Error: Fail to load file check syntax"},
        {"a config item that is an alias to a sequence", "s: &s [A]\nconfig:\n  - *s\n" + programPart, "Error: Each 'config' item must have a 'board' key of string type."},
        {"a section used again under another key", replaced(w, "config:", "config: &c") + "again: *c\n", ""},
        {"program items as config items", "program: &p\n  - board: A\n    instructions: []\nconfig: *p\n", "Error: Each 'config' item must have a 'relaynumber' key of int type."},
        {"an anchored section", replaced(w, "program:", "program: &p"), ""},
        {"an anchor on a key", replaced(w, "config:", "&kk config:"), ""},
        {"a mask element from an alias", defs + replaced(w, "commandarray: [1, 0, 1, 0, 1, 0, 1, 0]", "commandarray: [*on, 0, *on]"), ""},
        {"a mask element alias to a sequence", defs + replaced(w, "commandarray: [1, 0, 1, 0, 1, 0, 1, 0]", "commandarray: [1, *arr]"), "Error: All elements in 'commandarray' must be of int type."},
        {"merge keys are only keys",
         "base: &base {relaynumber: 4, timebase: ms, loop: true}\nconfig:\n  - <<: *base\n    board: A\n" + programPart, "Error: Each 'config' item must have a 'relaynumber' key of int type."},
        // Keys and values as the library reads them.
        {"quoted keys and tags",
         replaced(replaced(replaced(w, "config:", "\"config\": !!seq"), "inst: k1\n        state: 1", "'inst': !!str k1\n        state: !!int 1"),
                  "delay: 2", "delay: '2'"),
         ""},
        {"flow style throughout",
         "{config: [{board: A, relaynumber: 0x4, timebase: ms, loop: yes}], program: [{board: A, instructions: "
         "[{inst: all, state: '1 '}, {inst: k16, state: -0}, {inst: time, delay: 010}, {inst: mask, commandarray: []}]}]}",
         ""},
        {"a complex key", "? [config]\n: 1\n" + w, ""},
        {"a null key", "~: 1\n" + w, ""},
        {"a null section", "config:\n" + programPart, "Error: 'config' section is missing or is not a sequence."},
        {"only the first document", w + "---\nconfig: 5\n", ""},
        {"a syntax fault in a second document", w + "---\n[: {\n", ""},
        {"loop words", replaced(replaced(w, "loop: true", "loop: On"), "loop: false", "loop: NO"), ""},
        {"state texts kept as written", withInstructions("      - inst: all\n        state: '1 '\n      - inst: all\n        state: 0x1\n"), ""},
    };
}

// A suite separate from Validation although the parameter type is the same, because its rows are
// loaded in both ways.
class Streaming : public testing::TestWithParam<Case> {};

TEST_P(Streaming, GivesItsMessageStreamedOrReadWhole) {
    const std::string& yaml = GetParam().yaml;
    // The fixed message is needed besides the comparison below: two ways of reading could agree
    // with each other and both be wrong.
    EXPECT_EQ(loadMessage(yaml), GetParam().message) << yaml;
    // Compares everything outcome writes, so records and steps must match as well as the message.
    EXPECT_EQ(outcome(yaml), outcome(readWhole(yaml))) << yaml;
}

INSTANTIATE_TEST_SUITE_P(Table, Streaming, testing::ValuesIn(streamingCases()),
                         [](const testing::TestParamInfo<Case>& p) {
                             // Same scheme as for the Validation table, with the row number
                             // guarding against equal names.
                             return testName(p.param.name) + "_" + std::to_string(p.index);
                         });

// Edits of the worked example and of a program full of aliases, below its
// first line (which keeps readWhole's key in front harmless): values
// swapped for others of every kind, lines dropped, doubled and swapped.
TEST(Streaming, EditedProgramsLoadTheSameStreamedOrReadWhole) {
    // The first base has no anchors, the second is built around them: an instruction reused inside
    // its own list, and that list shared by two boards. Both begin with the line "config:", which
    // the edits leave alone.
    const std::vector<std::string> bases = {
        kWorked,
        "config:\n  - &cfg\n    board: A\n    relaynumber: 4\n    timebase: ms\n    loop: true\n"
        "program:\n  - board: A\n    instructions: &list\n      - &one\n        inst: k1\n        state: &on 1\n"
        "      - inst: mask\n        commandarray: &arr [1, *on, 0]\n      - *one\n"
        "  - board: B\n    instructions: *list\n"
        "extra:\n  - *cfg\n  - {board: B, relaynumber: 4, timebase: s, loop: false}\n"};
    // A mix meant to hit every kind of check: nothing, null, integers in several spellings, words,
    // sequences, mappings, aliases, new anchors, and 2147483648, one more than a 32-bit integer
    // holds. The aliases refer to anchors of the second base; put into the first one they have no
    // anchor and make a library fault.
    const std::vector<std::string> values = {"",      "~",        "1",     "x",       "k17",      "'1'",      "0x10",
                                             "-3",    "[]",       "[1, x]", "{a: 1}", "[[0]]",    "*on",      "*arr",
                                             "*one",  "*cfg",     "*list", "&an 1",   "&an [1]",  "all",      "mask",
                                             "time",  "ms",       "s",     "true",    "k1",       "2147483648", "B"};
    // The fixed seed makes the run repeatable. The raw output of mt19937 is laid down by the C++
    // standard, unlike that of the standard distributions, so taking it modulo a size gives the
    // same choices with any standard library.
    std::mt19937 random(7);
    int loaded = 0;
    // Rounds alternate between the two bases, 1500 for each, and start again from the unedited
    // text, so edits do not pile up over rounds.
    for (int n = 0; n < 3000; ++n) {
        std::vector<std::string> lines;
        std::istringstream in(bases[n % bases.size()]);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // One to three edits: 1 plus a remainder of 0, 1 or 2. Later edits work on the result of
        // earlier ones, so a doubled line may then have one of its copies changed.
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            const std::size_t at = 1 + random() % (lines.size() - 1);
            switch (random() % 4) {
            case 0: {
                // Swaps the value after the first colon and space, keeping key and indentation: "
                // relaynumber: 4" may become "    relaynumber: x". Lines such as "program:" have
                // no space after the colon and are left alone. In a line in flow style the rest of
                // the line goes too, closing brace included.
                const auto colon = lines[at].find(": ");
                if (colon != std::string::npos) lines[at] = lines[at].substr(0, colon + 2) + values[random() % values.size()];
                break;
            }
            case 1: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
            // Doubles the line in place, which gives a repeated key or a repeated list item,
            // depending on the line.
            case 2: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), lines[at]); break;
            default:
                // Swaps with the line below; the last line has none and stays as it is. As `at` is
                // at least 1, the first line is not moved.
                if (at + 1 < lines.size()) std::swap(lines[at], lines[at + 1]);
            }
            // With a single line left, the next edit would compute a remainder by lines.size() -
            // 1, which is zero.
            if (lines.size() < 2) break;
        }
        std::string yaml;
        for (const auto& line : lines) yaml += line + "\n";
        const std::string streamed = outcome(yaml);
        // ASSERT ends the test at the first difference and prints the edited program, which is
        // enough to repeat the case by hand.
        ASSERT_EQ(streamed, outcome(readWhole(yaml))) << yaml;
        // Counts the texts that loaded: outcome begins with "error [" and the message, so a text
        // starting with "error []" had none. Searching backwards from position 0 tests for that
        // beginning without scanning the rest.
        loaded += streamed.rfind("error []", 0) == 0;
    }
    // The edits leave enough programs valid for the records to be compared too.
    EXPECT_GT(loaded, 100);
}

// Here the cycle lies under keys the checks do look up, unlike the one readWhole adds, so it has
// to be followed as far as they ask.
TEST(Streaming, CyclesAreFollowedToTheirEnd) {
    // The program item is its own instruction, through its list's anchor.
    Interpreter interp(Interpreter::FromText{"config:\n  - {board: A, relaynumber: 4, timebase: ms, loop: false}\n"
                                             "program: &p\n  - {board: A, inst: all, state: 1, instructions: *p}\n"},
                       nullptr);
    ASSERT_EQ(interp.get_errorString(), "");
    const auto programs = interp.get_boardprogram();
    ASSERT_EQ(programs.size(), 1u);
    // The alias leads back to the program sequence, which has one item. Read as an instruction
    // list it therefore gives one instruction, taken from the item's own 'inst' and 'state', and
    // its 'instructions' key is not followed again.
    ASSERT_EQ(programs[0].program.size(), 1u);
    EXPECT_EQ(programs[0].program[0].function, "all");
    EXPECT_EQ(programs[0].program[0].stringparameter, "1");
    // The one config item is the config sequence itself, and a sequence has no 'board'. The empty
    // program section is there because a missing one would be reported before any fault in a
    // config item.
    EXPECT_EQ(loadMessage("config: &c [*c]\nprogram: []\n"),
              "Error: Each 'config' item must have a 'board' key of string type.");
}

// ---- Loading from files, parsing and pairing ----------------------------

class ProgramFile {
public:
    // Writes the text to a file inside the object's own temporary directory and keeps the path
    // that write returns.
    explicit ProgramFile(const std::string& text) : path_(dir.write("program.yaml", text)) {}
    std::string path() const { return path_; }

private:
    // Must stay declared before path_: members are initialised in the order of their declaration,
    // and the initialiser of path_ already calls dir.write.
    testsupport::TempDir dir;
    std::string path_;
};

// Makes a text that passes validation for any lists of plain identifiers, duplicates included, so
// that a test reaches match_conf_prog with exactly the mismatch it wants.
std::string pairProgram(const std::vector<std::string>& configIds, const std::vector<std::string>& programIds) {
    std::string text = "config:\n";
    // Doubled before use, so the configs get 4, 8, 16 and so on. The differing counts let a test
    // tell which config a program was given, even where the identifiers alone would not show it.
    int relays = 2;
    for (const auto& id : configIds)
        text += "  - board: " + id + "\n    relaynumber: " + std::to_string(relays *= 2) +
                "\n    timebase: ms\n    loop: false\n";
    text += "program:\n";
    // A single one-unit delay per program, just enough for a valid instruction list.
    for (const auto& id : programIds)
        text += "  - board: " + id + "\n    instructions:\n      - inst: time\n        delay: 1\n";
    return text;
}

// Covers loads by path rather than from a text. Whatever is wrong with the file, the caller sees
// the same message; inputFileProblem is asked directly for the more exact reason.
TEST(Loading, UnreadableFilesFailWithTheSyntaxMessage) {
    ProgramFile syntax("config: [\n  - board: A\n");
    // Only the path is put together; nothing is created there.
    const std::string missing = (std::filesystem::temp_directory_path() / "quillon-no-such-file.yaml").string();
    // A directory opens like a file but fails on the first read; a device
    // that never ends is read only until it stops making sense.
    const std::string directory = std::filesystem::temp_directory_path().string();
    // A FIFO is refused at once instead of waiting for a writer, and a file
    // over the size limit (sparse here) before a byte of it is parsed.
    ProgramFile fifo("");
    // The regular file has to go first, since mkfifo fails if the path already exists. Creating it
    // through ProgramFile was only a way to get a path in a temporary directory.
    std::filesystem::remove(fifo.path());
    // ASSERT, because without the FIFO the checks below would be testing a missing file instead.
    ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
    ProgramFile huge("config: []\n");
    // One byte over the limit, the smallest size that has to be refused. What was written before
    // is valid YAML syntax, so the refusal comes from the size and not from the content.
    std::filesystem::resize_file(huge.path(), quillon::kMaxProgramBytes + 1);
    EXPECT_EQ(quillon::inputFileProblem(huge.path(), quillon::kMaxProgramBytes), "larger than the 16 MiB limit");
    EXPECT_EQ(quillon::inputFileProblem(fifo.path(), quillon::kMaxProgramBytes), "not a regular file");
    for (const std::string& path :
         {missing, syntax.path(), directory, std::string("/dev/zero"), fifo.path(), huge.path()}) {
        Interpreter interp(path, nullptr);
        EXPECT_EQ(interp.get_errorString(), kLoadFailed) << path;
        EXPECT_TRUE(interp.get_boardprogram().empty());
        EXPECT_TRUE(interp.get_conf().empty());
        // With no configs and no programs the counts agree and nothing is duplicated, so matching
        // reports success, 1, even after a failed load. A caller therefore has to look at the
        // load's message and cannot rely on this result.
        EXPECT_EQ(interp.match_conf_prog(), 1);
        EXPECT_EQ(interp.get_errorString(), kLoadFailed);  // success clears nothing
        // Starting is what fails when there are no programs, and unlike matching it replaces the
        // stored message.
        EXPECT_EQ(interp.create_thread(), -1);
        EXPECT_EQ(interp.get_errorString(), "Error: No thread to start");
    }
}

// Follows the worked example from a file into the records, field by field, where the tables above
// look at messages alone.
TEST(Loading, ParsesTheWorkedExample) {
    ProgramFile file(kWorked);
    Interpreter interp(file.path(), nullptr);
    ASSERT_EQ(interp.get_errorString(), "");

    const auto conf = interp.get_conf();
    // The size checks are ASSERTs because the lines after them index into the vector.
    ASSERT_EQ(conf.size(), 2u);
    EXPECT_EQ(conf[0].id, "A");
    EXPECT_EQ(conf[0].relaynumber, 4);
    EXPECT_EQ(conf[0].timebase, "ms");
    EXPECT_TRUE(conf[0].loop);
    EXPECT_EQ(conf[1].id, "B");
    EXPECT_EQ(conf[1].relaynumber, 8);
    EXPECT_EQ(conf[1].timebase, "s");
    EXPECT_FALSE(conf[1].loop);

    // Not const, as the end of the test changes an element to show that the interpreter is
    // unaffected.
    auto programs = interp.get_boardprogram();
    ASSERT_EQ(programs.size(), 2u);
    // Before pairing every configuration is empty and no board is bound.
    EXPECT_EQ(programs[0].configuration.relaynumber, 0);
    EXPECT_EQ(programs[0].board, nullptr);
    const auto& a = programs[0].program;
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].function, "all");
    // The state of 'all' is kept as text in stringparameter, whereas that of a single relay such
    // as k1 is converted into intparameter. Code reading these records has to choose the field by
    // the function's name.
    EXPECT_EQ(a[0].stringparameter, "0");
    EXPECT_EQ(a[1].function, "k1");
    EXPECT_EQ(a[1].intparameter, 1);
    EXPECT_EQ(a[2].function, "time");
    EXPECT_EQ(a[2].intparameter, 500);
    const auto& b = programs[1].program;
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].function, "mask");
    // A mask keeps its list in the order written, one integer per element.
    EXPECT_EQ(b[0].arrayparameter, (std::vector<std::int32_t>{1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(b[2].stringparameter, "1");
    EXPECT_TRUE(b[2].arrayparameter.empty());

    // Getters hand out copies.
    programs[0].id = "changed";
    // A fresh call still gives "A", so the change above reached the caller's copy and not the
    // interpreter's own record.
    EXPECT_EQ(interp.get_boardprogram()[0].id, "A");
}

TEST(Loading, ParsesIntegerFormsAsTheLibraryReadsThem) {
    // Pairs of a text and the number it must give. A leading 0 means octal, so 010 is 8, and 0x
    // means hexadecimal, so 0x1F is 31. The two extremes of a 32-bit integer are included; the
    // lower one is written as a subtraction because 2147483648, the number the minus sign would
    // apply to, does not fit in that type.
    const std::vector<std::pair<std::string, std::int32_t>> delays = {
        {"010", 8},          {"-5", -5},      {"0x1F", 31},           {"-0x10", -16},
        {"+5", 5},           {"'12'", 12},    {"123456789", 123456789}, {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1}, {"0", 0}, {"-0", 0},
    };
    std::string body;
    // One instruction per pair in table order, so that instruction i belongs to delays[i] in the
    // check further down.
    for (const auto& [text, value] : delays) body += "      - inst: time\n        delay: " + text + "\n";
    // Three more instructions follow the delays, at delays.size(), + 1 and + 2. Adding one here
    // means changing the expected size below.
    body += "      - inst: all\n        state: 2\n"
            "      - inst: k5\n        state: 0x1\n"
            "      - inst: mask\n        commandarray: [1, 0, 1]\n";
    Interpreter interp(Interpreter::FromText{withInstructions(body)}, nullptr);
    ASSERT_EQ(interp.get_errorString(), "");
    const auto p = interp.get_boardprogram().at(0).program;
    ASSERT_EQ(p.size(), delays.size() + 3);
    for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(p[i].intparameter, delays[i].second) << delays[i].first;
    // The text "2" is kept as written, while the 0x1 of k5 on the next line is expected as the
    // number 1.
    EXPECT_EQ(p[delays.size()].stringparameter, "2");
    EXPECT_EQ(p[delays.size() + 1].intparameter, 1);
    EXPECT_EQ(p[delays.size() + 2].arrayparameter, (std::vector<std::int32_t>{1, 0, 1}));

    // Texts the library does not read as 32-bit integers.
    for (const std::string text : {"08", "1e3", "2147483648", "-2147483649", "' 7'", "1_000", "0b1", "'-'", "''"}) {
        // "08" fails because the leading 0 selects octal, which has no digit 8, and the two long
        // numbers lie just outside the 32-bit range. Quotes are not the problem, as '12' is
        // accepted above; ' 7' fails because of its leading space, although the Streaming table
        // accepts '1 ' with a trailing one as a state.
        EXPECT_EQ(loadMessage(withInstructions("      - inst: time\n        delay: " + text + "\n")),
                  "Error: 'delay' must be an integer for 'time' instruction.")
            << text;
    }
}

// One row of the pairing table: identifiers for pairProgram, in the order they are written, and
// what matching them must give.
struct PairCase {
    const char* name;
    std::vector<std::string> configs;
    std::vector<std::string> programs;
    // What match_conf_prog returns: 1 if all programs found their config, -1 if not.
    int result;
    // The stored message after matching, empty for a match.
    std::string message;
};

// Lets googletest show the row's name where it prints the parameter, as for Case.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class Pairing : public testing::TestWithParam<PairCase> {};

TEST_P(Pairing, MatchesConfigsAndPrograms) {
    const PairCase& c = GetParam();
    Interpreter interp(Interpreter::FromText{pairProgram(c.configs, c.programs)}, nullptr);
    // The text itself must load, duplicates included; otherwise the result below would say nothing
    // about pairing.
    ASSERT_EQ(interp.get_errorString(), "");
    EXPECT_EQ(interp.match_conf_prog(), c.result);
    EXPECT_EQ(interp.get_errorString(), c.message);
    // After a failed match the configurations may be filled in part, which the last test looks at,
    // so the loop below holds for matched rows alone.
    if (c.result != 1) return;
    const auto conf = interp.get_conf();
    for (const auto& p : interp.get_boardprogram()) {
        EXPECT_EQ(p.configuration.id, p.id);
        // Looks the config up by identifier and not by position. In the crossed row, program B
        // comes first but must carry the 8 relays of the second config, not the 4 of the first.
        const auto it = std::find_if(conf.begin(), conf.end(), [&](const config& k) { return k.id == p.id; });
        ASSERT_NE(it, conf.end());
        EXPECT_EQ(p.configuration.relaynumber, it->relaynumber);
    }
}

// The rows also fix the order of the checks: counts first, then duplicate configs, then duplicate
// programs, then programs without a config. A, A, B against a single A reports the count, and A, A
// against A, A reports the configs. No row number is added to the names here, so they must stay
// distinct once punctuation is replaced.
INSTANTIATE_TEST_SUITE_P(
    Table, Pairing,
    testing::Values(
        PairCase{"same order", {"A", "B"}, {"A", "B"}, 1, ""},
        PairCase{"crossed order", {"A", "B"}, {"B", "A"}, 1, ""},
        PairCase{"duplicate config", {"A", "A"}, {"A", "B"}, -1, "Error : Same board identifier for different config"},
        PairCase{"duplicates everywhere: configs first", {"A", "A"}, {"A", "A"}, -1,
                 "Error : Same board identifier for different config"},
        PairCase{"duplicate program", {"A", "B"}, {"A", "A"}, -1, "Error : Same board identifier for different program"},
        PairCase{"program without config", {"A", "B"}, {"A", "C"}, -1, "Error : Please match configs and programs"},
        PairCase{"counts differ", {"A", "B"}, {"A"}, -1, "Error : Please match configs and programs"},
        PairCase{"count checked before duplicates", {"A", "A", "B"}, {"A"}, -1,
                 "Error : Please match configs and programs"},
        PairCase{"identifiers are case-sensitive", {"a"}, {"A"}, -1, "Error : Please match configs and programs"}),
    [](const testing::TestParamInfo<PairCase>& p) { return testName(p.param.name); });

// A failed match does not undo what it has done: A keeps the configuration it was given, while C,
// which has no config, stays at the empty values from before pairing. Code that uses the
// configurations therefore has to check the result first.
TEST(Pairing, UnmatchedProgramKeepsAnEmptyConfiguration) {
    Interpreter interp(Interpreter::FromText{pairProgram({"A", "B"}, {"A", "C"})}, nullptr);
    ASSERT_EQ(interp.match_conf_prog(), -1);
    const auto programs = interp.get_boardprogram();
    EXPECT_EQ(programs.at(0).configuration.id, "A");
    EXPECT_EQ(programs.at(1).configuration.id, "");
    EXPECT_EQ(programs.at(1).configuration.relaynumber, 0);
    EXPECT_EQ(programs.at(1).configuration.timebase, "");
    EXPECT_FALSE(programs.at(1).configuration.loop);
}

}  // namespace
