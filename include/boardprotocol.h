// The bytes of the serial relay boards' wire protocols, as pure functions:
// a relay state vector in, the bytes the board expects out. No I/O, no timing;
// Serialrelay sends these and paces them.
//
// State vectors: element i is relay i+1, 1 on and 0 off. Callers check that a
// vector is long enough (stateLengthNeeded) before encoding it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace boardprotocol {

// Type 1 (ALDER): query, reply by relay count, then command mode.
inline constexpr std::uint8_t alderQuery = 0x50;
inline constexpr std::uint8_t alderStart = 0x51;
inline constexpr std::uint8_t alderAllBits = 0xFF;
inline constexpr std::uint8_t alderReply2 = 0xAD;
inline constexpr std::uint8_t alderReply4 = 0xAB;
inline constexpr std::uint8_t alderReply8 = 0xAC;

// Type 2 (BIRCH): probes it must stay silent to, then one frame per relay.
inline constexpr std::uint8_t birchProbeQuery = 0x50;
inline constexpr std::uint8_t birchProbeCr = 0x0D;
inline constexpr std::uint8_t birchFrameStart = 0xA0;

// Type 4 (DOGWOOD): query, the reply that asks for an all-off frame, frames.
inline constexpr std::uint8_t dogwoodQuery = 0x0D;
inline constexpr std::uint8_t dogwoodReplyReady = 0x01;
inline constexpr std::uint8_t dogwoodFrameStart = 0x0C;
inline constexpr int dogwoodRelays = 16;

// The relay count a type-1 reply announces: 2, 4 or 8; 0 for any other byte.
int alderRelayCount(std::uint8_t reply);

// The type-1 state register. Two relays are active-high (bit j set = relay
// j+1 on); any other count is active-low (bit j set = relay j+1 off). The
// register has 8 bits: relays past the 8th fall out of it.
// Needs 1 <= relaynumber <= state.size().
std::uint8_t alderStateByte(const std::vector<int>& state, int relaynumber);

// One type-2 frame: A0, relay, state, low 8 bits of A0 + relay + state.
std::array<std::uint8_t, 4> birchFrame(int relay, int state);

// The type-4 frame 0C, relays 1-8, relays 9-16 (bit 0 = lowest relay,
// active-high), built from index relaynumber/2 - 1 down to 0.
// Needs relaynumber <= 16 and state.size() >= 16.
std::array<std::uint8_t, 3> dogwoodFrame(const std::vector<int>& state, int relaynumber);

// The type-4 frame that switches every relay off (sent at init).
std::array<std::uint8_t, 3> dogwoodAllOff();

}  // namespace boardprotocol
