/*
 * Fixes what is known about each relay board type in one constant table and answers questions from
 * it: finding a type by value or text, its transport, the relay counts it may have and how its
 * relays are laid out in two columns. Compile-time checks reject a table whose widths or printed
 * orders do not add up, so the lookups need no checks of their own. The lookups share no mutable
 * state and can be called in any order. A type without a row yields a null profile, which the
 * helpers turn into an empty name or false.
 */
#include "boardtypes.h"

#include <array>
#include <cctype>

namespace quillon {

namespace {

// Keep the count lists ascending and free of repeats: the width check takes the last entry as the
// largest, and relayCountsText works out ranges from the first and last.
constexpr std::array<int, 3> alderCounts{2, 4, 8};
constexpr std::array<int, 16> birchCounts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::array<int, 8> cedarCounts{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<int, 1> dogwoodCounts{16};

// The columns follow each board's printed relay order.
constexpr std::array<int, 4> alder8Left{8, 7, 6, 5}, alder8Right{4, 3, 2, 1};
constexpr std::array<int, 4> birch8Left{4, 3, 2, 1}, birch8Right{5, 6, 7, 8};
constexpr std::array<int, 4> cedar8Left{1, 2, 3, 4}, cedar8Right{8, 7, 6, 5};
constexpr std::array<int, 8> dogwood16Left{1, 2, 3, 4, 5, 6, 7, 8}, dogwood16Right{16, 15, 14, 13, 12, 11, 10, 9};
constexpr std::array<PrintedOrder, 1> alderPrinted{{{8, alder8Left, alder8Right}}};
constexpr std::array<PrintedOrder, 1> birchPrinted{{{8, birch8Left, birch8Right}}};
constexpr std::array<PrintedOrder, 1> cedarPrinted{{{8, cedar8Left, cedar8Right}}};
constexpr std::array<PrintedOrder, 1> dogwoodPrinted{{{16, dogwood16Left, dogwood16Right}}};

constexpr std::array<BoardProfile, 4> rows{{
    {ALDERBOARD, "ALDER-BOARD", "alder", 9600, Transport::Serial, RelayCountSource::BoardReply, alderCounts, true, 16,
     StartUp::CountReply, Encoding::StateRegister, false, false, alderPrinted},
    {BIRCHBOARD, "BIRCH-BOARD", "birch", 9600, Transport::Serial, RelayCountSource::Operator, birchCounts, false, 16,
     StartUp::SilentProbe, Encoding::FramePerRelay, false, false, birchPrinted},
    {CEDARBOARD, "CEDAR-BOARD", "cedar", 0, Transport::Hid, RelayCountSource::Module, cedarCounts, false, 16,
     StartUp::ModuleRecord, Encoding::ChannelPerRelay, false, true, cedarPrinted},
    {DOGWOODBOARD, "DOGWOOD-BOARD", "dogwood", 9600, Transport::Serial, RelayCountSource::Fixed, dogwoodCounts, false,
     16, StartUp::ReadyReply, Encoding::BankFrame, true, false, dogwoodPrinted},
}};

// A row holds every count its type can have, and every printed order one
// of its counts, with each relay once.
static_assert([] {
    for (const BoardProfile& p : rows) {
        // The empty test must come first, as back() on an empty list is undefined.
        if (p.relayCounts.empty() || p.relayCounts.back() > p.stateWidth || p.stateWidth > maxStateWidth) return false;
        for (const PrintedOrder& o : p.printed) {
            if (o.left.size() + o.right.size() != static_cast<std::size_t>(o.relays)) return false;
            int seen = 0;
            for (auto column : {o.left, o.right})
                for (int r : column) seen |= 1 << r;
            // Bit r stands for relay r and bit 0 stays clear: for 8 relays the mask is (1 << 9) -
            // 2 = 510, bits 1 to 8. With the size check above, a repeated relay would leave
            // another one's bit unset and fail here.
            if (seen != ((1 << (o.relays + 1)) - 2)) return false;
        }
    }
    return true;
}());
// The shared maximum must equal the widest row, not just cover it, so narrowing that row means
// lowering maxStateWidth too.
static_assert([] {
    int widest = 0;
    for (const BoardProfile& p : rows) widest = p.stateWidth > widest ? p.stateWidth : widest;
    return widest == maxStateWidth;
}());

// The casts matter: std::tolower is undefined for a negative char.
bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The drawings of the first design, which every type gets.
bool designedCount(int relays) { return relays == 1 || relays == 2 || relays == 4 || relays == 8 || relays == 16; }

}  // namespace

const std::span<const BoardProfile> boardProfiles = rows;

const BoardProfile* findProfile(relayboard type)
{
    for (const BoardProfile& p : rows)
        if (p.type == type) return &p;
    return nullptr;
}

// Names match in any letter case, but the type's number must match its plain decimal text exactly,
// so a leading zero or a space finds nothing.
const BoardProfile* findProfile(std::string_view text)
{
    for (const BoardProfile& p : rows) {
        if (sameLetters(text, p.screenName) || sameLetters(text, p.shortName) ||
            text == std::to_string(static_cast<int>(p.type)))
            return &p;
    }
    return nullptr;
}

std::string_view screenName(relayboard type)
{
    const BoardProfile* p = findProfile(type);
    return p != nullptr ? p->screenName : std::string_view{};
}

bool isHid(relayboard type)
{
    const BoardProfile* p = findProfile(type);
    return p != nullptr && p->transport == Transport::Hid;
}

// connectBoard consults its record of started boards only where this is true, and an unknown type
// gives false.
bool startedNeedsPowerCycle(relayboard type)
{
    const BoardProfile* p = findProfile(type);
    return p != nullptr && p->startedNeedsPowerCycle;
}

bool allowsRelayCount(const BoardProfile& profile, int relays)
{
    for (int n : profile.relayCounts)
        if (n == relays) return true;
    return false;
}

std::string relayCountsText(const BoardProfile& profile)
{
    const auto counts = profile.relayCounts;
    if (counts.empty()) return "no";
    const bool run = counts.back() - counts.front() + 1 == static_cast<int>(counts.size());
    // {1..16} gives "1 to 16", while {2, 4, 8} spans 7 values with 3 entries and becomes "2, 4 or
    // 8". A run of one or two is spelled out as well, so {16} gives "16".
    if (run && counts.size() > 2) return std::to_string(counts.front()) + " to " + std::to_string(counts.back());
    std::string text;
    for (std::size_t i = 0; i < counts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == counts.size() ? " or " : ", ") + std::to_string(counts[i]);
    return text;
}

// A printed order wins over plain numbering, and empty columns mean there is no drawing for this
// count.
BoardColumns boardColumns(int relays, relayboard type)
{
    const BoardProfile* profile = findProfile(type);
    if (profile != nullptr)
        for (const PrintedOrder& o : profile->printed)
            if (o.relays == relays) return {{o.left.begin(), o.left.end()}, {o.right.begin(), o.right.end()}};
    // A designed count passes even for an unknown type or one that cannot have it; other counts,
    // zero and negatives included, need a profile that lists them.
    if (!designedCount(relays) && (profile == nullptr || !allowsRelayCount(*profile, relays))) return {};
    // No printed order known: numbered straight down, so every relay is
    // shown and easy to find.
    BoardColumns c;
    // Up to four relays stay in one column; beyond that the left takes the odd one, so 5 relays
    // split into 1 to 3 and 4 to 5.
    const int left = relays <= 4 ? relays : (relays + 1) / 2;
    for (int r = 1; r <= relays; ++r) (r <= left ? c.left : c.right).push_back(r);
    return c;
}

}  // namespace quillon
