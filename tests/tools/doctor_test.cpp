// quillon-doctor on fake machines: a temporary root with the sysfs, /dev,
// /proc and udev rule files of a situation, and the lines it gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "doctor.h"
#include "process.h"

namespace fs = std::filesystem;
using namespace quillon::doctor;

namespace {

constexpr unsigned kUser = 1000;
constexpr unsigned kDialout = 20;
constexpr unsigned kPlugdev = 46;

class FakeMachine {
public:
    FakeMachine() {
        host.root = dir.path();
        host.me = Identity{kUser, {kUser}, "ann"};
        host.owner = [this](const std::string& path) -> std::optional<FileOwner> {
            const auto found = owners.find(path.substr(dir.path().size()));
            if (found == owners.end()) return std::nullopt;
            return found->second;
        };
        host.groupName = [](unsigned gid) -> std::string {
            return gid == kDialout ? "dialout" : gid == kPlugdev ? "plugdev" : gid == 0 ? "root" : std::to_string(gid);
        };
        write("/etc/group", "root:x:0:\ndialout:x:20:\nplugdev:x:46:\nann:x:1000:\n");
    }

    void write(const std::string& path, const std::string& text) {
        const fs::path at = dir.path() + path;
        fs::create_directories(at.parent_path());
        std::ofstream(at) << text;
    }
    void serial(const std::string& name, FileOwner owner = {0660, 0, kDialout}) {
        write("/dev/" + name, "");
        owners["/dev/" + name] = owner;
    }
    void hid(const std::string& name, const std::string& product, FileOwner owner = {0600, 0, 0}) {
        write("/sys/class/hidraw/" + name + "/device/uevent",
              "DRIVER=hid-generic\nHID_ID=0003:000016C0:000005DF\nHID_NAME=www.dcttech.com " + product + "\n");
        write("/dev/" + name, "");
        owners["/dev/" + name] = owner;
    }
    void rule(const std::string& dirAndName) {
        write(dirAndName, "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"16c0\", ATTRS{idProduct}==\"05df\", TAG+=\"uaccess\"\n");
    }
    void process(int pid, const std::string& comm, const std::string& openDevice = "") {
        const std::string proc = "/proc/" + std::to_string(pid);
        write(proc + "/comm", comm + "\n");
        fs::create_directories(dir.path() + proc + "/fd");
        if (!openDevice.empty()) fs::create_symlink(openDevice, dir.path() + proc + "/fd/3");
    }

    testsupport::TempDir dir;
    Host host;
    std::map<std::string, FileOwner> owners;
};

struct Expected {
    const char* check;
    Status status;
    const char* text;  // found in the message or the fix
};

struct Situation {
    const char* what;
    std::function<void(FakeMachine&)> setUp;
    std::vector<Expected> findings;  // every warning and problem, and the ok lines named
    int exitCode;
};

void standardRule(FakeMachine& m) { m.rule("/usr/lib/udev/rules.d/60-quillon-usbrelay.rules"); }

const Situation kSituations[] = {
    {"user not in dialout",
     [](FakeMachine& m) { standardRule(m); m.serial("ttyUSB0"); },
     {{"access", Status::Problem, "sudo usermod -aG dialout \"$USER\""},
      {"access", Status::Problem, "not in group dialout"}},
     1},
    {"added to dialout, not logged in again",
     [](FakeMachine& m) {
         standardRule(m);
         m.serial("ttyACM0");
         m.write("/etc/group", "dialout:x:20:bob,ann\n");
     },
     {{"access", Status::Problem, "after this login began"}},
     1},
    {"in dialout",
     [](FakeMachine& m) { standardRule(m); m.serial("ttyUSB0"); m.host.me.gids.push_back(kDialout); },
     {{"access", Status::Ok, "you can open it"}, {"udev-rule", Status::Ok, "before 73-seat-late.rules"}},
     0},
    {"motherboard UART is no adapter",
     [](FakeMachine& m) { standardRule(m); m.serial("ttyS0"); },
     {{"devices", Status::Warning, "no serial adapter or HID relay module found"}},
     0},
    {"HID module root only, no rule",
     [](FakeMachine& m) { m.hid("hidraw0", "USBRelay2"); },
     {{"access", Status::Problem, "sudo apt install quillon-tools"},
      {"access", Status::Problem, "only root may open it"},
      {"udev-rule", Status::Problem, "no rule"}},
     1},
    {"HID module root only, rule installed but not applied",
     [](FakeMachine& m) { standardRule(m); m.hid("hidraw1", "USBRelay8"); },
     {{"access", Status::Problem, "udevadm trigger --subsystem-match=hidraw"}},
     1},
    {"HID module for plugdev, remote user not in it",
     [](FakeMachine& m) { standardRule(m); m.hid("hidraw0", "USBRelay4", {0660, 0, kPlugdev}); },
     {{"access", Status::Problem, "sudo usermod -aG plugdev"}},
     1},
    {"HID module for plugdev, user in it",
     [](FakeMachine& m) {
         standardRule(m);
         m.hid("hidraw0", "USBRelay4", {0660, 0, kPlugdev});
         m.host.me.gids.push_back(kPlugdev);
     },
     {{"access", Status::Ok, "you can open it"}},
     0},
    {"another device with the relay modules' USB ID",
     [](FakeMachine& m) { standardRule(m); m.hid("hidraw0", "Footswitch"); },
     {{"devices", Status::Warning, "no serial adapter"}},
     0},
    {"rule numbered after the seat rule",
     [](FakeMachine& m) { m.rule("/etc/udev/rules.d/99-relays.rules"); },
     {{"udev-rule", Status::Problem, "sudo mv /etc/udev/rules.d/99-relays.rules /etc/udev/rules.d/60-quillon-usbrelay.rules"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"brltty running with a serial adapter",
     [](FakeMachine& m) {
         standardRule(m);
         m.serial("ttyUSB0", {0666, 0, kDialout});
         m.process(812, "brltty");
     },
     {{"brltty", Status::Problem, "sudo apt remove brltty"}},
     1},
    {"brltty installed, not running",
     [](FakeMachine& m) { standardRule(m); m.rule("/usr/lib/udev/rules.d/85-brltty.rules"); m.write("/usr/lib/udev/rules.d/85-brltty.rules", "x\n"); },
     {{"brltty", Status::Warning, "its udev rule starts it"}, {"devices", Status::Warning, "plug one in"}},
     0},
    {"ModemManager running",
     [](FakeMachine& m) { standardRule(m); m.process(77, "ModemManager"); },
     {{"modemmanager", Status::Warning, "systemctl disable --now ModemManager"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"port held by another program",
     [](FakeMachine& m) {
         standardRule(m);
         m.serial("ttyUSB1", {0666, 0, kDialout});
         m.process(4242, "minicom", "/dev/ttyUSB1");
         m.process(4243, "bash", "/dev/pts/0");
     },
     {{"held", Status::Problem, "open in process 4242 (minicom)"}},
     1},
    {"own process is not a holder",
     [](FakeMachine& m) {
         standardRule(m);
         m.serial("ttyUSB1", {0666, 0, kDialout});
         m.process(4242, "quillon-doctor", "/dev/ttyUSB1");
         m.host.ownPid = 4242;
     },
     {{"access", Status::Ok, "you can open it"}},
     0},
    {"container without USB devices",
     [](FakeMachine& m) { standardRule(m); m.write("/.dockerenv", ""); },
     {{"virtualisation", Status::Problem, "no USB device passed through"},
      {"virtualisation", Status::Problem, "--device"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"virtual machine with an adapter passed through",
     [](FakeMachine& m) {
         standardRule(m);
         m.write("/sys/class/dmi/id/sys_vendor", "QEMU\n");
         m.serial("ttyUSB0", {0666, 0, kDialout});
     },
     {{"virtualisation", Status::Ok, "running in a virtual machine; 1 board device(s) passed through"}},
     0},
};

bool contains(const Finding& f, const char* text) {
    return f.message.find(text) != std::string::npos || f.fix.find(text) != std::string::npos;
}

TEST(Doctor, SituationsGiveTheirLines) {
    for (const Situation& s : kSituations) {
        SCOPED_TRACE(s.what);
        FakeMachine machine;
        s.setUp(machine);
        const auto findings = runChecks(machine.host);
        SCOPED_TRACE(formatText(findings));
        for (const Expected& e : s.findings) {
            const bool found = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
                return f.check == e.check && f.status == e.status && contains(f, e.text);
            });
            EXPECT_TRUE(found) << e.check << " " << statusName(e.status) << " with '" << e.text << "'";
        }
        // No warning or problem beyond the expected ones.
        std::set<std::pair<std::string, Status>> expected;
        for (const Expected& e : s.findings) expected.insert({e.check, e.status});
        for (const Finding& f : findings) {
            if (f.status != Status::Ok) {
                EXPECT_TRUE(expected.count({f.check, f.status})) << "unexpected: " << f.check;
            }
        }
        EXPECT_EQ(exitCode(findings), s.exitCode);
    }
}

TEST(Doctor, ModeBits) {
    struct Case { FileOwner file; Identity me; bool allowed; };
    const Case cases[] = {
        {{0660, 0, kDialout}, {kUser, {kDialout}, "ann"}, true},
        {{0660, 0, kDialout}, {kUser, {kUser}, "ann"}, false},
        {{0640, 0, kDialout}, {kUser, {kDialout}, "ann"}, false},   // read only is not enough
        {{0600, kUser, 0}, {kUser, {}, "ann"}, true},
        {{0066, kUser, kDialout}, {kUser, {kDialout}, "ann"}, false}, // the owner's bits apply to the owner
        {{0666, 0, 0}, {kUser, {}, "ann"}, true},
        {{0600, 0, 0}, {0, {}, "root"}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(modeAllows(c.file, c.me), c.allowed) << std::oct << c.file.mode;
}

TEST(Doctor, OutputFormats) {
    const std::vector<Finding> findings = {
        {"access", Status::Problem, "/dev/ttyUSB0 (serial adapter)", "you are not in group dialout",
         "sudo usermod -aG dialout \"$USER\""},
        {"brltty", Status::Ok, "brltty", "not installed", ""},
    };
    EXPECT_EQ(formatText(findings),
              "problem  /dev/ttyUSB0 (serial adapter): you are not in group dialout; fix: sudo usermod -aG dialout "
              "\"$USER\"\nok       brltty: not installed\n");
    const std::string json = formatJson(findings);
    EXPECT_NE(json.find("{\"ok\": false,"), std::string::npos);
    EXPECT_NE(json.find("\"fix\": \"sudo usermod -aG dialout \\\"$USER\\\"\""), std::string::npos) << json;
    EXPECT_NE(formatJson({{"x", Status::Ok, "a\tb\x01", "", ""}}).find("\"a\\tb\\u0001\""), std::string::npos);
}

// The program on a fake machine through its test-only root option: a module
// with no rule is a problem, in text and in JSON, and sets the exit code.
TEST(Doctor, ProgramReadsTheGivenRoot) {
    FakeMachine machine;
    machine.hid("hidraw0", "USBRelay2");
    const auto text = testsupport::runProcess({DOCTOR_PATH, "--root", machine.dir.path()});
    EXPECT_EQ(text.exitCode, 1) << text.out;
    EXPECT_NE(text.out.find("problem  udev rule: no rule"), std::string::npos) << text.out;
    const auto json = testsupport::runProcess({DOCTOR_PATH, "--json", "--root", machine.dir.path()});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_NE(json.out.find("\"check\": \"udev-rule\", \"status\": \"problem\""), std::string::npos) << json.out;

    standardRule(machine);
    machine.owners.clear();  // the program sees the files' real owners: this user's own
    fs::remove(machine.dir.path() + "/sys/class/hidraw/hidraw0/device/uevent");
    const auto clean = testsupport::runProcess({DOCTOR_PATH, "--root", machine.dir.path()});
    EXPECT_EQ(clean.exitCode, 0) << clean.out;
    EXPECT_EQ(testsupport::runProcess({DOCTOR_PATH, "--nonsense"}).exitCode, 2);
}

}  // namespace
