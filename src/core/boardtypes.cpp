/*
 * Resolves text to a board profile by either of its names, ignoring letter case, or by its type
 * number in decimal.
 */
#include "boardtypes.h"

#include <cctype>
#include <string>

namespace quillon {

namespace {
bool sameLetters(std::string_view a, std::string_view b)
{
    // The loop indexes b by a's length, so unequal sizes must leave first.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

const BoardProfile* findProfile(std::string_view text)
{
    for (const BoardProfile& p : boardProfiles) {
        // Numbers compare as exact text: "04" does not match type 4.
        if (sameLetters(text, p.screenName) || sameLetters(text, p.shortName) ||
            text == std::to_string(static_cast<int>(p.type)))
            return &p;
    }
    return nullptr;
}

}  // namespace quillon
