// quillon-run --bench: which program item runs on which bench board.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "bench.h"

namespace quillonrun {

struct BenchPairing {
    std::string id;                    // the program item's board identifier
    const quillon::BenchBoard* board;  // in the bench it was paired from
};

// Each --map ID=BENCHNAME, then every other program item whose identifier is
// the name of a bench board. Items in `explicitIds` (given by --board) are
// left to their --board. Empty with `why` set on a bad --map or a bench
// board that two items would share.
std::vector<BenchPairing> pairWithBench(const quillon::Bench& bench, const std::string& benchFile,
                                        const std::vector<std::string>& programIds,
                                        const std::vector<std::string>& maps,
                                        const std::set<std::string>& explicitIds, std::string& why);

}  // namespace quillonrun
