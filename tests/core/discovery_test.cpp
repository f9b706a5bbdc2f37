// Device discovery over simulated boards (pseudo-terminals published as
// symlinks in a temporary directory) and simulated HID modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>

#include "discovery.h"
#include "hidsim.h"
#include "process.h"
#include "serialib.h"
#include "simboard.h"

namespace fs = std::filesystem;
using quillon::sim::BoardConfig;
using quillon::sim::BoardKind;
using quillon::sim::SimBoard;

namespace {

BoardConfig config(BoardKind kind, int relays) {
    BoardConfig c;
    c.kind = kind;
    c.relays = relays;
    return c;
}

class Discovery : public ::testing::Test {
protected:
    // The simulator directory must exist before addBoard can link into it, and the module file is
    // written before the variable names it. Two modules are present unless a test rewrites the
    // file.
    void SetUp() override {
        fs::create_directory(simDir);
        ASSERT_TRUE(quillon::sim::writeHidState(modules, {{"ABCDE", 2, {}}, {"QWERT", 8, {}}}));
        ::setenv("USB_RELAY_SIM", modules.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("USB_RELAY_SIM"); }

    // A simulated board reachable as simDir/name.
    std::string addBoard(const std::string& name) {
        // The SimBoard stays in boards because the link leads to a terminal only while the board
        // lives. The link's own path is returned, as that is the name a scan reports, not its
        // target.
        boards.push_back(std::make_unique<SimBoard>(config(BoardKind::Alder, 8)));
        const std::string link = simDir + "/" + name;
        fs::create_symlink(boards.back()->devicePath(), link);
        return link;
    }

    quillon::ScanSources sources() const {
        quillon::ScanSources s;
        // "no-dev" is never created, so none of the machine's ports become candidates and a scan
        // here sees only the links in simDir.
        s.candidates = quillon::serialPortCandidates(dir.file("no-dev"), simDir);
        s.enumerate = usb_relay_device_enumerate;
        return s;
    }

    // Must stay the first member: the initialisers of simDir and modules call dir.file(), and
    // members are initialised in the order of their declaration.
    testsupport::TempDir dir;
    std::string simDir = dir.file("sim");
    std::string modules = dir.file("modules.yaml");
    std::vector<std::unique_ptr<SimBoard>> boards;
};

// The boards are added as 10, 2, 1, an order that neither creation nor plain text sorting would
// put right, since "board10" sorts before "board2" as text. A module's suffix counts modules only:
// ABCDE is _0 although three ports precede it.
TEST_F(Discovery, PortsInNaturalOrderThenModulesNamedAfterTheirPlace) {
    const auto b10 = addBoard("board10");
    const auto b2 = addBoard("board2");
    const auto b1 = addBoard("board1");
    // The dangling link and the text file below both lie in the scanned directory; the size of 5
    // further down proves that neither is listed.
    fs::create_symlink(dir.file("gone"), simDir + "/board3");  // board that went away
    std::ofstream(simDir + "/notes.txt") << "not a board\n";

    const onlinedev found = quillon::scanBoard(sources());

    const std::vector<std::string> names = {b1, b2, b10, "ABCDE_0", "QWERT_1"};
    EXPECT_EQ(found.names(), names);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found.devices[0].module, nullptr);
    EXPECT_EQ(found.devices[2].module, nullptr);
    ASSERT_NE(found.devices[3].module, nullptr);
    ASSERT_NE(found.devices[4].module, nullptr);
    EXPECT_STREQ(found.devices[3].module->serial_number, "ABCDE");
    EXPECT_EQ(found.devices[3].module->type, 2);
    EXPECT_EQ(found.devices[4].module->type, 8);
    // The module records form one linked list in the order of the names.
    EXPECT_EQ(found.devices[3].module->next, found.devices[4].module);
    EXPECT_EQ(found.find("QWERT_1"), &found.devices[4]);
    EXPECT_EQ(found.find(b2), &found.devices[1]);
    EXPECT_EQ(found.find("QWERT"), nullptr) << "a serial number is no discovery name";
}

TEST_F(Discovery, ModulesAloneStartAtZeroAndTwinSerialsStayApart) {
    ASSERT_TRUE(quillon::sim::writeHidState(modules, {{"ABCDE", 2, {}}, {"ABCDE", 4, {}}}));
    const onlinedev found = quillon::scanBoard(sources());
    EXPECT_EQ(found.names(), (std::vector<std::string>{"ABCDE_0", "ABCDE_1"}));
}

// Scans while one port is held and again after the inner block has ended. The block is needed:
// held gives the port back when it is destroyed, and only then may the second scan list both.
TEST_F(Discovery, APortHeldOpenIsNotListed) {
    const auto first = addBoard("a1");
    const auto second = addBoard("a2");
    {
        serialib held;
        ASSERT_EQ(held.openDevice(first.c_str(), 9600), 1);
        const onlinedev found = quillon::scanBoard(sources());
        EXPECT_EQ(found.names(), (std::vector<std::string>{second, "ABCDE_0", "QWERT_1"}));
    }
    const onlinedev again = quillon::scanBoard(sources());
    EXPECT_EQ(again.names(), (std::vector<std::string>{first, second, "ABCDE_0", "QWERT_1"}));
}

// Opening a FIFO for reading normally blocks until a writer appears, so a probe that opened
// candidates that way would hang here. enumerate is left unset, so no modules are added and the
// result must be empty.
TEST_F(Discovery, WhatIsNoTerminalIsNotListedAndDoesNotHang) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir.file("plain")) << "x";
    quillon::ScanSources s;
    s.candidates = {fifo, dir.file("plain"), dir.path(), dir.file("missing")};
    const onlinedev found = quillon::scanBoard(s);
    EXPECT_TRUE(found.empty());
}

TEST_F(Discovery, CandidatesFollowTheDeviceFamiliesInNaturalOrder) {
    const std::string dev = dir.file("dev");
    fs::create_directory(dev);
    // Only names matter for candidates, so plain files will do. "ttyUSBx" and "ttyS" lack a
    // number, and "tty5", "console" and "ttySAC0" belong to no listed family; none of them appears
    // below.
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyS0", "ttyS10", "ttyS9", "ttyACM1", "rfcomm0",
                             "ttyAMA3", "ttyUSBx", "ttyS", "tty5", "console", "ttySAC0"}) {
        std::ofstream(dev + "/" + name) << "";
    }
    const auto b = addBoard("alder-8");
    const auto b2 = addBoard("alder-8-10");
    const auto b3 = addBoard("alder-8-2");

    // Families come in a fixed order, USB, ACM, S, AMA, rfcomm, then the simulator's links, with
    // numbers compared as numbers inside each: ttyS9 before ttyS10, alder-8-2 before alder-8-10.
    // The first 8 entries are the device directory's, which is what an empty simulator directory
    // must leave.
    const std::vector<std::string> expected = {
        dev + "/ttyUSB2", dev + "/ttyUSB10", dev + "/ttyACM1", dev + "/ttyS0", dev + "/ttyS9",
        dev + "/ttyS10", dev + "/ttyAMA3", dev + "/rfcomm0", b, b3, b2};
    EXPECT_EQ(quillon::serialPortCandidates(dev, simDir), expected);
    EXPECT_EQ(quillon::serialPortCandidates(dev, ""), std::vector<std::string>(expected.begin(),
                                                                               expected.begin() + 8));
}

// Only a type of 0 removes a port, with or without a line break after it. An empty or absent
// attribute keeps it.
TEST_F(Discovery, SerialSlotsWithoutAUartAreLeftOut) {
    const std::string dev = dir.file("dev"), sys = dir.file("sys");
    fs::create_directory(dev);
    // type: what the serial core says of the port; none for USB adapters.
    const struct {
        const char* name;
        const char* type;  // nullptr: no attribute
        bool listed;
    } ports[] = {
        {"ttyS0", "0\n", false}, {"ttyS1", "4\n", true},  {"ttyS2", "", true},
        {"ttyS3", nullptr, true}, {"ttyUSB0", nullptr, true}, {"ttyAMA0", "0", false},
    };
    std::vector<std::string> expected, all;
    for (const auto& p : ports) {
        std::ofstream(dev + "/" + p.name) << "";
        if (p.type != nullptr) {
            fs::create_directories(sys + "/class/tty/" + p.name);
            std::ofstream(sys + "/class/tty/" + p.name + "/type") << p.type;
        }
    }
    // Repeats the names in the order the candidates must have, since the ports table starts with
    // ttyS0. That leaves ttyUSB0, ttyS1, ttyS2 and ttyS3 in expected and all six in all.
    for (const char* name : {"ttyUSB0", "ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyAMA0"}) {
        all.push_back(dev + "/" + name);
        for (const auto& p : ports)
            if (std::string(p.name) == name && p.listed) expected.push_back(dev + "/" + name);
    }
    EXPECT_EQ(quillon::serialPortCandidates(dev, "", sys), expected);
    EXPECT_EQ(quillon::serialPortCandidates(dev, "", ""), all) << "no sysfs tree: every slot";
}

TEST_F(Discovery, DefaultScanIncludesTheSimulatorsPublishedBoards) {
    const std::string runtime = dir.file("runtime");
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards oldRuntime is
    // only compared with null, to tell an unset variable from an empty one.
    const std::string saved = oldRuntime != nullptr ? oldRuntime : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    const std::string published = quillon::simulatedPortDir();
    ASSERT_EQ(published, runtime + "/quillon-sim");
    boards.push_back(std::make_unique<SimBoard>(config(BoardKind::Dogwood, 16)));
    const std::string link = published + "/dogwood-16";
    fs::create_symlink(boards.back()->devicePath(), link);

    // The candidates are collected while the variable points to the test's directory. It is
    // restored right after that, before the assertions below can leave the test early.
    const quillon::ScanSources sources = quillon::defaultScanSources();
    if (oldRuntime != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    // The machine's own ports are listed but not probed here: opening one
    // sets its line, and a test has no business with the machine's devices.
    ASSERT_FALSE(sources.candidates.empty());
    EXPECT_EQ(sources.candidates.back(), link);  // sim boards come after the machine's ports
    // Scans the one simulated link but keeps the default module enumeration, so the second entry
    // shows that default sources find modules too.
    const onlinedev found = quillon::scanBoard({{link}, sources.enumerate});
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found.devices[0].name, link);
    EXPECT_EQ(found.devices[1].name, "ABCDE_0");
}

// Modules as a test lists them: serial number and device path ("" for none).
struct FakeModule {
    const char* serial;
    const char* path;
};
// fakeEnumerate takes no arguments, so the records it hands out have to live outside it. Every
// scanFakes call overwrites them, and callers should keep names from a scan, not module pointers.
std::vector<usb_relay_device_info> fakeRecords;
pusb_relay_device_info_t fakeEnumerate() { return fakeRecords.empty() ? nullptr : fakeRecords.data(); }

onlinedev scanFakes(const std::vector<FakeModule>& modules, const std::vector<std::string>& ports = {}) {
    // Sized in full before the loop, so that the next pointers to later elements stay valid;
    // growing the vector step by step could move the records. An empty path becomes a null
    // device_path.
    fakeRecords.assign(modules.size(), usb_relay_device_info{});
    for (std::size_t k = 0; k < modules.size(); ++k) {
        fakeRecords[k].serial_number = const_cast<char*>(modules[k].serial);
        fakeRecords[k].device_path = *modules[k].path != '\0' ? const_cast<char*>(modules[k].path) : nullptr;
        fakeRecords[k].type = 2;
        fakeRecords[k].next = k + 1 < modules.size() ? &fakeRecords[k + 1] : nullptr;
    }
    quillon::ScanSources s;
    s.candidates = ports;
    s.enumerate = fakeEnumerate;
    return quillon::scanBoard(s);
}

// The rows build on one another through what the process remembers, so their order matters. A
// module with a path keeps its index: when /p/b goes, /p/a and /p/c stay 0 and 2. A newcomer takes
// the lowest free one, so DDDDD gets 1 and, with 0-2 taken, EEEEE gets 3. Once all of these are
// gone, TWINS starts at 0 again.
TEST_F(Discovery, AModuleKeepsItsNameWhileItStaysPlugged) {
    // One discovery after the other, in the same process.
    const struct {
        const char* what;
        std::vector<FakeModule> modules;
        std::vector<std::string> names;
    } scans[] = {
        {"first look", {{"AAAAA", "/p/a"}, {"BBBBB", "/p/b"}, {"AAAAA", "/p/c"}}, {"AAAAA_0", "BBBBB_1", "AAAAA_2"}},
        {"one unplugged", {{"AAAAA", "/p/a"}, {"AAAAA", "/p/c"}}, {"AAAAA_0", "AAAAA_2"}},
        {"a new one takes the free index", {{"DDDDD", "/p/d"}, {"AAAAA", "/p/a"}, {"AAAAA", "/p/c"}},
         {"DDDDD_1", "AAAAA_0", "AAAAA_2"}},
        {"listed in another order", {{"AAAAA", "/p/c"}, {"DDDDD", "/p/d"}, {"AAAAA", "/p/a"}, {"EEEEE", "/p/e"}},
         {"AAAAA_2", "DDDDD_1", "AAAAA_0", "EEEEE_3"}},
        {"twins without a path", {{"TWINS", ""}, {"TWINS", ""}}, {"TWINS_0", "TWINS_1"}},
        {"twins again", {{"TWINS", ""}, {"TWINS", ""}, {"OTHER", "/p/o"}}, {"TWINS_0", "TWINS_1", "OTHER_2"}},
    };
    for (const auto& scan : scans) {
        EXPECT_EQ(scanFakes(scan.modules).names(), scan.names) << scan.what;
    }

    // Serial ports coming and going do not move the modules' names.
    const auto port = addBoard("port");
    const std::vector<FakeModule> twins = {{"TWINS", ""}, {"TWINS", ""}, {"OTHER", "/p/o"}};
    EXPECT_EQ(scanFakes(twins, {port}).names(),
              (std::vector<std::string>{port, "TWINS_0", "TWINS_1", "OTHER_2"}));
    // A scan without the module enumeration says nothing about modules.
    quillon::ScanSources portsOnly;
    portsOnly.candidates = {port};
    EXPECT_EQ(quillon::scanBoard(portsOnly).names(), std::vector<std::string>{port});
    EXPECT_EQ(scanFakes(twins).names(), (std::vector<std::string>{"TWINS_0", "TWINS_1", "OTHER_2"}));
    fakeRecords.clear();
}

}  // namespace
