// The bytes on the wire: golden reports from the modules' command table, and
// the simulated modules' state file format.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "report.h"
#include "simstate.h"

using namespace usbrelay;

namespace {

// Pins down the report bytes and the state file text that the library writes and reads. Expected
// reports are spelled out through a helper that leaves unnamed bytes zero and checks the bound on
// each byte it stores, so a list that is too long throws. The encoders are held against such fixed
// bytes first, which lets the decoding tests take encoder output as their input. The state file
// tests either format modules and parse the text back, or parse text written by hand, both good
// and bad.
Report bytes(std::initializer_list<int> b) {
    Report r{};
    std::size_t i = 0;
    for (int v : b) r.at(i++) = static_cast<std::uint8_t>(v);
    return r;
}

TEST(HidReport, CommandsCarryReportIdZeroThenEightDataBytes) {
    // After the report id come the command byte and the channel, which goes out counted from 1,
    // not from 0.
    EXPECT_EQ(encodeChannelOn(1), bytes({0x00, 0xFF, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encodeChannelOn(8), bytes({0x00, 0xFF, 0x08, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encodeChannelOff(3), bytes({0x00, 0xFD, 0x03, 0, 0, 0, 0, 0, 0}));
    // Commands for all channels leave the channel byte zero.
    EXPECT_EQ(encodeAllOn(), bytes({0x00, 0xFE, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encodeAllOff(), bytes({0x00, 0xFC, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HidReport, CommandsDecodeBackToWhatWasMeant) {
    EXPECT_EQ(decodeCommand(encodeChannelOn(5)).kind, CommandKind::ChannelOn);
    EXPECT_EQ(decodeCommand(encodeChannelOn(5)).channel, 5);
    EXPECT_EQ(decodeCommand(encodeChannelOff(2)).kind, CommandKind::ChannelOff);
    EXPECT_EQ(decodeCommand(encodeAllOn()).kind, CommandKind::AllOn);
    EXPECT_EQ(decodeCommand(encodeAllOff()).kind, CommandKind::AllOff);
    // 0xFA rewrites a module's serial number in flash: never ours to send.
    EXPECT_EQ(decodeCommand(bytes({0, 0xFA, 'A', 'B', 'C', 'D', 'E', 0, 0})).kind,
              CommandKind::Unknown);
}

TEST(HidReport, StatusReportGivesSerialAndStateByte) {
    // Serial in bytes 1 to 5, state in byte 8, one bit for each channel with channel 1 lowest:
    // 0x05 is 1 + 4.
    const Report r = bytes({0x00, 'Q', 'W', 'E', 'R', 'T', 0x00, 0x00, 0x05});
    const auto s = decodeStatus(r.data(), r.size());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->serial, "QWERT");
    EXPECT_EQ(s->state, 0x05);  // channels 1 and 3 on

    // Bytes 6 and 7 are not part of the serial even when not zero.
    const Report noisy = bytes({0x00, 'A', 'B', 'C', 'D', 'E', 'x', 'y', 0x80});
    EXPECT_EQ(decodeStatus(noisy.data(), noisy.size())->serial, "ABCDE");

    EXPECT_EQ(encodeStatus("QWERT", 0x05), r);
    // The array behind the pointer is long enough; the size passed in is what decides.
    EXPECT_FALSE(decodeStatus(r.data(), 8));  // a data byte short
    EXPECT_FALSE(decodeStatus(nullptr, 9));
}

TEST(HidReport, ProductStringNamesTheChannelCount) {
    // A count of 0 stands for a product that is no relay module. "USBRelay10" must not pass as its
    // first digit, nor the name with a trailing space as the name without it.
    const std::pair<const char*, int> cases[] = {
        {"USBRelay1", 1}, {"USBRelay2", 2}, {"USBRelay4", 4}, {"USBRelay8", 8},
        {"USBRelay0", 0}, {"USBRelay9", 0}, {"USBRelay10", 0}, {"USBRelay", 0},
        {"usbrelay2", 0}, {"USBRelay2 ", 0}, {"USBasp", 0}, {"", 0},
    };
    for (const auto& [product, count] : cases) {
        EXPECT_EQ(channelCountFromProduct(product), count) << product;
    }
}

// The systems hand product strings and interface paths over as wide text:
// one character outside printable ASCII makes it no module's.
TEST(HidReport, WideTextIsTakenOnlyAsPrintableAscii) {
    struct Case {
        const wchar_t* text;
        const char* expected;
    };
    // One bad character empties the whole text. Were the accented letter merely dropped,
    // "USBRelay8" would remain and pass for a module with eight channels.
    for (const Case& c : {Case{L"USBRelay8", "USBRelay8"}, Case{L"//?/hid#vid_16c0&pid_05df#7", "//?/hid#vid_16c0&pid_05df#7"},
                          Case{L"", ""}, Case{nullptr, ""}, Case{L"USBRelay\u00e98", ""}, Case{L"USB\tRelay2", ""}})
        EXPECT_EQ(printableAscii(c.text), c.expected) << c.expected;
}

TEST(HidSimState, WrittenFormatIsYamlAndReadsBack) {
    // "00042" and "no" are serials that a YAML reader could take for a number or a boolean if they
    // were written without care.
    const std::vector<SimModule> modules = {{"ABCDE", 2, 0x02}, {"00042", 8, 0x81}, {"no", 1, 0}};
    const std::string text = formatSimState(modules);

    const auto back = parseSimState(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[1].serial, "00042");
    EXPECT_EQ((*back)[1].state, 0x81);

    // Any YAML reader sees the same thing (serials stay text: "00042", "no").
    const YAML::Node doc = YAML::Load(text);
    ASSERT_EQ(doc["modules"].size(), 3u);
    EXPECT_EQ(doc["modules"][1]["serial"].as<std::string>(), "00042");
    EXPECT_EQ(doc["modules"][2]["serial"].as<std::string>(), "no");
    EXPECT_EQ(doc["modules"][0]["channels"].as<int>(), 2);
    // State 0x02 is written as a list of flags, channel 1 first, so the set bit of channel 2
    // stands at index 1.
    EXPECT_EQ(doc["modules"][0]["state"][1].as<int>(), 1);

    EXPECT_EQ(formatSimState({}), formatSimState({}));
    // No modules still gives text that parses, to an empty list and not to a failure.
    EXPECT_TRUE(parseSimState(formatSimState({}))->empty());
}

TEST(HidSimState, APortPathReadsBackAndOnlyAPortPathIsTaken) {
    const std::vector<SimModule> twins = {{"QAAMZ", 4, 0x01, "1-1.4"}, {"QAAMZ", 4, 0, "12-3.1.2"}, {"ABCDE", 2, 0}};
    const auto back = parseSimState(formatSimState(twins));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0].port, "1-1.4");
    EXPECT_EQ((*back)[1].port, "12-3.1.2");
    // A module without a port comes back with an empty one, and that is no error.
    EXPECT_EQ((*back)[2].port, "");
    EXPECT_EQ(parseSimState("modules:\n  - {serial: X}\n"), std::nullopt);
    // The same text as in the loop below but with a good port, so the refusals there are due to
    // the port alone.
    EXPECT_EQ((*parseSimState("modules:\n  - serial: X\n    channels: 1\n    port: 2-1\n"))[0].port, "2-1");
    for (const char* bad : {"1", "1-", "-1", "1-1.", "1-1..2", "a-1", "1-1:1.0", "usb1", "1-1.4 x"}) {
        EXPECT_FALSE(parseSimState(std::string("modules:\n  - serial: X\n    channels: 1\n    port: ") + bad + "\n"))
            << bad;
        // The check on a module in memory must refuse the same ports as the parser.
        EXPECT_FALSE(isValidSimModule({"X", 1, 0, bad})) << bad;
    }
}

TEST(HidSimState, AcceptsHandWrittenVariants) {
    const auto m = parseSimState(
        "# two modules\n"
        "modules:\n"
        "\n"
        "  - channels: 4   # keys in any order\n"
        "    serial: ABCDE\n"
        "    state: [0, 0, 1]\n"
        "  -\n"
        "    serial: 'XY'\n"
        "    channels: 1\n");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[0].serial, "ABCDE");
    EXPECT_EQ((*m)[0].channels, 4);
    // Three flags for four channels are accepted and the channel left out is off. The third flag
    // sets bit 2, which is 0x04.
    EXPECT_EQ((*m)[0].state, 0x04);
    EXPECT_EQ((*m)[1].serial, "XY");
    // Without a state key all channels are off.
    EXPECT_EQ((*m)[1].state, 0);
}

TEST(HidSimState, RejectsWhatItCannotReadWhole) {
    // One fault anywhere refuses the whole text, so no caller gets a partial list. Too many flags
    // are refused though too few are not, and so is an empty text, unlike the text written for no
    // modules.
    const char* cases[] = {
        "",
        "modules\n",
        "devices:\n  - serial: A\n    channels: 1\n",
        "modules:\n  - serial: ABCDE\n",                                     // no channels
        "modules:\n  - channels: 2\n",                                       // no serial
        "modules:\n  - serial: ABCDEF\n    channels: 2\n",                   // 6 characters
        "modules:\n  - serial: \"AB CD\"\n    channels: 2\n",
        "modules:\n  - serial: ABCDE\n    channels: 9\n",
        "modules:\n  - serial: ABCDE\n    channels: 0\n",
        "modules:\n  - serial: ABCDE\n    channels: two\n",
        "modules:\n  - serial: ABCDE\n    channels: 2\n    state: [1, 0, 1]\n",  // 3 for 2
        "modules:\n  - serial: ABCDE\n    channels: 2\n    state: [2]\n",
        "modules:\n  - serial: ABCDE\n    channels: 2\n    state: [1, ]\n",
        "modules:\n  - serial: ABCDE\n    channels: 2\n    state: 1\n",
        "modules:\n  - serial: ABCDE\n    channels: 2\n    colour: red\n",
        "modules:\n  - serial: ABCDE\n    serial: FGHIJ\n    channels: 2\n",
        "modules:\n  serial: ABCDE\n",
        "modules: []\n  - serial: ABCDE\n    channels: 2\n",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parseSimState(text)) << text;
    }
}

}  // namespace
