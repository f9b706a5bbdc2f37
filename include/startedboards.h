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
// Several processes of one user (quillond, quillon-run, the window) may
// share the file: every change re-reads it under a lock and replaces it
// atomically. A record without a file lives in this process only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillon {

// $XDG_STATE_HOME/quillon, else ~/.local/state/quillon, created (mode 0700)
// when missing; "" when there is no such directory to be had.
std::string userStateDir();

class StartedBoards {
public:
    enum class Status {
        Unknown,  // not in the record (or its device node changed since): query it
        Started,  // started in this boot on this very node: never query it
        Silent,   // did not answer on this node: needs a power cycle, then reinitialise
    };
    struct Entry {
        Status status = Status::Unknown;
        int relays = 0;
        std::vector<int> state;  // the state last written, relays elements
    };

    // `file` empty: the record lives in this process only.
    explicit StartedBoards(std::string file = {});

    const std::string& file() const { return path; }
    // What was wrong with the file at its last reading ("": nothing). A
    // record that cannot be read counts as empty.
    std::string problem() const;

    // Reads the file now; what is wrong with it ("": nothing).
    std::string check();
    Entry lookup(const std::string& device);
    // The board at `device` was started now with `relays` relays, all off.
    void started(const std::string& device, int relays, const std::vector<int>& state);
    void silent(const std::string& device);
    void forget(const std::string& device);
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
    std::vector<Row> read();
    std::string write(const std::vector<Row>& rows);
    std::string lockPath() const;
    template <class Change>
    std::string change(Change&& edit);
    // Replaces what the record says of the node behind `device` by what
    // `make` gives for a row holding the node's identity (nothing: forgets it).
    template <class Make>
    void replaceNode(const std::string& device, Make&& make);

    std::string path;
    std::string boot;
    mutable std::mutex lock;
    std::vector<Row> memory;                         // without a file
    std::map<std::string, std::vector<int>> noted;   // by node target, not yet written
    std::string lastProblem;
};

}  // namespace quillon
