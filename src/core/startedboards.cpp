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
#include "inputfile.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "inprocessport.h"
#include "platform.h"

namespace quillon {

namespace {

constexpr const char* kMagic = "quillon-started 1";
// A first line with this stem but another ending is reported as a record of an unknown format,
// while any other first line means the file is no such record at all.
constexpr const char* kMagicStem = "quillon-started ";
constexpr const char* kRecordName = "started-boards";

// All four values must agree: a node made again under the same name counts as another one as soon
// as its numbers or its change time differ.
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
    // The run's number and the line's serial take the places of a real node's numbers, with a
    // constant zero as the change time, so sameNode and nodeText need no case of their own for
    // in-process lines.
    node = {device, inProcessRunId(), line->serial(), 0};
    return true;
}

// A tab ends the target and a newline ends the row, so a name holding either could not be read
// back. Spaces are allowed, because parse takes the target as everything up to the tab.
bool fits(const std::string& name)
{
    return !name.empty() && name.find_first_of("\t\n") == std::string::npos;
}

// nodeOf hands this text out and starting compares it whole with a fresh one, so both must go on
// using this one function.
std::string nodeText(const platform::NodeIdentity& node)
{
    return node.target + '\t' + std::to_string(node.device) + ' ' + std::to_string(node.inode) + ' ' +
           std::to_string(node.changedNs);
}

// The record and its lock file both take their mode from here, so programs of one group can use
// the two together.
platform::FileSharing sharing(bool groupShared)
{
    return groupShared ? platform::FileSharing::GroupShared : platform::FileSharing::AsBefore;
}

// An empty directory gives an empty path, which StartedBoards takes as "keep the rows in memory
// only".
std::string recordIn(const std::string& dir)
{
    return dir.empty() ? std::string() : (std::filesystem::path(dir) / kRecordName).string();
}

}  // namespace

// A variable that is set but empty turns the shared place off instead of falling back to the
// machine's directory. The directory is not created here: if it is missing, there is no shared
// place.
std::string sharedStateDir()
{
    const char* given = std::getenv("QUILLON_SHARED_DIR");
    const std::string dir = given != nullptr ? std::string(given) : platform::machineStateDir();
    if (dir.empty()) return {};
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

// There is one file to write and possibly one more to read. Without a shared directory only the
// own record is used; with a writable one the shared record is written and the own one consulted;
// with a read-only one it is the other way round, and a notice says so.
RecordPlace recordPlace(const std::string& sharedDir, const std::string& ownDir)
{
    RecordPlace place;
    const std::string own = recordIn(ownDir);
    if (sharedDir.empty()) {
        place.file = own;
        return place;
    }
    const std::string shared = recordIn(sharedDir);
    if (platform::mayWriteDir(sharedDir)) {
        place.file = shared;
        place.groupShared = true;
        // What this program recorded before the shared place was there (or
        // while it could not write it) still holds.
        if (!own.empty() && own != shared) place.consulted.push_back(own);
        return place;
    }
    // This may be empty when the user has no state directory. Changes then last as long as the
    // process, while the shared record is still obeyed.
    place.file = own;
    place.consulted.push_back(shared);
    place.notice = "the machine's record of started boards, " + shared +
                   ", is read-only for this user: it is obeyed, and this program's own changes go to " +
                   (own.empty() ? std::string("this process only") : own) +
                   ", which other users' programs do not see (join the group that owns " + sharedDir +
                   " to share them)";
    return place;
}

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
    // The error code is not looked at, because preparePrivateDir below decides whether the
    // directory can be used.
    std::filesystem::create_directories(base, ec);
    const std::string dir = (base / "quillon").string();
    if (platform::preparePrivateDir(dir) != platform::PrivateDir::Ready) return {};
    return dir;
}

// The boot id is taken once, here. Every file read later is measured against it, and every file
// written carries it.
StartedBoards::StartedBoards(std::string file) : path(std::move(file)), boot(platform::bootId()) {}

StartedBoards::StartedBoards(RecordPlace place) : boot(platform::bootId())
{
    use(std::move(place));
}

// Only the place changes. States noted but not yet flushed stay and go to the new file with the
// next change, but rows held in memory are no longer read once a path is set.
void StartedBoards::use(RecordPlace place)
{
    std::lock_guard<std::mutex> guard(lock);
    path = std::move(place.file);
    groupShared = place.groupShared;
    alsoRead = std::move(place.consulted);
    placeNotice = std::move(place.notice);
}

// Take this when the port is opened and pass it to starting. The empty text for an unknown node
// can never match there, since a real one holds at least a tab and spaces.
std::string StartedBoards::nodeOf(const std::string& device)
{
    platform::NodeIdentity node;
    return identify(device, node) ? nodeText(node) : std::string();
}

// This speaks of the latest reading only, as read clears it first. A failed write is told through
// the return value of the call that made it.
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
        // An empty field would vanish between its two spaces, and parse would take the device
        // number for the state.
        if (bits.empty()) bits = "-";
        out << (r.silent ? "silent " : "started ") << r.relays << ' ' << bits << ' ' << r.device << ' ' << r.inode
            << ' ' << r.changedNs << ' ' << r.target << '\t' << r.link << '\n';
    }
    return out.str();
}

// One bad line refuses the whole text. On false, rows may already hold the lines before the bad
// one, so the caller must drop them, as readFile does.
bool StartedBoards::parse(const std::string& text, std::string& bootId, std::vector<Row>& rows, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) {
        if (line.rfind(kMagicStem, 0) == 0)
            error = "it is of format " + line.substr(std::string(kMagicStem).size()) +
                    ", which this version does not know (it writes format 1)";
        else
            error = "it is no record of started boards";
        return false;
    }
    if (!std::getline(in, line) || line.rfind("boot ", 0) != 0) {
        error = "line 2 names no boot";
        return false;
    }
    bootId = line.substr(5);
    rows.clear();
    // Counting starts at 3 because the format line and the boot line are already consumed; the
    // number is the one an editor shows.
    for (int number = 3; std::getline(in, line); ++number) {
        const auto bad = [&] {
            error = "line " + std::to_string(number) + " is damaged";
            return false;
        };
        // The split is at the first tab. A second one would land in the link, where fits refuses
        // it below.
        const auto tab = line.find('\t');
        if (tab == std::string::npos) return bad();
        Row r;
        r.link = line.substr(tab + 1);
        std::istringstream fields(line.substr(0, tab));
        std::string kind;
        std::string bits;
        if (!(fields >> kind >> r.relays >> bits >> r.device >> r.inode >> r.changedNs)) return bad();
        // This skips the blank after the change time; the rest, inner spaces included, is the
        // target.
        fields >> std::ws;
        std::getline(fields, r.target);
        if (kind != "started" && kind != "silent") return bad();
        r.silent = kind == "silent";
        if (!fits(r.link) || !fits(r.target) || r.relays < 0 || r.relays > maxStateWidth) return bad();
        if (bits != "-") {
            // With 4 relays, "1010" passes and "101" makes the line damaged.
            if (bits.size() != static_cast<std::size_t>(r.relays)) return bad();
            for (char c : bits) {
                if (c != '0' && c != '1') return bad();
                r.state.push_back(c == '1' ? 1 : 0);
            }
        }
        // A started row must say how many relays there are and what each holds, because lookup
        // hands both on. A silent row may stay at 0 and "-".
        if (!r.silent && (r.relays < 1 || r.state.empty())) return bad();
        rows.push_back(std::move(r));
    }
    return true;
}

// The lock needs a file of its own: write replaces the record, and a lock held on the record
// itself would stay with the replaced file.
std::string StartedBoards::lockPath() const
{
    return path + ".lock";
}

// An empty result can mean a missing file, another boot or a failure. Only lastProblem tells the
// failure apart, and it keeps the first one found, so the own file's problem wins over a consulted
// file's.
std::vector<StartedBoards::Row> StartedBoards::readFile(const std::string& file)
{
    std::vector<Row> rows;
    std::string why;
    // Never a blocking open: a FIFO in its place must not hold the program.
    const std::optional<std::string> text = readInputFile(file, kMaxRecordBytes, why);
    if (!text) {
        // Missing: nothing was ever started here. Anything else may hide
        // started boards.
        if (why != "no such file" && lastProblem.empty()) lastProblem = file + ": " + why;
        return rows;
    }
    std::string fileBoot;
    std::string error;
    if (!parse(*text, fileBoot, rows, error)) {
        if (lastProblem.empty()) lastProblem = file + ": " + error;
        rows.clear();
    } else if (fileBoot != boot) {
        rows.clear();
    }
    return rows;
}

// The caller must hold `lock`, as the members are changed here. Rows from consulted files are kept
// apart in others, so that they are not copied into the own record by the next write.
std::vector<StartedBoards::Row> StartedBoards::read(std::vector<Row>* others)
{
    std::vector<Row> rows;
    lastProblem.clear();
    ownDamaged = false;
    if (path.empty()) {
        rows = memory;
    } else {
        rows = readFile(path);
        // This is set before the consulted files are read: a problem in one of those must not stop
        // this program from writing its own record.
        ownDamaged = !lastProblem.empty();
    }
    std::vector<Row> consulted;
    for (const std::string& file : alsoRead) {
        std::vector<Row> more = readFile(file);
        consulted.insert(consulted.end(), more.begin(), more.end());
    }
    // A node that is no longer the recorded one: the board went with it.
    const auto gone = [](const Row& r) {
        // The node is looked up by its target, not by the link, which may point to another adapter
        // by now. A target that cannot be identified counts as gone.
        platform::NodeIdentity now;
        return !identify(r.target, now) || !sameNode(r, now);
    };
    std::erase_if(rows, gone);
    if (others != nullptr) {
        std::erase_if(consulted, gone);
        *others = std::move(consulted);
    }
    return rows;
}

// Returns an empty text on success, otherwise the reason. It relies on the read just before it for
// ownDamaged, so both must happen under the same locks.
std::string StartedBoards::write(const std::vector<Row>& rows)
{
    if (path.empty()) {
        memory = rows;
        return {};
    }
    // Kept as found for whoever looks into it: what it held is not known.
    if (ownDamaged) return lastProblem + " (it is kept as found and not written over)";
    const std::string why = platform::replaceFileAtomically(
        path, format(boot, rows), sharing(groupShared));
    return why.empty() ? why : path + ": " + why;
}

// Reads, edits and writes under both locks, the mutex first and then the file lock, so that no
// other program's change is lost in between. The edit sees only the own rows, and noted states are
// laid over its result, so a row it adds gets them too.
template <class Change>
std::string StartedBoards::change(Change&& edit)
{
    std::lock_guard<std::mutex> guard(lock);
    platform::FileLock shared(path.empty() ? std::string() : lockPath(), sharing(groupShared));
    std::vector<Row> others;
    std::vector<Row> rows = read(&others);
    edit(rows);
    // A board taken as started from a record this program only consults:
    // the state it wrote here is kept in its own.
    for (const Row& o : others) {
        const bool own = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.target == o.target; });
        if (!own && !o.silent && noted.count(o.target) != 0) rows.push_back(o);
    }
    for (Row& r : rows) {
        // A noted state may be longer than the board: of 16 values for 4 relays the first 4 are
        // kept. A shorter one is ignored and the recorded state stays.
        const auto it = noted.find(r.target);
        if (it != noted.end() && !r.silent && it->second.size() >= static_cast<std::size_t>(r.relays))
            r.state.assign(it->second.begin(), it->second.begin() + r.relays);
    }
    std::string why = write(rows);
    // A state not kept stays noted: the next change tries again.
    if (why.empty()) noted.clear();
    return why;
}

// The rows are thrown away; the reading is done for the problem it leaves behind.
std::string StartedBoards::check()
{
    std::lock_guard<std::mutex> guard(lock);
    platform::FileLock shared(path.empty() ? std::string() : lockPath(), sharing(groupShared));
    std::vector<Row> others;
    read(&others);
    return lastProblem;
}

// A problem in any of the files gives Unreadable, even if another file has a row for this node,
// because the failed one may hold a different word on it. A node without a row gives the default
// entry.
StartedBoards::Entry StartedBoards::lookup(const std::string& device)
{
    platform::NodeIdentity node;
    if (!identify(device, node)) return {};
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Row> rows;
    std::vector<Row> others;
    {
        platform::FileLock shared(path.empty() ? std::string() : lockPath(), sharing(groupShared));
        rows = read(&others);
    }
    if (!lastProblem.empty()) return {Status::Unreadable, 0, {}};
    // The written file's word first: it is this program's latest.
    rows.insert(rows.end(), others.begin(), others.end());
    for (const Row& r : rows) {
        if (!sameNode(r, node)) continue;
        Entry e;
        e.status = r.silent ? Status::Silent : Status::Started;
        e.relays = r.relays;
        e.state = r.state;
        // A state noted by wrote and not yet flushed is newer than the one in the file, so it
        // takes precedence.
        const auto it = noted.find(r.target);
        if (it != noted.end() && it->second.size() >= static_cast<std::size_t>(r.relays))
            e.state.assign(it->second.begin(), it->second.begin() + r.relays);
        return e;
    }
    return {};
}

// Swaps the node's row for what make returns, or just removes it if make returns nothing. The
// identity kept by starting is preferred, so the entry goes to the node that was opened even if
// the device name means another one by now.
template <class Make>
std::string StartedBoards::replaceNode(const std::string& device, Make&& make)
{
    Row identified;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = opened.find(device);
        if (it != opened.end()) {
            identified = it->second;
            // The identity serves one call; a later one identifies the device afresh.
            opened.erase(it);
        }
    }
    if (identified.target.empty()) {
        platform::NodeIdentity node;
        if (!identify(device, node)) return device + ": no device node to record";
        identified.link = device;
        identified.target = node.target;
        identified.device = node.device;
        identified.inode = node.inode;
        identified.changedNs = node.changedNs;
    }
    // Copied before the row is moved into make, because the edit still needs it when make returns
    // nothing.
    const std::string target = identified.target;
    const std::optional<Row> row = make(std::move(identified));
    return change([&](std::vector<Row>& rows) {
        std::erase_if(rows, [&](const Row& r) { return r.target == target; });
        if (row) rows.push_back(*row);
    });
}

// Call this with the text nodeOf gave for the opened port, before the board is started, and follow
// it with started, silent or forget, which pick up the identity kept here. On NodeChanged nothing
// has been recorded.
StartedBoards::Start StartedBoards::starting(const std::string& device, const std::string& openedNode,
                                             std::string& why)
{
    platform::NodeIdentity node;
    if (!identify(device, node) || nodeText(node) != openedNode) return Start::NodeChanged;
    Row r;
    r.link = device;
    r.target = node.target;
    r.device = node.device;
    r.inode = node.inode;
    r.changedNs = node.changedNs;
    {
        // The guard ends with this block because change takes the same mutex, which cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> guard(lock);
        opened[device] = r;
    }
    // Recorded as not answering until it has answered: if this program
    // ends in between, the board it may have started is not queried again.
    why = change([&](std::vector<Row>& rows) {
        std::erase_if(rows, [&](const Row& row) { return row.target == r.target; });
        Row pending = r;
        pending.silent = true;
        rows.push_back(pending);
    });
    if (why.empty()) return Start::Recorded;
    std::lock_guard<std::mutex> guard(lock);
    opened.erase(device);
    return Start::NotKept;
}

// The state is brought to exactly one bit per relay, as parse demands: 4 relays with {1, 0} are
// recorded as 1000. The count must lie between 1 and maxStateWidth, or the next reading refuses
// the whole file.
std::string StartedBoards::started(const std::string& device, int relays, const std::vector<int>& state)
{
    return replaceNode(device, [&](Row r) {
        r.relays = relays;
        for (int k = 0; k < relays; ++k)
            r.state.push_back(static_cast<std::size_t>(k) < state.size() && state[static_cast<std::size_t>(k)] ? 1 : 0);
        return std::optional<Row>(std::move(r));
    });
}

// This replaces any earlier row of the node, so a state recorded for it before is dropped.
std::string StartedBoards::silent(const std::string& device)
{
    return replaceNode(device, [](Row r) {
        r.silent = true;
        return std::optional<Row>(std::move(r));
    });
}

// Only the own record loses its row. One in a consulted file stays, and lookup still finds it.
std::string StartedBoards::forget(const std::string& device)
{
    return replaceNode(device, [](Row) { return std::optional<Row>(); });
}

// No file is touched here, so this can follow each write to a board. The latest state per target
// waits in memory for flush or any other change.
void StartedBoards::wrote(const std::string& device, const std::vector<int>& state)
{
    // Keyed as the rows are: by the node's target as the system names it (a
    // COM port has no path to resolve).
    platform::NodeIdentity node;
    if (!identify(device, node)) return;
    const std::string target = node.target;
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
    // The edit is empty because change itself lays the noted states over the rows. A state whose
    // target has no started row is dropped once the write succeeds.
    return change([](std::vector<Row>&) {});
}

}  // namespace quillon
