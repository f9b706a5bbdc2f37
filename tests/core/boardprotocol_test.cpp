// Golden bytes of the serial boards' encodings, from the boards' protocol
// tables and the cases the original driver was known to get right or wrong.
#include <gtest/gtest.h>

#include <vector>

#include "boardprotocol.h"

namespace {

// Turns 1-based relay numbers into a state vector in which relay n sits at index n-1. relaysOn({2,
// 9, 16}) sets indices 1, 8 and 15 of 16 entries. Numbers must lie in 1..size: operator[] does not
// check, and 0 would wrap to a huge index.
std::vector<int> relaysOn(std::initializer_list<int> on, std::size_t size = 16)
{
    std::vector<int> state(size, 0);
    for (int relay : on) state[static_cast<std::size_t>(relay - 1)] = 1;
    return state;
}

// relaynumber is kept apart from the length of state, so a row can pair a 4-relay board with the
// usual 16-entry vector and show that the count, not the vector, limits what is read.
struct AlderCase {
    const char* what;
    int relaynumber;
    std::vector<int> state;
    std::uint8_t expected;
};

// Printed into the test's listed name (ctest -N) instead of a byte dump.
void PrintTo(const AlderCase& c, std::ostream* os) { *os << c.what; }

class AlderState : public ::testing::TestWithParam<AlderCase> {};

TEST_P(AlderState, EncodesTheStateRegister)
{
    const AlderCase& c = GetParam();
    EXPECT_EQ(boardprotocol::alderStateByte(c.state, c.relaynumber), c.expected) << c.what;
}

// Two relays are encoded active-high: {0,1} gives bit 1, 0x02. With more relays an on relay clears
// its bit in a mask as wide as the count, at most 8 bits: 4 relays start from 0x0F, and relay 3 on
// takes away 0x04, leaving 0x0B. With 16 relays, {2, 9, 16} loses only relay 2's bit, 0xFF - 0x02
// = 0xFD.
INSTANTIATE_TEST_SUITE_P(
    Table, AlderState,
    ::testing::Values(AlderCase{"2 relays {1,0} active-high", 2, {1, 0}, 0x01},
                      AlderCase{"2 relays {0,1}", 2, {0, 1}, 0x02},
                      AlderCase{"2 relays {1,1}", 2, {1, 1}, 0x03},
                      AlderCase{"2 relays all off", 2, {0, 0}, 0x00},
                      AlderCase{"8 relays all off active-low", 8, relaysOn({}), 0xFF},
                      AlderCase{"8 relays, relay 1 on", 8, relaysOn({1}), 0xFE},
                      AlderCase{"8 relays, relay 8 on", 8, relaysOn({8}), 0x7F},
                      AlderCase{"8 relays all on", 8, relaysOn({1, 2, 3, 4, 5, 6, 7, 8}), 0x00},
                      AlderCase{"4 relays all off: upper bits stay 0", 4, relaysOn({}), 0x0F},
                      AlderCase{"4 relays all on", 4, relaysOn({1, 2, 3, 4}), 0x00},
                      AlderCase{"4 relays, relay 3 on", 4, relaysOn({3}), 0x0B},
                      AlderCase{"exactly the relays asked for are read", 4, {1, 0, 0, 0}, 0x0E},
                      AlderCase{"16 relays: only 1-8 stay in the register", 16, relaysOn({2, 9, 16}), 0xFD},
                      // A program may write a state such as 2: only 1 is on.
                      AlderCase{"2 relays, a state of 2 is off", 2, {1, 2}, 0x01},
                      AlderCase{"8 relays, a state of 2 is off", 8, {2, 1, 0, 0, 0, 0, 0, 0}, 0xFD}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// The reply bytes do not rise with the counts (0xAB is 4, 0xAC is 8, 0xAD is 2), so the count
// cannot be computed by an offset. A byte that stands for no count gives 0, which callers must
// treat as unknown.
TEST(AlderReply, GivesTheRelayCount)
{
    EXPECT_EQ(boardprotocol::alderRelayCount(0xAD), 2);
    EXPECT_EQ(boardprotocol::alderRelayCount(0xAB), 4);
    EXPECT_EQ(boardprotocol::alderRelayCount(0xAC), 8);
    EXPECT_EQ(boardprotocol::alderRelayCount(0x00), 0);
    EXPECT_EQ(boardprotocol::alderRelayCount(0xAA), 0);
}

TEST(BirchFrame, CarriesRelayStateAndChecksum)
{
    using Frame = std::array<std::uint8_t, 4>;
    // The last byte is the sum of the first three: 0xA0 + 0x03 + 0x01 = 0xA4. For relay 0x60 the
    // sum is 0x101, and only 0x01 is sent.
    EXPECT_EQ(boardprotocol::birchFrame(3, 1), (Frame{0xA0, 0x03, 0x01, 0xA4}));
    EXPECT_EQ(boardprotocol::birchFrame(3, 0), (Frame{0xA0, 0x03, 0x00, 0xA3}));
    EXPECT_EQ(boardprotocol::birchFrame(1, 0), (Frame{0xA0, 0x01, 0x00, 0xA1}));
    EXPECT_EQ(boardprotocol::birchFrame(16, 1), (Frame{0xA0, 0x10, 0x01, 0xB1}));
    // The checksum is the low byte of the sum.
    EXPECT_EQ(boardprotocol::birchFrame(0x60, 1), (Frame{0xA0, 0x60, 0x01, 0x01}));
}

struct DogwoodCase {
    const char* what;
    std::vector<int> state;
    std::array<std::uint8_t, 3> expected;
};

void PrintTo(const DogwoodCase& c, std::ostream* os) { *os << c.what; }

class DogwoodState : public ::testing::TestWithParam<DogwoodCase> {};

TEST_P(DogwoodState, EncodesBothHalves)
{
    const DogwoodCase& c = GetParam();
    EXPECT_EQ(boardprotocol::dogwoodFrame(c.state, 16), c.expected) << c.what;
}

// After 0x0C comes one active-high byte for relays 1-8 and one for 9-16. Relays 2 and 7 give 0x02
// + 0x40 = 0x42, and 10 and 15 give the same in the second byte. In the last row only relay 2 is
// exactly 1; shifting the raw value 2 of relay 1 into place would have set relay 2's bit.
INSTANTIATE_TEST_SUITE_P(
    Table, DogwoodState,
    ::testing::Values(DogwoodCase{"relays 1 and 9", relaysOn({1, 9}), {0x0C, 0x01, 0x01}},
                      DogwoodCase{"only relay 8", relaysOn({8}), {0x0C, 0x80, 0x00}},
                      DogwoodCase{"only relay 16", relaysOn({16}), {0x0C, 0x00, 0x80}},
                      DogwoodCase{"all off", relaysOn({}), {0x0C, 0x00, 0x00}},
                      DogwoodCase{"all on", std::vector<int>(16, 1), {0x0C, 0xFF, 0xFF}},
                      DogwoodCase{"relays 2, 7, 10, 15", relaysOn({2, 7, 10, 15}), {0x0C, 0x42, 0x42}},
                      DogwoodCase{"a state of 2 is off and spills into no other relay",
                                  {2, 1, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}, {0x0C, 0x02, 0x00}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(DogwoodFrame, AllOffIsTheInitFrame)
{
    EXPECT_EQ(boardprotocol::dogwoodAllOff(), (std::array<std::uint8_t, 3>{0x0C, 0x00, 0x00}));
}

}  // namespace
