// Bench boards reach their own device: identical HID modules by USB port
// path, whatever order they are listed in; serial devices by their stable
// links (a fake /dev tree).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench.h"
#include "hidsim.h"
#include "process.h"
#include "serialrelay.h"

namespace fs = std::filesystem;
using quillon::BenchBoard;
using quillon::sim::HidModule;

namespace {

// Writes three simulated HID modules to a state file, two of them sharing the serial number QAAMZ,
// and points USB_RELAY_SIM at it. switchOn resolves a bench board against a scan, drives a relay
// and reads the file back to learn which module really moved.
class IdenticalModules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(quillon::sim::writeHidState(state, modules));
        ::setenv("USB_RELAY_SIM", state.c_str(), 1);
        // The boards differ in what identifies them: left has serial number and port, right the
        // port alone, other the serial number alone, which is enough because no second module
        // carries ABCDE.
        const auto loaded = quillon::parseBench(
            "boards:\n"
            "  - {name: left, type: cedar, serial: QAAMZ, usb-port: 1-1.4, relay-names: [fan]}\n"
            "  - {name: right, type: cedar, usb-port: 1-1.5}\n"
            "  - {name: other, type: cedar, serial: ABCDE}\n",
            "b.yaml");
        ASSERT_TRUE(loaded.bench);
        bench = *loaded.bench;
    }
    // The variable belongs to the whole process, so left set it would outlive the test and its
    // temporary directory.
    void TearDown() override { ::unsetenv("USB_RELAY_SIM"); }

    static onlinedev scan() {
        quillon::ScanSources sources = quillon::defaultScanSources();
        // Without candidate serial names the result does not depend on the ports of the machine
        // running the test; the simulated modules are still listed.
        sources.candidates.clear();
        return quillon::scanBoard(sources);
    }

    // Connects bench board `name`, switches its relay `relay` on, and
    // returns the port of the module whose state changed.
    std::string switchOn(const std::string& name, int relay) {
        // Scanned anew on each call, so that it sees the current list order. The name must be in
        // the bench.
        const auto found = quillon::resolveBenchBoard(*bench.find(name), scan());
        EXPECT_EQ(found.error, "");
        if (found.module == nullptr) return "none";
        Serialrelay board(0, CEDARBOARD, found.module);
        EXPECT_EQ(board.openCom(), 1);
        EXPECT_EQ(board.initBoard(), 1);
        std::vector<int> on(16, 0);
        on[static_cast<std::size_t>(relay - 1)] = 1;
        EXPECT_EQ(board.setState(on), 1);
        std::string changed;
        for (const auto& m : quillon::sim::readHidState(state)) {
            // Collects every module with that relay on, not just the first: had both twins
            // switched, the result would be "1-1.4,1-1.5" and match no expected port. The relay
            // number has to fit the state of the smallest module.
            if (m.state[static_cast<std::size_t>(relay - 1)] == 1) changed += (changed.empty() ? "" : ",") + m.port;
        }
        board.closeCom();
        // Leave every module off for the next step.
        EXPECT_TRUE(quillon::sim::writeHidState(state, modulesAsListed()));
        return changed;
    }

    // Starts from the file and not from the member modules, so the list order after a replug is
    // kept while the relays go to 0.
    std::vector<HidModule> modulesAsListed() {
        auto now = quillon::sim::readHidState(state);
        for (auto& m : now) m.state.assign(m.state.size(), 0);
        return now;
    }

    testsupport::TempDir dir;
    // Uses dir in its initialiser, so dir has to stay declared before it.
    std::string state = dir.file("modules.yaml");
    std::vector<HidModule> modules = {
        {"QAAMZ", 4, {}, "1-1.4"}, {"ABCDE", 2, {}, "2-1"}, {"QAAMZ", 4, {}, "1-1.5"}};
    quillon::Bench bench;
};

TEST_F(IdenticalModules, EachBoardReachesItsOwnModuleAndAReplugChangesNothing) {
    EXPECT_EQ(switchOn("left", 1), "1-1.4");
    EXPECT_EQ(switchOn("right", 2), "1-1.5");
    EXPECT_EQ(switchOn("other", 1), "2-1");

    // Plugged in again the other way round: the twins swap places in the list.
    ASSERT_TRUE(quillon::sim::writeHidState(state, {modules[2], modules[1], modules[0]}));
    // The module at 1-1.5 now comes first and also has the serial number of left, so a search that
    // stopped at the first QAAMZ would return the wrong twin.
    EXPECT_EQ(switchOn("left", 1), "1-1.4");
    EXPECT_EQ(switchOn("right", 2), "1-1.5");
    EXPECT_EQ(switchOn("other", 1), "2-1");
}

TEST_F(IdenticalModules, ABoardThatFitsTwoModulesOrNoneIsAnErrorNeverAGuess) {
    const onlinedev found = scan();
    const struct {
        BenchBoard board;
        std::string error;
    } cases[] = {
        {{"twin", CEDARBOARD, "", "QAAMZ", "", 0, {}},
         "2 HID modules with serial number QAAMZ: QAAMZ_0 (serial number QAAMZ, USB port 1-1.4) and "
         "QAAMZ_2 (serial number QAAMZ, USB port 1-1.5); give the board its usb-port to say which"},
        {{"gone", CEDARBOARD, "", "", "3-1", 0, {}},
         "no HID module at USB port 3-1 (found: QAAMZ_0 (serial number QAAMZ, USB port 1-1.4), ABCDE_1 "
         "(serial number ABCDE, USB port 2-1), QAAMZ_2 (serial number QAAMZ, USB port 1-1.5))"},
        {{"swapped", CEDARBOARD, "", "ABCDE", "1-1.4", 0, {}},
         "the HID module at USB port 1-1.4 has serial number QAAMZ, not ABCDE"},
    };
    for (const auto& c : cases) {
        const auto result = quillon::resolveBenchBoard(c.board, found);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.device, "");
        EXPECT_EQ(result.module, nullptr);
    }
    const auto none = quillon::resolveBenchBoard({"x", CEDARBOARD, "", "ZZZZZ", "", 0, {}}, onlinedev{});
    EXPECT_EQ(none.error, "no HID module with serial number ZZZZZ (no module found)");

    // What a window's Save writes for a module: its serial number and port.
    BenchBoard saved{"left", CEDARBOARD, "/stale", "", "", 0, {}};
    // Entry 2 is the twin at 1-1.5. The stale device path has to be emptied as well, because a
    // module is found by serial number and port.
    quillon::locateBenchBoard(saved, found.devices[2].name, found.devices[2].module);
    EXPECT_EQ(std::tie(saved.device, saved.serial, saved.usbPort), std::make_tuple("", "QAAMZ", "1-1.5"));
}

TEST(SerialLinks, AreFoundForTheirDeviceAndPreferredWhenSaving) {
    testsupport::TempDir dir;
    const fs::path dev = dir.file("dev");
    fs::create_directories(dev / "serial" / "by-id");
    fs::create_directories(dev / "serial" / "by-path");
    for (const char* tty : {"ttyUSB0", "ttyUSB1", "ttyUSB2"}) std::ofstream(dev / tty) << "";
    // A relative target counts from the directory of the link: two levels up from serial/by-id is
    // dev itself.
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    fs::create_symlink("../../ttyUSB1", dev / "serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0");
    // A link whose target is missing; it must turn up in no list below.
    fs::create_symlink("../../gone", dev / "serial/by-id/usb-dead-if00-port0");
    const std::string root = dev.string();
    // Covers a device with both kinds of link, where by-id wins, one with by-path alone, one
    // without links and one that does not exist; the last two keep their own name.
    const struct {
        std::string device;
        std::vector<std::string> links;
        std::string saved;
    } cases[] = {
        {root + "/ttyUSB0",
         {root + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0",
          root + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
         root + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0"},
        {root + "/ttyUSB1",
         {root + "/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"},
         root + "/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"},
        {root + "/ttyUSB2", {}, root + "/ttyUSB2"},
        {root + "/ttyUSB9", {}, root + "/ttyUSB9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quillon::stableSerialLinks(root, c.device), c.links) << c.device;
        BenchBoard b{"b", ALDERBOARD, "", "", "", 0, {}};
        quillon::locateBenchBoard(b, c.device, nullptr, root);
        EXPECT_EQ(b.device, c.saved);
        // The saved name resolves to itself against an empty scan, so a serial board needs no
        // discovery result.
        const auto resolved = quillon::resolveBenchBoard(b, onlinedev{});
        EXPECT_EQ(resolved.device, c.saved);
    }
    // A board listed by discovery shows its links beside its name.
    onlinedev found;
    found.devices = {{root + "/ttyUSB0", nullptr}};
    const auto listed = quillon::listDevices(found, root);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].kind, quillon::DeviceListing::Kind::Serial);
    EXPECT_EQ(listed[0].links, cases[0].links);
}

}  // namespace
