// Where the board picture puts its relay boxes, and which relay each box is.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "boardgeometry.h"

using quillon::boardBoxes;
using quillon::boardColumns;
using quillon::RelayBox;

namespace {

// One expected or actual box, reduced to its label and top-left corner. The defaulted comparison
// checks all three members, so two lists of corners are equal only when labels and positions agree
// element by element.
struct Corner {
    std::string label;
    int x;
    int y;
    bool operator==(const Corner&) const = default;
};

// Turns the boxes for one board and canvas size into comparable corners. The order that boardBoxes
// returns is kept, not sorted, so a case also fixes the order in which boxes are listed.
std::vector<Corner> corners(int relays, relayboard board, int w, int h)
{
    std::vector<Corner> out;
    for (const RelayBox& b : boardBoxes(relays, board, w, h)) {
        // Corner drops the relay number, so the label is tied to it here: relay 5 has to read K5.
        // A mismatch fails the test but the loop goes on, and the remaining boxes are still
        // collected.
        EXPECT_EQ(b.label, "K" + std::to_string(b.relay));
        out.push_back({b.label, b.x, b.y});
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Corner. A failed comparison then prints entries such as K1@140,115 instead of raw bytes.
void PrintTo(const Corner& c, std::ostream* os) { *os << c.label << "@" << c.x << "," << c.y; }

// One row of the layout table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores; an empty expected list means that no box may be
// drawn.
struct Case {
    const char* name;
    int relays;
    relayboard board;
    int w;
    int h;
    std::vector<Corner> expected;
};

class BoxCorners : public ::testing::TestWithParam<Case> {};

// The expected corners follow from a box 120 wide and 70 high, with rows 80 apart. Four relays on
// 400x400 take 4 * 80 - 10 = 310 in height, so the first starts at (400 - 310) / 2 = 45. With two
// columns the boxes stand 5 either side of the centre: x is 200 + 5 = 205 on the right and 200 - 5
// - 120 = 75 on the left.
TEST_P(BoxCorners, MatchTheLayoutRules)
{
    const Case& c = GetParam();
    EXPECT_EQ(corners(c.relays, c.board, c.w, c.h), c.expected);
}

// Two-column pictures list the right column first, then the left one.
INSTANTIATE_TEST_SUITE_P(
    Pictures, BoxCorners,
    ::testing::Values(
        Case{"one_relay_centred", 1, ALDERBOARD, 400, 300, {{"K1", 140, 115}}},
        // Smaller than the box: clipped, never scaled; halves truncate toward zero.
        Case{"one_relay_100x50", 1, ALDERBOARD, 100, 50, {{"K1", -10, -10}}},
        Case{"one_relay_101x51", 1, ALDERBOARD, 101, 51, {{"K1", -9, -9}}},
        Case{"one_relay_odd_width", 1, BIRCHBOARD, 401, 300, {{"K1", 140, 115}}},
        Case{"two_relays", 2, CEDARBOARD, 400, 300, {{"K1", 140, 75}, {"K2", 140, 155}}},
        Case{"four_relays", 4, ALDERBOARD, 400, 400,
             {{"K1", 140, 45}, {"K2", 140, 125}, {"K3", 140, 205}, {"K4", 140, 285}}},
        Case{"eight_alder", 8, ALDERBOARD, 400, 400,
             {{"K4", 205, 45}, {"K3", 205, 125}, {"K2", 205, 205}, {"K1", 205, 285},
              {"K8", 75, 45}, {"K7", 75, 125}, {"K6", 75, 205}, {"K5", 75, 285}}},
        Case{"eight_birch", 8, BIRCHBOARD, 400, 400,
             {{"K5", 205, 45}, {"K6", 205, 125}, {"K7", 205, 205}, {"K8", 205, 285},
              {"K4", 75, 45}, {"K3", 75, 125}, {"K2", 75, 205}, {"K1", 75, 285}}},
        Case{"eight_cedar", 8, CEDARBOARD, 400, 400,
             {{"K8", 205, 45}, {"K7", 205, 125}, {"K6", 205, 205}, {"K5", 205, 285},
              {"K1", 75, 45}, {"K2", 75, 125}, {"K3", 75, 205}, {"K4", 75, 285}}},
        // No printed order for this type: numbered straight down both columns.
        Case{"eight_dogwood", 8, DOGWOODBOARD, 400, 400,
             {{"K5", 205, 45}, {"K6", 205, 125}, {"K7", 205, 205}, {"K8", 205, 285},
              {"K1", 75, 45}, {"K2", 75, 125}, {"K3", 75, 205}, {"K4", 75, 285}}},
        Case{"sixteen_dogwood_400x700", 16, DOGWOODBOARD, 400, 700,
             {{"K16", 205, 35}, {"K15", 205, 115}, {"K14", 205, 195}, {"K13", 205, 275},
              {"K12", 205, 355}, {"K11", 205, 435}, {"K10", 205, 515}, {"K9", 205, 595},
              {"K1", 75, 35}, {"K2", 75, 115}, {"K3", 75, 195}, {"K4", 75, 275},
              {"K5", 75, 355}, {"K6", 75, 435}, {"K7", 75, 515}, {"K8", 75, 595}}},
        Case{"sixteen_birch", 16, BIRCHBOARD, 400, 700,
             {{"K9", 205, 35}, {"K10", 205, 115}, {"K11", 205, 195}, {"K12", 205, 275},
              {"K13", 205, 355}, {"K14", 205, 435}, {"K15", 205, 515}, {"K16", 205, 595},
              {"K1", 75, 35}, {"K2", 75, 115}, {"K3", 75, 195}, {"K4", 75, 275},
              {"K5", 75, 355}, {"K6", 75, 435}, {"K7", 75, 515}, {"K8", 75, 595}}},
        // cx = 200 for 401: the columns do not move by the odd pixel.
        Case{"two_columns_odd_width", 8, CEDARBOARD, 401, 401,
             {{"K8", 205, 45}, {"K7", 205, 125}, {"K6", 205, 205}, {"K5", 205, 285},
              {"K1", 75, 45}, {"K2", 75, 125}, {"K3", 75, 205}, {"K4", 75, 285}}},
        // Counts only a row allows: straight down, each column centred.
        Case{"three_cedar", 3, CEDARBOARD, 400, 400, {{"K1", 140, 85}, {"K2", 140, 165}, {"K3", 140, 245}}},
        Case{"five_birch", 5, BIRCHBOARD, 400, 400,
             {{"K4", 205, 125}, {"K5", 205, 205}, {"K1", 75, 85}, {"K2", 75, 165}, {"K3", 75, 245}}},
        Case{"no_board", 0, NOBOARD, 400, 400, {}},
        Case{"three_relays", 3, ALDERBOARD, 400, 400, {}},
        Case{"thirty_two_relays", 32, DOGWOODBOARD, 400, 400, {}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Joins both columns and sorts them, so a relay that is missing, doubled or out of range shows as
// a difference from 1 to n, whatever order the type prints. NOBOARD is included: these five counts
// get columns without a real board type.
TEST(BoardColumns, EveryRelayOnceForEveryTypeAndCount)
{
    for (relayboard board : {ALDERBOARD, BIRCHBOARD, CEDARBOARD, DOGWOODBOARD, NOBOARD})
        for (int relays : {1, 2, 4, 8, 16}) {
            const quillon::BoardColumns c = boardColumns(relays, board);
            std::vector<int> all = c.left;
            all.insert(all.end(), c.right.begin(), c.right.end());
            std::sort(all.begin(), all.end());
            std::vector<int> expected(static_cast<std::size_t>(relays));
            for (int i = 0; i < relays; ++i)
                expected[static_cast<std::size_t>(i)] = i + 1;
            EXPECT_EQ(all, expected) << "board " << board << ", " << relays << " relays";
            // Smaller counts here may stand in a single column, so equal halves are demanded only
            // from 8 up.
            if (relays >= 8) {
                EXPECT_EQ(c.left.size(), c.right.size());
            }
        }
}

// The drawings of the first design for every type; any other count only for
// a type whose row allows it, and then with every relay once.
TEST(BoardColumns, EveryCountARowAllowsIsDrawnAndNoOther)
{
    for (relayboard board : {ALDERBOARD, BIRCHBOARD, CEDARBOARD, DOGWOODBOARD, NOBOARD})
        for (int relays = 0; relays <= quillon::maxStateWidth + 1; ++relays) {
            const quillon::BoardProfile* p = quillon::findProfile(board);
            const bool designed = relays == 1 || relays == 2 || relays == 4 || relays == 8 || relays == 16;
            // The null check has to come first, since a type without a profile has no row to ask
            // and allows no extra count.
            const bool allowed = p != nullptr && quillon::allowsRelayCount(*p, relays);
            const quillon::BoardColumns c = boardColumns(relays, board);
            // The condition groups as (designed || allowed) before the question mark. Five relays
            // on BIRCHBOARD give 3 + 2 = 5, while three on ALDERBOARD give two empty columns and
            // 0.
            EXPECT_EQ(c.left.size() + c.right.size(), designed || allowed ? static_cast<std::size_t>(relays) : 0u)
                << "board " << board << ", " << relays << " relays";
        }
}

}  // namespace
