/*
 * Converts between the nine-byte feature-report buffer and C++ values, with no I/O and no shared
 * state. The four switching encoders build commands that decodeCommand reads back, and
 * encodeStatus builds the answer that decodeStatus reads back, so both ends of the exchange share
 * one layout. The remaining functions vet text: product strings, paths and serials.
 */
#include "report.h"

namespace usbrelay {

namespace {

// Channel 3 on becomes 00 FF 03 followed by six zero bytes; the leading zero is the report ID.
Report command(std::uint8_t cmd, std::uint8_t arg) {
    Report r{};
    r[1] = cmd;
    r[2] = arg;
    return r;
}

}  // namespace

Report encodeChannelOn(std::uint8_t channel) { return command(kCmdChannelOn, channel); }
Report encodeChannelOff(std::uint8_t channel) { return command(kCmdChannelOff, channel); }
Report encodeAllOn() { return command(kCmdAllOn, 0); }
Report encodeAllOff() { return command(kCmdAllOff, 0); }

Command decodeCommand(const Report& report) {
    switch (report[1]) {
    case kCmdChannelOn: return {CommandKind::ChannelOn, report[2]};
    case kCmdChannelOff: return {CommandKind::ChannelOff, report[2]};
    case kCmdAllOn: return {CommandKind::AllOn, 0};
    case kCmdAllOff: return {CommandKind::AllOff, 0};
    default: return {};
    }
}

std::optional<Status> decodeStatus(const std::uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr || length < kReportBufferSize) {
        return std::nullopt;
    }
    // Past the report ID, data[7] is buffer[8], the last byte the length check guarantees.
    const std::uint8_t* data = buffer + 1;
    Status s;
    // The serial is not zero-terminated in the report; a shorter one (only
    // ever seen from our own simulated modules) is padded with zeros.
    for (std::size_t i = 0; i < kSerialSize && data[i] != 0; ++i) {
        s.serial.push_back(static_cast<char>(data[i]));
    }
    s.state = data[7];
    return s;
}

Report encodeStatus(std::string_view serial, std::uint8_t state) {
    Report r{};
    for (std::size_t i = 0; i < kSerialSize && i < serial.size(); ++i) {
        r[1 + i] = static_cast<std::uint8_t>(serial[i]);
    }
    r[1 + 7] = state;
    return r;
}

std::string printableAscii(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) {
        // One bad character rejects the whole string, so a non-empty path is complete and can be
        // widened back to open the same device.
        if (*text < 0x20 || *text > 0x7e) return {};
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

int channelCountFromProduct(std::string_view product) {
    constexpr std::string_view prefix = "USBRelay";
    if (product.size() != prefix.size() + 1 || product.substr(0, prefix.size()) != prefix) {
        return 0;
    }
    const char digit = product.back();
    // "USBRelay4" gives 4; "USBRelay9" fails here, and "USBRelay16" already failed on length.
    if (digit < '1' || digit > '0' + kMaxChannels) {
        return 0;
    }
    return digit - '0';
}

bool isValidSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > kSerialSize) {
        return false;
    }
    for (char c : serial) {
        if (c <= ' ' || c > '~' || c == '"' || c == '\'' || c == '#' || c == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace usbrelay
