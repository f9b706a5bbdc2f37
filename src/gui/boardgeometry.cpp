/*
 * Computes where each relay's box goes on a board drawing. boardColumns picks the relay numbers of
 * the left and right column, top to bottom, and boardBoxes pairs them with row positions centred
 * in the given area. The manual page uses the same columns for its buttons, so a change of order
 * here moves both.
 */
#include "boardgeometry.h"

namespace quillon {

BoardColumns boardColumns(int relaynumber, relayboard board)
{
    BoardColumns c;
    switch (relaynumber) {
    case 1:
    case 2:
    case 4:
        // Small boards use the left column only; the empty right one tells callers to centre it.
        for (int r = 1; r <= relaynumber; ++r) c.left.push_back(r);
        break;
    case 8:
        // The columns follow each board's printed relay order.
        switch (board) {
        case ALDERBOARD: c = {{8, 7, 6, 5}, {4, 3, 2, 1}}; break;
        case BIRCHBOARD: c = {{4, 3, 2, 1}, {5, 6, 7, 8}}; break;
        case CEDARBOARD: c = {{1, 2, 3, 4}, {8, 7, 6, 5}}; break;
        // No printed order known: number straight down both columns so every
        // relay is still shown and easy to find.
        default: c = {{1, 2, 3, 4}, {5, 6, 7, 8}}; break;
        }
        break;
    case 16:
        if (board == DOGWOODBOARD)
            c = {{1, 2, 3, 4, 5, 6, 7, 8}, {16, 15, 14, 13, 12, 11, 10, 9}};
        else
            c = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
        break;
    default:
        break;
    }
    return c;
}

// `gclenght` is the horizontal extent and `gcwidth` the vertical one. An unsupported relay count
// gives no boxes.
std::vector<RelayBox> boardBoxes(int relaynumber, relayboard board, int gclenght, int gcwidth)
{
    const int L = kRelayLength;
    const int H = kRelayWidth;
    const int s = kRelayStep;
    const int cx = gclenght / 2;
    const int cy = gcwidth / 2;

    std::vector<int> rows;
    switch (relaynumber) {
    case 1: rows = {(gcwidth - H) / 2}; break;
    case 2: rows = {cy - H - s / 2, cy + s / 2}; break;
    case 4:
    case 8:
        // Rows lie H + s apart around the centre: with cy = 100, H = 40 and s = 10 they would
        // start at 5, 55, 105 and 155.
        rows = {cy - 2 * H - (3 * s) / 2, cy - H - s / 2, cy + s / 2, cy + H + (3 * s) / 2};
        break;
    case 16:
        rows = {cy - 4 * H - (7 * s) / 2, cy - 3 * H - (5 * s) / 2, cy - 2 * H - (3 * s) / 2,
                cy - H - s / 2,           cy + s / 2,               cy + H + (3 * s) / 2,
                cy + 2 * H + (5 * s) / 2, cy + 3 * H + (7 * s) / 2};
        break;
    default: return {};
    }

    const BoardColumns cols = boardColumns(relaynumber, board);
    std::vector<RelayBox> boxes;
    auto column = [&](const std::vector<int>& relays, int x) {
        for (std::size_t i = 0; i < relays.size() && i < rows.size(); ++i)
            boxes.push_back({relays[i], "K" + std::to_string(relays[i]), x, rows[i]});
    };
    if (cols.right.empty()) {
        column(cols.left, (gclenght - L) / 2);
    } else {
        // Half a step on either side of the centre leaves a gap of s between the columns.
        column(cols.right, cx + s / 2);
        column(cols.left, cx - L - s / 2);
    }
    return boxes;
}

}  // namespace quillon
