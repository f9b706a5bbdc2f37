// libFuzzer target: what comes back from an HID relay module and what a
// module makes of a report. Arbitrary bytes as a get-feature answer of any
// length, as a set-feature report, and as a product string; whatever decodes
// must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report.h"

using namespace usbrelay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A status answer of any length: too short is no status; a status holds
    // at most five serial characters, none of them zero, and re-encodes to
    // the same serial and state bytes.
    const auto status = decodeStatus(data, size);
    if (status) {
        if (size < kReportBufferSize || status->serial.size() > kSerialSize) __builtin_trap();
        if (status->serial.find('\0') != std::string::npos) __builtin_trap();
        const Report back = encodeStatus(status->serial, status->state);
        const auto again = decodeStatus(back.data(), back.size());
        if (!again || again->serial != status->serial || again->state != status->state) __builtin_trap();
    }

    // A set-feature report: a known command re-encodes to the same command
    // and channel bytes.
    Report report{};
    std::copy_n(data, std::min(size, report.size()), report.begin());
    const Command command = decodeCommand(report);
    Report expected{};
    switch (command.kind) {
    case CommandKind::ChannelOn: expected = encodeChannelOn(static_cast<std::uint8_t>(command.channel)); break;
    case CommandKind::ChannelOff: expected = encodeChannelOff(static_cast<std::uint8_t>(command.channel)); break;
    case CommandKind::AllOn: expected = encodeAllOn(); break;
    case CommandKind::AllOff: expected = encodeAllOff(); break;
    case CommandKind::Unknown: break;
    }
    if (command.kind != CommandKind::Unknown) {
        if (expected[1] != report[1]) __builtin_trap();
        if ((command.kind == CommandKind::ChannelOn || command.kind == CommandKind::ChannelOff) &&
            expected[2] != report[2]) {
            __builtin_trap();
        }
    }

    // A product string: a channel count only for "USBRelay1".."USBRelay8".
    const std::string_view product(reinterpret_cast<const char*>(data), size);
    const int channels = channelCountFromProduct(product);
    if (channels < 0 || channels > kMaxChannels) __builtin_trap();
    if (channels != 0 && product != "USBRelay" + std::to_string(channels)) __builtin_trap();
    if (isValidSerial(product) && (product.empty() || product.size() > kSerialSize)) __builtin_trap();
    return 0;
}
