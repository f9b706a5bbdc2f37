// The record of started ALDER-BOARDs, through connectBoard on simulated
// boards: a started board is never queried again while its device node
// stays, and a board that did not answer is not queried until reinitialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "connect.h"
#include "process.h"
#include "simfixture.h"
#include "startedboards.h"

namespace {

namespace fs = std::filesystem;
using namespace serialtest;
using quillon::ConnectError;
using quillon::StartedBoards;

class Started : public ::testing::Test {
protected:

    // A simulated board behind the link dir/<name> (replacing an old link).
    SimBoard& plug(BoardKind kind, int relays, const std::string& name = "alder")
    {
        boards.push_back(std::make_unique<SimBoard>(board(kind, relays)));
        const fs::path link = dir / name;
        fs::remove(link);
        fs::create_symlink(boards.back()->devicePath(), link);
        return *boards.back();
    }
    std::string link(const std::string& name = "alder") const { return (dir / name).string(); }
    std::string recordFile() const { return (dir / "started").string(); }

    quillon::Connection connect(StartedBoards& record, relayboard type = ALDERBOARD, int relays = 0,
                                bool reinitialise = false, const std::string& name = "alder")
    {
        quillon::ConnectOptions options;
        options.started = &record;
        options.reinitialise = reinitialise;
        if (type == BIRCHBOARD && relays == 0) relays = 4;
        return quillon::connectBoard(type, link(name), relays, none, options);
    }

    testsupport::TempDir temp;
    const fs::path dir{temp.path()};
    onlinedev none;
    std::vector<std::unique_ptr<SimBoard>> boards;
};

TEST_F(Started, AStartedBoardIsNeverQueriedAgainAndKeepsItsRelays)
{
    SimBoard& alder = plug(BoardKind::Alder, 8);
    {
        StartedBoards record(recordFile());
        auto first = connect(record);
        ASSERT_TRUE(first) << static_cast<int>(first.error);
        EXPECT_FALSE(first.resumed);
        std::vector<int> state(16, 0);
        state[0] = state[5] = 1;
        ASSERT_EQ(first.board->setState(state), 1);
        record.wrote(link(), state);
        EXPECT_EQ(record.flush(), "");
    }
    const auto relaysBefore = alder.relays();
    alder.clearReceived();

    // Another process (a restart, a second run) reads the file.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        StartedBoards record(recordFile());
        auto again = connect(record, ALDERBOARD, round == 0 ? 0 : 8);
        ASSERT_TRUE(again) << static_cast<int>(again.error);
        EXPECT_TRUE(again.resumed);
        EXPECT_EQ(again.board->getRelayNumber(), 8);
        const auto assumed = again.board->getState();
        EXPECT_EQ(std::vector<int>(assumed.begin(), assumed.begin() + 8), (std::vector<int>{1, 0, 0, 0, 0, 1, 0, 0}));
        EXPECT_EQ(record.problem(), "");
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(alder.receivedBytes().empty()) << "a byte reached a started board";
    EXPECT_EQ(alder.relays(), relaysBefore);
}

TEST_F(Started, ASilentBoardIsQueriedOnceUntilReinitialised)
{
    SimBoard& alder = plug(BoardKind::Alder, 4);
    {
        // Started by something that kept no record.
        auto other = quillon::connectBoard(ALDERBOARD, link(), 0, none, {});
        ASSERT_TRUE(other);
    }
    alder.clearReceived();
    StartedBoards record(recordFile());
    EXPECT_EQ(connect(record).error, ConnectError::NoAnswer);
    EXPECT_EQ(alder.receivedBytes(), (std::vector<std::uint8_t>{0x50}));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(connect(record).error, ConnectError::NeedsPowerCycle);
    StartedBoards later(recordFile());
    EXPECT_EQ(connect(later).error, ConnectError::NeedsPowerCycle);
    EXPECT_EQ(alder.receivedCount(), 1u) << "queried again while its node stayed";

    // Power-cycled behind its adapter: the operator says so.
    alder.powerCycle();
    alder.clearReceived();
    auto fresh = connect(later, ALDERBOARD, 0, true);
    ASSERT_TRUE(fresh) << static_cast<int>(fresh.error);
    EXPECT_FALSE(fresh.resumed);
    EXPECT_EQ(alder.receivedBytes(), (std::vector<std::uint8_t>{0x50, 0x51, 0xFF}));
    EXPECT_EQ(later.lookup(link()).status, StartedBoards::Status::Started);
}

TEST_F(Started, ANewDeviceNodeOrAnotherBootMeansAFreshBoard)
{
    plug(BoardKind::Alder, 4);
    {
        StartedBoards record(recordFile());
        ASSERT_TRUE(connect(record));
    }
    // Unplugged and plugged in again: a new node under the same link.
    boards.front()->unplug();
    SimBoard& replugged = plug(BoardKind::Alder, 4);
    {
        StartedBoards record(recordFile());
        auto c = connect(record);
        ASSERT_TRUE(c) << static_cast<int>(c.error);
        EXPECT_FALSE(c.resumed);
        EXPECT_EQ(replugged.receivedBytes(), (std::vector<std::uint8_t>{0x50, 0x51, 0xFF}));
    }
    // The same node, recorded in another boot: the machine was off since.
    std::string text = testsupport::readFile(recordFile());
    const auto boot = text.find("boot ");
    const auto end = text.find('\n', boot);
    text.replace(boot, end - boot, "boot another-boot");
    std::ofstream(recordFile()) << text;
    replugged.powerCycle();
    StartedBoards record(recordFile());
    EXPECT_EQ(record.lookup(link()).status, StartedBoards::Status::Unknown);
}

TEST_F(Started, OtherBoardTypesAreNotRecorded)
{
    SimBoard& dogwood = plug(BoardKind::Dogwood, 16, "dogwood");
    SimBoard& birch = plug(BoardKind::Birch, 4, "birch");
    StartedBoards record(recordFile());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(connect(record, DOGWOODBOARD, 0, false, "dogwood"));
        ASSERT_TRUE(connect(record, BIRCHBOARD, 4, false, "birch"));
    }
    const auto wire = dogwood.receivedBytes();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x0D), 2) << "each connect queries";
    EXPECT_EQ(record.lookup(link("dogwood")).status, StartedBoards::Status::Unknown);
    EXPECT_EQ(record.lookup(link("birch")).status, StartedBoards::Status::Unknown);
    EXPECT_FALSE(birch.receivedBytes().empty());
}

TEST_F(Started, ADamagedRecordIsReportedAndTakenAsEmpty)
{
    const char* damaged[] = {
        "",
        "something else\n",
        "quillon-started 1\n",
        "quillon-started 1\nboot x\nstarted 4 0101 1 2 3 /dev/pts/9\n",        // no link
        "quillon-started 1\nboot x\nstarted 4 01 1 2 3 /dev/pts/9\t/l\n",       // state of 2 for 4 relays
        "quillon-started 1\nboot x\nstarted 40 0101 1 2 3 /dev/pts/9\t/l\n",    // 40 relays
        "quillon-started 1\nboot x\nrunning 4 0101 1 2 3 /dev/pts/9\t/l\n",     // no such kind
        "quillon-started 1\nboot x\nstarted 4 01x1 1 2 3 /dev/pts/9\t/l\n",
        "quillon-started 1\nboot x\nstarted 0 - 1 2 3 /dev/pts/9\t/l\n",        // started without relays
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        std::string boot;
        std::vector<StartedBoards::Row> rows;
        std::string error;
        EXPECT_FALSE(StartedBoards::parse(text, boot, rows, error));
        EXPECT_FALSE(error.empty());
    }
    plug(BoardKind::Alder, 2);
    std::ofstream(recordFile()) << damaged[4];
    StartedBoards record(recordFile());
    auto c = connect(record);
    ASSERT_TRUE(c);
    EXPECT_NE(record.problem().find("damaged"), std::string::npos) << record.problem();
    // Rewritten whole with the board now started.
    StartedBoards reread(recordFile());
    EXPECT_EQ(reread.lookup(link()).status, StartedBoards::Status::Started);
    EXPECT_EQ(reread.problem(), "");
}

TEST(StartedRecord, FormatAndParseKeepEveryField)
{
    const std::vector<StartedBoards::Row> rows = {
        {false, 8, {1, 0, 0, 0, 0, 1, 0, 1}, "/dev/serial/by-id/usb-x if00", "/dev/ttyUSB0", 188, 512, 1700000000123456789},
        {true, 0, {}, "/tmp/l", "/dev/pts/4", 34820, 7, 5},
    };
    std::string boot;
    std::vector<StartedBoards::Row> back;
    std::string error;
    ASSERT_TRUE(StartedBoards::parse(StartedBoards::format("b-1", rows), boot, back, error)) << error;
    EXPECT_EQ(boot, "b-1");
    ASSERT_EQ(back.size(), 2u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(back[k].silent, rows[k].silent);
        EXPECT_EQ(back[k].relays, rows[k].relays);
        EXPECT_EQ(back[k].state, rows[k].state);
        EXPECT_EQ(back[k].link, rows[k].link);
        EXPECT_EQ(back[k].target, rows[k].target);
        EXPECT_EQ(back[k].device, rows[k].device);
        EXPECT_EQ(back[k].inode, rows[k].inode);
        EXPECT_EQ(back[k].changedNs, rows[k].changedNs);
    }
}

}  // namespace
