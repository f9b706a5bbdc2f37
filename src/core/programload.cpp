// Relay programs: loading. Reading, validation with exact messages, parsing
// (each instruction also compiled into the step the workers run), pairing
// and binding. A load reads the text as it streams (programstream.cpp); the
// tree walk here serves the documents that stream cannot judge. The workers
// are in programrun.cpp.
#include "interpreter.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <istream>
#include <utility>

#include "inputfile.h"
#include "platform.h"
#include "programrun.h"
#include "programstream.h"
#include "serialrelay.h"

namespace {

const char* const kLoadFailed = "Error: Fail to load file check syntax";

using quillon::detail::relayNumber;
namespace message = quillon::detail::message;

// Lookups go through const nodes: a non-const lookup would silently turn a
// sequence into a map, and on a null node it would invent the key.
bool isScalar(const YAML::Node& node) { return node.IsDefined() && node.IsScalar(); }
bool isSequence(const YAML::Node& node) { return node.IsDefined() && node.IsSequence(); }

// The library's integer conversion, as<std::int32_t>(): throws its
// conversion fault when the text is no 32-bit integer.
std::int32_t toInt(const YAML::Node& node) {
    std::int32_t value = 0;
    if (node.IsScalar() && quillon::detail::toInt32(node.Scalar(), value)) return value;
    return node.as<std::int32_t>();
}

bool isInteger(const YAML::Node& node) {
    std::int32_t value = 0;
    return quillon::detail::toInt32(node.Scalar(), value);
}

}  // namespace

bool isRelayName(const std::string& text) { return relayNumber(text) != 0; }

namespace {

// A file buffer whose failed reads end the input instead of throwing.
// libstdc++'s file buffer throws std::ios_base::failure when a read fails (a
// path that opens but cannot be read, such as a directory), and yaml-cpp
// reads through the buffer directly: the exception would leave its reader
// without freeing the reader's buffer, and end the program.
class ProgramFileBuffer : public std::filebuf {
public:
    bool readFailed() const { return failed; }

protected:
    int_type underflow() override {
        try {
            return std::filebuf::underflow();
        } catch (const std::ios_base::failure&) {
            failed = true;
            return traits_type::eof();
        }
    }
    std::streamsize xsgetn(char_type* s, std::streamsize n) override {
        try {
            return std::filebuf::xsgetn(s, n);
        } catch (const std::ios_base::failure&) {
            failed = true;
            return 0;
        }
    }

private:
    bool failed = false;
};

// A read-only stream buffer over text the caller keeps alive.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

Interpreter::Interpreter(std::string file, bool* threadstarted_, LoadMessages messages)
    : threadstarted(threadstarted_), loadMessages(messages) {
    // As YAML::LoadFile, reading as it goes; a file that cannot be opened or
    // read is the library's own BadFile fault.
    load([&file](const std::function<void(std::istream&)>& read) {
        // Only a regular file within the size limit: a FIFO would block here
        // for ever, and a huge file would take gigabytes to parse.
        if (!quillon::inputFileProblem(file, quillon::kMaxProgramBytes).empty()) throw YAML::BadFile(file);
        ProgramFileBuffer buffer;
        if (buffer.open(file, std::ios::in | std::ios::binary) == nullptr) throw YAML::BadFile(file);
        std::istream in(&buffer);
        read(in);
        if (buffer.readFailed()) throw YAML::BadFile(file);
    });
}

Interpreter::Interpreter(FromText text, bool* threadstarted_) : threadstarted(threadstarted_) {
    load([&text](const std::function<void(std::istream&)>& read) {
        TextBuffer buffer(text.yaml);
        std::istream in(&buffer);
        read(in);
    });
}

void Interpreter::setError(std::string text) {
    std::lock_guard<std::mutex> guard(errorLock);
    errorString = std::move(text);
}

std::string Interpreter::get_errorString() {
    std::lock_guard<std::mutex> guard(errorLock);
    return errorString;
}

void Interpreter::load(const Input& input) {
    using Outcome = quillon::detail::StreamedProgram::Outcome;
    // What the load kept aside (a program item's instructions in compact
    // form until it ends; the whole tree when it needs one) is gone once it
    // returns: that memory goes back to the system, not only to the heap.
    struct GiveBack {
        ~GiveBack() { quillon::platform::releaseFreeMemory(); }
    } giveBack;
    try {
        quillon::detail::StreamedProgram read;
        input([&read](std::istream& in) { read = quillon::detail::streamProgram(in); });
        switch (read.outcome) {
        case Outcome::Loaded:
            configs = std::move(read.configs);
            boardprograms = std::move(read.programs);
            return;
        case Outcome::Invalid: return failValidation(std::move(read.message));
        case Outcome::LibraryFault: return failLoad();
        case Outcome::NeedsTree: break;
        }
    } catch (const YAML::Exception&) {
        return failLoad();
    }
    loadTree(input);
}

void Interpreter::failValidation(std::string message) {
    configs.clear();
    boardprograms.clear();
    setError(std::move(message));
    if (loadMessages == LoadMessages::ToStandardOutput) {
        std::cout << get_errorString() << std::flush;
        loadMessagePrinted = true;
    }
}

void Interpreter::loadTree(const Input& input) {
    // The parse tree takes about ninety times the file's size and nothing
    // reads it after loading: it lives only in here.
    try {
        YAML::Node prog;
        input([&prog](std::istream& in) { prog = YAML::Load(in); });
        if (!validateYAML(prog)) return failValidation(get_errorString());
        const YAML::Node& doc = prog;
        const YAML::Node configSection = doc["config"];
        if (configSection.IsSequence()) {
            for (const auto& item : configSection) configs.push_back(parse_conf(item));
        } else {
            configs.clear();
        }
        const YAML::Node programSection = doc["program"];
        if (programSection.IsSequence()) {
            for (const auto& item : programSection) {
                const YAML::Node& cItem = item;
                boardprogram bp = parse_inst(cItem["instructions"]);
                bp.id = cItem["board"].as<std::string>();
                boardprograms.push_back(std::move(bp));
            }
        } else {
            boardprograms.clear();
        }
    } catch (const YAML::Exception&) {
        failLoad();
    }
}

void Interpreter::failLoad() {
    configs.clear();
    boardprograms.clear();
    setError(kLoadFailed);
}

bool Interpreter::validateYAML(const YAML::Node& node) {
    auto fail = [this](std::string message) {
        setError(std::move(message));
        return false;
    };

    const YAML::Node configSection = node["config"];
    if (!isSequence(configSection))
        return fail(message::kConfigSection);
    const YAML::Node programSection = node["program"];
    if (!isSequence(programSection))
        return fail(message::kProgramSection);

    for (const auto& entry : configSection) {
        const YAML::Node& item = entry;
        if (!isScalar(item["board"]))
            return fail(message::kConfigBoard);
        if (!isScalar(item["relaynumber"]))
            return fail(message::kConfigRelays);
        const YAML::Node timebase = item["timebase"];
        if (!isScalar(timebase))
            return fail(message::kConfigTimebase);
        const std::string unit = timebase.as<std::string>();
        if (unit != "ms" && unit != "s")
            return fail(message::kTimebaseValue + unit);
        if (!isScalar(item["loop"]))
            return fail(message::kConfigLoop);
    }

    for (const auto& entry : programSection) {
        const YAML::Node& item = entry;
        if (!isScalar(item["board"]))
            return fail(message::kProgramBoard);
        const YAML::Node instructions = item["instructions"];
        if (!isSequence(instructions))
            return fail(message::kInstructions);
        for (const auto& instEntry : instructions) {
            const YAML::Node& instruction = instEntry;
            const YAML::Node kind = instruction["inst"];
            if (!isScalar(kind))
                return fail(message::kInst);
            const std::string v = kind.as<std::string>();
            if (v == "all" || isRelayName(v)) {
                const YAML::Node state = instruction["state"];
                if (!isScalar(state))
                    return fail(message::stateKey(v));
                if (!isInteger(state))
                    return fail(message::stateInt(v));
            } else if (v == "time") {
                const YAML::Node delay = instruction["delay"];
                if (!isScalar(delay))
                    return fail(message::kDelayKey);
                if (!isInteger(delay))
                    return fail(message::kDelayInt);
            } else if (v == "mask") {
                const YAML::Node array = instruction["commandarray"];
                if (!isSequence(array))
                    return fail(message::kMaskKey);
                for (const auto& element : array) {
                    if (!isScalar(element))
                        return fail(message::kMaskType);
                    if (!isInteger(element))
                        return fail(message::kMaskInt);
                }
            } else {
                return fail(message::kUnknown + v);
            }
        }
    }
    return true;
}

config Interpreter::parse_conf(const YAML::Node& item) {
    config c;
    c.id = item["board"].as<std::string>();
    c.relaynumber = toInt(item["relaynumber"]);
    c.timebase = item["timebase"].as<std::string>();
    c.loop = item["loop"].as<bool>();
    return c;
}

boardprogram Interpreter::parse_inst(const YAML::Node& instructions) {
    boardprogram bp;
    bp.program.reserve(instructions.size());
    bp.steps.reserve(instructions.size());
    using Kind = quillon::detail::Step::Kind;
    for (const auto& entry : instructions) {
        const YAML::Node& item = entry;
        inst in;
        quillon::detail::Step step;
        in.function = item["inst"].as<std::string>();
        if (in.function == "all") {
            in.stringparameter = item["state"].as<std::string>();
            step.kind = Kind::All;
            step.on = in.stringparameter == "1";
        } else if (in.function == "time") {
            in.intparameter = toInt(item["delay"]);
            step.kind = Kind::Time;
        } else if (in.function == "mask") {
            const YAML::Node array = item["commandarray"];
            in.arrayparameter.reserve(array.size());
            for (std::size_t i = 0; i < array.size(); ++i) in.arrayparameter.push_back(toInt(array[i]));
            step.kind = Kind::Mask;
        } else if (const std::int32_t relay = relayNumber(in.function); relay != 0) {
            in.intparameter = toInt(item["state"]);
            step.kind = Kind::Relay;
            step.relay = relay;
        } else {
            bp.program.clear();
            bp.steps.clear();
            return bp;
        }
        bp.program.push_back(std::move(in));
        bp.steps.push_back(step);
    }
    return bp;
}

int Interpreter::match_conf_prog() {
    if (configs.size() != boardprograms.size()) {
        setError("Error : Please match configs and programs");
        return -1;
    }
    for (std::size_t a = 0; a < configs.size(); ++a)
        for (std::size_t b = a + 1; b < configs.size(); ++b)
            if (configs[a].id == configs[b].id) {
                setError("Error : Same board identifier for different config");
                return -1;
            }
    for (std::size_t a = 0; a < boardprograms.size(); ++a)
        for (std::size_t b = a + 1; b < boardprograms.size(); ++b)
            if (boardprograms[a].id == boardprograms[b].id) {
                setError("Error : Same board identifier for different program");
                return -1;
            }
    std::size_t validatedmatch = 0;
    for (const config& c : configs)
        for (boardprogram& bp : boardprograms)
            if (bp.id == c.id) {
                bp.configuration = c;
                ++validatedmatch;
            }
    if (validatedmatch == boardprograms.size()) return 1;
    setError("Error : Please match configs and programs");
    return -1;
}

int Interpreter::match_hardware(Serialrelay* board, std::string id) {
    if (board == nullptr) return 1;
    for (boardprogram& bp : boardprograms) {
        if (bp.id == id && bp.configuration.relaynumber == board->getRelayNumber()) {
            bp.board = board;
            return 1;
        }
    }
    setError(kNoMatchingHardware);
    return -1;
}

namespace {

// Plays the program's writes over a board of `relays` relays from all off
// (what the board holds before is not the program's doing): the first
// instruction that would leave two relays of one group on, and why. A
// looping program is played twice, its second pass starting where the first
// ended.
std::string firstConflict(const boardprogram& bp, const quillon::RelayRules& rules, int relays) {
    using Kind = quillon::detail::Step::Kind;
    std::vector<int> state(static_cast<std::size_t>(std::max(relays, 0)), 0);
    const int passes = bp.configuration.loop ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t k = 0; k < bp.steps.size() && k < bp.program.size(); ++k) {
            const auto& step = bp.steps[k];
            switch (step.kind) {
            case Kind::Time: continue;
            case Kind::All: std::fill(state.begin(), state.end(), step.on ? 1 : 0); break;
            case Kind::Mask: {
                const auto& mask = bp.program[k].arrayparameter;
                for (std::size_t i = 0; i < state.size(); ++i) state[i] = i < mask.size() ? mask[i] : 0;
                break;
            }
            case Kind::Relay:
                if (static_cast<std::size_t>(step.relay) <= state.size())
                    state[static_cast<std::size_t>(step.relay - 1)] = bp.program[k].intparameter;
                break;
            }
            if (std::string why = quillon::stateConflict(rules, state); !why.empty())
                return "instruction " + std::to_string(k + 1) + ": " + why;
        }
    }
    return {};
}

}  // namespace

int Interpreter::set_rules(const std::string& id, const quillon::RelayRules& rules) {
    for (boardprogram& bp : boardprograms) {
        if (bp.id != id) continue;
        const std::string why = firstConflict(bp, rules, bp.configuration.relaynumber);
        if (!why.empty()) {
            setError("Error : " + id + " " + why);
            return -1;
        }
        bp.rules = rules.empty() ? nullptr : std::make_shared<const quillon::RelayRules>(rules);
        return 1;
    }
    setError("Fail to match a program and a hardware device");
    return -1;
}

void Interpreter::set_rule_observer(RuleObserver fn) { ruleObserver = std::move(fn); }

void Interpreter::unmap_all() {
    for (boardprogram& bp : boardprograms) bp.board = nullptr;
}

std::vector<config> Interpreter::get_conf() { return configs; }

std::vector<boardprogram> Interpreter::get_boardprogram() { return boardprograms; }

