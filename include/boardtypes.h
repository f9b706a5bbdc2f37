// Board profiles: what Quillon knows of each board type, one constant row per
// type, looked up by one function. A row holds the type's facts and its
// behaviour (how it starts, how a state is encoded, whether a write is read
// back, its relay counts, its drawing's columns); the driver, the simulator,
// the window, the tools and the bench parser read the rows instead of
// spelling them out, so a new board type is a new row (plus its encoder in
// the driver and its firmware in sim/). The rows live in boardtypes.cpp:
// changing one rebuilds that file only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relayboard.h"

namespace quillon {

enum class Transport { Serial, Hid };

// How a connected board's relay count becomes known.
enum class RelayCountSource {
    BoardReply,  // the board announces it when initialised
    Module,      // the HID module's record says it
    Operator,    // the board cannot tell: whoever connects it must
    Fixed,       // every board of the type has the same count
};

// What the driver does to make a board of the type ready.
enum class StartUp {
    CountReply,    // a query whose reply names the relay count, then command mode
    SilentProbe,   // probes it must not answer, then every relay written off
    ModuleRecord,  // the module's record gives the count; its channels off or read
    ReadyReply,    // a query whose "ready" reply asks for an all-off frame
};

// How a relay state goes on the wire.
enum class Encoding {
    StateRegister,    // one byte, one bit per relay
    FramePerRelay,    // one frame for each relay, every write
    ChannelPerRelay,  // one HID report for each relay, every write
    BankFrame,        // one frame carrying two banks of eight relays
};

// A board's printed relay order for one relay count: the relay numbers of
// each column of the drawing, top to bottom.
struct PrintedOrder {
    int relays;
    std::span<const int> left;
    std::span<const int> right;
};

struct BoardProfile {
    relayboard type;
    std::string_view screenName;  // "ALDER-BOARD": lists, messages, choice boxes
    std::string_view shortName;   // "alder": command lines, simulator names
    int baudRate;                 // 0 for boards that are no serial port
    Transport transport;
    RelayCountSource countSource;
    std::span<const int> relayCounts;  // the counts a board of the type can have, ascending
    // Once put in command mode the board takes every byte as its relay
    // state: it answers its query again only after a power cycle, so a
    // started one must never be queried (the query would switch relays).
    bool startedNeedsPowerCycle;
    int stateWidth;  // relay states a state vector of the type holds, relay 1 first
    StartUp startUp;
    Encoding encoding;
    // The encoding reads every element of the state vector, not only the
    // first relay-count ones: a vector given to a write must be that long.
    bool readsWholeState;
    // A write is read back from the board and fails when the board does not
    // hold what was written.
    bool readsBack;
    // The drawings that follow the board's print; counts without one are
    // numbered straight down (boardColumns).
    std::span<const PrintedOrder> printed;
};

// Every row, in type order.
extern const std::span<const BoardProfile> boardProfiles;

// The row of a type; nullptr for NOBOARD and values outside the table.
const BoardProfile* findProfile(relayboard type);

// The row whose screen name, short name or type number is `text`, letters in
// any case ("ALDER-BOARD", "alder", "1"); nullptr when none is.
const BoardProfile* findProfile(std::string_view text);

// The screen name of a type; empty for NOBOARD.
std::string_view screenName(relayboard type);

// True for a type whose boards are HID modules, false for serial boards and
// for values outside the table.
bool isHid(relayboard type);

// True for a type whose started boards need a power cycle before a query.
bool startedNeedsPowerCycle(relayboard type);

// True when a board of the profile's type can have `relays` relays.
bool allowsRelayCount(const BoardProfile& profile, int relays);

// The counts of a row for messages: "2, 4 or 8", "1 to 16", "16".
std::string relayCountsText(const BoardProfile& profile);

// Relay numbers per column of a board's drawing, top to bottom. One-column
// drawings (up to four relays) use `left` only; with more, `left` holds the
// first half, rounded up. A type's printed order where its row has one; 1,
// 2, 4, 8 and 16 relays are drawn for every type, any other count only for
// a type that can have it. Counts without a drawing give two empty columns.
struct BoardColumns {
    std::vector<int> left;
    std::vector<int> right;
};
BoardColumns boardColumns(int relays, relayboard type);

}  // namespace quillon
