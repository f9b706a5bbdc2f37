/*
 * Pairs program items with bench boards in two passes: the --map requests first, then the
 * remaining items by equal name. Both passes go through take, which refuses a bench board already
 * held and otherwise marks the item as paired, so a --map overrides the name match. The first
 * conflict or bad --map ends the work with an empty result and why set.
 */
#include "benchpairing.h"

#include <algorithm>
#include <map>

namespace quillonrun {

// An empty result is also what a program without matches gives, so a caller tells failure by why,
// which is not cleared here and must arrive empty.
std::vector<BenchPairing> pairWithBench(const quillon::Bench& bench, const std::string& benchFile,
                                        const std::vector<std::string>& programIds,
                                        const std::vector<std::string>& maps,
                                        const std::set<std::string>& explicitIds, std::string& why) {
    std::vector<BenchPairing> out;
    std::map<std::string, std::string> itemOfBoard;  // bench board -> program item
    std::set<std::string> paired = explicitIds;
    auto isItem = [&](const std::string& id) {
        return std::find(programIds.begin(), programIds.end(), id) != programIds.end();
    };
    auto take = [&](const std::string& id, const quillon::BenchBoard* board, const std::string& context) {
        // emplace keeps an existing entry, so the message can name the first holder: after --map
        // B=lights, a program item named lights fails as already board B.
        const auto [it, fresh] = itemOfBoard.emplace(board->name, id);
        if (!fresh) {
            why = context + "bench board " + board->name + " is already board " + it->second;
            return false;
        }
        paired.insert(id);
        out.push_back({id, board});
        return true;
    };
    for (const auto& text : maps) {
        const auto eq = text.find('=');
        const std::string context = "--map " + text + ": ";
        if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
            why = context + "expected ID=BENCHNAME";
            return {};
        }
        const std::string id = text.substr(0, eq), name = text.substr(eq + 1);
        if (!isItem(id)) {
            why = context + "the program has no board " + id;
            return {};
        }
        // paired starts out holding explicitIds, so an item given by both --board and --map is
        // refused here too.
        if (paired.count(id) != 0) {
            why = context + "board " + id + " given twice";
            return {};
        }
        const quillon::BenchBoard* board = bench.find(name);
        if (board == nullptr) {
            std::string names;
            for (const auto& b : bench.boards) names += (names.empty() ? "" : ", ") + b.name;
            why = context + benchFile + " has no board " + name + " (" +
                  (names.empty() ? std::string("it has no boards") : "boards: " + names) + ")";
            return {};
        }
        if (!take(id, board, context)) return {};
    }
    for (const auto& id : programIds) {
        if (paired.count(id) != 0) continue;
        const quillon::BenchBoard* board = bench.find(id);
        if (board != nullptr && !take(id, board, "board " + id + ": ")) return {};
    }
    return out;
}

}  // namespace quillonrun
