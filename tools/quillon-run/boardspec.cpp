/*
 * Parses one --board value from left to right: the identifier up to the first '=', the type up to
 * the next colon, and the rest as device with an optional relay count. Each failed step sets `why`
 * and returns nullopt, so a returned spec has passed every test. typeNames and typeName supply the
 * board names for those messages.
 */
#include "boardspec.h"

#include <algorithm>
#include <cctype>

#include "boardtypes.h"

namespace quillonrun {

std::string typeNames(const std::string& between, const std::string& after)
{
    std::string screen, shortNames;
    for (const auto& p : quillon::boardProfiles) {
        screen += (screen.empty() ? "" : ", ") + std::string(p.screenName);
        shortNames += (shortNames.empty() ? "" : ", ") + std::string(p.shortName);
    }
    return screen + between + shortNames + after;
}

std::string typeName(relayboard type) { return std::string(quillon::screenName(type)); }

std::optional<BoardSpec> parseBoard(const std::string& text, std::string& why)
{
    BoardSpec spec;
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        why = "expected ID=TYPE:DEVICE[:RELAYS]";
        return std::nullopt;
    }
    spec.id = text.substr(0, eq);
    const std::string rest = text.substr(eq + 1);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) {
        why = "expected ID=TYPE:DEVICE[:RELAYS]";
        return std::nullopt;
    }
    const quillon::BoardProfile* profile = quillon::findProfile(rest.substr(0, colon));
    if (profile == nullptr) {
        why = "unknown board type '" + rest.substr(0, colon) + "' (" + typeNames() + ")";
        return std::nullopt;
    }
    spec.type = profile->type;
    spec.device = rest.substr(colon + 1);
    // "/dev/ttyUSB0:8" becomes device "/dev/ttyUSB0" with 8 relays, while in "/dev/x:100" the
    // three digits stay part of the device.
    const auto last = spec.device.rfind(':');
    if (last != std::string::npos) {
        const std::string count = spec.device.substr(last + 1);
        if (!count.empty() && count.size() <= 2 &&
            std::all_of(count.begin(), count.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            // At most two digits get here, so stoi cannot overflow. A count of 0 or 17 is an
            // error, not a piece of the path.
            spec.relays = std::stoi(count);
            spec.device.erase(last);
            if (spec.relays < 1 || spec.relays > 16) {
                why = "a board has 1 to 16 relays";
                return std::nullopt;
            }
        }
    }
    // Tested after the count is cut off, since "ID=TYPE::8" leaves an empty device only then.
    if (spec.device.empty()) {
        why = "no device given";
        return std::nullopt;
    }
    // Zero can only mean "not given" here, as an explicit 0 was refused above.
    if (profile->countSource == quillon::RelayCountSource::Operator && spec.relays == 0) {
        why = "a " + typeName(spec.type) + " cannot report its relay count: give it as ID=" +
              std::string(profile->shortName) + ":DEVICE:RELAYS";
        return std::nullopt;
    }
    return spec;
}

}  // namespace quillonrun
