/*
 * Starts, watches and stops programs on reserved boards, with one supervisor thread doing all of
 * that work. Callers queue a request under the lock and wake the supervisor; a caller that wants
 * an answer attaches an outcome and sleeps until it is filled in. Each pass takes the queued
 * requests as a batch, then looks for programs that failed or ended. The running programs belong
 * to the supervisor and need no lock, while the queue, the published states and the flags do.
 * Until the supervisor is started, requests only wait in the queue.
 */
#include "programs.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "inputfile.h"
#include "interpreter.h"
#include "programsession.h"
#include "runprogress.h"
#include "serialrelay.h"
#include "textsafety.h"

namespace quillon::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Why a program file's text cannot be run, or "": its JSON state, topics and
// the web page take UTF-8 only, and the file's text reaches them through the
// interpreter's error messages.
std::string programTextProblem(const std::string& file)
{
    // The file check, which is given the size limit, comes before the whole file is read into
    // memory.
    const std::string problem = inputFileProblem(file, kMaxProgramBytes);
    if (!problem.empty()) return problem;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (const std::size_t line = invalidUtf8Line(text.str()); line != 0)
        return "line " + std::to_string(line) + " is not UTF-8 text";
    return {};
}

}  // namespace

// Lives on the heap behind a unique_ptr: the session callbacks keep a raw pointer to it, which
// stays good while ownership moves from startProgram() to running and perhaps to stuck.
struct Programs::Running {
    std::string name;
    std::unique_ptr<ProgramSession> session;
    // The boards reserved and not yet given back. If it is not empty after stopProgram(), the
    // program has to be kept in stuck.
    std::vector<std::pair<std::string, BoardRunner*>> bound;
    // Filled before the session starts and left alone afterwards, even by release(), so the
    // callbacks search it without a lock.
    std::map<std::string, BoardRunner*> byItem;
    // Set in the instruction callback and read by the supervisor in watch(), hence atomic.
    std::atomic<bool> failed{false};

    std::vector<std::string> boardNames() const
    {
        std::vector<std::string> names;
        for (const auto& [item, runner] : bound) names.push_back(runner->name());
        return names;
    }
    // Clearing the list makes a second call do nothing and tells handle() and watch() that no
    // board is held.
    void release()
    {
        for (auto& [item, runner] : bound) runner->endProgram();
        bound.clear();
    }
};

// Turns a name into the resolved path of a regular file directly inside dir; otherwise returns
// nullopt with the reason in why.
std::optional<std::string> programFile(const std::string& dir, const std::string& name, std::string& why)
{
    if (dir.empty()) {
        why = "no programs directory is configured";
        return std::nullopt;
    }
    // The length 3 is given because the set ends in a NUL, which a plain C string would drop.
    if (name.empty() || name == "." || name == ".." || name.front() == '.' ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || !isUtf8(name)) {
        why = "'" + escapeNonUtf8(name) + "' is not a program name (a file name in the programs directory, not a path)";
        return std::nullopt;
    }
    std::error_code ec;
    // The base is resolved too, since it is compared with the parent of a resolved path: a
    // programs directory reached through a link would otherwise match nothing.
    const fs::path base = fs::canonical(dir, ec);
    if (ec) {
        why = "the programs directory " + dir + " cannot be read";
        return std::nullopt;
    }
    // The exact name wins: with both "a" and "a.yaml" present, "a" means the first, and "a.yaml"
    // still reaches the second.
    for (const std::string& candidate : {name, name + ".yaml"}) {
        const fs::path path = base / candidate;
        // symlink_status does not follow the link, so a dangling one counts as present and is
        // refused below instead of falling through to the next candidate.
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        const fs::path real = fs::canonical(path, ec);
        // A link to a file beside it passes; a link into a subdirectory does not, because the
        // parent then differs from base.
        if (ec || real.parent_path() != base) {
            why = "program '" + name + "' leads outside the programs directory";
            return std::nullopt;
        }
        if (!fs::is_regular_file(real, ec)) {
            why = "program '" + name + "' is not a file";
            return std::nullopt;
        }
        return real.string();
    }
    why = "no program '" + name + "' in " + dir;
    return std::nullopt;
}

Programs::Programs(std::string d, std::map<std::string, BoardRunner*> b, EventBus& events, Log& l)
    : dir(std::move(d)), boards(std::move(b)), bus(events), log(l)
{
}

Programs::~Programs()
{
    // The supervisor may still add to stuck on its way out, so it has to be joined before the loop
    // below.
    shutdown();
    // A worker stuck in a write would hold its Interpreter's destructor for
    // ever; the process is ending, so leave them be.
    for (auto& r : stuck) static_cast<void>(r.release());
}

void Programs::start()
{
    supervisor = std::thread([this] { supervise(); });
}

// The flag is set under the lock so that the wake-up cannot fall between the supervisor's check
// and its sleep.
void Programs::nudge()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        nudged = true;
    }
    wake.notify_all();
}

// With no outcome attached nobody waits: finish() returns at once, and a refusal is logged by
// refused().
void Programs::requestRun(const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back({true, name, nullptr});
    }
    wake.notify_all();
}

void Programs::requestStop(const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back({false, name, nullptr});
    }
    wake.notify_all();
}

ProgramResult Programs::wait(const Request& request, std::string& why, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(lock);
    // Checked under the same lock as the push: a request that gets in before stopping is set is
    // either handled or answered at the end of supervise().
    if (stopping) {
        why = "the service is stopping";
        return ProgramResult::NoAnswer;
    }
    requests.push_back(request);
    wake.notify_all();
    // All waiters share this condition, so each tests its own outcome. After a timeout the request
    // stays queued and may still be carried out; the queued copy shares the outcome and keeps it
    // alive.
    if (!handled.wait_for(guard, limit, [&] { return request.outcome->done; })) {
        why = "the request was not handled within " + std::to_string(limit.count()) + " ms";
        return ProgramResult::NoAnswer;
    }
    why = request.outcome->why;
    return request.outcome->result;
}

void Programs::finish(const Request& request, ProgramResult result, const std::string& why)
{
    if (!request.outcome) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        request.outcome->done = true;
        request.outcome->result = result;
        request.outcome->why = why;
    }
    handled.notify_all();
}

ProgramResult Programs::run(const std::string& name, std::string& why, std::chrono::milliseconds limit)
{
    return wait({true, name, std::make_shared<Outcome>()}, why, limit);
}

ProgramResult Programs::stop(const std::string& name, std::string& why, std::chrono::milliseconds limit)
{
    return wait({false, name, std::make_shared<Outcome>()}, why, limit);
}

std::vector<std::string> Programs::list() const
{
    std::vector<std::string> names;
    std::error_code ec;
    if (dir.empty()) return names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // "blink.yaml" has 10 characters and becomes "blink". A bare ".yaml" is not longer than 5,
        // stays whole, and is dropped by programFile() for its leading dot.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) name.resize(name.size() - 5);
        if (!isUtf8(name)) {
            // No JSON answer, topic or page can name it: not offered, and
            // said once, not at every listing.
            std::lock_guard<std::mutex> guard(lock);
            if (unnamable.insert(name).second)
                log.warning("programs: " + quotedText(it->path().filename().string()) + " in " + dir +
                            " is not offered: its name is not UTF-8");
            continue;
        }
        std::string why;
        if (programFile(dir, name, why)) names.push_back(name);
    }
    // Files "a" and "a.yaml" both give "a"; unique() removes neighbours only, so the sort comes
    // first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A published state is returned even if the file has gone since. A program that has none yet gets
// a view with only its name, provided its file exists.
std::optional<ProgramView> Programs::describe(const std::string& name) const
{
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = states.find(name);
        if (it != states.end()) return it->second;
    }
    std::string why;
    if (!programFile(dir, name, why)) return std::nullopt;
    ProgramView view;
    view.name = name;
    return view;
}

// Can be called again: once joined, the thread is no longer joinable.
void Programs::shutdown()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (supervisor.joinable()) supervisor.join();
}

std::string Programs::stateOf(const std::string& name) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = states.find(name);
    return it == states.end() ? std::string() : it->second.state;
}

// The state is stored first and the bus called after the lock is released, so a listener called
// from there could use stateOf() or describe() without blocking on it.
void Programs::publishState(const std::string& name, const std::string& state, const std::string& error,
                            const std::vector<std::string>& boardNames)
{
    const ProgramView view{name, state, error, boardNames};
    {
        std::lock_guard<std::mutex> guard(lock);
        states[name] = view;
    }
    bus.program(view);
}

void Programs::refused(const Request& request, const std::string& line)
{
    if (!request.outcome) refusals->warning("MQTT", line);
}

// Runs on the supervisor thread. Everything that can be checked without touching a board comes
// first, then the boards are reserved one by one, then the session starts.
ProgramResult Programs::startProgram(const Request& request, std::string& why)
{
    const std::string& name = request.name;
    const auto file = programFile(dir, name, why);
    if (!file) {
        // Nothing is published for a name that is no program: a retained
        // state under any name someone typed would stay on the broker.
        refused(request, "program run refused: " + why);
        return ProgramResult::NotFound;
    }
    if (running.count(name)) {
        why = "program " + name + " is already running";
        refused(request, why);
        return ProgramResult::Busy;
    }
    auto r = std::make_unique<Running>();
    r->name = name;
    // The lambda below returns this by reference, so a step that fails for another reason sets it
    // before calling refuse().
    ProgramResult result = ProgramResult::DoesNotLoad;
    auto refuse = [&](const std::string& said) {
        // A copy is needed: said may refer to why itself, which is assigned further down.
        const std::string reason = escapeNonUtf8(said);
        // Gives back what was reserved so far: if the third of three boards is busy, the first two
        // are released here.
        r->release();
        refused(request, "program " + name + " refused: " + reason);
        publishState(name, "refused", reason, {});
        why = reason;
        return result;
    };
    if (const std::string problem = programTextProblem(*file); !problem.empty())
        return refuse("the program file " + problem);
    // quillond's standard output is its log's: the validation message goes
    // there as the window's console showed it.
    r->session = std::make_unique<ProgramSession>(*file, Interpreter::LoadMessages::ToStandardOutput);
    ProgramSession& session = *r->session;
    if (!session.loadError().empty()) return refuse(session.loadError());
    if (!session.pairError().empty()) return refuse(session.pairError());
    const auto& items = session.programs();
    for (const auto& item : items)
        if (!boards.count(item.id)) return refuse("program item " + item.id + " names no board of the bench");
    // Before any board is reserved: a refused program leaves pulses and
    // queued commands as they were.
    for (const auto& item : items)
        if (const std::string broken = session.setRules(item.id, boards.at(item.id)->rules()); !broken.empty())
            return refuse(broken);
    for (const auto& item : items) {
        BoardRunner* runner = boards.at(item.id);
        Refusal refusal = Refusal::None;
        Serialrelay* driver = runner->beginProgram(name, why, &refusal);
        if (driver == nullptr) {
            result = refusal == Refusal::Busy ? ProgramResult::Busy : ProgramResult::Offline;
            return refuse(why);
        }
        r->bound.emplace_back(item.id, runner);
        r->byItem[item.id] = runner;
        if (const std::string unbound = session.bind(item.id, driver); !unbound.empty())
            return refuse("board " + item.id + ": " + unbound);
    }
    Running* raw = r.get();
    session.onRule([raw](const std::string& id, const std::string& notice) {
        const auto it = raw->byItem.find(id);
        if (it != raw->byItem.end()) it->second->programNotice(notice);
    });
    // A failed write stops the whole program, on every board at once.
    session.setFailurePolicy({0, true});
    // The callback only marks the failure and wakes the supervisor; watch() does the stopping. The
    // flag is set before nudge(), so the pass it wakes sees it.
    session.onInstruction([this, raw](const InstructionEvent& e) {
        const auto it = raw->byItem.find(e.id);
        if (it == raw->byItem.end()) return;
        if (e.result == 1) {
            it->second->programProgress();
            return;
        }
        raw->failed = true;
        it->second->programWriteFailed();
        nudge();
    });
    if (const std::string failed = session.start(); !failed.empty()) {
        result = ProgramResult::NoAnswer;
        return refuse(failed);
    }
    log.info("program " + name + " running");
    publishState(name, "running", "", r->boardNames());
    running[name] = std::move(r);
    return ProgramResult::Done;
}

// Leaves the Running in place: the caller must move it to stuck if bound is not empty, and take it
// out of running.
void Programs::stopProgram(Running& r, const std::string& error)
{
    r.session->stop();
    // Taken before release() empties the list, as the final state still names the boards.
    const auto names = r.boardNames();
    if (!r.session->wait()) {
        // Its boards stay reserved: a worker may still be inside a write.
        log.error("program " + r.name + ": a board takes no more bytes; its boards stay busy");
        publishState(r.name, "stopped", "a board takes no more bytes", names);
        return;
    }
    r.release();
    // Ended when every board program ended by itself, else stopped.
    const std::string state = r.session->outcome() == ProgramState::Ended ? "ended" : "stopped";
    log.info("program " + r.name + " " + state + (error.empty() ? "" : ": " + error));
    publishState(r.name, state, error, names);
}

void Programs::handle(const Request& request)
{
    std::string why;
    if (request.run) {
        const ProgramResult result = startProgram(request, why);
        finish(request, result, why);
        return;
    }
    const auto it = running.find(request.name);
    if (it == running.end()) {
        // Stopping a program that exists but does not run counts as Done, with a note in why; an
        // unknown name gives NotFound with programFile()'s reason.
        const bool known = programFile(dir, request.name, why).has_value();
        if (known) why = "program " + request.name + " is not running";
        refused(request, "program stop ignored: " + quotedText(request.name) + " is not running");
        finish(request, known ? ProgramResult::Done : ProgramResult::NotFound, why);
        return;
    }
    stopProgram(*it->second, "");
    // Has to come before the erase, which would otherwise destroy a session whose worker may still
    // be writing.
    if (!it->second->bound.empty()) stuck.push_back(std::move(it->second));
    running.erase(it);
    finish(request, ProgramResult::Done, "");
}

void Programs::watch()
{
    for (auto it = running.begin(); it != running.end();) {
        Running& r = *it->second;
        // Looked at before ended(), so a program that failed and has also ended is still published
        // with its error.
        if (r.failed.load()) {
            stopProgram(r, r.session->progress().lastFailure());
        } else if (r.session->ended()) {
            stopProgram(r, "");
        } else {
            ++it;
            continue;
        }
        if (!r.bound.empty()) stuck.push_back(std::move(it->second));
        it = running.erase(it);
    }
}

void Programs::supervise()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        // While nothing runs, nothing can end: the supervisor sleeps until
        // a request comes. A running program's end is looked for every
        // 50 ms; a failed write wakes it at once.
        const auto due = [this] { return stopping || !requests.empty() || nudged; };
        if (busy)
            wake.wait_for(guard, 50ms, due);
        else
            wake.wait(guard, due);
        // Cleared before the pass, under the lock: a nudge that comes during watch() stays set and
        // brings another pass.
        nudged = false;
        if (stopping) break;
        std::deque<Request> batch;
        // The batch is handled with the lock free, because publishState() and finish() take it
        // themselves and callers must be able to queue meanwhile.
        batch.swap(requests);
        guard.unlock();
        for (const auto& request : batch) {
            const bool ok = log.survive("programs", [&] { handle(request); });
            // A waiting caller gets its answer even when handling broke off, instead of sleeping
            // until its limit.
            if (!ok) finish(request, ProgramResult::NoAnswer, "an internal error (logged)");
        }
        log.survive("programs", [&] { watch(); });
        busy = !running.empty();
        guard.lock();
    }
    // Nobody is left waiting for a request the supervisor will not see.
    for (auto& request : requests) {
        if (!request.outcome) continue;
        request.outcome->done = true;
        request.outcome->result = ProgramResult::NoAnswer;
        request.outcome->why = "the service is stopping";
    }
    requests.clear();
    handled.notify_all();
    // stopProgram() publishes a state and so takes this lock itself; holding it here would
    // deadlock.
    guard.unlock();
    for (auto& [name, r] : running) {
        stopProgram(*r, "");
        if (!r->bound.empty()) stuck.push_back(std::move(r));
    }
    running.clear();
}

}  // namespace quillon::service
