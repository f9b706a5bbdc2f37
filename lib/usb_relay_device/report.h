// The bytes a USB HID relay module speaks, as pure functions: the feature
// reports that switch channels, the one it answers with its serial number and
// relay state, and the product string that names its channel count.
//
// Every buffer here is laid out the way hidapi's feature-report calls take it:
// byte 0 is the report ID (0, the modules have no numbered reports), bytes
// 1..8 are the eight data bytes of the report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usbrelay {

inline constexpr std::uint16_t kVendorId = 0x16c0;
inline constexpr std::uint16_t kProductId = 0x05df;
inline constexpr std::size_t kReportDataSize = 8;
inline constexpr std::size_t kReportBufferSize = kReportDataSize + 1;
inline constexpr std::size_t kSerialSize = 5;
inline constexpr int kMaxChannels = 8;  // the state is one byte, one bit a channel

using Report = std::array<std::uint8_t, kReportBufferSize>;

// Command bytes (data byte 0 of a set-feature report).
inline constexpr std::uint8_t kCmdChannelOn = 0xFF;
inline constexpr std::uint8_t kCmdChannelOff = 0xFD;
inline constexpr std::uint8_t kCmdAllOn = 0xFE;
inline constexpr std::uint8_t kCmdAllOff = 0xFC;

Report encodeChannelOn(std::uint8_t channel);
Report encodeChannelOff(std::uint8_t channel);
Report encodeAllOn();
Report encodeAllOff();

enum class CommandKind { ChannelOn, ChannelOff, AllOn, AllOff, Unknown };
struct Command {
    CommandKind kind = CommandKind::Unknown;
    int channel = 0;  // for ChannelOn / ChannelOff
};
// What a module makes of a set-feature report (the simulated module uses it).
Command decodeCommand(const Report& report);

// A module's get-feature report: its serial number and relay state byte
// (bit n set = channel n+1 on).
struct Status {
    std::string serial;
    std::uint8_t state = 0;
};
// `length` counts the report-ID byte, as hid_get_feature_report returns it.
// Empty when fewer than the eight data bytes arrived.
std::optional<Status> decodeStatus(const std::uint8_t* buffer, std::size_t length);
// The report a module with this serial number and state answers (serials
// shorter than five characters are padded with zero bytes).
Report encodeStatus(std::string_view serial, std::uint8_t state);

// "USBRelay" followed by the channel count (1 to 8, plain decimal): that
// count; anything else (another device behind the same IDs): 0.
int channelCountFromProduct(std::string_view product);

// A module's wide strings (its product string, its interface path) as the
// system hands them over: plain printable ASCII on these modules, so
// anything else, or none, is "" and no module of ours.
std::string printableAscii(const wchar_t* text);

// A serial number a module can carry: 1 to 5 printable ASCII characters,
// no blanks, no quotes, no '#'.
bool isValidSerial(std::string_view serial);

}  // namespace usbrelay
