// The board driver against simulated boards: bytes on the wire, the pauses
// between them, the replies it accepts and how it fails.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "serialib.h"
#include "serialrelay.h"
#include "simfixture.h"

using namespace serialtest;
using quillon::sim::Fault;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---- init -----------------------------------------------------------------

struct AlderInitCase {
    const char* what;
    int relays;            // the simulated board's count
    std::uint8_t garbage;  // reply under Fault::Garbage
    Fault fault;
    int result;
    int relaynumber;       // after initBoard; the creator gave 5
    // The complete traffic the board should see during init, in order. Its length also picks the
    // timing checks: three bytes mean the full handshake took place, one byte means init ended
    // after the query.
    Bytes wire;
};

// Printed into the test's listed name (ctest -N) instead of a byte dump.
void PrintTo(const AlderInitCase& c, std::ostream* os) { *os << c.what; }

class AlderInit : public ::testing::TestWithParam<AlderInitCase> {};

// Runs one init per row and compares four views of it: the return code, the driver's relay count,
// the bytes the board received, and the driver's remembered state. The pauses are checked
// afterwards from the arrival times.
TEST_P(AlderInit, RepliesDecideCountAndCommandMode)
{
    const AlderInitCase& c = GetParam();
    // Board and driver are built inside the lambda, so running the body again starts from a new
    // board, not from one already in command mode, which would no longer answer the query.
    withTimingRetries([&](std::string& misses) {
        BoardConfig config = board(BoardKind::Alder, c.relays);
        config.garbageByte = c.garbage;
        // The creator's count of 5 matches none of the simulated boards (2, 4 or 8 relays), so the
        // count read back shows whether the reply replaced it or left it alone.
        BoardRig rig(config, 5);
        rig.sim.setFault(c.fault);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.relay.initBoard(), c.result) << c.what;
        // Taken before the wait for bytes below, which may itself last up to a second and would
        // inflate the duration.
        const double took = msSince(start);
        EXPECT_EQ(rig.relay.getRelayNumber(), c.relaynumber) << c.what;
        // The result is ignored on purpose: if bytes are missing, the comparison on the next line
        // fails and prints what did arrive.
        rig.sim.waitForBytes(c.wire.size(), 1s);
        EXPECT_EQ(rig.sim.receivedBytes(), c.wire) << c.what;
        EXPECT_EQ(rig.relay.getState(), std::vector<int>(16, 0)) << "init never changes the remembered state";

        const auto rx = rig.sim.received();
        // The second condition keeps the indexing below in range when bytes are missing; the wire
        // comparison above has then already reported the failure.
        if (c.wire.size() == 3 && rx.size() == 3) {
            EXPECT_TRUE(rig.sim.commandMode());
            // The two gaps checked below add up to 210 ms, so a floor of 220 ms also requires
            // another 10 ms somewhere inside initBoard.
            EXPECT_GE(took, 220.0);
            checkPause(misses, msBetween(rx[0], rx[1]), 200, "pause after the query");
            checkPause(misses, msBetween(rx[1], rx[2]), 10, "pause after 0x51");
            // The board is all off after init, as the remembered state says,
            // on the active-high two-relay board as on the active-low ones.
            EXPECT_EQ(rig.sim.relays(), std::vector<int>(static_cast<std::size_t>(c.relays), 0));
        }
        if (c.fault == Fault::Silent) {
            EXPECT_GE(took, 700.0) << "query pause plus the 500 ms reply wait";
        }
    });
}

// The last handshake byte switches all relays off, so it depends on polarity: 0x00 on the
// two-relay board, 0xFF on the others. The four-relay board gets 0xFF here too, although setState
// encodes all off as 0x0F for it. After an unknown reply init succeeds but sends neither 0x51 nor
// a state byte.
INSTANTIATE_TEST_SUITE_P(
    Replies, AlderInit,
    ::testing::Values(AlderInitCase{"0xAD: 2 relays", 2, 0, Fault::None, 1, 2, {0x50, 0x51, 0x00}},
                      AlderInitCase{"0xAB: 4 relays", 4, 0, Fault::None, 1, 4, {0x50, 0x51, 0xFF}},
                      AlderInitCase{"0xAC: 8 relays", 8, 0, Fault::None, 1, 8, {0x50, 0x51, 0xFF}},
                      AlderInitCase{"unknown reply 0x00 is accepted as is", 8, 0x00, Fault::Garbage, 1, 5, {0x50}},
                      AlderInitCase{"unknown reply 0xAA", 8, 0xAA, Fault::Garbage, 1, 5, {0x50}},
                      AlderInitCase{"no reply", 8, 0, Fault::Silent, -1, 5, {0x50}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// The driver pauses 200 ms after the query and then listens for 500 ms, so it gives up at about
// 700 ms, before the answer due at 900 ms. The lone 0x50 shows that command mode was not entered.
TEST(AlderInitLate, AReplyAfterTheReadTimeoutIsNoReply)
{
    BoardRig rig(board(BoardKind::Alder, 8), 8);
    rig.sim.setFault(Fault::Late, 900ms);
    EXPECT_EQ(rig.relay.initBoard(), -1);
    EXPECT_EQ(rig.sim.receivedBytes(), (Bytes{0x50}));
}

// This type is recognised by its silence: both probe bytes must go unanswered before the off
// frames are sent. Each frame is 0xA0, the relay number, the state and the sum of those three, so
// relay 3 off ends in 0xA0 + 3 + 0 = 0xA3.
TEST(BirchInit, SilentBoardGetsEveryRelayWrittenOff)
{
    withTimingRetries([&](std::string& misses) {
        BoardRig rig(board(BoardKind::Birch, 4), 4);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.relay.initBoard(), 1);
        EXPECT_GE(msSince(start), 2 * 700.0 + 4 * 20.0) << "two probes with their silences, four frames";
        // Two probe bytes plus four frames of four bytes make 18.
        ASSERT_TRUE(rig.sim.waitForBytes(18, 1s));
        EXPECT_EQ(rig.sim.receivedBytes(), (Bytes{0x50, 0x0D, 0xA0, 0x01, 0x00, 0xA1, 0xA0, 0x02, 0x00, 0xA2, 0xA0,
                                                  0x03, 0x00, 0xA3, 0xA0, 0x04, 0x00, 0xA4}));
        const auto rx = rig.sim.received();
        checkPause(misses, msBetween(rx[0], rx[1]), 700, "200 ms pause and 500 ms of silence after 0x50");
        checkPause(misses, msBetween(rx[1], rx[2]), 700, "the same after 0x0D");
        for (std::size_t frame = 1; frame < 4; ++frame) {
            // Compares the first bytes of neighbouring frames. The two probes occupy rx[0] and
            // rx[1], so frame 1 starts at rx[2] and frame 2 at rx[6].
            checkPause(misses, msBetween(rx[2 + 4 * (frame - 1)], rx[2 + 4 * frame]), 20,
                       "after frame " + std::to_string(frame));
        }
        EXPECT_EQ(rig.sim.badFrames(), 0);
        EXPECT_EQ(rig.relay.getRelayNumber(), 4) << "no count detection on this type";
        EXPECT_EQ(rig.relay.getState(), std::vector<int>(16, 0));
    });
}

TEST(BirchInit, ABoardAnsweringTheFirstProbeIsNotThisType)
{
    BoardRig rig(board(BoardKind::Birch, 4), 4);
    rig.sim.setFault(Fault::Garbage);
    EXPECT_EQ(rig.relay.initBoard(), -1);
    // Waiting for a byte cannot prove that none is sent, so the test gives a stray second probe 50
    // ms to arrive before it looks.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.sim.receivedBytes(), (Bytes{0x50})) << "0x0D is never written";
}

struct DogwoodInitCase {
    const char* what;
    std::uint8_t reply;
    Fault fault;
    int result;
    Bytes wire;
};

void PrintTo(const DogwoodInitCase& c, std::ostream* os) { *os << c.what; }

class DogwoodInit : public ::testing::TestWithParam<DogwoodInitCase> {};

// Init here has two ways to succeed and one to fail, told apart by the reply to 0x0D. Each row
// checks that exactly the expected bytes follow the query.
TEST_P(DogwoodInit, RepliesDecideTheAllOffFrame)
{
    const DogwoodInitCase& c = GetParam();
    withTimingRetries([&](std::string& misses) {
        BoardConfig config = board(BoardKind::Dogwood, 16);
        config.dogwoodReply = c.reply;
        // The creator passes 3, yet all rows expect 16 afterwards, even the one without a reply.
        // The count of this type therefore comes neither from the caller nor from the board's
        // answer.
        BoardRig rig(config, 3);
        rig.sim.setFault(c.fault);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.relay.initBoard(), c.result) << c.what;
        const double took = msSince(start);
        EXPECT_EQ(rig.relay.getRelayNumber(), 16) << c.what;
        rig.sim.waitForBytes(c.wire.size(), 1s);
        EXPECT_EQ(rig.sim.receivedBytes(), c.wire) << c.what;
        const auto rx = rig.sim.received();
        // Of the rows in the table, the 0x01 reply is the one that leads to four bytes; the others
        // stop after the query and have no gap to measure.
        if (c.wire.size() == 4 && rx.size() == 4) {
            checkPause(misses, msBetween(rx[0], rx[1]), 200, "pause after the query");
            // 200 ms after the query plus 200 ms after the frame.
            EXPECT_GE(took, 400.0) << "the all-off frame is followed by 200 ms";
        }
    });
}

// Reply 0x01 makes the driver send 0x0C with two zero bytes, which is all 16 relays off. Reply
// 0x02 is a success without that frame, and silence is a failure.
INSTANTIATE_TEST_SUITE_P(Replies, DogwoodInit,
                         ::testing::Values(DogwoodInitCase{"0x01", 0x01, Fault::None, 1, {0x0D, 0x0C, 0x00, 0x00}},
                                           DogwoodInitCase{"0x02", 0x02, Fault::None, 1, {0x0D}},
                                           DogwoodInitCase{"no reply", 0x01, Fault::Silent, -1, {0x0D}}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// After a failed open, init and state writes return -1, but closing still returns 1, so a caller
// can clean up without tracking how far it got.
TEST(InitUnopened, ASerialBoardWithoutPortFails)
{
    Serialrelay relay(0, ALDERBOARD, "/dev/quillon-no-such-port", 8);
    EXPECT_EQ(relay.openCom(), -1);
    EXPECT_EQ(relay.initBoard(), -1);
    EXPECT_EQ(relay.setState(std::vector<int>(16, 0)), -1);
    EXPECT_EQ(relay.closeCom(), 1);
    Serialrelay never(1, DOGWOODBOARD, "/dev/quillon-no-such-port", 16);
    EXPECT_EQ(never.closeCom(), 1) << "no port was ever made";
}

// ---- state writes ----------------------------------------------------------

struct WriteCase {
    const char* what;
    BoardKind kind;
    // Used for both the simulated board and the count given to the driver, so the two agree from
    // the start.
    int relays;
    // Needs at least as many entries as the board has relays, because the test copies that many
    // from it. Entry 0 is relay 1.
    std::vector<int> state;
    Bytes wire;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class StateWrite : public ::testing::TestWithParam<WriteCase> {};

// Checks one write in three places that must agree: the bytes on the wire, the state the driver
// remembers, and the relays the simulated board switched.
TEST_P(StateWrite, PutsTheEncodingOnTheWire)
{
    const WriteCase& c = GetParam();
    BoardRig rig(board(c.kind, c.relays), c.relays);
    ASSERT_EQ(rig.relay.initBoard(), 1);
    // Drops the init traffic, so what is compared below comes from setState alone.
    rig.sim.clearReceived();
    EXPECT_EQ(rig.relay.setState(c.state), 1) << c.what;
    ASSERT_TRUE(rig.sim.waitForBytes(c.wire.size(), 1s));
    EXPECT_EQ(rig.sim.receivedBytes(), c.wire) << c.what;

    // The remembered state has 16 entries whatever the board's size. The requested values fill the
    // first ones, up to the relay count, and the rest stay 0.
    std::vector<int> expected(16, 0);
    std::copy_n(c.state.begin(), rig.relay.getRelayNumber(), expected.begin());
    EXPECT_EQ(rig.relay.getState(), expected) << c.what;
    std::vector<int> onBoard(c.state.begin(), c.state.begin() + c.relays);
    EXPECT_EQ(rig.sim.relays(), onBoard) << c.what << ": the board agrees";
    // getTx returns the newest byte sent, which after a complete write is the last byte of the
    // expected encoding.
    EXPECT_EQ(static_cast<std::uint8_t>(rig.relay.getTx()), c.wire.back());
}

// Gives exactly the two entries a two-relay board needs, showing that setState does not insist on
// a vector of 16.
std::vector<int> pair(int a, int b) { return {a, b}; }

// Type 1 packs relay n into bit n-1: two-relay boards set the bit for on, so {0,1} is 0x02, while
// larger ones clear it, so relay 8 on is 0xFF without 0x80, or 0x7F. Type 2 sends one frame per
// relay, including those that are off. Type 4 sends 0x0C, then relays 1 to 8 in one byte and 9 to
// 16 in the next, so relay 9 is 0x01 in the last byte.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, StateWrite,
    ::testing::Values(WriteCase{"type 1, 2 relays {1,0}", BoardKind::Alder, 2, pair(1, 0), {0x01}},
                      WriteCase{"type 1, 2 relays {0,1}", BoardKind::Alder, 2, pair(0, 1), {0x02}},
                      WriteCase{"type 1, 2 relays {1,1}", BoardKind::Alder, 2, pair(1, 1), {0x03}},
                      WriteCase{"type 1, 8 relays all off", BoardKind::Alder, 8, relaysOn({}), {0xFF}},
                      WriteCase{"type 1, 8 relays, relay 1 on", BoardKind::Alder, 8, relaysOn({1}), {0xFE}},
                      WriteCase{"type 1, 8 relays, relay 8 on", BoardKind::Alder, 8, relaysOn({8}), {0x7F}},
                      WriteCase{"type 1, 4 relays all off", BoardKind::Alder, 4, relaysOn({}), {0x0F}},
                      WriteCase{"type 1, 4 relays all on", BoardKind::Alder, 4, relaysOn({1, 2, 3, 4}), {0x00}},
                      WriteCase{"type 2, relay 3 on",
                                BoardKind::Birch,
                                4,
                                relaysOn({3}),
                                {0xA0, 1, 0, 0xA1, 0xA0, 2, 0, 0xA2, 0xA0, 3, 1, 0xA4, 0xA0, 4, 0, 0xA4}},
                      WriteCase{"type 2, relay 3 off",
                                BoardKind::Birch,
                                3,
                                relaysOn({1, 2}),
                                {0xA0, 1, 1, 0xA2, 0xA0, 2, 1, 0xA3, 0xA0, 3, 0, 0xA3}},
                      WriteCase{"type 4, relays 1 and 9", BoardKind::Dogwood, 16, relaysOn({1, 9}), {0x0C, 0x01, 0x01}},
                      WriteCase{"type 4, only relay 8", BoardKind::Dogwood, 16, relaysOn({8}), {0x0C, 0x80, 0x00}},
                      WriteCase{"type 4, only relay 16", BoardKind::Dogwood, 16, relaysOn({16}), {0x0C, 0x00, 0x80}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(StatePauses, EachWriteIsFollowedByItsPause)
{
    struct Case {
        BoardKind kind;
        int relays;
        double pauseMs;  // of one whole write
        int wireBytes;   // of one whole write
    };
    // A two-relay Birch write is two frames, hence 2 x 20 ms of pause and 2 x 4 bytes. The other
    // two types send a single frame per write.
    for (const Case c : {Case{BoardKind::Alder, 8, 50, 1}, Case{BoardKind::Birch, 2, 40, 8},
                         Case{BoardKind::Dogwood, 16, 20, 3}}) {
        const std::string kind = std::to_string(static_cast<int>(c.kind));
        withTimingRetries([&](std::string& misses) {
            BoardRig rig(board(c.kind, c.relays), c.relays);
            ASSERT_EQ(rig.relay.initBoard(), 1);
            // What a write costs on a program's clock is the pause it keeps
            // and its bytes' time at 9600 baud (1041.7 us each), frame by frame.
            const long frames = c.kind == BoardKind::Birch ? c.relays : 1;
            // Rounds each frame up to whole microseconds before multiplying. For Birch, 8 / 2 = 4
            // bytes take 4166668 ns, which becomes 4167 us, so the whole write is 40000 + 2 x 4167
            // = 48334 us.
            const long perFrameUs = (c.wireBytes / frames * 1041667 + 999) / 1000;
            EXPECT_EQ(rig.relay.writeTime().count(), static_cast<long>(c.pauseMs) * 1000 + frames * perFrameUs)
                << "type " << kind;
            rig.sim.clearReceived();
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(rig.relay.setState(relaysOn({1})), 1);
            // The pause belongs to the call itself: setState returns after it has passed, so
            // callers need no delay of their own between writes.
            EXPECT_GE(msSince(start), c.pauseMs) << "type " << kind;
            ASSERT_EQ(rig.relay.setState(relaysOn({2})), 1);
            const auto rx = rig.sim.received();
            ASSERT_FALSE(rx.empty());
            // Both writes have the same length, so the middle index is the first byte of the
            // second write: for Birch, 16 bytes give rx[8].
            const std::size_t half = rx.size() / 2;
            checkPause(misses, msBetween(rx[0], rx[half]), c.pauseMs, "type " + kind + " between writes");
            if (c.kind == BoardKind::Birch) checkPause(misses, msBetween(rx[0], rx[4]), 20, "between frames");
        });
    }
}

// On a line paced as a real one, a board receives each byte at the end of
// its stop bit (the simulator records that time) and the port's drain waits
// for the bytes as a UART's does. The quiet a board gets after a frame runs
// from its last byte to the start bit of the next one (one byte time before
// that byte's arrival), and must be the whole pause: at 9600 baud a
// four-byte frame takes 4.2 ms, which must not come off the 20 ms. The
// arrival times come from the line's own clock, not the board's thread, so
// no scheduling delay can make a gap look longer or shorter than it was.
TEST(StatePauses, TheBoardGetsItsWholeQuietAfterTheLastByteOfEachFrame)
{
    struct Case {
        BoardKind kind;
        int relays;
        std::size_t frameBytes;
        double quietMs;  // after each frame
    };
    using std::chrono::duration;
    const double byteMs = duration<double, std::milli>(quillon::byteTime(9600)).count();
    for (const Case c : {Case{BoardKind::Birch, 4, 4, 20}, Case{BoardKind::Dogwood, 16, 3, 20},
                         Case{BoardKind::Alder, 8, 1, 50}}) {
        const std::string kind = "type " + std::to_string(static_cast<int>(c.kind));
        BoardConfig config = board(c.kind, c.relays);
        // The in-process line with pacing is needed here because its arrival times follow the baud
        // rate; an unpaced line would hide a pause that overlaps with bytes still being sent.
        config.line = quillon::sim::Line::InProcess;
        config.paced = true;
        BoardRig rig(config, c.relays);
        ASSERT_EQ(rig.relay.initBoard(), 1) << kind;
        rig.sim.clearReceived();
        ASSERT_EQ(rig.relay.setState(relaysOn({1})), 1) << kind;
        ASSERT_EQ(rig.relay.setState(relaysOn({2})), 1) << kind;
        const auto rx = rig.sim.received();
        // Counts the frames of both writes together: 2 x 4 = 8 for Birch, and one per write, so 2,
        // for the others.
        const std::size_t frames = c.kind == BoardKind::Birch ? 2u * static_cast<std::size_t>(c.relays) : 2u;
        ASSERT_EQ(rx.size(), frames * c.frameBytes) << kind;
        // The loop also crosses from the first write to the second, so the quiet after a write's
        // final frame is checked like the quiet inside a write. For Birch, f = 4 compares rx[15]
        // with rx[16].
        for (std::size_t f = 1; f < frames; ++f) {
            const RxByte& last = rx[f * c.frameBytes - 1];
            const RxByte& next = rx[f * c.frameBytes];
            EXPECT_GE(msBetween(last, next) - byteMs, c.quietMs) << kind << ", after frame " << f;
        }
        // Within a frame the bytes follow each other at the line's speed.
        EXPECT_GE(msBetween(rx[0], rx[c.frameBytes - 1]), byteMs * static_cast<double>(c.frameBytes - 1) - 1e-3)
            << kind;
    }
}

// The vector must cover all relays of the board or the write is refused as a whole. For Dogwood
// even 8 entries, enough for its first data byte, are too few. A refusal sends nothing and leaves
// the remembered state alone.
TEST(StateWriteGuard, AShortVectorWritesNothing)
{
    struct Case {
        BoardKind kind;
        int relays;
        std::size_t size;
    };
    for (const Case c : {Case{BoardKind::Alder, 8, 7}, Case{BoardKind::Alder, 2, 1}, Case{BoardKind::Birch, 4, 3},
                         Case{BoardKind::Dogwood, 16, 15}, Case{BoardKind::Dogwood, 16, 8}}) {
        BoardRig rig(board(c.kind, c.relays), c.relays);
        ASSERT_EQ(rig.relay.initBoard(), 1);
        rig.sim.clearReceived();
        EXPECT_EQ(rig.relay.setState(std::vector<int>(c.size, 1)), -1) << static_cast<int>(c.kind) << "/" << c.size;
        EXPECT_EQ(rig.relay.setState({}), -1);
        std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(rig.sim.receivedBytes().empty());
        EXPECT_EQ(rig.relay.getState(), std::vector<int>(16, 0));
    }
}

TEST(StateWriteGuard, AnAlderWithAnImpossibleCountWritesNothing)
{
    BoardConfig config = board(BoardKind::Alder, 8);
    config.garbageByte = 0x00;
    // One board serves all three turns. It answers with an unknown reply, so init does not put it
    // into command mode and it can answer the next turn's query as well.
    SimBoard sim(config);
    sim.setFault(Fault::Garbage);  // unknown reply: the creator's count stays
    for (int count : {0, -1, 17}) {
        Serialrelay relay(0, ALDERBOARD, sim.devicePath(), count);
        ASSERT_EQ(relay.openCom(), 1);
        ASSERT_EQ(relay.initBoard(), 1);
        sim.clearReceived();
        // With 32 entries the vector is long enough for each count tried, so the refusal must come
        // from the count and not from the length check.
        EXPECT_EQ(relay.setState(std::vector<int>(32, 1)), -1) << count;
        EXPECT_TRUE(sim.receivedBytes().empty()) << count;
        // The next turn opens the same path, and a port that is still held would be refused.
        relay.closeCom();
    }
}

// ---- failures -------------------------------------------------------------

TEST(PartialFailure, BirchKeepsTheRelaysWrittenBeforeTheFailingFrame)
{
    BoardRig rig(board(BoardKind::Birch, 4), 4);
    ASSERT_EQ(rig.relay.initBoard(), 1);
    // Switching relay 4 on first makes old and new state distinguishable: the next request wants
    // it off, so it stays on only if frame 4 was not carried out.
    ASSERT_EQ(rig.relay.setState(relaysOn({4})), 1);
    rig.sim.clearReceived();
    rig.sim.unplugAfter(8);  // gone once frames 1 and 2 are in: frame 3 fails
    EXPECT_EQ(rig.relay.setState(relaysOn({1, 2, 3})), -1);
    EXPECT_EQ(rig.sim.receivedBytes(), (Bytes{0xA0, 1, 1, 0xA2, 0xA0, 2, 1, 0xA3}));
    // The driver records relays frame by frame, so after a failure its memory mixes new values
    // before the failing frame with old ones from it onward, matching what the board shows.
    EXPECT_EQ(rig.relay.getState(), relaysOn({1, 2, 4})) << "relays 1, 2 new; 3 and 4 as before";
    EXPECT_EQ(rig.sim.relays(), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(static_cast<std::uint8_t>(rig.relay.getTx()), 0xA4) << "nothing was tried after frame 3";
}

// These types carry the whole state in one frame, so a failed write leaves no half-applied
// request: the driver keeps the previous state complete. Closing still succeeds although the
// device is gone.
TEST(PartialFailure, AlderAndDogwoodAreAllOrNothing)
{
    for (BoardKind kind : {BoardKind::Alder, BoardKind::Dogwood}) {
        const int relays = kind == BoardKind::Alder ? 8 : 16;
        BoardRig rig(board(kind, relays), relays);
        ASSERT_EQ(rig.relay.initBoard(), 1);
        ASSERT_EQ(rig.relay.setState(relaysOn({2})), 1);
        rig.sim.unplug();
        EXPECT_EQ(rig.relay.setState(relaysOn({1, 3})), -1);
        EXPECT_EQ(rig.relay.getState(), relaysOn({2}));
        EXPECT_EQ(rig.relay.closeCom(), 1);
    }
}

TEST(Unplug, MidWriteReturnsMinusOnePromptly)
{
    // Sixteen relays give a write of 16 frames and 64 bytes, long enough for the other thread to
    // unplug the board after about 12 bytes, or three frames.
    BoardRig rig(board(BoardKind::Birch, 16), 16);
    ASSERT_EQ(rig.relay.initBoard(), 1);
    rig.sim.clearReceived();
    std::atomic<bool> done{false};
    std::thread unplugger([&] {
        // Pull the plug while the driver is between frames.
        rig.sim.waitForBytes(12, 5s);
        rig.sim.unplug();
        done = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.relay.setState(std::vector<int>(16, 1)), -1);
    const double took = msSince(start);
    // Joined before the checks, so the flag is set and the board's byte count can no longer be
    // changed by that thread.
    unplugger.join();
    EXPECT_TRUE(done);
    EXPECT_LT(rig.sim.receivedBytes().size(), 64u);
    // All 16 frames would take 320 ms; stopping at the first failed frame
    // leaves the call far shorter. The bound only guards against a hang.
    EXPECT_LT(took, 3000.0);
    // Integer division counts complete frames and ignores a partial one: 12 to 15 bytes all give
    // 3. Index 3 is relay 4, the first one whose frame did not arrive whole, so it must still be
    // off.
    const int written = static_cast<int>(rig.sim.receivedBytes().size()) / 4;
    EXPECT_EQ(rig.relay.getState()[static_cast<std::size_t>(written)], 0) << "no relay past the failure is recorded";
    EXPECT_EQ(rig.relay.initBoard(), -1);
    EXPECT_EQ(rig.relay.closeCom(), 1);
}

// ---- the lock ---------------------------------------------------------------

TEST(Concurrency, TwoThreadsNeverInterleaveFrames)
{
    BoardRig rig(board(BoardKind::Birch, 4), 4);
    ASSERT_EQ(rig.relay.initBoard(), 1);
    rig.sim.clearReceived();
    constexpr int rounds = 4;
    auto writer = [&](int value) {
        for (int k = 0; k < rounds; ++k) {
            // The two threads write opposite values, so a frame from the other thread inside a
            // write shows up as a differing state byte.
            EXPECT_EQ(rig.relay.setState(std::vector<int>(16, value)), 1);
            (void)rig.relay.getRelayNumber();
        }
    };
    std::thread a(writer, 1);
    std::thread b(writer, 0);
    a.join();
    b.join();
    ASSERT_TRUE(rig.sim.waitForBytes(2 * rounds * 16, 2s));
    const Bytes wire = rig.sim.receivedBytes();
    // Two threads x 4 rounds x 16 bytes make 128. This has to stop the test on a mismatch, because
    // the loop below indexes in blocks of 16.
    ASSERT_EQ(wire.size(), static_cast<std::size_t>(2 * rounds * 16));
    // Every 16 bytes must be one whole write: relays 1..4 in order, one state.
    for (std::size_t w = 0; w < wire.size(); w += 16) {
        // The first frame's state serves as the reference for its block. Which thread's write
        // comes first is left open; what matters is that the four frames of a block agree.
        const std::uint8_t state = wire[w + 2];
        for (std::size_t f = 0; f < 4; ++f) {
            EXPECT_EQ(wire[w + 4 * f], 0xA0);
            EXPECT_EQ(wire[w + 4 * f + 1], f + 1) << "write at byte " << w;
            EXPECT_EQ(wire[w + 4 * f + 2], state) << "write at byte " << w;
        }
    }
    EXPECT_EQ(rig.sim.badFrames(), 0);
}

// ---- records and getters ---------------------------------------------------

TEST(Records, DefaultsAndGetters)
{
    for (const auto& [type, baud] : {std::pair{ALDERBOARD, 9600}, std::pair{BIRCHBOARD, 9600},
                                     std::pair{DOGWOODBOARD, 9600}}) {
        // No port is opened in this test, so the path need not exist. Inside the loop this
        // variable hides the board() helper used elsewhere.
        Serialrelay board(1, type, "/dev/ttyUSB9", 4);
        EXPECT_EQ(board.getType(), type);
        EXPECT_EQ(board.getSpeed(), baud);
    }
    Serialrelay module(1, CEDARBOARD, nullptr);
    EXPECT_EQ(module.getType(), CEDARBOARD);
    EXPECT_EQ(module.getSpeed(), 0);

    Serialrelay serial(7, DOGWOODBOARD, "/dev/ttyUSB9", 16);
    EXPECT_EQ(serial.getId(), 7);
    EXPECT_EQ(serial.getType(), DOGWOODBOARD);
    EXPECT_EQ(serial.getSpeed(), 9600);
    EXPECT_EQ(serial.getPort(), "/dev/ttyUSB9");
    EXPECT_EQ(serial.getRelayNumber(), 16);
    EXPECT_EQ(serial.getState(), std::vector<int>(16, 0));
    // Before any traffic both byte getters return 0, so a 0 alone does not show that a zero byte
    // was sent or received.
    EXPECT_EQ(serial.getTx(), 0);
    EXPECT_EQ(serial.getRx(), 0);

    // An HID board is always the CEDAR record, whatever type it is given.
    Serialrelay hid(3, ALDERBOARD, nullptr);
    EXPECT_EQ(hid.getType(), CEDARBOARD);
    EXPECT_EQ(hid.getSpeed(), 0);
    EXPECT_EQ(hid.getPort(), "");
    EXPECT_EQ(hid.getRelayNumber(), 0);
}

TEST(Records, HistoriesHoldTheNewestBytes)
{
    BoardRig rig(board(BoardKind::Alder, 4), 4);
    ASSERT_EQ(rig.relay.initBoard(), 1);
    // The values are those of a finished init: the reply that identifies four relays, and the
    // closing all-off byte instead of the earlier 0x50 or 0x51.
    EXPECT_EQ(static_cast<std::uint8_t>(rig.relay.getRx()), 0xAB);
    EXPECT_EQ(static_cast<std::uint8_t>(rig.relay.getTx()), 0xFF);
}

TEST(Reconnect, ClosedBoardCanBeOpenedAgain)
{
    BoardRig rig(board(BoardKind::Dogwood, 16), 16);
    ASSERT_EQ(rig.relay.initBoard(), 1);
    EXPECT_EQ(rig.relay.closeCom(), 1);
    EXPECT_EQ(rig.relay.openCom(), 1);
    EXPECT_EQ(rig.relay.initBoard(), 1);
    EXPECT_EQ(rig.relay.setState(relaysOn({5})), 1);
    // Nothing is cleared in between, so the total covers everything since the start: two inits of
    // 4 bytes each and one state frame of 3.
    ASSERT_TRUE(rig.sim.waitForBytes(11, 1s));
    EXPECT_EQ(rig.sim.relays(), relaysOn({5}));
}

TEST(Reconnect, AnAlderAnswersAgainOnlyAfterAPowerCycle)
{
    BoardRig rig(board(BoardKind::Alder, 4), 4);
    ASSERT_EQ(rig.relay.initBoard(), 1);
    ASSERT_EQ(rig.relay.setState(relaysOn({1})), 1);
    EXPECT_EQ(rig.relay.closeCom(), 1);
    // Reopening the port does not reset the board: it stays in command mode, which is why the init
    // that follows gets no reply.
    ASSERT_EQ(rig.relay.openCom(), 1);
    // In command mode the query byte is just another state byte.
    EXPECT_EQ(rig.relay.initBoard(), -1);
    rig.sim.powerCycle();
    EXPECT_EQ(rig.sim.relays(), (std::vector<int>{0, 0, 0, 0}));
    // The port stayed open through the power cycle, so a fresh init is enough and no new openCom
    // is needed.
    EXPECT_EQ(rig.relay.initBoard(), 1);
    EXPECT_EQ(rig.relay.getRelayNumber(), 4);
}

TEST(HidBoard, FailedOpenCanStillBeClosed)
{
    Serialrelay hid(0, CEDARBOARD, nullptr);
    EXPECT_EQ(hid.openCom(), -1);
    // Closing returns 1 even though the open failed, as for the serial types, while init
    // afterwards still reports the failure.
    EXPECT_EQ(hid.closeCom(), 1);
    EXPECT_EQ(hid.initBoard(), -1) << "no device record";
}

}  // namespace
