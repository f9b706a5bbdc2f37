// The scale benchmark's check: frames that a board passes through while its
// commands apply in order pass, whatever the workers coalesced; a lost,
// reordered or unasked-for state does not.
#include <gtest/gtest.h>

#include "framecheck.h"

namespace {

using servicebench::Command;
using servicebench::FrameLog;
using servicebench::framesFollow;

// Relay 1 on, relay 2 on, relay 1 off, relay 3 on: states 1, 3, 2, 6.
const std::vector<Command> kCommands = {{0, true}, {1, true}, {0, false}, {2, true}};

TEST(FrameCheck, FramesFollowTheCommandsInOrder)
{
    const struct {
        const char* what;
        std::vector<std::uint16_t> frames;
        bool follows;
    } cases[] = {
        {"a frame after every command", {0, 1, 3, 2, 6}, true},
        {"commands carried together", {0, 3, 6}, true},
        {"all in one write", {0, 6}, true},
        {"the last state written twice", {0, 6, 6}, true},
        {"two states swapped", {0, 2, 3, 6}, false},
        {"the last command lost", {0, 1, 3, 2}, false},
        {"a state no prefix gives", {0, 5, 6}, false},
        {"relay 3 without relay 2", {0, 4, 6}, false},
        {"no frame at all", {}, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(framesFollow(c.frames, kCommands, why), c.follows) << c.what;
        EXPECT_EQ(why.empty(), c.follows) << c.what << ": " << why;
    }
}

// Each command's latency ends at the first frame that shows it: commands
// carried together end at the same frame; those after the last frame at none.
TEST(FrameCheck, NamesTheFrameThatFirstCarriedEachCommand)
{
    constexpr std::size_t none = servicebench::kNotCarried;
    const struct {
        const char* what;
        std::vector<std::uint16_t> frames;
        std::vector<std::size_t> carriedBy;
    } cases[] = {
        {"a frame after every command", {0, 1, 3, 2, 6}, {1, 2, 3, 4}},
        {"commands carried together", {0, 3, 6}, {1, 1, 2, 2}},
        {"the last state written twice", {0, 6, 6}, {1, 1, 1, 1}},
        {"the last command lost", {0, 1, 3, 2}, {1, 2, 3, none}},
    };
    for (const auto& c : cases) {
        std::string why;
        std::vector<std::size_t> carried;
        framesFollow(c.frames, kCommands, why, &carried);
        EXPECT_EQ(carried, c.carriedBy) << c.what;
    }
}

TEST(FrameCheck, DecodesFramesBetweenOtherBytes)
{
    FrameLog log;
    // A probe (0x0D) outside a frame; inside one, 0x0D and 0x0C are data.
    for (const std::uint8_t byte : {0x0D, 0x0C, 0x0D, 0x80, 0x0C, 0x0C, 0x0C, 0x0D})
        log.take(byte);
    EXPECT_EQ(log.all(), (std::vector<std::uint16_t>{0x800D, 0x0C0C}));
}

// A frame is timed by its last byte: the board acts on it once it is whole.
TEST(FrameCheck, TimesEachFrameByItsLastByte)
{
    FrameLog log;
    const FrameLog::Clock::time_point t0{};
    int k = 0;
    for (const std::uint8_t byte : {0x0D, 0x0C, 0x01, 0x00, 0x0C, 0x00, 0x00})
        log.take(byte, t0 + std::chrono::milliseconds(++k));
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(log.times(), (std::vector<FrameLog::Clock::time_point>{t0 + ms(4), t0 + ms(7)}));
}

}  // namespace
