/*
 * Turns a loaded bench into boards the service can use, and works out the relay names that stand
 * in topics. Both loaders pass their result through checked(), which refuses board names unfit for
 * a topic and fills in a missing relay count where the type fixes it. relayLabels() gives each
 * relay a label of its own within the board.
 */
#include "servicebench.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "boardtypes.h"
#include "config.h"
#include "textsafety.h"
#include "topics.h"

namespace quillon::service {

namespace {

std::optional<std::vector<BenchBoard>> checked(BenchLoad load, const std::string& source, std::string& error)
{
    if (!load.bench) {
        error.clear();
        for (const auto& line : load.errors) error += (error.empty() ? "" : "\n") + line;
        return std::nullopt;
    }
    for (auto& board : load.bench->boards) {
        if (board.name == kProgramLevel || !isTopicLevel(board.name)) {
            error = source + ": board " + board.name + ": name: '" + board.name +
                    "' cannot name a board of the relay service ('" + kProgramLevel + "' is a topic of its own)";
            return std::nullopt;
        }
        // A count of 0 is replaced by the profile's first count when the type has a fixed one; for
        // other types it stays 0 here.
        const BoardProfile* profile = findProfile(board.type);
        if (board.relays == 0 && profile != nullptr && profile->countSource == RelayCountSource::Fixed &&
            !profile->relayCounts.empty())
            board.relays = profile->relayCounts[0];
    }
    return std::move(load.bench->boards);
}

// True for "12", "K3" and "k3"; false for "", "K" and "K3a", since after one optional K at least
// one digit and nothing else must be left.
bool readsAsNumber(const std::string& name)
{
    const std::string digits = name.substr(!name.empty() && (name[0] == 'K' || name[0] == 'k') ? 1 : 0);
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

const char* boardTypeName(relayboard type)
{
    const std::string_view name = screenName(type);
    return name.empty() ? "?" : name.data();
}

std::optional<std::vector<BenchBoard>> loadBench(const std::string& path, std::string& error)
{
    return checked(quillon::loadBench(path), path, error);
}

std::optional<std::vector<BenchBoard>> parseBench(const std::string& text, const std::string& source,
                                                  std::string& error)
{
    return checked(quillon::parseBench(text, source), source, error);
}

std::vector<std::string> relayLabels(const BenchBoard& board, int relayCount, std::vector<std::string>* warnings)
{
    std::vector<std::string> labels;
    std::set<std::string> used;
    for (int i = 0; i < relayCount; ++i) {
        const std::string name = board.relayName(i + 1);
        // insert() comes last, so just a name that passed the other tests is taken. A repeated
        // name falls back to its number, and names that read as numbers are barred so that none
        // can clash with such a fallback: "pump", "pump", "1" become "pump", "2", "3".
        const bool usable = isTopicLevel(name) && name != "state" && name != "set" && name != "status" &&
                            !readsAsNumber(name) && used.insert(name).second;
        // A relay without a name goes by its number too, but with no warning.
        if (!name.empty() && !usable && warnings != nullptr)
            warnings->push_back("board " + board.name + ": relay " + std::to_string(i + 1) + " is named " + quotedText(name) +
                                ", which cannot stand in a topic; it goes by its number");
        labels.push_back(usable ? name : std::to_string(i + 1));
    }
    return labels;
}

}  // namespace quillon::service
