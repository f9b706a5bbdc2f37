// Relay programs: validation, loading, pairing, binding and execution.
#include "interpreter.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <istream>
#include <regex>
#include <set>
#include <system_error>
#include <utility>

#include "inputfile.h"
#include "platform.h"
#include "serialrelay.h"

namespace {

const char* const kLoadFailed = "Error: Fail to load file check syntax";

const std::regex& relayPattern() {
    // Shared by validation, parsing and execution; a compiled std::regex is
    // only read, so concurrent workers may match against it.
    static const std::regex pattern("^k(1[0-6]|[1-9])$", std::regex::ECMAScript);
    return pattern;
}

// Lookups go through const nodes: a non-const lookup would silently turn a
// sequence into a map, and on a null node it would invent the key.
bool isScalar(const YAML::Node& node) { return node.IsDefined() && node.IsScalar(); }
bool isSequence(const YAML::Node& node) { return node.IsDefined() && node.IsSequence(); }

// Plain decimal text of at most 9 digits, without leading zero or plus sign,
// reads the same through any conversion, so it skips the library's
// stream-based one (the bulk of a large program's load time). Everything
// else (octal, hexadecimal, signs, spaces, overflow) is left to the library.
bool plainDecimal(const std::string& text, std::int32_t& value) {
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const std::size_t digits = text.size() - i;
    if (digits == 0 || digits > 9 || (text[i] == '0' && digits > 1)) return false;
    std::int32_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    value = text[0] == '-' ? -v : v;
    return true;
}

// The library's integer conversion, as<std::int32_t>(): throws its
// conversion fault when the text is no 32-bit integer.
std::int32_t toInt(const YAML::Node& node) {
    std::int32_t value = 0;
    if (node.IsScalar() && plainDecimal(node.Scalar(), value)) return value;
    return node.as<std::int32_t>();
}

bool isInteger(const YAML::Node& node) {
    std::int32_t value = 0;
    if (plainDecimal(node.Scalar(), value)) return true;
    return YAML::convert<std::int32_t>::decode(node, value);
}

}  // namespace

bool isRelayName(const std::string& text) { return std::regex_match(text, relayPattern()); }

// One run's shared state: its stop signal, which also wakes pauses, and the
// count of its workers still running.
struct Interpreter::Run {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable wake;
    int live = 0;
    InstructionObserver observer;

    void requestStop() {
        {
            // Set under the lock so a worker between its test and its wait
            // cannot miss the wake-up.
            std::lock_guard<std::mutex> guard(lock);
            stop.store(true);
        }
        wake.notify_all();
    }

    // Waits for the given time or until the run is stopped.
    void pause(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait_for(guard, duration, [this] { return stop.load(); });
    }

    void workerEnded() {
        {
            std::lock_guard<std::mutex> guard(lock);
            --live;
        }
        wake.notify_all();
    }
};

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

// As YAML::LoadFile, reading as it goes; a file that cannot be opened or read
// is the library's own BadFile fault.
YAML::Node loadProgramFile(const std::string& file) {
    // Only a regular file within the size limit: a FIFO would block here for
    // ever, and a huge file would take gigabytes to parse.
    if (!quillon::inputFileProblem(file, quillon::kMaxProgramBytes).empty()) throw YAML::BadFile(file);
    ProgramFileBuffer buffer;
    if (buffer.open(file, std::ios::in | std::ios::binary) == nullptr) throw YAML::BadFile(file);
    std::istream in(&buffer);
    YAML::Node document = YAML::Load(in);
    if (buffer.readFailed()) throw YAML::BadFile(file);
    return document;
}

}  // namespace

Interpreter::Interpreter(std::string file, bool* threadstarted_)
    : threadstarted(threadstarted_) {
    load([&file] { return loadProgramFile(file); });
}

Interpreter::Interpreter(FromText text, bool* threadstarted_) : threadstarted(threadstarted_) {
    load([&text] { return YAML::Load(std::string(text.yaml)); });
}

Interpreter::~Interpreter() {
    if (stopFlag) stopFlag->requestStop();
    joinWorkers();
}

void Interpreter::setError(std::string text) {
    std::lock_guard<std::mutex> guard(errorLock);
    errorString = std::move(text);
}

std::string Interpreter::get_errorString() {
    std::lock_guard<std::mutex> guard(errorLock);
    return errorString;
}

void Interpreter::load(const std::function<YAML::Node()>& reader) {
    // The parse tree takes about a hundred times the file's size and nothing
    // reads it after loading: it lives only in here, and once it is gone its
    // memory goes back to the system.
    struct GiveBack {
        ~GiveBack() { quillon::platform::releaseFreeMemory(); }
    } giveBack;
    try {
        const YAML::Node prog = reader();
        if (!validateYAML(prog)) {
            configs.clear();
            boardprograms.clear();
            std::cout << get_errorString() << std::flush;
            return;
        }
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
        return fail("Error: 'config' section is missing or is not a sequence.");
    const YAML::Node programSection = node["program"];
    if (!isSequence(programSection))
        return fail("Error: 'program' section is missing or is not a sequence.");

    for (const auto& entry : configSection) {
        const YAML::Node& item = entry;
        if (!isScalar(item["board"]))
            return fail("Error: Each 'config' item must have a 'board' key of string type.");
        if (!isScalar(item["relaynumber"]))
            return fail("Error: Each 'config' item must have a 'relaynumber' key of int type.");
        const YAML::Node timebase = item["timebase"];
        if (!isScalar(timebase))
            return fail("Error: Each 'config' item must have a 'timebase' key of string type.");
        const std::string unit = timebase.as<std::string>();
        if (unit != "ms" && unit != "s")
            return fail("Error: 'timebase' must be either 'ms' or 's'. Found: " + unit);
        if (!isScalar(item["loop"]))
            return fail("Error: Each 'config' item must have a 'loop' key of bool type.");
    }

    for (const auto& entry : programSection) {
        const YAML::Node& item = entry;
        if (!isScalar(item["board"]))
            return fail("Error: Each 'program' item must have a 'board' key of string type.");
        const YAML::Node instructions = item["instructions"];
        if (!isSequence(instructions))
            return fail(
                "Error: Each 'program' item must have an 'instructions' key of sequence type.");
        for (const auto& instEntry : instructions) {
            const YAML::Node& instruction = instEntry;
            const YAML::Node kind = instruction["inst"];
            if (!isScalar(kind))
                return fail("Error: Each instruction must have an 'inst' key of string type.");
            const std::string v = kind.as<std::string>();
            if (v == "all" || isRelayName(v)) {
                const YAML::Node state = instruction["state"];
                if (!isScalar(state))
                    return fail("Error: '" + v + "' instructions must have a 'state' key of int type.");
                if (!isInteger(state))
                    return fail("Error: 'state' must be an integer for '" + v + "' instruction.");
            } else if (v == "time") {
                const YAML::Node delay = instruction["delay"];
                if (!isScalar(delay))
                    return fail("Error: 'time' instructions must have a 'delay' key of int type.");
                if (!isInteger(delay))
                    return fail("Error: 'delay' must be an integer for 'time' instruction.");
            } else if (v == "mask") {
                const YAML::Node array = instruction["commandarray"];
                if (!isSequence(array))
                    return fail(
                        "Error: 'mask' instructions must have a 'commandarray' key of sequence type.");
                for (const auto& element : array) {
                    if (!isScalar(element))
                        return fail("Error: All elements in 'commandarray' must be of int type.");
                    if (!isInteger(element))
                        return fail("Error: All elements in 'commandarray' must be integers.");
                }
            } else {
                return fail("Error: Unknown instruction type: " + v);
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
    for (const auto& entry : instructions) {
        const YAML::Node& item = entry;
        inst in;
        in.function = item["inst"].as<std::string>();
        if (in.function == "all") {
            in.stringparameter = item["state"].as<std::string>();
        } else if (in.function == "time") {
            in.intparameter = toInt(item["delay"]);
        } else if (in.function == "mask") {
            const YAML::Node array = item["commandarray"];
            in.arrayparameter.reserve(array.size());
            for (std::size_t i = 0; i < array.size(); ++i) in.arrayparameter.push_back(toInt(array[i]));
        } else if (isRelayName(in.function)) {
            in.intparameter = toInt(item["state"]);
        } else {
            bp.program.clear();
            return bp;
        }
        bp.program.push_back(std::move(in));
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
    setError("Fail to match a program and a hardware device");
    return -1;
}

void Interpreter::unmap_all() {
    for (boardprogram& bp : boardprograms) bp.board = nullptr;
}

std::vector<config> Interpreter::get_conf() { return configs; }

std::vector<boardprogram> Interpreter::get_boardprogram() { return boardprograms; }

void Interpreter::set_observer(InstructionObserver fn) { observer = std::move(fn); }

void Interpreter::joinWorkers() {
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

int Interpreter::create_thread() {
    // A start while an earlier run is alive: that run is told to stop (its
    // workers never resume, their stop signal stays set) and awaited. They end
    // within one board write, since pauses wake on the stop signal; so no
    // board is ever driven by two workers of this Interpreter.
    if (stopFlag) stopFlag->requestStop();
    joinWorkers();

    std::set<Serialrelay*> boards;
    for (const boardprogram& bp : boardprograms) {
        if (bp.board == nullptr) continue;
        if (!boards.insert(bp.board).second) {
            setError("Error : Board " + std::to_string(bp.board->getId()) +
                     " is bound to more than one program");
            return -1;
        }
    }
    if (boards.empty()) {
        setError("Error: No thread to start");
        return -1;
    }

    auto run = std::make_shared<Run>();
    run->observer = observer;
    stopFlag = run;
    for (const boardprogram& bp : boardprograms) {
        if (bp.board == nullptr) continue;
        {
            std::lock_guard<std::mutex> guard(run->lock);
            ++run->live;
        }
        liveWorkers.fetch_add(1);
        try {
            threads.emplace_back([this, run, copy = bp]() mutable {
                quillon::platform::tightenTimerSlack();
                if (copy.configuration.loop)
                    loop_command(*run, std::move(copy));
                else
                    no_loop_command(*run, std::move(copy));
                liveWorkers.fetch_sub(1);
                run->workerEnded();
            });
        } catch (const std::system_error&) {
            // The system refused a thread: undo this run rather than leave
            // part of the program running.
            liveWorkers.fetch_sub(1);
            run->workerEnded();
            run->requestStop();
            joinWorkers();
            setError("Error: No thread to start");
            return -1;
        }
    }
    return 1;
}

int Interpreter::start_thread() {
    // The run's own stop signal is deliberately left as it is: a stop
    // requested since create_thread must stay in force.
    if (threadstarted != nullptr) *threadstarted = true;
    return 1;
}

int Interpreter::stop_thread() {
    if (stopFlag) stopFlag->requestStop();
    if (threadstarted != nullptr) *threadstarted = false;
    return 1;
}

void Interpreter::wait_threads() {
    if (stopFlag) {
        std::unique_lock<std::mutex> guard(stopFlag->lock);
        stopFlag->wake.wait(guard, [this] { return stopFlag->live == 0; });
    }
    joinWorkers();
}

bool Interpreter::wait_threads_for(std::chrono::milliseconds timeout) {
    if (stopFlag) {
        std::unique_lock<std::mutex> guard(stopFlag->lock);
        if (!stopFlag->wake.wait_for(guard, timeout, [this] { return stopFlag->live == 0; }))
            return false;
    }
    joinWorkers();
    return true;
}

bool Interpreter::threads_running() const { return liveWorkers.load() > 0; }

void Interpreter::execute(Run& run, const boardprogram& p, int instructionnumber) {
    const auto started = std::chrono::steady_clock::now();
    const int result = inst_to_command(run, p, instructionnumber);
    const auto finished = std::chrono::steady_clock::now();
    if (result != 1) setError("Error : " + p.id + " Failed");
    if (run.observer) {
        run.observer(InstructionEvent{p.id, p.board->getId(), instructionnumber,
                                      p.program[static_cast<std::size_t>(instructionnumber)],
                                      result, started, finished});
    }
}

void Interpreter::no_loop_command(Run& run, boardprogram p) {
    const int count = static_cast<int>(p.program.size());
    for (int k = 0; k < count; ++k) {
        if (run.stop.load()) return;
        execute(run, p, k);
    }
}

void Interpreter::loop_command(Run& run, boardprogram p) {
    // An empty list has nothing to repeat: ending at once keeps the worker
    // from spinning.
    if (p.program.empty()) return;
    const int count = static_cast<int>(p.program.size());
    constexpr auto minimumPass = std::chrono::milliseconds(1);
    for (;;) {
        const auto passStart = std::chrono::steady_clock::now();
        for (int k = 0; k < count; ++k) {
            if (run.stop.load()) return;
            execute(run, p, k);
        }
        // A pass that took no time at all (only zero pauses, or writes that
        // fail at once) would spin; such a pass is stretched to 1 ms.
        // Passes with a real write or pause are never delayed.
        const auto spent = std::chrono::steady_clock::now() - passStart;
        if (spent < minimumPass)
            run.pause(std::chrono::ceil<std::chrono::milliseconds>(minimumPass - spent));
    }
}

int Interpreter::inst_to_command(Run& run, const boardprogram& p, int instructionnumber) {
    const inst& in = p.program[static_cast<std::size_t>(instructionnumber)];
    Serialrelay* board = p.board;
    if (in.function == "all") {
        const int on = in.stringparameter == "1" ? 1 : 0;
        const std::size_t count =
            static_cast<std::size_t>(std::max<std::int32_t>(0, p.configuration.relaynumber));
        return board->setState(std::vector<int>(count, on)) == 1 ? 1 : -1;
    }
    if (in.function == "time") {
        // 64-bit product: a delay in seconds overflows 32 bits beyond ~24 days.
        // A negative pause is no pause rather than an endless one.
        const std::int64_t multiplier = p.configuration.timebase == "s" ? 1000 : 1;
        const std::int64_t ms = static_cast<std::int64_t>(in.intparameter) * multiplier;
        if (ms > 0) run.pause(std::chrono::milliseconds(ms));
        return 1;
    }
    if (in.function == "mask") {
        return board->setState(std::vector<int>(in.arrayparameter.begin(), in.arrayparameter.end())) ==
                       1
                   ? 1
                   : -1;
    }
    if (isRelayName(in.function)) {
        const std::size_t relay = static_cast<std::size_t>(std::stoi(in.function.substr(1)));
        std::vector<int> state = board->getState();
        if (state.size() < relay) state.resize(relay, 0);
        state[relay - 1] = in.intparameter;
        return board->setState(std::move(state)) == 1 ? 1 : -1;
    }
    return 1;
}
