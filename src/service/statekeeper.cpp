#include "statekeeper.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "atomicfile.h"
#include "boardtypes.h"
#include "inputfile.h"
#include "platform.h"

namespace quillon::service {

namespace {

constexpr const char* kStatesFile = "board-states.json";
constexpr const char* kStartedFile = "started-boards";
constexpr const char* kInstanceFile = "quillond.lock";
// A board's state is under a hundred bytes: thousands of boards fit.
constexpr std::uintmax_t kMaxStatesBytes = std::uintmax_t{4} << 20;

// An empty directory gives an empty path, not a file in the root directory; the constructor and
// writeNow() take the empty path to mean memory only.
std::string joinPath(const std::string& dir, const char* name)
{
    return dir.empty() ? std::string() : dir + "/" + name;
}

using Moments = std::vector<std::optional<RelayModel::Time>>;

// {"<relay number>": [steady ns, wall ms]} of the moments set.
nlohmann::ordered_json momentsJson(const Moments& moments, const ClockReading& clocks)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < moments.size(); ++i) {
        if (!moments[i]) continue;
        const KeptMoment kept = keepMoment(*moments[i], clocks);
        out[std::to_string(i + 1)] = {kept.steadyNs, kept.wallMs};
    }
    return out;
}

bool momentsOf(const nlohmann::json& doc, const std::string& boot, const ClockReading& clocks, std::size_t relays,
               Moments& out)
{
    if (!doc.is_object()) return false;
    out.assign(relays, std::nullopt);
    for (const auto& [key, pair] : doc.items()) {
        std::size_t used = 0;
        int number = 0;
        try {
            number = std::stoi(key, &used);
        } catch (const std::exception&) {
            return false;
        }
        if (used != key.size() || number < 1 || static_cast<std::size_t>(number) > relays) return false;
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
            return false;
        const KeptMoment kept{boot, pair[0].get<std::int64_t>(), pair[1].get<std::int64_t>()};
        out[static_cast<std::size_t>(number - 1)] = restoreMoment(kept, clocks);
    }
    return true;
}

}  // namespace

std::string StateKeeper::format(const std::map<std::string, Board>& all, const ClockReading& clocks)
{
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    nlohmann::ordered_json boards = nlohmann::ordered_json::object();
    nlohmann::ordered_json timers = nlohmann::ordered_json::object();
    nlohmann::ordered_json writing = nlohmann::ordered_json::array();
    for (const auto& [name, board] : all) {
        if (board.writing) writing.push_back(name);
        // A board never commanded has no state to come back to.
        if (board.commanded.empty()) continue;
        nlohmann::ordered_json bits = nlohmann::ordered_json::array();
        for (int v : board.commanded) bits.push_back(v != 0 ? 1 : 0);
        boards[name] = std::move(bits);
        auto onSince = momentsJson(board.timers.onSince, clocks);
        auto pulseEnd = momentsJson(board.timers.pulseEnd, clocks);
        if (onSince.empty() && pulseEnd.empty()) continue;
        timers[name] = {{"on_since", std::move(onSince)}, {"pulse_end", std::move(pulseEnd)}};
    }
    doc["commanded"] = std::move(boards);
    // When limited relays went on and pulses end: deadlines, told in this
    // boot's clock and the wall clock (keptclock.h). A version that does not
    // know them reads the file as before.
    doc["boot"] = clocks.boot;
    doc["timers"] = std::move(timers);
    // Boards written to when this was kept: what they hold is not known.
    doc["writing"] = std::move(writing);
    return doc.dump(1) + "\n";
}

bool StateKeeper::parse(const std::string& text, const ClockReading& clocks, std::map<std::string, Board>& all,
                        std::string& error)
{
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "it is no JSON object";
        return false;
    }
    if (!doc.contains("version") || doc["version"] != 1) {
        error = "it has no version 1";
        return false;
    }
    if (!doc.contains("commanded") || !doc["commanded"].is_object()) {
        error = "it has no 'commanded' object";
        return false;
    }
    all.clear();
    for (const auto& [name, bits] : doc["commanded"].items()) {
        if (!bits.is_array() || bits.size() > static_cast<std::size_t>(maxStateWidth)) {
            error = "the state of board '" + name + "' is no list of up to " + std::to_string(maxStateWidth) +
                    " relays";
            return false;
        }
        std::vector<int> state;
        for (const auto& b : bits) {
            if (!b.is_number_integer() || (b != 0 && b != 1)) {
                error = "the state of board '" + name + "' holds something other than 0 and 1";
                return false;
            }
            state.push_back(b.get<int>());
        }
        all[name].commanded = std::move(state);
    }
    if (doc.contains("writing")) {
        if (!doc["writing"].is_array()) {
            error = "its 'writing' is no list of boards";
            return false;
        }
        for (const auto& name : doc["writing"]) {
            if (!name.is_string()) {
                error = "its 'writing' is no list of boards";
                return false;
            }
            all[name.get<std::string>()].writing = true;
        }
    }
    if (!doc.contains("timers")) return true;  // written before timers were kept
    const std::string boot = doc.contains("boot") && doc["boot"].is_string() ? doc["boot"].get<std::string>() : "";
    if (!doc["timers"].is_object()) {
        error = "its 'timers' is no object";
        return false;
    }
    for (const auto& [name, timers] : doc["timers"].items()) {
        const auto board = all.find(name);
        if (board == all.end() || board->second.commanded.empty() || !timers.is_object() || !timers.contains("on_since") ||
            !timers.contains("pulse_end") ||
            !momentsOf(timers["on_since"], boot, clocks, board->second.commanded.size(), board->second.timers.onSince) ||
            !momentsOf(timers["pulse_end"], boot, clocks, board->second.commanded.size(),
                       board->second.timers.pulseEnd)) {
            error = "the timers of board '" + name + "' are not relay numbers with two whole numbers each";
            return false;
        }
    }
    return true;
}

StateKeeper::StateKeeper(std::string d, Log& l, std::chrono::milliseconds s)
    : dir(std::move(d)), file(joinPath(dir, kStatesFile)), log(l), spacing(s), record(joinPath(dir, kStartedFile))
{
    if (file.empty()) return;
    // systemd makes its StateDirectory=; a directory named in the config may
    // still be missing.
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    // Never a blocking open: a FIFO in its place must not hold the start.
    std::string error;
    const std::optional<std::string> text = readInputFile(file, kMaxStatesBytes, error);
    if (!text && error == "no such file") return;  // the first start: nothing commanded yet
    if (!text || !parse(*text, readClocks(), states, error)) {
        states.clear();
        isDamaged = true;
        log.error(file + " is damaged (" + error +
                  "); ignored: every board starts with power-on policy off this time");
    }
    atStart = states;
    // Anything read is what a later write keeps, for boards it does not touch.
}

StateKeeper::~StateKeeper()
{
    stop();
}

std::string StateKeeper::claim(const std::string& host, std::string& holder)
{
    if (dir.empty() || instance) return {};
    std::string why;
    instance = platform::InstanceLock::take(joinPath(dir, kInstanceFile), host, holder, why);
    return instance ? std::string() : (holder.empty() ? why : holder);
}

std::optional<StateKeeper::Board> StateKeeper::kept(const std::string& board) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = atStart.find(board);
    if (it == atStart.end()) return std::nullopt;
    return it->second;
}

void StateKeeper::note(const std::string& board, const Board& state)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        auto& kept = states[board];
        if (kept == state) return;
        kept = state;
        dirty = true;
        ++noted;
    }
    wake.notify_all();
}

void StateKeeper::wrote(const std::string& device, const std::vector<int>& state)
{
    record.wrote(device, state);
    {
        std::lock_guard<std::mutex> guard(lock);
        recordDirty = true;
        ++noted;
    }
    wake.notify_all();
}

std::string StateKeeper::commit()
{
    std::unique_lock<std::mutex> guard(lock);
    if (file.empty() || (!dirty && !recordDirty)) return {};
    // Left over from a write that failed: this commit tries it again.
    const std::uint64_t ticket = attempted >= noted ? ++noted : noted;
    // Group commit: with no write under way this thread makes the next one
    // (no hand-over to another thread); else it waits for the write under
    // way, and one of those that came meanwhile makes the next for them all.
    while (attempted < ticket) {
        if (!writing)
            writeNow(guard);
        else
            written.wait(guard, [&] { return attempted >= ticket || !writing; });
    }
    return durable >= ticket ? std::string() : "state not kept: " + lastFailure;
}

std::uint64_t StateKeeper::writes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return writesMade;
}

void StateKeeper::start()
{
    // Assigning to a std::thread that is still joinable ends the process, so a second start()
    // leaves the running one alone.
    if (writer.joinable()) return;
    writer = std::thread([this] { run(); });
}

void StateKeeper::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();
    std::unique_lock<std::mutex> guard(lock);
    if (dirty || recordDirty) writeNow(guard);
}

void StateKeeper::writeNow(std::unique_lock<std::mutex>& guard)
{
    // One write at a time: a later copy must not be renamed over by an
    // earlier one.
    written.wait(guard, [this] { return !writing; });
    writing = true;
    const bool statesToo = dirty;
    const bool recordToo = recordDirty;
    const std::uint64_t covers = noted;
    const auto copy = states;
    dirty = false;
    recordDirty = false;
    guard.unlock();
    std::string why;
    if (statesToo && !file.empty()) {
        why = quillon::replaceFileAtomically(file, format(copy, readClocks()));
        if (!why.empty()) why = file + " " + why;
    }
    const std::string recordWhy = recordToo ? record.flush() : std::string();
    if (why.empty()) why = recordWhy;
    guard.lock();
    ++writesMade;
    attempted = std::max(attempted, covers);
    if (why.empty()) {
        durable = std::max(durable, covers);
    } else {
        // Tried again at the next commit, or within `spacing`.
        dirty = dirty || statesToo;
        recordDirty = recordDirty || recordToo;
    }
    // A disk that fails keeps failing: say so once, and again when it mends.
    if (why != lastFailure) {
        if (!why.empty()) log.warning("state not kept: " + why);
        else log.info("state kept again in " + dir);
    }
    lastFailure = why;
    writing = false;
    written.notify_all();
}

void StateKeeper::run()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        // Idle, it sleeps until something changes: no timer costs an idle service.
        wake.wait(guard, [this] { return stopping || dirty || recordDirty; });
        if (stopping) break;
        // Changes nobody commits: whatever comes in the next `spacing` goes
        // in one write (a commit meanwhile takes them along).
        wake.wait_for(guard, spacing, [this] { return stopping; });
        if (stopping) break;
        if (dirty || recordDirty) writeNow(guard);
    }
}

}  // namespace quillon::service
