// Serialrelay driving simulated HID relay modules (board type 3) through the
// library, with the device records discovery hands out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "bench.h"
#include "discovery.h"
#include "interpreter.h"
#include "relayrules.h"
#include "hidsim.h"
#include "process.h"
#include "serialrelay.h"

using quillon::sim::readHidState;
using quillon::sim::writeHidState;

namespace {

class CedarBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(writeHidState(file, {{"ABCDE", 4, {1, 0, 1, 0}}, {"QWERT", 8, {}}}));
        ::setenv("USB_RELAY_SIM", file.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("USB_RELAY_SIM"); }

    pusb_relay_device_info_t module(const std::string& serial) {
        quillon::ScanSources s;
        s.enumerate = usb_relay_device_enumerate;
        const onlinedev found = quillon::scanBoard(s);
        for (const FoundDevice& device : found) {
            if (device.module != nullptr && device.module->serial_number == serial) {
                return device.module;
            }
        }
        return nullptr;
    }
    // A driver connected to module `serial` and initialised; null when not.
    std::unique_ptr<Serialrelay> driverOn(const std::string& serial) {
        const pusb_relay_device_info_t info = module(serial);
        if (info == nullptr) return nullptr;
        auto board = std::make_unique<Serialrelay>(1, CEDARBOARD, info);
        if (board->openCom() != 1 || board->initBoard() != 1) return nullptr;
        return board;
    }
    std::vector<int> stateOf(std::size_t index) {
        const auto m = readHidState(file);
        return index < m.size() ? m[index].state : std::vector<int>{};
    }

    testsupport::TempDir dir;
    std::string file = dir.file("modules.yaml");
};

TEST_F(CedarBoard, ConnectsSwitchesChannelByChannelAndCloses) {
    const pusb_relay_device_info_t info = module("ABCDE");
    ASSERT_NE(info, nullptr);
    // The type passed in does not matter for the module constructor.
    Serialrelay board(7, ALDERBOARD, info);
    EXPECT_EQ(board.getType(), CEDARBOARD);
    EXPECT_EQ(board.getSpeed(), 0);
    EXPECT_EQ(board.getPort(), "");
    EXPECT_EQ(board.getId(), 7);
    EXPECT_EQ(board.getRelayNumber(), 0);

    ASSERT_EQ(board.openCom(), 1);
    ASSERT_EQ(board.initBoard(), 1);
    EXPECT_EQ(board.getRelayNumber(), 4);
    EXPECT_EQ(stateOf(0), (std::vector<int>{0, 0, 0, 0}));  // all off at init
    EXPECT_EQ(board.getState(), std::vector<int>(16, 0));

    std::vector<int> want(16, 0);
    want[1] = 1;
    want[3] = 1;
    ASSERT_EQ(board.setState(want), 1);
    EXPECT_EQ(stateOf(0), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(board.getState(), want);
    EXPECT_EQ(stateOf(1), std::vector<int>(8, 0));  // the other module untouched

    want[1] = 0;
    want[0] = 1;
    ASSERT_EQ(board.setState(want), 1);
    EXPECT_EQ(stateOf(0), (std::vector<int>{1, 0, 0, 1}));

    EXPECT_EQ(board.closeCom(), 1);
    // Closed: the remembered state stays, nothing more reaches the module.
    EXPECT_EQ(board.setState(std::vector<int>(16, 0)), -1);
    EXPECT_EQ(stateOf(0), (std::vector<int>{1, 0, 0, 1}));
}

// Another program (latchctl, through the same library) switches the module
// between two writes of this driver. The driver reads before it writes: a
// relay its caller left as it was keeps what the module holds, and only
// what the caller changed is switched; the status read of an idle board
// brings the change to getState as well.
TEST_F(CedarBoard, AChangeAnotherProgramMadeIsKeptAndSeen) {
    const auto connected = driverOn("ABCDE");
    ASSERT_NE(connected, nullptr);
    Serialrelay& board = *connected;
    const intptr_t other = usb_relay_device_open_with_serial_number("ABCDE", 5);
    ASSERT_NE(other, 0);

    ASSERT_EQ(usb_relay_device_open_one_relay_channel(other, 3), 0);
    std::vector<int> want(16, 0);
    want[0] = 1;  // relay 1 on, as the caller knew the others: off
    ASSERT_EQ(board.setState(want), 1);
    EXPECT_EQ(stateOf(0), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(board.getState(), (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // What the caller changes still goes through, the other way too.
    ASSERT_EQ(usb_relay_device_close_one_relay_channel(other, 1), 0);
    want = board.getState();
    want[2] = 0;  // relay 3 off; relay 1 as the driver knew it: on
    ASSERT_EQ(board.setState(want), 1);
    EXPECT_EQ(stateOf(0), (std::vector<int>{0, 0, 0, 0}));

    ASSERT_EQ(usb_relay_device_open_one_relay_channel(other, 4), 0);
    EXPECT_TRUE(board.moduleAnswers());
    EXPECT_EQ(board.getState()[3], 1) << "an idle board's status read sees the change";
    usb_relay_device_close(other);
}

// With an interlock group [1, 2], another program's relay 1 is part of
// what a relay program plans from: its relay 2 goes on only after relay 1
// is off, never beside it.
TEST_F(CedarBoard, AProgramUnderRulesPlansFromWhatTheModuleHolds) {
    const auto connected = driverOn("ABCDE");
    ASSERT_NE(connected, nullptr);
    Serialrelay& board = *connected;
    const intptr_t other = usb_relay_device_open_with_serial_number("ABCDE", 5);
    ASSERT_NE(other, 0);
    ASSERT_EQ(usb_relay_device_open_one_relay_channel(other, 1), 0);
    usb_relay_device_close(other);

    quillon::BenchBoard bench;
    bench.interlocks = {{"1", "2"}};
    bench.interlockDelay = std::chrono::milliseconds(0);
    Interpreter interp(Interpreter::FromText{"config:\n  - {board: A, relaynumber: 4, timebase: ms, loop: false}\n"
                                              "program:\n  - board: A\n    instructions:\n"
                                              "      - {inst: k2, state: 1}\n"},
                       nullptr);
    ASSERT_EQ(interp.match_conf_prog(), 1);
    ASSERT_EQ(interp.match_hardware(&board, "A"), 1);
    ASSERT_EQ(interp.set_rules("A", quillon::relayRulesOf(bench, 4)), 1);
    ASSERT_EQ(interp.create_thread(), 1);
    ASSERT_EQ(interp.start_thread(), 1);
    interp.wait_threads();
    EXPECT_EQ(interp.get_errorString(), "");
    EXPECT_EQ(stateOf(0), (std::vector<int>{0, 1, 0, 0}));
}

TEST_F(CedarBoard, AModuleUnpluggedWhileConnectedFailsTheWrite) {
    Serialrelay board(0, CEDARBOARD, module("QWERT"));
    ASSERT_EQ(board.openCom(), 1);
    ASSERT_EQ(board.initBoard(), 1);
    EXPECT_EQ(board.getRelayNumber(), 8);
    ASSERT_TRUE(writeHidState(file, {{"ABCDE", 4, {}}}));
    EXPECT_EQ(board.setState(std::vector<int>(16, 1)), -1);
    EXPECT_EQ(board.getState(), std::vector<int>(16, 0));
    EXPECT_EQ(board.closeCom(), 1);
}

TEST_F(CedarBoard, OpenFailsForAModuleThatIsGoneAndCloseIsStillSafe) {
    const pusb_relay_device_info_t info = module("QWERT");
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(writeHidState(file, {{"ABCDE", 4, {}}}));
    Serialrelay board(0, CEDARBOARD, info);
    EXPECT_EQ(board.openCom(), -1);
    EXPECT_EQ(board.closeCom(), 1);
}

TEST_F(CedarBoard, EveryHandleItOpenedIsGivenBack) {
    const pusb_relay_device_info_t info = module("ABCDE");
    ASSERT_NE(info, nullptr);
    // Handles count up and are never reused: the board's are the next ones.
    const intptr_t before = usb_relay_device_open(info);
    ASSERT_NE(before, 0);
    usb_relay_device_close(before);
    {
        Serialrelay board(0, CEDARBOARD, info);
        ASSERT_EQ(board.openCom(), 1);
        ASSERT_EQ(board.openCom(), 1);  // opened again without a close
        ASSERT_EQ(board.initBoard(), 1);
    }  // destroyed without closeCom
    constexpr int kNoSuchHandle = 1;
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(before + 1, 1), kNoSuchHandle) << "first open";
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(before + 2, 1), kNoSuchHandle) << "second open";
    EXPECT_EQ(stateOf(0), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(CedarBoard, RecordsFromAnEarlierScanStillConnectAfterAnotherScan) {
    const pusb_relay_device_info_t early = module("QWERT");
    ASSERT_NE(early, nullptr);
    ASSERT_NE(module("QWERT"), nullptr);  // second scan
    ASSERT_NE(module("ABCDE"), nullptr);  // third
    EXPECT_STREQ(early->serial_number, "QWERT");
    EXPECT_EQ(early->type, 8);

    Serialrelay board(0, CEDARBOARD, early);
    ASSERT_EQ(board.openCom(), 1);
    ASSERT_EQ(board.initBoard(), 1);
    std::vector<int> want(16, 0);
    want[7] = 1;
    ASSERT_EQ(board.setState(want), 1);
    EXPECT_EQ(stateOf(1), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(board.closeCom(), 1);
}

}  // namespace
