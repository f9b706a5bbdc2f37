#include "boardgeometry.h"

#include "boardtypes.h"

namespace quillon {

namespace {

// The top edges of a column of `count` boxes, 80 pixels apart (H + s) and
// placed symmetrically about the middle: an even count leaves the s-wide
// gap on the centre line (rows at cy + s/2 - k(H + s)), an odd one centres
// its middle box there ((gcwidth - H)/2 + k(H + s)). For the designed
// counts these are the rows of the layout rules, truncations included.
std::vector<int> columnRows(std::size_t count, int gcwidth)
{
    const int H = kRelayWidth;
    const int pitch = kRelayWidth + kRelayStep;
    const int n = static_cast<int>(count);
    const int first = n % 2 == 0 ? gcwidth / 2 + kRelayStep / 2 - (n / 2) * pitch : (gcwidth - H) / 2 - (n / 2) * pitch;
    std::vector<int> rows;
    for (int i = 0; i < n; ++i) rows.push_back(first + i * pitch);
    return rows;
}

}  // namespace

std::vector<RelayBox> boardBoxes(int relaynumber, relayboard board, int gclenght, int gcwidth)
{
    const int L = kRelayLength;
    const int s = kRelayStep;
    const int cx = gclenght / 2;

    const BoardColumns cols = boardColumns(relaynumber, board);
    std::vector<RelayBox> boxes;
    auto column = [&](const std::vector<int>& relays, int x) {
        const std::vector<int> rows = columnRows(relays.size(), gcwidth);
        for (std::size_t i = 0; i < relays.size(); ++i)
            boxes.push_back({relays[i], "K" + std::to_string(relays[i]), x, rows[i]});
    };
    if (cols.right.empty()) {
        column(cols.left, (gclenght - L) / 2);
    } else {
        column(cols.right, cx + s / 2);
        column(cols.left, cx - L - s / 2);
    }
    return boxes;
}

}  // namespace quillon
