// Where the relay boxes of a board picture go. Pure: no window, no drawing.
// The canvas draws these boxes and the Manual page puts each relay's controls
// on them, so both agree by construction.
#pragma once

#include <string>
#include <vector>

#include "boardtypes.h"

namespace quillon {

inline constexpr int kRelayStep = 10;     // gap between boxes
inline constexpr int kRelayLength = 120;  // box width
inline constexpr int kRelayWidth = 70;    // box height

// The relay numbers of each column come from the type's row
// (quillon::boardColumns, boardtypes.h).

struct RelayBox {
    int relay;          // 1..16
    std::string label;  // "K1".."K16"
    int x;              // top-left corner
    int y;
};

// The boxes of a board of `relaynumber` relays centred in an area of
// `gclenght` by `gcwidth`, in drawing order (two-column pictures: the right
// column first, top to bottom, then the left one). Integer halves truncate
// toward zero exactly as written in the layout rules, so odd sizes and areas
// smaller than the picture give the same corners as the drawing.
std::vector<RelayBox> boardBoxes(int relaynumber, relayboard board, int gclenght, int gcwidth);

}  // namespace quillon
