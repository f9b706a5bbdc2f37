// quillon-run's --board values, ID=TYPE:DEVICE[:RELAYS]: the text of a
// command line, so anything at all may arrive here (it is fuzzed).
#pragma once

#include <optional>
#include <string>

#include "bench.h"
#include "relayboard.h"

namespace quillonrun {

struct BoardSpec {
    std::string id;
    relayboard type = NOBOARD;
    std::string device;
    int relays = 0;  // 0: not given
    // A board from the bench file: where it is comes from the bench when it
    // connects (device is then what it resolved to).
    const quillon::BenchBoard* bench = nullptr;
};

// "ALDER-BOARD, BIRCH-BOARD, ...<between>alder, birch, ...<after>"
std::string typeNames(const std::string& between = " or ", const std::string& after = "");

std::string typeName(relayboard type);

// The board a --board value names; nullopt with `why` set when it names none.
// A device path may itself hold a colon, so RELAYS is only what follows the
// last colon when it is all digits.
std::optional<BoardSpec> parseBoard(const std::string& text, std::string& why);

}  // namespace quillonrun
