// Board profiles: every way a type is named finds its row, nothing else does,
// and the facts read from the rows are those of the boards.
#include <gtest/gtest.h>

#include <string_view>

#include "boardtypes.h"

namespace {

using quillon::findProfile;

// Looks each type up by text and by enum value and expects the same pointer, so both overloads
// must hand out the one shared row, not copies. Case does not matter, as "cEdAr" shows.
TEST(BoardProfiles, FoundByEveryNameOfTheType) {
    const struct {
        std::string_view text;
        relayboard type;
    } names[] = {
        {"ALDER-BOARD", ALDERBOARD}, {"alder-board", ALDERBOARD}, {"Alder", ALDERBOARD},   {"1", ALDERBOARD},
        {"BIRCH-BOARD", BIRCHBOARD}, {"birch", BIRCHBOARD},       {"2", BIRCHBOARD},       {"cEdAr", CEDARBOARD},
        {"CEDAR-BOARD", CEDARBOARD}, {"3", CEDARBOARD},           {"dogwood", DOGWOODBOARD}, {"4", DOGWOODBOARD},
    };
    for (const auto& n : names) {
        const quillon::BoardProfile* p = findProfile(n.text);
        // ASSERT rather than EXPECT, because the next lines dereference p.
        ASSERT_NE(p, nullptr) << n.text;
        EXPECT_EQ(p->type, n.type) << n.text;
        EXPECT_EQ(findProfile(n.type), p) << n.text;
    }
}

TEST(BoardProfiles, NothingElseNamesAType) {
    // The whole text has to match: a space before or after, a missing hyphen or an added suffix is
    // refused, and so is "01", although its value is 1.
    for (std::string_view text : {"", "alder ", " 1", "ALDERBOARD", "alder-8", "0", "01", "5", "100",
                                  "dogwood-board-2", "-"})
        EXPECT_EQ(findProfile(text), nullptr) << '"' << text << '"';
    for (int type : {0, 5, static_cast<int>(NOBOARD), -1})
        EXPECT_EQ(findProfile(static_cast<relayboard>(type)), nullptr) << type;
    // For a type without a row the helpers fall back to an empty name and false, so callers may
    // ask them without looking up the profile first.
    EXPECT_EQ(quillon::screenName(NOBOARD), "");
    EXPECT_FALSE(quillon::isHid(NOBOARD));
    EXPECT_FALSE(quillon::startedNeedsPowerCycle(NOBOARD));
}

TEST(BoardProfiles, FactsOfEachType) {
    // fewest and most are compared with the front and back of relayCounts, so a row's counts must
    // be non-empty and in ascending order.
    const struct {
        relayboard type;
        std::string_view screen;
        int baud;
        bool hid;
        bool powerCycle;
        int fewest, most;
    } facts[] = {
        {ALDERBOARD, "ALDER-BOARD", 9600, false, true, 2, 8},
        {BIRCHBOARD, "BIRCH-BOARD", 9600, false, false, 1, 16},
        {CEDARBOARD, "CEDAR-BOARD", 0, true, false, 1, 8},
        {DOGWOODBOARD, "DOGWOOD-BOARD", 9600, false, false, 16, 16},
    };
    for (const auto& f : facts) {
        const quillon::BoardProfile* p = findProfile(f.type);
        ASSERT_NE(p, nullptr) << f.screen;
        EXPECT_EQ(p->screenName, f.screen);
        EXPECT_EQ(quillon::screenName(f.type), f.screen);
        EXPECT_EQ(p->baudRate, f.baud) << f.screen;
        EXPECT_EQ(quillon::isHid(f.type), f.hid) << f.screen;
        EXPECT_EQ(quillon::startedNeedsPowerCycle(f.type), f.powerCycle) << f.screen;
        EXPECT_EQ(p->relayCounts.front(), f.fewest) << f.screen;
        EXPECT_EQ(p->relayCounts.back(), f.most) << f.screen;
        // The state is 16 entries wide for each type, also where the board has at most 8 relays.
        EXPECT_EQ(p->stateWidth, 16) << f.screen;
        // One above the largest count must be refused: 9 for an ALDER-BOARD, 17 for a BIRCH-BOARD.
        EXPECT_FALSE(quillon::allowsRelayCount(*p, f.most + 1)) << f.screen;
        EXPECT_FALSE(quillon::allowsRelayCount(*p, 0)) << f.screen;
    }
    EXPECT_FALSE(quillon::allowsRelayCount(*findProfile(ALDERBOARD), 3)) << "2, 4 or 8: no run of counts";
    EXPECT_EQ(quillon::maxStateWidth, 16);
}

}  // namespace
