// The record of started ALDER-BOARDs, through connectBoard on simulated
// boards: a started board is never queried again while its device node
// stays, and a board that did not answer is not queried until reinitialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "connect.h"
#include "process.h"
#include "simfixture.h"
#include "startedboards.h"

namespace {

namespace fs = std::filesystem;
using namespace serialtest;
using quillon::ConnectError;
using quillon::StartedBoards;

// Connects to simulated boards through symlinks in a temporary directory and compares what the
// started-board record reports with the bytes each board received. A test usually plugs a board,
// passes a record to connectBoard, then builds another record object on the same file to stand for
// a second process, so what is known about a board travels between them only through the disk. The
// byte counters show whether a board was queried, so they are cleared after a start whose bytes
// should not count. The last test needs no board and covers the text format alone.
class Started : public ::testing::Test {
protected:

    // A simulated board behind the link dir/<name> (replacing an old link).
    SimBoard& plug(BoardKind kind, int relays, const std::string& name = "alder")
    {
        // Held by pointer, so the returned reference stays valid when a later plug makes the
        // vector grow. Earlier boards stay in the vector too, even after their link has been
        // replaced.
        boards.push_back(std::make_unique<SimBoard>(board(kind, relays)));
        const fs::path link = dir / name;
        // create_symlink throws if the name already exists, so an old link has to go first.
        // Removing a link leaves its target alone, and removing a missing one is no error.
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
        // Only the address is handed over, so the record must outlive the connectBoard call.
        options.started = &record;
        options.reinitialise = reinitialise;
        // A Birch board gets an explicit count of 4 when the caller names none. For the other
        // types 0 goes through unchanged, and an 8-relay Alder then still reports 8.
        if (type == BIRCHBOARD && relays == 0) relays = 4;
        return quillon::connectBoard(type, link(name), relays, none, options);
    }

    testsupport::TempDir temp;
    // Initialised from temp, so it must stay declared after it. Members are destroyed in reverse
    // order, so the boards go before the directory that holds their links.
    const fs::path dir{temp.path()};
    onlinedev none;
    std::vector<std::unique_ptr<SimBoard>> boards;
};

TEST_F(Started, AStartedBoardIsNeverQueriedAgainAndKeepsItsRelays)
{
    SimBoard& alder = plug(BoardKind::Alder, 8);
    {
        // The block ends the connection and the record object before the second half, which can
        // then learn about the board only from the file.
        StartedBoards record(recordFile());
        auto first = connect(record);
        ASSERT_TRUE(first) << static_cast<int>(first.error);
        EXPECT_FALSE(first.resumed);
        std::vector<int> state(16, 0);
        state[0] = state[5] = 1;
        ASSERT_EQ(first.board->setState(state), 1);
        // The record is told of the new state separately from setState. This is the state a
        // resumed connection later assumes, and the empty string from flush means it was written.
        record.wrote(link(), state);
        EXPECT_EQ(record.flush(), "");
    }
    const auto relaysBefore = alder.relays();
    // Drops the bytes of the first start, so that the check at the end sees only what the resumed
    // connections sent.
    alder.clearReceived();

    // Another process (a restart, a second run) reads the file.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        StartedBoards record(recordFile());
        // Round 0 leaves the relay count open and round 1 names the matching 8. Both must resume
        // and report 8 relays.
        auto again = connect(record, ALDERBOARD, round == 0 ? 0 : 8);
        ASSERT_TRUE(again) << static_cast<int>(again.error);
        EXPECT_TRUE(again.resumed);
        EXPECT_EQ(again.board->getRelayNumber(), 8);
        const auto assumed = again.board->getState();
        // Relays 0 and 5 were set above, giving 1,0,0,0,0,1,0,0. The state vector may be longer
        // than the board has relays, so only the first 8 entries are compared.
        EXPECT_EQ(std::vector<int>(assumed.begin(), assumed.begin() + 8), (std::vector<int>{1, 0, 0, 0, 0, 1, 0, 0}));
        EXPECT_EQ(record.problem(), "");
    }
    // The simulated board receives on its own time. Without the pause a stray byte could arrive
    // after the check and go unnoticed.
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
    // The file knows nothing of this board yet, so it is queried: one 0x50 goes out and no answer
    // comes. That result is recorded, and the next three connects, as well as one through a new
    // record object, are refused without a byte, which keeps the count at 1.
    EXPECT_EQ(connect(record).error, ConnectError::NoAnswer);
    EXPECT_EQ(alder.receivedBytes(), (std::vector<std::uint8_t>{0x50}));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(connect(record).error, ConnectError::NeedsPowerCycle);
    StartedBoards later(recordFile());
    EXPECT_EQ(connect(later).error, ConnectError::NeedsPowerCycle);
    EXPECT_EQ(alder.receivedCount(), 1u) << "queried again while its node stayed";

    // Power-cycled behind its adapter: the operator says so.
    alder.powerCycle();
    alder.clearReceived();
    // Two things are needed here: the power cycle makes the board answer again, and the
    // reinitialise flag lets the query through although the record still has the board as silent.
    auto fresh = connect(later, ALDERBOARD, 0, true);
    ASSERT_TRUE(fresh) << static_cast<int>(fresh.error);
    EXPECT_FALSE(fresh.resumed);
    // The complete start is three bytes long. The silent board above got only the first of them.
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
    // The header line does not contain "boot ", so the first match is the boot line. Only the text
    // up to its newline is replaced, which leaves the board's row intact and makes the boot the
    // sole difference.
    const auto boot = text.find("boot ");
    const auto end = text.find('\n', boot);
    text.replace(boot, end - boot, "boot another-boot");
    // The temporary stream closes at the end of the statement, so the changed text is in the file
    // before the next record reads it.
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
    // Two rounds with one 0x0D each make 2. Had the first round been recorded and resumed, the
    // second would have added none.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x0D), 2) << "each connect queries";
    EXPECT_EQ(record.lookup(link("dogwood")).status, StartedBoards::Status::Unknown);
    EXPECT_EQ(record.lookup(link("birch")).status, StartedBoards::Status::Unknown);
    EXPECT_FALSE(birch.receivedBytes().empty());
}

TEST_F(Started, ARecordThatCannotBeReadIsNotEmpty)
{
    // The cases further down pick entries 3 and 5 by index, so a new text belongs at the end. A
    // good row holds the kind, the relay count, one state digit per relay, three numbers and the
    // target, then a tab and the link.
    const char* damaged[] = {
        "",
        "something else\n",
        "quillon-started 1\n",
        "quillon-started 2\nboot x\n",                                         // a later format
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

    // Whatever is in the record's place, a board it might hold is taken as
    // started: not queried, not even on a reinitialise, and the file stays
    // as found for whoever looks into it.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* said;
    };
    const Case cases[] = {
        {"garbage", [](const fs::path& f) { std::ofstream(f) << "\x01\x02 no record\n"; }, "no record"},
        {"empty", [](const fs::path& f) { std::ofstream{f}; }, "no record"},
        {"damaged line", [&](const fs::path& f) { std::ofstream(f) << damaged[5]; }, "line 3 is damaged"},
        {"later format", [&](const fs::path& f) { std::ofstream(f) << damaged[3]; }, "format 2"},
        {"too large", [](const fs::path& f) {
             std::ofstream(f) << "quillon-started 1\nboot x\n" << std::string(quillon::kMaxRecordBytes, '#');
         }, "larger than the 1 MiB limit"},
        {"directory", [](const fs::path& f) { fs::create_directory(f); }, "a directory"},
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
    };
    SimBoard& alder = plug(BoardKind::Alder, 8);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path file = recordFile();
        fs::remove_all(file);
        k.make(file);
        const auto before = fs::symlink_status(file);
        // Only a regular file is read back. Opening a fifo for reading would normally block until
        // a writer appears, and a directory has no text to compare.
        const std::string content = fs::is_regular_file(file) ? testsupport::readFile(file) : "";
        for (bool reinitialise : {false, true}) {
            StartedBoards record(recordFile());
            // Unreadable has to stay distinct from Unknown: an unknown board may be queried, while
            // this one must not be.
            EXPECT_EQ(record.lookup(link()).status, StartedBoards::Status::Unreadable);
            const auto c = connect(record, ALDERBOARD, 0, reinitialise);
            EXPECT_EQ(c.error, ConnectError::RecordUnreadable);
            EXPECT_NE(c.recordProblem.find(recordFile()), std::string::npos) << c.recordProblem;
            EXPECT_NE(c.recordProblem.find(k.said), std::string::npos) << c.recordProblem;
            quillon::ConnectContext context;
            context.type = ALDERBOARD;
            context.device = link();
            EXPECT_NE(quillon::describeConnectError(c, context).find("move the file aside"), std::string::npos);
            // Nothing else that writes the record writes over it.
            EXPECT_NE(record.silent(link()), "");
            EXPECT_NE(record.forget(link()), "");
        }
        EXPECT_EQ(fs::symlink_status(file).type(), before.type());
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(testsupport::readFile(file), content);
        }
    }
    // Seven cases with two connects each make 14 attempts, and none may have sent a byte.
    EXPECT_EQ(alder.receivedCount(), 0u) << "a board the record might hold was queried";

    // Mended (moved aside after a power cycle): queried once, recorded.
    fs::remove_all(recordFile());
    StartedBoards record(recordFile());
    ASSERT_TRUE(connect(record));
    // A second object reads the file again, so this checks what reached the disk and not what the
    // first one holds in memory.
    EXPECT_EQ(StartedBoards(recordFile()).lookup(link()).status, StartedBoards::Status::Started);
}

TEST_F(Started, ABoardIsRecordedOnDiskBeforeItsFirstByteOrNotStarted)
{
    SimBoard& alder = plug(BoardKind::Alder, 4);
    // A record that cannot be written: the board is not started at all.
    testsupport::TempDir other;
    // The directory "gone" does not exist, so the file cannot be created, and the system's reason
    // must appear in the message.
    const std::string blocked = other.file("gone") + "/started-boards";
    {
        StartedBoards record(blocked);
        const auto c = connect(record);
        EXPECT_EQ(c.error, ConnectError::RecordNotKept);
        quillon::ConnectContext context;
        context.type = ALDERBOARD;
        context.device = link();
        const std::string said = quillon::describeConnectError(c, context);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(said.rfind("state not kept: " + blocked + ": ", 0), 0u) << said;
        EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
        EXPECT_NE(said.find("nothing was sent"), std::string::npos) << said;
    }
    EXPECT_EQ(alder.receivedCount(), 0u) << "a board was started without its record";

    // Kept: when the first byte reaches the board, the record on disk holds
    // its node already (a crash from then on leaves it not queried).
    StartedBoards record(recordFile());
    std::string atFirstByte;
    // The watcher runs before connect so that it catches the first byte and reads the file at that
    // moment. If no byte comes within 5 seconds the string stays empty and the later search fails.
    std::thread watch([&] {
        if (alder.waitForBytes(1, 5s)) atFirstByte = testsupport::readFile(recordFile());
    });
    const auto c = connect(record);
    // Joined before the string is read, and before an ASSERT that could leave the test while the
    // thread is still joinable, which would end the program.
    watch.join();
    ASSERT_TRUE(c) << static_cast<int>(c.error);
    EXPECT_NE(atFirstByte.find("\t" + link() + "\n"), std::string::npos) << atFirstByte;
    EXPECT_EQ(StartedBoards(recordFile()).lookup(link()).status, StartedBoards::Status::Started);
}

TEST_F(Started, AReplugDuringTheQueryLeavesTheNewNodeFresh)
{
    // The storm's fault: a board that goes while it is queried is recorded
    // as not answering, against the node it was opened on, never against
    // the fresh board that is plugged in by the time the query gives up.
    SimBoard& first = plug(BoardKind::Alder, 4);
    // A silent board keeps the query waiting, which gives the other thread time to swap the
    // boards.
    first.setFault(quillon::sim::Fault::Silent);
    StartedBoards record(recordFile());
    SimBoard* second = nullptr;
    std::thread replug([&] {
        // On a timeout second stays null, and the check after the join reports it.
        if (!first.waitForBytes(1, 5s)) return;
        first.unplug();
        // This changes the boards vector from another thread, which works because the main thread
        // does not touch the vector until the join.
        second = &plug(BoardKind::Alder, 4);
    });
    const auto gone = connect(record);
    replug.join();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(gone);
    EXPECT_EQ(record.lookup(link()).status, StartedBoards::Status::Unknown);
    const auto fresh = connect(record);
    ASSERT_TRUE(fresh) << static_cast<int>(fresh.error);
    EXPECT_EQ(second->receivedBytes(), (std::vector<std::uint8_t>{0x50, 0x51, 0xFF}));
    // Started now: never queried again while this node stays.
    second->clearReceived();
    // fresh is still in scope and would keep the port open, so it is closed by hand before the
    // same board is connected again.
    fresh.board->closeCom();
    EXPECT_TRUE(connect(record).resumed);
    EXPECT_EQ(second->receivedCount(), 0u);
}

TEST_F(Started, AProgramObeysTheRecordsItConsultsAndWritesOnlyItsOwn)
{
    plug(BoardKind::Alder, 8);
    testsupport::TempDir shared;
    const std::string machine = (fs::path(shared.path()) / "started-boards").string();
    {
        // The service, in the shared place.
        StartedBoards service(quillon::recordPlace(shared.path(), temp.path() + "/service"));
        EXPECT_EQ(service.file(), machine);
        EXPECT_EQ(service.notice(), "");
        auto c = connect(service);
        ASSERT_TRUE(c);
        std::vector<int> state(16, 0);
        state[2] = 1;
        ASSERT_EQ(c.board->setState(state), 1);
        service.wrote(link(), state);
        ASSERT_EQ(service.flush(), "");
    }
    // Owner and group may read and write, others get nothing. The mask leaves out bits beyond the
    // ordinary permissions.
    EXPECT_EQ(fs::status(machine).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
    boards.front()->clearReceived();
    // A user who may only read it: obeys it, keeps its own changes apart.
    quillon::RecordPlace readOnly{(dir / "own" / "started-boards").string(), false, {machine}, ""};
    fs::create_directory(dir / "own");
    StartedBoards user(readOnly);
    auto c = connect(user);
    ASSERT_TRUE(c) << static_cast<int>(c.error);
    EXPECT_TRUE(c.resumed);
    EXPECT_EQ(c.board->getState()[2], 1);
    EXPECT_EQ(boards.front()->receivedCount(), 0u) << "a board the machine's record holds was queried";
    const std::string sharedBefore = testsupport::readFile(machine);
    // Forgetting succeeds although the entry came from the shared file, and that file must stay
    // the same byte for byte.
    ASSERT_EQ(user.forget(link()), "");
    EXPECT_EQ(testsupport::readFile(machine), sharedBefore);
    // And a consulted record that cannot be read hides nothing.
    std::ofstream(machine) << "garbage\n";
    // The user's own record is not the damaged one, yet the answer is Unreadable: one bad
    // consulted file is enough, because it might have held the board.
    EXPECT_EQ(StartedBoards(readOnly).lookup(link()).status, StartedBoards::Status::Unreadable);
}

TEST(StartedRecord, FormatAndParseKeepEveryField)
{
    // The first link contains a space, which a parser that splits only on spaces would break, and
    // a time of 19 digits, which a double could not hold exactly. The second row is a silent board
    // with no relays and no state, which is allowed, while a started row with 0 relays is rejected
    // above.
    const std::vector<StartedBoards::Row> rows = {
        {false, 8, {1, 0, 0, 0, 0, 1, 0, 1}, "/dev/serial/by-id/usb-x if00", "/dev/ttyUSB0", 188, 512, 1700000000123456789},
        {true, 0, {}, "/tmp/l", "/dev/pts/4", 34820, 7, 5},
    };
    std::string boot;
    std::vector<StartedBoards::Row> back;
    std::string error;
    ASSERT_TRUE(StartedBoards::parse(StartedBoards::format("b-1", rows), boot, back, error)) << error;
    EXPECT_EQ(boot, "b-1");
    // An ASSERT, because the loop indexes back by the size of rows.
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
