// Board profiles: what Quillon knows of each board type, one constant row per
// type, looked up by one function. The window, the tools, the driver and the
// simulator read these rows instead of spelling the facts out themselves, so a
// new board type is a new row (plus its encoder and its firmware in sim/).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

enum relayboard {
    ALDERBOARD = 1,
    BIRCHBOARD = 2,
    CEDARBOARD = 3,
    DOGWOODBOARD = 4,
    NOBOARD = 100,
};

namespace quillon {

enum class Transport { Serial, Hid };

// How a connected board's relay count becomes known.
enum class RelayCountSource {
    BoardReply,  // the board announces it when initialised
    Module,      // the HID module's record says it
    Operator,    // the board cannot tell: whoever connects it must
    Fixed,       // every board of the type has the same count
};

struct BoardProfile {
    relayboard type;
    std::string_view screenName;  // "ALDER-BOARD": lists, messages, choice boxes
    std::string_view shortName;   // "alder": command lines, simulator names
    std::int32_t baudRate;        // 0 for boards that are no serial port
    Transport transport;
    RelayCountSource countSource;
    std::span<const int> relayCounts;  // the counts a board of the type can have, ascending
    // Once put in command mode the board takes every byte as its relay
    // state: it answers its query again only after a power cycle, so a
    // started one must never be queried (the query would switch relays).
    bool startedNeedsPowerCycle;
    int stateWidth;  // relay states a state vector of the type holds, relay 1 first
};

namespace detail {
inline constexpr std::array<int, 3> alderCounts{2, 4, 8};
inline constexpr std::array<int, 16> birchCounts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::array<int, 8> cedarCounts{1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr std::array<int, 1> dogwoodCounts{16};
}  // namespace detail

// In type order.
inline constexpr std::array<BoardProfile, 4> boardProfiles{{
    {ALDERBOARD, "ALDER-BOARD", "alder", 9600, Transport::Serial, RelayCountSource::BoardReply, detail::alderCounts,
     true, 16},
    {BIRCHBOARD, "BIRCH-BOARD", "birch", 9600, Transport::Serial, RelayCountSource::Operator, detail::birchCounts,
     false, 16},
    {CEDARBOARD, "CEDAR-BOARD", "cedar", 0, Transport::Hid, RelayCountSource::Module, detail::cedarCounts, false, 16},
    {DOGWOODBOARD, "DOGWOOD-BOARD", "dogwood", 9600, Transport::Serial, RelayCountSource::Fixed,
     detail::dogwoodCounts, false, 16},
}};

// The widest state vector of any type: what a record, a message or a
// window's relay controls must have room for.
inline constexpr int maxStateWidth = [] {
    int widest = 0;
    for (const BoardProfile& p : boardProfiles) widest = p.stateWidth > widest ? p.stateWidth : widest;
    return widest;
}();

// The row of a type; nullptr for NOBOARD and values outside the table.
constexpr const BoardProfile* findProfile(relayboard type)
{
    for (const BoardProfile& p : boardProfiles)
        if (p.type == type) return &p;
    return nullptr;
}

// The row whose screen name, short name or type number is `text`, letters in
// any case ("ALDER-BOARD", "alder", "1"); nullptr when none is.
const BoardProfile* findProfile(std::string_view text);

// The screen name of a type; empty for NOBOARD.
constexpr std::string_view screenName(relayboard type)
{
    const BoardProfile* p = findProfile(type);
    return p != nullptr ? p->screenName : std::string_view{};
}

// True for a type whose boards are HID modules, false for serial boards and
// for values outside the table.
constexpr bool isHid(relayboard type)
{
    const BoardProfile* p = findProfile(type);
    return p != nullptr && p->transport == Transport::Hid;
}

// True for a type whose started boards need a power cycle before a query.
constexpr bool startedNeedsPowerCycle(relayboard type)
{
    const BoardProfile* p = findProfile(type);
    return p != nullptr && p->startedNeedsPowerCycle;
}

// True when a board of the profile's type can have `relays` relays.
constexpr bool allowsRelayCount(const BoardProfile& profile, int relays)
{
    for (int n : profile.relayCounts)
        if (n == relays) return true;
    return false;
}

// A row holds every count its type can have.
static_assert([] {
    for (const BoardProfile& p : boardProfiles)
        if (p.relayCounts.empty() || p.relayCounts.back() > p.stateWidth) return false;
    return true;
}());

}  // namespace quillon
