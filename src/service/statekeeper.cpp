#include "statekeeper.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "atomicfile.h"
#include "boardtypes.h"
#include "inputfile.h"

namespace quillon::service {

namespace {

constexpr const char* kStatesFile = "board-states.json";
constexpr const char* kStartedFile = "started-boards";
// A board's state is under a hundred bytes: thousands of boards fit.
constexpr std::uintmax_t kMaxStatesBytes = std::uintmax_t{4} << 20;

std::string joinPath(const std::string& dir, const char* name)
{
    return dir.empty() ? std::string() : dir + "/" + name;
}

}  // namespace

std::string StateKeeper::format(const std::map<std::string, std::vector<int>>& all)
{
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    nlohmann::ordered_json boards = nlohmann::ordered_json::object();
    for (const auto& [name, state] : all) {
        nlohmann::ordered_json bits = nlohmann::ordered_json::array();
        for (int v : state) bits.push_back(v != 0 ? 1 : 0);
        boards[name] = std::move(bits);
    }
    doc["commanded"] = std::move(boards);
    return doc.dump(1) + "\n";
}

bool StateKeeper::parse(const std::string& text, std::map<std::string, std::vector<int>>& all, std::string& error)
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
        all[name] = std::move(state);
    }
    return true;
}

StateKeeper::StateKeeper(std::string dir, Log& l, std::chrono::milliseconds s)
    : file(joinPath(dir, kStatesFile)), log(l), spacing(s), record(joinPath(dir, kStartedFile))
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
    if (!text || !parse(*text, states, error)) {
        states.clear();
        isDamaged = true;
        log.error(file + " is damaged (" + error +
                  "); ignored: every board starts with power-on policy off this time");
    }
    // Anything read is what a later write keeps, for boards it does not touch.
}

StateKeeper::~StateKeeper()
{
    stop();
}

std::optional<std::vector<int>> StateKeeper::commanded(const std::string& board) const
{
    std::lock_guard<std::mutex> guard(lock);
    const auto it = states.find(board);
    if (it == states.end()) return std::nullopt;
    return it->second;
}

void StateKeeper::note(const std::string& board, const std::vector<int>& state)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        auto& kept = states[board];
        if (kept == state && !dirty) return;
        kept = state;
        dirty = true;
    }
    wake.notify_all();
}

void StateKeeper::wrote(const std::string& device, const std::vector<int>& state)
{
    record.wrote(device, state);
    {
        std::lock_guard<std::mutex> guard(lock);
        recordDirty = true;
    }
    wake.notify_all();
}

void StateKeeper::start()
{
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
    writeNow(guard);
}

void StateKeeper::writeNow(std::unique_lock<std::mutex>& guard)
{
    const bool statesToo = dirty;
    const bool recordToo = recordDirty;
    const auto copy = states;
    dirty = false;
    recordDirty = false;
    guard.unlock();
    std::string why;
    if (statesToo && !file.empty()) {
        why = quillon::replaceFileAtomically(file, format(copy));
        if (!why.empty()) why = file + " " + why;
    }
    const std::string recordWhy = recordToo ? record.flush() : std::string();
    if (why.empty()) why = recordWhy;
    guard.lock();
    // A disk that fails keeps failing: say so once, and again when it mends.
    if (why != lastFailure) {
        if (!why.empty()) log.warning("state not kept: " + why);
        lastFailure = why;
    }
}

void StateKeeper::run()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        // Idle, it sleeps until something changes: no timer costs an idle service.
        wake.wait(guard, [this] { return stopping || dirty || recordDirty; });
        if (stopping) break;
        writeNow(guard);
        // Coalescing: whatever comes in the next `spacing` goes in one write.
        wake.wait_for(guard, spacing, [this] { return stopping; });
    }
}

}  // namespace quillon::service
