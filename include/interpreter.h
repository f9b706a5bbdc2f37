// Interpreter: one loaded relay program. Loads a YAML file, validates it with
// exact messages, parses it into board configurations and board programs,
// pairs them by board identifier, binds programs to connected boards, and runs
// each bound program in a worker thread of its own.
//
// Results: 1 success, -1 failure; the reason of the last failure is kept as
// text (get_errorString). Nothing is thrown to the caller.
//
// Threads. Construction, pairing, binding and the run controls (create_thread,
// start_thread, stop_thread, wait_threads, wait_threads_for) are called from
// one controlling thread (the window thread, or quillon-run's main thread).
// get_errorString and threads_running may be called from any thread.
//
// Workers never outlive the Interpreter: each run has a stop signal of its own,
// a new run first stops and joins the workers of the previous one, and the
// destructor stops and joins whatever still runs. A stopped worker ends at its
// next instruction boundary, or at once when it is inside a pause.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


class Serialrelay;
namespace quillon {
class ProgramClock;
class Stopper;
struct RelayRules;
}

// One board configuration (one item of the file's `config` section).
struct config {
    std::string id;
    std::int32_t relaynumber = 0;
    std::string timebase;
    bool loop = false;
};

// One relay instruction.
struct inst {
    std::string function;                    // "all", "time", "mask" or a relay name (k1..k16)
    std::string stringparameter;             // "all": the state as text
    std::int32_t intparameter = 0;           // "time": the delay; relay name: the state
    std::vector<std::int32_t> arrayparameter;  // "mask": the commandarray
};

namespace quillon::detail {
// An instruction as the workers run it, worked out once when it is parsed,
// so that a run compares no text and parses no number.
struct Step {
    enum class Kind : std::uint8_t { All, Time, Mask, Relay };
    Kind kind = Kind::Time;
    std::int32_t relay = 0;  // Relay: the relay number, 1 to 16
    bool on = false;         // All: the state
};
}  // namespace quillon::detail

// One board's program.
struct boardprogram {
    std::string id;
    Serialrelay* board = nullptr;  // borrowed; null while unbound
    std::vector<inst> program;
    config configuration;
    // One per instruction of `program`, for the workers.
    std::vector<quillon::detail::Step> steps;
    // The bench board's interlocks and limits; null: none.
    std::shared_ptr<const quillon::RelayRules> rules;
};

// What an observer is told after each executed instruction. The references
// are valid for the length of the call only.
struct InstructionEvent {
    const std::string& id;          // the board program's identifier
    int boardNumber;                // the bound board's getId()
    int index;                      // instruction number in the program
    const inst& instruction;
    int result;                     // 1 done, -1 the board write failed
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point finished;
};

// Called on the worker thread; it must return quickly and must not call back
// into the Interpreter's run controls (stop_program excepted). Every worker of
// a run calls the same observer, so calls from two boards' workers may
// overlap: guard what it keeps.
using InstructionObserver = std::function<void(const InstructionEvent&)>;

// Told, on the worker thread, when a board's rules switched relays off by
// themselves (an on-time limit): the board program's identifier and why.
using RuleObserver = std::function<void(const std::string& id, const std::string& why)>;

class Interpreter {
public:
    // Where loading reports a validation message: the window's console has
    // always shown it on standard output; a command-line tool, whose standard
    // output is its own, words it itself from get_errorString.
    enum class LoadMessages { ToStandardOutput, Kept };
    Interpreter(std::string file, bool* threadstarted, LoadMessages messages = LoadMessages::ToStandardOutput);
    // Loads from text instead of a file; everything after reading the text is
    // shared with the file constructor (used by the fuzzer and tests).
    struct FromText {
        std::string_view yaml;
    };
    Interpreter(FromText text, bool* threadstarted);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    int match_conf_prog();
    int match_hardware(Serialrelay* board, std::string id);
    // match_hardware's error text, for a front end that finds the same fault
    // before it has a board to bind.
    static constexpr const char* kNoMatchingHardware = "Fail to match a program and a hardware device";
    std::vector<config> get_conf();
    std::vector<boardprogram> get_boardprogram();
    std::string get_errorString();
    // Stops and awaits the workers of an earlier run first (they end within
    // one board write), then starts one worker per bound program. -1 when
    // no program is bound ("Error: No thread to start") or when one board is
    // bound to two programs.
    int create_thread();
    // Sets the started flag; the workers already run since create_thread.
    int start_thread();
    // Asks the current run to stop and returns at once; a worker inside a
    // pause ends at once, one inside a board write after that write.
    int stop_thread();
    // Stops only the worker of board program `id` in the current run, the
    // same way (the others run on); false when no worker of it was started.
    // It only raises a stop signal, so it may be called from any thread while
    // the run lasts, an observer included (a worker that stops itself ends
    // before its next instruction).
    bool stop_program(const std::string& id);
    void unmap_all();

    // Additions for the runner and the window.
    // Blocks until every worker of the current run has ended, then releases
    // their threads.
    void wait_threads();
    // Same with a time limit; true when every worker has ended.
    bool wait_threads_for(std::chrono::milliseconds timeout);
    // True while a worker of the current run still executes.
    bool threads_running() const;
    // Observer for the runs started after this call; empty to remove it.
    void set_observer(InstructionObserver observer);
    // Called on a worker's thread once it has ended (wait_threads_for(0)
    // then sees it), for the runs started after this call: a controlling
    // thread can sleep until then instead of polling. Same rules as the
    // instruction observer.
    void set_end_observer(std::function<void()> observer);
    // The interlock groups and on-time limits of the board that program
    // `id` is bound to. Refused (-1, with the reason kept) when the program
    // would switch two relays of one group on at once, so nothing is
    // written; for the runs created after the call. While the program runs,
    // a relay of a group goes on only after the others are off for the
    // group's delay, and a relay on for its limit is switched off.
    int set_rules(const std::string& id, const quillon::RelayRules& rules);
    void set_rule_observer(RuleObserver observer);
    // True when loading wrote a validation message to standard output
    // (without a line end), as the window's console has always shown it.
    bool load_message_printed() const { return loadMessagePrinted; }

private:
    struct Run;
    struct RuleKeeper;

    // Hands `read` the program's text as a stream; called again when the
    // document's aliases make a cycle (see programstream.h).
    using Input = std::function<void(const std::function<void(std::istream&)>& read)>;
    // Reads, checks and parses as the text streams past, without the tree.
    void load(const Input& input);
    void failValidation(std::string message);
    void failLoad();
    void setError(std::string text);

    // The worker bodies. Each runs on its own copy of its program, with its
    // own stop signal, which it tests before every instruction.
    void loop_command(Run& run, quillon::Stopper& stopper, boardprogram prog);
    void no_loop_command(Run& run, quillon::Stopper& stopper, boardprogram prog);
    // Each worker keeps its program's clock: an instruction spends its cost
    // on it, and a pause ends on the clock's due time.
    int inst_to_command(quillon::Stopper& stopper, quillon::ProgramClock& clock, const boardprogram& prog,
                        int instructionnumber, std::int64_t msPerUnit, RuleKeeper* keeper);
    // An instruction of a board with rules (see set_rules).
    int ruledCommand(quillon::Stopper& stopper, quillon::ProgramClock& clock, const boardprogram& prog,
                     const inst& in, const quillon::detail::Step& step, std::int64_t msPerUnit, RuleKeeper& keeper);

    // Runs one instruction, records a failure and tells the observer.
    void execute(Run& run, quillon::Stopper& stopper, quillon::ProgramClock& clock, const boardprogram& prog,
                 int instructionnumber, std::int64_t msPerUnit, RuleKeeper* keeper);
    void joinWorkers();

    std::vector<config> configs;
    std::vector<boardprogram> boardprograms;
    std::vector<std::thread> threads;
    // The stop signal of the current run. Each create_thread makes a new one,
    // so stopping an old run can never be undone by a later start.
    std::shared_ptr<Run> stopFlag;
    bool* threadstarted;
    std::string errorString;
    mutable std::mutex errorLock;
    std::atomic<int> liveWorkers{0};
    InstructionObserver observer;
    std::function<void()> endObserver;
    RuleObserver ruleObserver;
    bool loadMessagePrinted = false;
    LoadMessages loadMessages = LoadMessages::ToStandardOutput;
};

// The error text of an instruction that failed on board program `id`.
std::string instructionFailure(const std::string& id);

// True when the whole text is a relay name, k1 to k16 (the pattern
// "^k(1[0-6]|[1-9])$").
bool isRelayName(const std::string& text);
