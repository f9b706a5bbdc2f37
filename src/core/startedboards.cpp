// The started-boards record: a small text file, one board a line.
//
//   quillon-started 1
//   boot <boot id>
//   started <relays> <state 0/1...> <rdev> <inode> <ctime ns> <target>\t<link>
//   silent 0 - <rdev> <inode> <ctime ns> <target>\t<link>
//
// Lines of another boot are gone at the next reading, and so is a line
// whose node is no longer the one recorded (the adapter was unplugged: the
// board lost its power with it, or is another board now).
#include "startedboards.h"

#include "atomicfile.h"
#include "boardtypes.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "inprocessport.h"
#include "platform.h"

namespace quillon {

namespace {

constexpr const char* kMagic = "quillon-started 1";

bool sameNode(const StartedBoards::Row& row, const platform::NodeIdentity& node)
{
    return row.target == node.target && row.device == node.device && row.inode == node.inode &&
           row.changedNs == node.changedNs;
}

// A line inside this process is told from the next one of its name by its
// serial number, and from an earlier run's by the run's number.
bool identify(const std::string& device, platform::NodeIdentity& node)
{
    if (!isInProcessName(device)) return platform::identifyNode(device, node);
    const auto line = findInProcessLine(device);
    if (!line) return false;
    node = {device, inProcessRunId(), line->serial(), 0};
    return true;
}

bool fits(const std::string& name)
{
    return !name.empty() && name.find_first_of("\t\n") == std::string::npos;
}

}  // namespace

std::string replaceFileAtomically(const std::string& path, const std::string& content)
{
    return platform::replaceFileAtomically(path, content);
}

std::string userStateDir()
{
    const std::string given = platform::userBaseDir(platform::UserBase::State);
    if (given.empty()) return {};
    const std::filesystem::path base = given;
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    const std::string dir = (base / "quillon").string();
    if (platform::preparePrivateDir(dir) != platform::PrivateDir::Ready) return {};
    return dir;
}

StartedBoards::StartedBoards(std::string file) : path(std::move(file)), boot(platform::bootId()) {}

std::string StartedBoards::problem() const
{
    std::lock_guard<std::mutex> guard(lock);
    return lastProblem;
}

std::string StartedBoards::format(const std::string& bootId, const std::vector<Row>& rows)
{
    std::ostringstream out;
    out << kMagic << "\nboot " << bootId << "\n";
    for (const Row& r : rows) {
        if (!fits(r.link) || !fits(r.target)) continue;
        std::string bits;
        for (int v : r.state) bits += v != 0 ? '1' : '0';
        if (bits.empty()) bits = "-";
        out << (r.silent ? "silent " : "started ") << r.relays << ' ' << bits << ' ' << r.device << ' ' << r.inode
            << ' ' << r.changedNs << ' ' << r.target << '\t' << r.link << '\n';
    }
    return out.str();
}

bool StartedBoards::parse(const std::string& text, std::string& bootId, std::vector<Row>& rows, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) {
        error = "it is no record of started boards";
        return false;
    }
    if (!std::getline(in, line) || line.rfind("boot ", 0) != 0) {
        error = "line 2 names no boot";
        return false;
    }
    bootId = line.substr(5);
    rows.clear();
    for (int number = 3; std::getline(in, line); ++number) {
        const auto bad = [&] {
            error = "line " + std::to_string(number) + " is damaged";
            return false;
        };
        const auto tab = line.find('\t');
        if (tab == std::string::npos) return bad();
        Row r;
        r.link = line.substr(tab + 1);
        std::istringstream fields(line.substr(0, tab));
        std::string kind;
        std::string bits;
        if (!(fields >> kind >> r.relays >> bits >> r.device >> r.inode >> r.changedNs)) return bad();
        fields >> std::ws;
        std::getline(fields, r.target);
        if (kind != "started" && kind != "silent") return bad();
        r.silent = kind == "silent";
        if (!fits(r.link) || !fits(r.target) || r.relays < 0 || r.relays > maxStateWidth) return bad();
        if (bits != "-") {
            if (bits.size() != static_cast<std::size_t>(r.relays)) return bad();
            for (char c : bits) {
                if (c != '0' && c != '1') return bad();
                r.state.push_back(c == '1' ? 1 : 0);
            }
        }
        if (!r.silent && (r.relays < 1 || r.state.empty())) return bad();
        rows.push_back(std::move(r));
    }
    return true;
}

std::string StartedBoards::lockPath() const
{
    return path + ".lock";
}

std::vector<StartedBoards::Row> StartedBoards::read()
{
    std::vector<Row> rows;
    if (path.empty()) {
        rows = memory;
    } else {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            std::string fileBoot;
            std::string error;
            if (!parse(text.str(), fileBoot, rows, error)) {
                lastProblem = path + ": " + error + "; taken as empty";
                rows.clear();
            } else {
                lastProblem.clear();
                if (fileBoot != boot) rows.clear();
            }
        }
    }
    // A node that is no longer the recorded one: the board went with it.
    std::erase_if(rows, [](const Row& r) {
        platform::NodeIdentity now;
        return !identify(r.target, now) || !sameNode(r, now);
    });
    return rows;
}

std::string StartedBoards::write(const std::vector<Row>& rows)
{
    if (path.empty()) {
        memory = rows;
        return {};
    }
    const std::string why = platform::replaceFileAtomically(path, format(boot, rows));
    return why.empty() ? why : path + " " + why;
}

template <class Change>
std::string StartedBoards::change(Change&& edit)
{
    std::lock_guard<std::mutex> guard(lock);
    platform::FileLock shared(path.empty() ? std::string() : lockPath());
    std::vector<Row> rows = read();
    edit(rows);
    for (Row& r : rows) {
        const auto it = noted.find(r.target);
        if (it != noted.end() && !r.silent && it->second.size() >= static_cast<std::size_t>(r.relays))
            r.state.assign(it->second.begin(), it->second.begin() + r.relays);
    }
    noted.clear();
    return write(rows);
}

std::string StartedBoards::check()
{
    std::lock_guard<std::mutex> guard(lock);
    platform::FileLock shared(path.empty() ? std::string() : lockPath());
    read();
    return lastProblem;
}

StartedBoards::Entry StartedBoards::lookup(const std::string& device)
{
    platform::NodeIdentity node;
    if (!identify(device, node)) return {};
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Row> rows;
    {
        platform::FileLock shared(path.empty() ? std::string() : lockPath());
        rows = read();
    }
    for (const Row& r : rows) {
        if (!sameNode(r, node)) continue;
        Entry e;
        e.status = r.silent ? Status::Silent : Status::Started;
        e.relays = r.relays;
        e.state = r.state;
        const auto it = noted.find(r.target);
        if (it != noted.end() && it->second.size() >= static_cast<std::size_t>(r.relays))
            e.state.assign(it->second.begin(), it->second.begin() + r.relays);
        return e;
    }
    return {};
}

template <class Make>
void StartedBoards::replaceNode(const std::string& device, Make&& make)
{
    platform::NodeIdentity node;
    if (!identify(device, node)) return;
    Row identified;
    identified.link = device;
    identified.target = node.target;
    identified.device = node.device;
    identified.inode = node.inode;
    identified.changedNs = node.changedNs;
    const std::optional<Row> row = make(std::move(identified));
    const std::string why = change([&](std::vector<Row>& rows) {
        std::erase_if(rows, [&](const Row& r) { return r.target == node.target; });
        if (row) rows.push_back(*row);
    });
    std::lock_guard<std::mutex> guard(lock);
    if (!why.empty()) lastProblem = why;
}

void StartedBoards::started(const std::string& device, int relays, const std::vector<int>& state)
{
    replaceNode(device, [&](Row r) {
        r.relays = relays;
        for (int k = 0; k < relays; ++k)
            r.state.push_back(static_cast<std::size_t>(k) < state.size() && state[static_cast<std::size_t>(k)] ? 1 : 0);
        return std::optional<Row>(std::move(r));
    });
}

void StartedBoards::silent(const std::string& device)
{
    replaceNode(device, [](Row r) {
        r.silent = true;
        return std::optional<Row>(std::move(r));
    });
}

void StartedBoards::forget(const std::string& device)
{
    replaceNode(device, [](Row) { return std::optional<Row>(); });
}

void StartedBoards::wrote(const std::string& device, const std::vector<int>& state)
{
    std::string target;
    if (isInProcessName(device)) {
        target = device;
    } else {
        std::error_code ec;
        target = std::filesystem::canonical(device, ec).string();
        if (ec) return;
    }
    std::lock_guard<std::mutex> guard(lock);
    std::vector<int> bits;
    for (int v : state) bits.push_back(v != 0 ? 1 : 0);
    noted[target] = std::move(bits);
}

std::string StartedBoards::flush()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (noted.empty()) return {};
    }
    return change([](std::vector<Row>&) {});
}

}  // namespace quillon
