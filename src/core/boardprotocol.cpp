// The serial boards' wire encodings. Each function follows the order in which
// the boards' original driver built its bytes, so that quirks of that order
// (the 8-bit type-1 register, the type-4 start index) stay as the boards know them.
#include "boardprotocol.h"

namespace boardprotocol {

int alderRelayCount(std::uint8_t reply)
{
    switch (reply) {
    case alderReply2: return 2;
    case alderReply4: return 4;
    case alderReply8: return 8;
    default: return 0;
    }
}

std::uint8_t alderStateByte(const std::vector<int>& state, int relaynumber)
{
    // Two-relay boards switch on a set bit; the four- and eight-relay boards
    // on a cleared one. Built from the last relay down, in an 8-bit register.
    const bool activeLow = relaynumber != 2;
    const auto bit = [&](int k) -> std::uint8_t {
        const bool on = state[static_cast<std::size_t>(k)] == 1;
        return (activeLow ? !on : on) ? 1 : 0;
    };
    std::uint8_t value = bit(relaynumber - 1);
    for (int k = relaynumber - 2; k >= 0; --k) {
        value = static_cast<std::uint8_t>((value << 1) + bit(k));
    }
    return value;
}

std::array<std::uint8_t, 4> birchFrame(int relay, int state)
{
    const auto r = static_cast<std::uint8_t>(relay);
    const auto s = static_cast<std::uint8_t>(state);
    return {birchFrameStart, r, s, static_cast<std::uint8_t>(birchFrameStart + r + s)};
}

std::array<std::uint8_t, 3> dogwoodFrame(const std::vector<int>& state, int relaynumber)
{
    unsigned low = 0;
    unsigned high = 0;
    const auto on = [&](int k) -> unsigned { return state[static_cast<std::size_t>(k)] == 1 ? 1U : 0U; };
    for (int i = relaynumber / 2 - 1; i >= 0; --i) {
        low += on(i);
        high += on(i + 8);
        if (i != 0) {
            low <<= 1;
            high <<= 1;
        }
    }
    return {dogwoodFrameStart, static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(high)};
}

std::array<std::uint8_t, 3> dogwoodAllOff() { return {dogwoodFrameStart, 0x00, 0x00}; }

}  // namespace boardprotocol
