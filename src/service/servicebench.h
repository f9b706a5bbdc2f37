// The boards quillond runs: a bench file (docs/bench-file.md) read by the
// core's loader, and what the service adds to it: no board may be named
// "program" (a topic of its own), and relays go by labels that are topic
// levels.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench.h"

namespace quillon::service {

using quillon::BenchBoard;

// The boards' screen names ("DOGWOOD-BOARD").
const char* boardTypeName(relayboard type);

// Loads the bench; nullopt with every fault, one per line, in `error`. A
// type whose relay count is fixed gets it filled in, so its relays have
// topics before the board first connects.
std::optional<std::vector<BenchBoard>> loadBench(const std::string& path, std::string& error);
std::optional<std::vector<BenchBoard>> parseBench(const std::string& text, const std::string& source,
                                                  std::string& error);

// The labels a board's relays go by in topics: the bench name when it can be
// one topic level and cannot be taken for a relay number (not empty, no '/',
// '+', '#', not "state", "set" or "status", not digits or K and digits),
// else the relay's number. `warnings` gets one line per name not used.
std::vector<std::string> relayLabels(const BenchBoard& board, int relayCount,
                                     std::vector<std::string>* warnings = nullptr);

}  // namespace quillon::service
