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
};

namespace detail {
inline constexpr std::array<int, 3> alderCounts{2, 4, 8};
inline constexpr std::array<int, 16> birchCounts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::array<int, 8> cedarCounts{1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr std::array<int, 1> dogwoodCounts{16};
}  // namespace detail

// In type order.
inline constexpr std::array<BoardProfile, 4> boardProfiles{{
    {ALDERBOARD, "ALDER-BOARD", "alder", 9600, Transport::Serial, RelayCountSource::BoardReply, detail::alderCounts},
    {BIRCHBOARD, "BIRCH-BOARD", "birch", 9600, Transport::Serial, RelayCountSource::Operator, detail::birchCounts},
    {CEDARBOARD, "CEDAR-BOARD", "cedar", 0, Transport::Hid, RelayCountSource::Module, detail::cedarCounts},
    {DOGWOODBOARD, "DOGWOOD-BOARD", "dogwood", 9600, Transport::Serial, RelayCountSource::Fixed,
     detail::dogwoodCounts},
}};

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

// True when a board of the profile's type can have `relays` relays.
constexpr bool allowsRelayCount(const BoardProfile& profile, int relays)
{
    for (int n : profile.relayCounts)
        if (n == relays) return true;
    return false;
}

}  // namespace quillon
