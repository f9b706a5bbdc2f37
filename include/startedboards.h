// The record of the ALDER-BOARDs this machine started.
//
// A started ALDER-BOARD takes every byte it receives as its relay state and
// answers its query (0x50) only after a power-up: a query sent to it again
// switches relays and goes unanswered. So a board is queried once per power
// cycle, and the record remembers which boards were started, in this boot,
// on which device node: a board found there is taken as started and is not
// queried. A board that did not answer is recorded too, and not queried
// again while its node stays; only an explicit reinitialise (after a power
// cycle behind a plugged-in adapter, which Quillon cannot see) queries again.
//
// One record per machine: quillond, quillon-run and the window keep it in
// the machine's shared place when the packages made one (recordPlace), so
// that whoever runs them, a board one of them started is never queried by
// another. Every change re-reads the file under a lock and replaces it
// atomically, flushed to disk, before the byte that starts the board. A
// record without a file lives in this process only.
//
// A record that cannot be read is not empty: damaged, unreadable, not a
// regular file, too large or of a version this one does not know, it is
// left as found (for diagnosis: quillon-doctor names it), never written
// over, and every board it might hold is taken as possibly started.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillon {

// $XDG_STATE_HOME/quillon, else ~/.local/state/quillon, created (mode 0700)
// when missing; "" when there is no such directory to be had.
std::string userStateDir();

// The machine's shared state directory: $QUILLON_SHARED_DIR when set (set
// but empty: none), else the one the packages make (/var/lib/quillon);
// "" when it is not there.
std::string sharedStateDir();

// Where a program keeps its record, and which others it obeys.
struct RecordPlace {
    std::string file;                    // read and written; "" in this process only
    bool groupShared = false;            // in the shared place: the group reads and writes it
    std::vector<std::string> consulted;  // read and obeyed too, never written
    // What the program says at its start about where its changes go ("":
    // nothing to say).
    std::string notice;
};
// The place of a program whose own state directory is `ownDir` ("": none),
// on a machine whose shared directory is `sharedDir` ("": none). The shared
// record when this user may write there (the program's own earlier record
// is still obeyed); where it can only read it, the shared record is obeyed
// and the program's changes go to its own.
RecordPlace recordPlace(const std::string& sharedDir, const std::string& ownDir);

// Far beyond the record of any machine's boards (a line is about 100 bytes).
inline constexpr unsigned long long kMaxRecordBytes = 1ULL << 20;

class StartedBoards {
public:
    enum class Status {
        Unknown,  // not in the record (or its device node changed since): query it
        Started,  // started in this boot on this very node: never query it
        Silent,   // did not answer on this node: needs a power cycle, then reinitialise
        // A record cannot be read (problem() says which and why): the board
        // may have been started; never query it.
        Unreadable,
    };
    struct Entry {
        Status status = Status::Unknown;
        int relays = 0;
        std::vector<int> state;  // the state last written, relays elements
    };

    // `file` empty: the record lives in this process only.
    explicit StartedBoards(std::string file = {});
    explicit StartedBoards(RecordPlace place);
    // Moves the record to `place` (before its first use).
    void use(RecordPlace place);

    const std::string& file() const { return path; }
    const std::vector<std::string>& consulted() const { return alsoRead; }
    const std::string& notice() const { return placeNotice; }
    // What was wrong with a record at its last reading ("": nothing):
    // "<file>: <why>". While it lasts, every lookup says Unreadable and the
    // file is not written.
    std::string problem() const;

    // Reads the files now; what is wrong with them ("": nothing).
    std::string check();
    Entry lookup(const std::string& device);
    // Each of these is on disk when it returns "" (else why not, naming the
    // file and the cause). Before a query: the board at `device` may be
    // started from now on (a crash during its start leaves it not queried).
    // `openedNode`: nodeOf(device) before the port was opened; a node that
    // changed since is not recorded (NodeChanged: the port opened may be
    // another board's, or none; query nothing).
    enum class Start { Recorded, NodeChanged, NotKept };
    Start starting(const std::string& device, const std::string& openedNode, std::string& why);
    // The identity of the node behind `device` now, in words ("": none).
    static std::string nodeOf(const std::string& device);
    // The board at `device` was started now with `relays` relays, all off.
    std::string started(const std::string& device, int relays, const std::vector<int>& state);
    std::string silent(const std::string& device);
    std::string forget(const std::string& device);
    // Notes the state last written; kept in memory until flush().
    void wrote(const std::string& device, const std::vector<int>& state);
    // Writes noted states to the file; "" on success, else why not.
    std::string flush();

    struct Row {
        bool silent = false;
        int relays = 0;
        std::vector<int> state;
        std::string link;
        std::string target;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        long long changedNs = 0;
    };
    // The text of a record and back (pure; tested on its own). parse: false
    // with `error` on anything it does not expect.
    static std::string format(const std::string& boot, const std::vector<Row>& rows);
    static bool parse(const std::string& text, std::string& boot, std::vector<Row>& rows, std::string& error);

private:
    // The rows of the written file; those of the consulted ones in `others`.
    std::vector<Row> read(std::vector<Row>* others = nullptr);
    std::vector<Row> readFile(const std::string& file);
    std::string write(const std::vector<Row>& rows);
    std::string lockPath() const;
    template <class Change>
    std::string change(Change&& edit);
    // Replaces what the record says of the node behind `device` by what
    // `make` gives for a row holding the node's identity (nothing: forgets it).
    template <class Make>
    std::string replaceNode(const std::string& device, Make&& make);

    std::string path;
    bool groupShared = false;
    std::vector<std::string> alsoRead;
    std::string placeNotice;
    std::string boot;
    mutable std::mutex lock;
    std::vector<Row> memory;                         // without a file
    std::map<std::string, std::vector<int>> noted;   // by node target, not yet written
    // The node each board being started was opened on, by device name: its
    // outcome is recorded for that node, even if another is there by then.
    std::map<std::string, Row> opened;
    std::string lastProblem;
    bool ownDamaged = false;  // the written file cannot be read: it is not written
};

}  // namespace quillon
