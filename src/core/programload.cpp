// Relay programs: loading. Reading, then pairing and binding. A load reads
// the text as it streams (programstream.cpp: validation with exact messages,
// parsing, each instruction also compiled into the step the workers run).
// The workers are in programrun.cpp.
#include "interpreter.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <istream>
#include <utility>

#include <yaml-cpp/exceptions.h>

#include "inputfile.h"
#include "platform.h"
#include "programrun.h"
#include "programstream.h"
#include "serialrelay.h"

namespace {

const char* const kLoadFailed = "Error: Fail to load file check syntax";

using quillon::detail::relayNumber;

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
    // form until it ends; a whole document's events when its aliases make a
    // cycle) is gone once it returns: that memory goes back to the system,
    // not only to the heap.
    struct GiveBack {
        ~GiveBack() { quillon::platform::releaseFreeMemory(); }
    } giveBack;
    try {
        quillon::detail::StreamedProgram read = quillon::detail::streamProgram(input);
        switch (read.outcome) {
        case Outcome::Loaded:
            configs = std::move(read.configs);
            boardprograms = std::move(read.programs);
            return;
        case Outcome::Invalid: return failValidation(std::move(read.message));
        case Outcome::LibraryFault: return failLoad();
        }
    } catch (const YAML::Exception&) {
        return failLoad();
    }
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

void Interpreter::failLoad() {
    configs.clear();
    boardprograms.clear();
    setError(kLoadFailed);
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

