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

TEST(FrameCheck, DecodesFramesBetweenOtherBytes)
{
    FrameLog log;
    // A probe (0x0D) outside a frame; inside one, 0x0D and 0x0C are data.
    for (const std::uint8_t byte : {0x0D, 0x0C, 0x0D, 0x80, 0x0C, 0x0C, 0x0C, 0x0D})
        log.take(byte);
    EXPECT_EQ(log.all(), (std::vector<std::uint16_t>{0x800D, 0x0C0C}));
}

}  // namespace
