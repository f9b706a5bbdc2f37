// connectBoard: every reason a board does not connect, each reached on
// simulated boards (pseudo-terminals, simulated HID modules) or temporary
// files, and what a connected board looks like.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "connect.h"
#include "hidsim.h"
#include "process.h"
#include "serialib.h"
#include "simfixture.h"

namespace {

namespace fs = std::filesystem;
using namespace serialtest;
using quillon::ConnectError;
using quillon::sim::Fault;

// The directory and the module file are made once for the suite, while the simulated boards belong
// to a single test. The members are public because the case lambdas reach them through a Connect&,
// and a test class derived from the fixture may not use protected members that way.
class Connect : public ::testing::Test {
public:
    // Writes the module file before the variable that points to it is set, so that the first
    // enumeration finds one module, ABCDE with 4 relays. The tests below count on exactly this
    // module.
    static void SetUpTestSuite()
    {
        temp = new testsupport::TempDir;
        dir = new fs::path(temp->path());
        // The HID library reads the variable on first use, which is below.
        const std::string state = (*dir / "modules").string();
        ASSERT_TRUE(quillon::sim::writeHidState(state, {{"ABCDE", 4, {}}}));
        ::setenv("USB_RELAY_SIM", state.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete temp;
    }

    // Creates a board and keeps it in sims until the test ends, because the device path handed to
    // connectBoard is of use only while the simulated board lives. The vector holds pointers, so a
    // returned reference stays valid when later calls make the vector grow.
    SimBoard& sim(BoardKind kind, int relays, Fault fault = Fault::None, std::uint8_t garbage = 0x00)
    {
        BoardConfig config = board(kind, relays);
        config.garbageByte = garbage;
        sims.push_back(std::make_unique<SimBoard>(config));
        sims.back()->setFault(fault);
        return *sims.back();
    }

    // Pointers, so that the directory is created in SetUpTestSuite and not during static
    // initialisation, and is deleted in TearDownTestSuite.
    static inline testsupport::TempDir* temp = nullptr;
    static inline fs::path* dir = nullptr;
    std::vector<std::unique_ptr<SimBoard>> sims;
};

// Each case holds a function instead of a finished result, so its simulated board is created only
// when the loop reaches it, and the checks can name the case that failed.
TEST_F(Connect, EveryReasonABoardDoesNotConnect)
{
    const onlinedev modules = quillon::scanModules();
    const std::string file = (*dir / "program.yaml").string();
    std::ofstream(file) << "config: []\n";

    struct Case {
        const char* what;
        std::function<quillon::Connection(Connect&)> attempt;
        ConnectError expected;
    };
    // Passes the shared module list and, where a case needs it, the set of keys already in use. A
    // relay count of 0 means that none was given: a BIRCH-BOARD is refused without one, while the
    // other types get past that check.
    const auto connect = [&modules](relayboard type, const std::string& device, int relays,
                                    const std::set<std::string>* claimed = nullptr) {
        quillon::ConnectOptions options;
        options.claimed = claimed;
        return quillon::connectBoard(type, device, relays, modules, options);
    };
    const Case cases[] = {
        {"no type", [&](Connect& t) { return connect(NOBOARD, t.sim(BoardKind::Alder, 8).devicePath(), 0); },
         ConnectError::NoBoardType},
        {"a birch without its count",
         [&](Connect& t) { return connect(BIRCHBOARD, t.sim(BoardKind::Birch, 4).devicePath(), 0); },
         ConnectError::RelayCountNeeded},
        {"a birch with a count it cannot have",
         [&](Connect& t) { return connect(BIRCHBOARD, t.sim(BoardKind::Birch, 4).devicePath(), 17); },
         ConnectError::RelayCountNeeded},
        {"a path for a module",
         [&](Connect& t) { return connect(CEDARBOARD, t.sim(BoardKind::Alder, 8).devicePath(), 0); },
         ConnectError::WrongDeviceKind},
        {"a module name for a serial board", [&](Connect&) { return connect(ALDERBOARD, "ABCDE_0", 0); },
         ConnectError::WrongDeviceKind},
        {"a module not discovered", [&](Connect&) { return connect(CEDARBOARD, "XYZ", 0); },
         ConnectError::NoSuchModule},
        {"no such path", [&](Connect&) { return connect(ALDERBOARD, (*dir / "ttyNone").string(), 0); },
         ConnectError::NoSuchDevice},
        {"a regular file", [&](Connect&) { return connect(DOGWOODBOARD, file, 0); },
         ConnectError::NotSerialDevice},
        {"a directory", [&](Connect&) { return connect(DOGWOODBOARD, dir->string(), 0); },
         ConnectError::NotSerialDevice},
        {"a port already connected",
         [&](Connect& t) {
             // The set holds the canonical path, the same form as Connection::key. devicePath()
             // itself need not be canonical, and a key in another form would not match.
             const std::string path = t.sim(BoardKind::Dogwood, 16).devicePath();
             const std::set<std::string> claimed{fs::canonical(path).string()};
             return connect(DOGWOODBOARD, path, 0, &claimed);
         },
         ConnectError::AlreadyClaimed},
        {"a module already connected, named by its serial number",
         [&](Connect&) {
             // The set holds the module's key while the device is given as the serial number
             // "ABCDE". The case is refused only if the name is resolved to a module first and the
             // keys are compared, not the texts.
             const std::set<std::string> claimed{quillon::moduleKey(*modules.devices.back().module)};
             return connect(CEDARBOARD, "ABCDE", 0, &claimed);
         },
         ConnectError::AlreadyClaimed},
        {"a port another program holds",
         [&](Connect& t) {
             const std::string path = t.sim(BoardKind::Dogwood, 16).devicePath();
             // Static, so it outlives the lambda and does not give the port back by itself. It is
             // therefore closed before use, in case the lambda runs again, and closed once more
             // below.
             static serialib holder;
             holder.closeDevice();
             EXPECT_EQ(holder.openDevice(path.c_str(), 9600, SERIAL_DATABITS_8, SERIAL_PARITY_NONE,
                                         SERIAL_STOPBITS_1),
                       1);
             // The result is stored first because the holder must stay open during the attempt and
             // be closed before the return. Returning the call directly would leave the port held.
             auto c = connect(DOGWOODBOARD, path, 0);
             holder.closeDevice();
             return c;
         },
         ConnectError::DeviceBusy},
        {"a board that does not answer",
         [&](Connect& t) { return connect(ALDERBOARD, t.sim(BoardKind::Alder, 8, Fault::Silent).devicePath(), 0); },
         ConnectError::NoAnswer},
        {"a board that does not tell its count",
         [&](Connect& t) {
             // The simulated board is set up with 0xAA, a byte for which alderRelayCount gives 0.
             // This separates a board that answers without a usable count from the silent one
             // above, which ends in NoAnswer.
             return connect(ALDERBOARD, t.sim(BoardKind::Alder, 8, Fault::Garbage, 0xAA).devicePath(), 0);
         },
         ConnectError::RelayCountMissing},
        {"a serial board with another count",
         [&](Connect& t) { return connect(DOGWOODBOARD, t.sim(BoardKind::Dogwood, 16).devicePath(), 8); },
         ConnectError::RelayCountContradicted},
        {"a module with another count", [&](Connect&) { return connect(CEDARBOARD, "ABCDE", 8); },
         ConnectError::RelayCountContradicted},
    };
    // The table above only captured modules by reference; its back() is first read when a case
    // runs. Checking here, before the loop, is therefore early enough to stop an empty list from
    // being dereferenced.
    ASSERT_FALSE(modules.empty());
    ASSERT_NE(modules.devices.back().module, nullptr);
    for (const Case& c : cases) {
        const quillon::Connection result = c.attempt(*this);
        // The error code and the conversion to bool are checked separately, since callers may test
        // either one and the two must agree.
        EXPECT_EQ(result.error, c.expected) << c.what;
        EXPECT_FALSE(result) << c.what;
    }
    // Refused before it was opened: nothing was written into it.
    EXPECT_EQ(testsupport::readFile(file), "config: []\n");
}

// The successful counterpart of the table above, in three parts: a serial board reached through a
// link, a module whose given count is right, and a board whose count has to come from the caller.
TEST_F(Connect, ConnectedBoardsAreInitialisedAndKeyedByTheirDevice)
{
    const onlinedev modules = quillon::scanModules();
    // The simulated board has 4 relays and connectBoard is given 0, so the 4 expected below can
    // only come from the board's own answer.
    SimBoard& alder = sim(BoardKind::Alder, 4);
    // A link and its target are one device.
    const fs::path link = *dir / "alder-link";
    // The directory is shared by the suite and create_symlink throws when the name exists. remove
    // just returns false when there is nothing to delete.
    fs::remove(link);
    fs::create_symlink(alder.devicePath(), link);
    quillon::ConnectOptions options;
    options.number = 7;
    quillon::Connection serial = quillon::connectBoard(ALDERBOARD, link.string(), 0, modules, options);
    ASSERT_TRUE(serial) << static_cast<int>(serial.error);
    EXPECT_EQ(serial.board->getId(), 7);
    EXPECT_EQ(serial.board->getRelayNumber(), 4);
    // The key is the canonical target, not the link that was passed in. Two names of one port thus
    // give the same key, which is what lets a set of claimed keys recognise the port under either
    // name.
    EXPECT_EQ(serial.key, fs::canonical(alder.devicePath()).string());
    EXPECT_TRUE(alder.commandMode());

    // The given count of 4 agrees with the module. The same module asked for with 8 is
    // RelayCountContradicted in the test above.
    quillon::Connection module = quillon::connectBoard(CEDARBOARD, "ABCDE_0", 4, modules);
    ASSERT_TRUE(module) << static_cast<int>(module.error);
    EXPECT_EQ(module.board->getRelayNumber(), 4);
    EXPECT_EQ(module.moduleName, "ABCDE_0");
    EXPECT_EQ(module.key, quillon::moduleKey(*modules.devices.back().module));

    // The window's choice box: a count the board does not contradict is only
    // kept when the board announces none.
    quillon::ConnectOptions lenient;
    lenient.countCheck = quillon::CountCheck::Fallback;
    // The same fault as in "a board that does not tell its count", where a count of 0 ended in
    // RelayCountMissing. Here the caller's 5 fills the gap and becomes the board's relay number.
    SimBoard& odd = sim(BoardKind::Alder, 8, Fault::Garbage, 0xAA);
    quillon::Connection kept = quillon::connectBoard(ALDERBOARD, odd.devicePath(), 5, modules, lenient);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.board->getRelayNumber(), 5);
}

TEST(DeviceKind, PathsAreSerialPortsAndOtherNamesModules)
{
    // Only the text decides, so these paths need not exist. Even "COM3" and the empty string count
    // as module names, so HidModule does not mean that a device was really named.
    for (const char* path : {"/dev/ttyUSB0", "/tmp/quillon-sim-0/alder-8"})
        EXPECT_EQ(quillon::deviceKind(path), quillon::DeviceKind::SerialPort) << path;
    for (const char* name : {"QSIM8_3", "COM3", ""})
        EXPECT_EQ(quillon::deviceKind(name), quillon::DeviceKind::HidModule) << name;
}

}  // namespace

// A bench board is connected where its bench says it sits; a module is found
// by a scan of its own, so a module plugged in since the last discovery is
// found too. What fits no device is the resolver's reason, without the
// board's name (the reader puts it where it wants it).
TEST_F(Connect, BenchBoardsConnectWhereTheBenchSaysTheySit)
{
    // Declared before the table because the first row takes its path. The rows fill BenchBoard by
    // position, so a change in the order of its fields has to be followed here.
    SimBoard& dogwood = sim(BoardKind::Dogwood, 16);
    const std::string missing = (*dir / "unplugged").string();
    const struct {
        const char* what;
        quillon::BenchBoard board;
        std::string device;  // connected by this name ("" when it fails)
        std::string why;     // the default wording of the failure
    } cases[] = {
        {"a serial board at its path", {"rack", DOGWOODBOARD, dogwood.devicePath(), "", "", 0, {}},
         dogwood.devicePath(), ""},
        {"a module by its serial number", {"lamp", CEDARBOARD, "", "ABCDE", "", 0, {}}, "ABCDE_0", ""},
        {"a serial board without a path", {"rack", DOGWOODBOARD, "", "", "", 0, {}}, "", "no device path"},
        {"a serial board whose path is gone", {"rack", DOGWOODBOARD, missing, "", "", 0, {}}, missing,
         "no device " + missing},
        {"a module that is not there", {"lamp", CEDARBOARD, "", "ZZZZZ", "", 0, {}}, "",
         "no HID module with serial number ZZZZZ (found: ABCDE_0 (serial number ABCDE, USB port unknown))"},
        {"a module with another count", {"lamp", CEDARBOARD, "", "ABCDE", "", 8, {}}, "ABCDE_0",
         "the board on ABCDE_0 has 4 relays, not 8"},
    };
    // device and success are independent. A path that is gone and a module with the wrong count
    // both fail, yet still report the device they were resolved to; only boards that could not be
    // resolved at all leave it empty.
    for (const auto& c : cases) {
        quillon::BenchConnection connected = quillon::connectBenchBoard(c.board);
        EXPECT_EQ(connected.device, c.device) << c.what;
        // An empty why marks a row that must connect, so one column gives both the expected
        // outcome and the expected text, which is empty on success.
        EXPECT_EQ(static_cast<bool>(connected), c.why.empty()) << c.what;
        EXPECT_EQ(quillon::describeConnectError(connected, c.board, {}), c.why) << c.what;
        // Closes the board within its own iteration: module ABCDE is opened in the second row and
        // asked for again in the last.
        if (connected)
            connected.connection.board->closeCom();
    }
}

// The tools' wording of every connect error, from what the Connection and
// the reader's context hold.
TEST_F(Connect, EveryErrorIsWordedOnOneLineNamingTheDevice)
{
    // Builds a Connection by hand, without touching a device. The wording may thus depend only on
    // its error, boardRelays and moduleName and on the context given beside it.
    const auto with = [](ConnectError error, int boardRelays = 0, std::string moduleName = {}) {
        quillon::Connection c;
        c.error = error;
        c.boardRelays = boardRelays;
        c.moduleName = std::move(moduleName);
        return c;
    };
    quillon::ConnectContext alder;
    alder.type = ALDERBOARD;
    alder.device = "/dev/ttyUSB0";
    alder.reinitialise = "run with --reinitialise";
    // Copied after alder is filled in, so birch shares its device and reinitialise text.
    // Differences between the two wordings come from the type and from the three fields added
    // below.
    quillon::ConnectContext birch = alder;
    birch.type = BIRCHBOARD;
    birch.relays = 8;
    birch.holder = "A";
    birch.countHint = "B=TYPE:DEVICE:RELAYS";
    // The contexts keep only pointers to the module lists, so found and empty have to outlive the
    // loop that words the errors.
    const onlinedev found = quillon::scanModules();
    quillon::ConnectContext module;
    module.type = CEDARBOARD;
    module.device = "XYZ";
    module.modules = &found;
    quillon::ConnectContext none = module;
    // An empty list is worded as "no module found", while found makes the message list ABCDE_0.
    const onlinedev empty;
    none.modules = &empty;
    // A path given for a module type ends in WrongDeviceKind but is worded like NoSuchModule, with
    // the modules that could have been named.
    quillon::ConnectContext pathForModule = module;
    pathForModule.device = "/dev/ttyUSB0";

    const struct {
        quillon::Connection c;
        // A reference: each row reads its context when the loop runs, so rows must name a context
        // that is still alive then, never a temporary.
        const quillon::ConnectContext& context;
        std::string text;
    } cases[] = {
        {with(ConnectError::None), alder, ""},
        {with(ConnectError::NoBoardType), alder, "no such board type"},
        {with(ConnectError::RelayCountNeeded), birch, "no valid relay count given for a BIRCH-BOARD"},
        {with(ConnectError::NoSuchDevice), alder, "no device /dev/ttyUSB0"},
        {with(ConnectError::NotSerialDevice), alder, "/dev/ttyUSB0 is not a serial device"},
        {with(ConnectError::AlreadyClaimed), alder, "/dev/ttyUSB0 is already in use by another board"},
        {with(ConnectError::AlreadyClaimed), birch, "/dev/ttyUSB0 is already board A"},
        {with(ConnectError::AlreadyClaimed, 0, "ABCDE_0"), birch, "module ABCDE_0 is already board A"},
        {with(ConnectError::NoSuchModule), module,
         "no HID relay module with serial number or name 'XYZ' (found: ABCDE_0)"},
        {with(ConnectError::NoSuchModule), none,
         "no HID relay module with serial number or name 'XYZ' (no module found)"},
        {with(ConnectError::WrongDeviceKind), pathForModule,
         "no HID relay module with serial number or name '/dev/ttyUSB0' (found: ABCDE_0)"},
        {with(ConnectError::NoAnswer), birch, "no BIRCH-BOARD answers on /dev/ttyUSB0"},
        {with(ConnectError::NoAnswer), alder,
         "no ALDER-BOARD answers on /dev/ttyUSB0 (a started ALDER-BOARD answers again only after a power cycle); "
         "it needs a power cycle: power it off and on, then run with --reinitialise"},
        {with(ConnectError::NeedsPowerCycle), alder,
         "the ALDER-BOARD on /dev/ttyUSB0 did not answer before and may have been started: it is not queried "
         "again (that would switch its relays); it needs a power cycle: power it off and on, then run with "
         "--reinitialise"},
        {with(ConnectError::RelayCountMissing), alder, "the board on /dev/ttyUSB0 did not report its relay count"},
        {with(ConnectError::RelayCountMissing), birch,
         "the board on /dev/ttyUSB0 did not report its relay count: give it as B=TYPE:DEVICE:RELAYS"},
        {with(ConnectError::RelayCountContradicted, 4), birch, "the board on /dev/ttyUSB0 has 4 relays, not 8"},
    };
    // A non-empty moduleName takes the place of the device path, and a holder turns "in use by
    // another board" into "already board A". In the last row 4 comes from the Connection and 8
    // from the context. NoAnswer adds the power cycle advice for an ALDER-BOARD only, although
    // birch carries the same reinitialise text.
    for (const auto& c : cases)
        EXPECT_EQ(quillon::describeConnectError(c.c, c.context), c.text) << static_cast<int>(c.c.error);
    // A module name for a serial board names no device at all.
    quillon::ConnectContext named = alder;
    // The same error as for pathForModule, but with a serial type: the message names the device
    // and lists no modules.
    named.device = "ABCDE_0";
    EXPECT_EQ(quillon::describeConnectError(with(ConnectError::WrongDeviceKind), named), "no device ABCDE_0");
}
