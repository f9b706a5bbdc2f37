// quillon-doctor on fake machines: a temporary root with the sysfs, /dev,
// /proc and udev rule files of a situation, and the lines it gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "doctor.h"
#include "process.h"

#include <sys/stat.h>
#ifdef QUILLON_DOCTOR_QUILLOND
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker.h"
#include "config.h"
#include "platform.h"
#include "quillond_check.h"
#endif

namespace fs = std::filesystem;
using namespace quillon::doctor;

namespace {

// These numbers are repeated in the group file text written by FakeMachine (dialout 20, plugdev
// 46, ann 1000), so a change here must be made there too. 107 is not in that file: its name comes
// from the groupName hook alone.
constexpr unsigned kUser = 1000;
constexpr unsigned kDialout = 20;
constexpr unsigned kPlugdev = 46;
constexpr unsigned kQuillon = 107;

// A fake machine has two halves: real files under a temporary root, and a Host whose hooks answer
// what such files cannot, since they really belong to whoever runs the test. A situation fills in
// both, then runChecks reads them through `host`. The owner hook holds `this`, so the object must
// stay where it was built; the TempDir member rules out copies.
class FakeMachine {
public:
    FakeMachine() {
        host.root = dir.path();
        // The user starts in no group but their own. A situation grants a group by adding to
        // me.gids, which stands for the groups of the running login, whatever /etc/group says.
        host.me = Identity{kUser, {kUser}, "ann"};
        // Takes the root off the path before the lookup: <root>/dev/ttyUSB0 is found as
        // /dev/ttyUSB0. Paths must therefore begin with the root. A path without an entry gives
        // nullopt, even when write() has made the file, and to the checks that is a file which is
        // not there.
        host.owner = [this](const std::string& path) -> std::optional<FileOwner> {
            const auto found = owners.find(path.substr(dir.path().size()));
            if (found == owners.end()) return std::nullopt;
            return found->second;
        };
        // A group with no name here is shown by its number, so a finding can still be matched by
        // text.
        host.groupName = [](unsigned gid) -> std::string {
            return gid == kDialout ? "dialout" : gid == kPlugdev ? "plugdev" : gid == kQuillon ? "quillon"
                   : gid == 0 ? "root" : std::to_string(gid);
        };
        write("/etc/group", "root:x:0:\ndialout:x:20:\nplugdev:x:46:\nann:x:1000:\n");
    }

    // The path is appended to the root as it stands and so needs its leading slash. Writing a file
    // again replaces its whole text, which situations use to change what the constructor or
    // installedService wrote. The stream closes at the end of the statement, so the text is on
    // disk before any check runs.
    void write(const std::string& path, const std::string& text) {
        const fs::path at = dir.path() + path;
        fs::create_directories(at.parent_path());
        std::ofstream(at) << text;
    }
    // An empty ordinary file takes the device's place; its owner and mode come from the map. The
    // default, 0660 root:dialout, leaves out a user who is not in dialout.
    void serial(const std::string& name, FileOwner owner = {0660, 0, kDialout}) {
        write("/dev/" + name, "");
        owners["/dev/" + name] = owner;
    }
    // The product name at the end of HID_NAME is what differs between modules. The USB ID is the
    // same for all products made here, so a Footswitch shows that the ID alone does not make a
    // relay module. The default mode, 0600 root:root, is a module that no rule has opened up.
    void hid(const std::string& name, const std::string& product, FileOwner owner = {0600, 0, 0}) {
        write("/sys/class/hidraw/" + name + "/device/uevent",
              "DRIVER=hid-generic\nHID_ID=0003:000016C0:000005DF\nHID_NAME=www.dcttech.com " + product + "\n");
        write("/dev/" + name, "");
        owners["/dev/" + name] = owner;
    }
    // Takes the full path of the rule file, because the number in its name is itself under test:
    // 60 comes before the seat rule 73, 99 after it.
    void rule(const std::string& dirAndName) {
        write(dirAndName, "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"16c0\", ATTRS{idProduct}==\"05df\", TAG+=\"uaccess\"\n");
    }
    // The link under fd points to the device's path without the root, as the kernel would show it,
    // so it usually dangles here. That does no harm, as a link's text can be read without its
    // target. A process with no device still gets an empty fd directory.
    void process(int pid, const std::string& comm, const std::string& openDevice = "") {
        const std::string proc = "/proc/" + std::to_string(pid);
        write(proc + "/comm", comm + "\n");
        fs::create_directories(dir.path() + proc + "/fd");
        if (!openDevice.empty()) fs::create_symlink(openDevice, dir.path() + proc + "/fd/3");
    }
#ifdef QUILLON_DOCTOR_QUILLOND
    // A real mosquitto on loopback for quillond's config to name; its port.
    int startBroker(const std::string& user = {}, const std::string& password = {}) {
        // The machine owns the broker, so it is still there when runChecks connects after the
        // set-up has returned. A required user is set before the start, and the port is asked for
        // after it.
        broker = std::make_unique<servicetest::Broker>();
        if (!user.empty()) broker->requireUser(user, password);
        broker->start();
        return broker->port();
    }
    // A port on loopback that takes connections and never says a word: the
    // kernel completes the handshake for a listening socket nobody accepts on.
    int silentPort() {
        // The address is zeroed, so the port asked for is 0 and the kernel picks a free one;
        // getsockname then tells which. The socket is kept in the member and not closed here,
        // since the port must go on taking connections while the checks run. If a step throws, the
        // destructor still closes it.
        silent = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(silent, 4) != 0 || ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no silent port");
        return ntohs(address.sin_port);
    }
    ~FakeMachine() {
        // -1 means silentPort was not called, or got no socket.
        if (silent >= 0) ::close(silent);
    }
    void quillondConfig(const std::string& text) { write("/etc/quillon/quillond.yaml", text); }
    // A broker section naming 127.0.0.1 and `port`.
    static std::string brokerAt(int port) {
        return "broker:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n";
    }
    // A credentials file only its owner may read; its path on this machine.
    std::string credentials(const std::string& user, const std::string& password) {
        // The path returned has the temporary root in it, so it opens as a real file. This differs
        // from the token path in installedService, which is written as the machine would see it
        // and judged by the owners map.
        write("/etc/quillon/mqtt-credentials", "username: " + user + "\npassword: " + password + "\n");
        const std::string path = dir.path() + "/etc/quillon/mqtt-credentials";
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path;
    }

    // The service as the package installs it: its user and group, the
    // unit, a config naming a token file, and the files' owners and modes.
    void installedService(FileOwner tokens, FileOwner directory = {0755, 0, 0},
                          const std::string& http = "{tokens: /etc/quillon/http-tokens}") {
        // Call this before changing single files or owners, since it writes them all afresh. The
        // group file is replaced whole, so the constructor's lines are repeated with the service's
        // group added.
        write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nquillond:x:" + std::to_string(kService) + ":" +
                                 std::to_string(kService) + "::/nonexistent:/usr/sbin/nologin\n");
        write("/etc/group", "root:x:0:\ndialout:x:20:\nplugdev:x:46:\nann:x:1000:\nquillond:x:" +
                                std::to_string(kService) + ":\n");
        write("/lib/systemd/system/quillond.service", "[Service]\nUser=quillond\n");
        quillondConfig("broker: off\nhttp: " + http + "\n");
        write("/etc/quillon/bench.yaml", "boards: []\n");
        write("/etc/quillon/http-tokens", "");
        // The directories need entries as well as the files, because a readable file is of no use
        // to a user who cannot pass through the directories above it. Closing /etc/quillon to 0750
        // root:root is enough to fail a token file whose own mode is right. The three files given
        // an owner here agree with the count of 3 that the readable case expects.
        owners["/etc"] = {0755, 0, 0};
        owners["/etc/quillon"] = directory;
        owners["/etc/quillon/quillond.yaml"] = {0644, 0, 0};
        owners["/etc/quillon/bench.yaml"] = {0644, 0, 0};
        owners["/etc/quillon/http-tokens"] = tokens;
    }
    // User and group have the same number, so an owner of {0640, 0, kService} means root's file,
    // readable by the service through its group.
    static constexpr unsigned kService = 120;

    // Null until startBroker is called; a situation that stops the broker must have started it
    // first.
    std::unique_ptr<servicetest::Broker> broker;
    int silent = -1;
#endif

    testsupport::TempDir dir;
    Host host;
    // Pretended owners and modes, keyed by the path on the fake machine, without the root. Taking
    // an entry out makes the file look absent to the owner hook.
    std::map<std::string, FileOwner> owners;
};

// A line the checks must give. Check and status must be equal, while the text need only occur
// somewhere. Two entries may be met by one finding, one through its message and the other through
// its fix.
struct Expected {
    const char* check;
    Status status;
    const char* text;  // found in the message or the fix
};

// One row of the table. In these rows the exit code is 1 when a problem is among the findings and
// 0 when there are only warnings and ok lines.
struct Situation {
    const char* what;
    std::function<void(FakeMachine&)> setUp;
    std::vector<Expected> findings;  // every warning and problem, and the ok lines named
    int exitCode;
};

// Puts a good rule in place, so that a row about something else does not also get a udev-rule
// problem. Rows about a missing or misnumbered rule leave it out.
void standardRule(FakeMachine& m) { m.rule("/usr/lib/udev/rules.d/60-quillon-usbrelay.rules"); }

// Set-ups run later, each on its own machine, when the test reaches their row. Every warning and
// problem a row causes must be listed, side effects included: a row without any board also gets
// the devices warning, hence the many "plug one in" entries. Ok lines are listed only where they
// matter.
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
         // The file now names ann, but me.gids still lacks 20: a login keeps the groups it began
         // with. The two together must give the advice to log in again and not another usermod.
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
         // Membership is given to the login alone and the group file is left as it was, so access
         // follows from the session's groups.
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
         // Mode 0666 lets anyone open the port, so no access problem mixes with the one under
         // test.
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
         // A second process with some other file open: it must not be taken for a holder of the
         // port.
         m.process(4243, "bash", "/dev/pts/0");
     },
     {{"held", Status::Problem, "open in process 4242 (minicom)"}},
     1},
    {"own process is not a holder",
     [](FakeMachine& m) {
         standardRule(m);
         m.serial("ttyUSB1", {0666, 0, kDialout});
         m.process(4242, "quillon-doctor", "/dev/ttyUSB1");
         // The same kind of open link as in the row before, but the pid is now the doctor's own,
         // so it must not count as a holder.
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
         // The vendor name is what marks this as a virtual machine. Since a board is there, the
         // finding is ok and counts 1 device.
         m.write("/sys/class/dmi/id/sys_vendor", "QEMU\n");
         m.serial("ttyUSB0", {0666, 0, kDialout});
     },
     {{"virtualisation", Status::Ok, "running in a virtual machine; 1 board device(s) passed through"}},
     0},
#ifdef QUILLON_DOCTOR_QUILLOND
    {"quillond not set up",
     [](FakeMachine& m) { standardRule(m); },
     {{"quillond", Status::Ok, "not set up (no /etc/quillon/quillond.yaml)"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's config does not load",
     [](FakeMachine& m) { standardRule(m); m.quillondConfig("broker:\n  port: 70000\n"); },
     {{"quillond", Status::Problem, "broker.port"},
      {"quillond", Status::Problem, "sudoedit /etc/quillon/quillond.yaml"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond's broker answers",
     [](FakeMachine& m) { standardRule(m); m.quillondConfig(FakeMachine::brokerAt(m.startBroker())); },
     {{"quillond", Status::Ok, "config loads"},
      {"quillond", Status::Ok, "connection accepted"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's broker does not answer",
     [](FakeMachine& m) {
         standardRule(m);
         // The broker is started first to get a real port number, and stopped once the config
         // names it.
         m.quillondConfig(FakeMachine::brokerAt(m.startBroker()));
         m.broker->stop();  // nothing listens on its port now
     },
     {{"quillond", Status::Problem, "does not answer"},
      {"quillond", Status::Problem, "sudo systemctl start mosquitto"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond without a broker",
     [](FakeMachine& m) { standardRule(m); m.quillondConfig("broker: off\n"); },
     {{"quillond", Status::Ok, "config loads"},
      {"quillond", Status::Ok, "off in the config"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's secrets are readable by its user",
     [](FakeMachine& m) { standardRule(m); m.installedService({0640, 0, FakeMachine::kService}); },
     {{"quillond", Status::Ok, "the service's user can read every file the config names (3)"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's tokens are root's alone",
     [](FakeMachine& m) { standardRule(m); m.installedService({0600, 0, 0}); },
     {{"quillond", Status::Problem, "quillond cannot read it (owner 0, group root, mode 0600)"},
      {"quillond", Status::Problem, "sudo chgrp quillond /etc/quillon/http-tokens && sudo chmod 0640"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond's tokens are its group's but the directory is closed",
     [](FakeMachine& m) { standardRule(m); m.installedService({0640, 0, FakeMachine::kService}, {0750, 0, 0}); },
     {{"quillond", Status::Problem, "cannot pass through /etc/quillon"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond's tokens named but not there",
     [](FakeMachine& m) {
         standardRule(m);
         m.installedService({0640, 0, FakeMachine::kService});
         // The file itself stays on disk; without its owner entry the hook gives nullopt, which is
         // how a missing file looks.
         m.owners.erase("/etc/quillon/http-tokens");
     },
     {{"quillond", Status::Problem, "named by the config but not there"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond's unit is installed but its user was never made",
     [](FakeMachine& m) {
         standardRule(m);
         m.installedService({0640, 0, FakeMachine::kService});
         // Replaces the user list after the installation, so unit, group and config are all there
         // and only the user is missing.
         m.write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
     },
     {{"quillond", Status::Problem, "sudo adduser --system --group"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond takes tokens off loopback without TLS",
     [](FakeMachine& m) {
         standardRule(m);
         // The owners are the good ones, so the listening address is the one thing to warn of. The
         // config names no port: the 8080 in the expected text is the one used when none is given.
         m.installedService({0640, 0, FakeMachine::kService}, {0755, 0, 0},
                            "{listen: 0.0.0.0, tokens: /etc/quillon/http-tokens}");
     },
     {{"quillond", Status::Warning, "tokens come to 0.0.0.0:8080 without TLS"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's broker takes the connection and never answers",
     [](FakeMachine& m) {
         standardRule(m);
         m.quillondConfig(FakeMachine::brokerAt(m.silentPort()));
         // Shortens the wait so that the row ends soon. The message gives the same value in
         // seconds, 300 ms as 0.3 s, so the two must change together.
         m.host.brokerWait = std::chrono::milliseconds(300);
     },
     {{"quillond", Status::Problem, "does not answer: no answer within 0.3 s"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond's broker refuses its credentials",
     [](FakeMachine& m) {
         standardRule(m);
         const int port = m.startBroker("relays", "right");
         // The two leading spaces make this line part of the broker section, which brokerAt ends
         // with a line break. Only the password differs from the next row.
         m.quillondConfig(FakeMachine::brokerAt(port) + "  credentials: " + m.credentials("relays", "wrong") + "\n");
     },
     {{"quillond", Status::Problem, "not authorised"},
      {"quillond", Status::Problem, "broker.credentials"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"quillond's broker takes its credentials",
     [](FakeMachine& m) {
         standardRule(m);
         const int port = m.startBroker("relays", "right");
         m.quillondConfig(FakeMachine::brokerAt(port) + "  credentials: " + m.credentials("relays", "right") + "\n");
     },
     {{"quillond", Status::Ok, "connection accepted"}, {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's credentials come from systemd",
     [](FakeMachine& m) {
         standardRule(m);
         const int port = m.startBroker("relays", "right");
         // This file exists only for the running service, so the doctor has to ask without it. The
         // broker wants a user and refuses, but that says nothing about the real credentials, so
         // the result is a warning and the exit code stays 0.
         m.quillondConfig(FakeMachine::brokerAt(port) + "  credentials: /run/credentials/quillond.service/mqtt\n");
     },
     {{"quillond", Status::Warning, "handed to the running service by systemd"},
      {"quillond", Status::Warning, "asked without the credentials"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's config named by the option, /etc's left alone",
     [](FakeMachine& m) {
         standardRule(m);
         // Port 70000 is above 65535, so this file cannot load. If it were read in spite of the
         // option, an unexpected problem would fail the row.
         m.quillondConfig("broker:\n  port: 70000\n");
         m.write("/home/ann/quillond.yaml", FakeMachine::brokerAt(m.startBroker()));
         // The option takes a path as the caller would type it, so the root is part of it.
         m.host.quillondConfig = m.dir.path() + "/home/ann/quillond.yaml";
     },
     {{"quillond", Status::Ok, "connection accepted"}, {"devices", Status::Warning, "plug one in"}},
     0},
    {"quillond's config named by the option is missing",
     [](FakeMachine& m) { standardRule(m); m.host.quillondConfig = m.dir.path() + "/nowhere.yaml"; },
     {{"quillond", Status::Problem, "no such file"}, {"devices", Status::Warning, "plug one in"}},
     1},
#endif
    {"an ALDER-BOARD waits for a power cycle, in this boot only",
     [](FakeMachine& m) {
         standardRule(m);
         // The running boot's name, which a record's second line is compared with. The service's
         // record below bears the same name, b-now, while the user's bears b-old and so tells of
         // an earlier boot.
         m.write("/proc/sys/kernel/random/boot_id", "b-now\n");
         m.write("/var/lib/quillond/started-boards",
                 "quillon-started 1\nboot b-now\n"
                 "silent 0 - 1 2 3 /dev/ttyUSB0\t/dev/serial/by-id/usb-pumps\n"
                 "started 4 0000 1 2 4 /dev/ttyUSB1\t/dev/serial/by-id/usb-lamps\n");
         m.write("/home/ann/started-boards", "quillon-started 1\nboot b-old\nsilent 0 - 1 2 3 /dev/ttyUSB2\t/old\n");
         m.host.userStartedRecord = m.dir.path() + "/home/ann/started-boards";
     },
     {{"started", Status::Warning, "needs a power cycle, then reinitialise"},
      {"devices", Status::Warning, "plug one in"}},
     0},
    {"the machine's shared record, for a user outside its group",
     [](FakeMachine& m) {
         standardRule(m);
         // Only the directory's owner is given, with no record in it. Group 107 is not among ann's
         // groups and mode 02770 gives others nothing, so she is told to join.
         m.owners["/var/lib/quillon"] = {02770, 0, kQuillon};
     },
     {{"started", Status::Warning, "sudo adduser ann quillon"}, {"devices", Status::Warning, "plug one in"}},
     0},
    {"the machine's shared record, for a member of its group",
     [](FakeMachine& m) {
         standardRule(m);
         m.owners["/var/lib/quillon"] = {02770, 0, kQuillon};
         // The one difference from the row above: with 107 among the login's groups, the same
         // directory gives an ok line and no warning.
         m.host.me.gids.push_back(kQuillon);
     },
     {{"started", Status::Ok, "shared with you"}, {"devices", Status::Warning, "plug one in"}},
     0},
    {"a damaged record is named with its fix",
     [](FakeMachine& m) {
         standardRule(m);
         m.write("/var/lib/quillond/started-boards", "quillon-started 1\nboot x\nsilent\n");
     },
     {{"started", Status::Problem, "line 3 is damaged"}, {"started", Status::Problem, "move the file aside"},
      {"devices", Status::Warning, "plug one in"}},
     1},
    {"a FIFO in the shared record's place is named without waiting for a writer",
     [](FakeMachine& m) {
         standardRule(m);
         // mkfifo does not make parent directories, and write() is not used here to make them.
         fs::create_directories(m.dir.path() + "/var/lib/quillon");
         // Opening a FIFO to read normally blocks until someone opens it to write, and nobody does
         // here. A check that opened it that way would hang the test and not fail it. The ASSERT
         // leaves only this set-up function; the test itself goes on to the checks.
         ASSERT_EQ(::mkfifo((m.dir.path() + "/var/lib/quillon/started-boards").c_str(), 0600), 0);
     },
     {{"started", Status::Problem, "not a regular file"}, {"devices", Status::Warning, "plug one in"}},
     1},
};

// Either place will do, so a row can name a command from the fix as easily as words from the
// message.
bool contains(const Finding& f, const char* text) {
    return f.message.find(text) != std::string::npos || f.fix.find(text) != std::string::npos;
}

// Each row is checked in both directions: every expected line must be found, and no warning or
// problem may come that the row does not list. Last comes the exit code.
TEST(Doctor, SituationsGiveTheirLines) {
    for (const Situation& s : kSituations) {
        SCOPED_TRACE(s.what);
        // A fresh machine for each row, so no file, owner or broker of one row is left over for
        // the next.
        FakeMachine machine;
        s.setUp(machine);
        const auto findings = runChecks(machine.host);
        // On a failure this prints all the findings of the row, not just the one that was looked
        // for.
        SCOPED_TRACE(formatText(findings));
        for (const Expected& e : s.findings) {
            const bool found = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
                return f.check == e.check && f.status == e.status && contains(f, e.text);
            });
            EXPECT_TRUE(found) << e.check << " " << statusName(e.status) << " with '" << e.text << "'";
        }
        // No warning or problem beyond the expected ones.
        std::set<std::pair<std::string, Status>> expected;
        // Here check and status count, not the text. Two access problems in a row become one pair
        // in the set, and that pair covers each access problem found.
        for (const Expected& e : s.findings) expected.insert({e.check, e.status});
        for (const Finding& f : findings) {
            // Ok lines that are not listed are let through, since most checks that find nothing
            // wrong still say so.
            if (f.status != Status::Ok) {
                EXPECT_TRUE(expected.count({f.check, f.status})) << "unexpected: " << f.check;
            }
        }
        EXPECT_EQ(exitCode(findings), s.exitCode);
    }
}

// Exactly one of the three groups of mode bits applies: the owner's for the owner, else the
// group's for a member, else the others'. They are not added up. With 0066 and the user as owner,
// the owner's bits are 0, so access is refused although group and others may read and write.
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
    // modeAllows asks for reading and writing together, as using a board needs both: 0660 is
    // enough for a member of the group, 0640 is not.
    for (const Case& c : cases) EXPECT_EQ(modeAllows(c.file, c.me), c.allowed) << std::oct << c.file.mode;
    // Reading and passing through a directory, as the service's user does.
    struct Bits { FileOwner file; unsigned bits; bool allowed; };
    // User 120 is also in group 120, so the cases can reach it as owner, through the group, or as
    // neither.
    const Identity service{120, {120, kDialout}, "quillond"};
    const Bits reads[] = {
        {{0640, 0, 120}, 4, true},
        {{0640, 0, 120}, 2, false},
        {{0600, 0, 0}, 4, false},
        {{0604, 0, 0}, 4, true},
        {{0604, 0, 120}, 4, false},   // the group's bits apply to the group, not the others'
        {{0400, 120, 0}, 4, true},
        {{0044, 120, 0}, 4, false},   // the owner's bits apply to the owner
        {{0750, 0, 0}, 1, false},
        {{0750, 0, 120}, 1, true},
        {{0755, 0, 0}, 5, true},
        {{0754, 0, 0}, 5, false},
    };
    // All the bits asked for must be there. For others, 0755 gives 5, which covers 5; 0754 gives
    // 4, which lacks the 1, so it is refused.
    for (const Bits& c : reads)
        EXPECT_EQ(modePermits(c.file, service, c.bits), c.allowed) << std::oct << c.file.mode << " bits " << c.bits;
}

// The text form is compared whole, spaces included: the status is padded to nine columns,
// "problem" with two spaces and "ok" with seven. The fix part is left out when there is none.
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
    // One problem is enough to make the whole report not ok.
    EXPECT_NE(json.find("{\"ok\": false,"), std::string::npos);
    // The quotes around $USER must come out escaped, or the JSON would end its string early.
    EXPECT_NE(json.find("\"fix\": \"sudo usermod -aG dialout \\\"$USER\\\"\""), std::string::npos) << json;
    EXPECT_NE(formatJson({{"x", Status::Ok, "a\tb\x01", "", ""}}).find("\"a\\tb\\u0001\""), std::string::npos);
}

#ifdef QUILLON_DOCTOR_QUILLOND
// The broker's answer is judged from the session's outcome: its codes, not
// the words around them. Reasons here are worded as no library words them.
TEST(Doctor, BrokerAnswerIsJudgedByItsKindAndCode) {
    namespace svc = quillon::service;
    using Kind = svc::ConnectResult::Kind;
    // An answer of nullopt stands for a broker that said nothing within the wait.
    // credentialsMissing tells that the broker was asked without the credentials its config names.
    struct Case {
        const char* what;
        std::optional<svc::ConnectResult> answer;
        bool credentialsMissing;
        Status status;
        const char* message;
        const char* fix;       // "" when there is none
        bool blamesCredentials;
    };
    // Refusals differ by code: 4 and 5 point to the credentials, 3 does not. The same code 5 drops
    // from a problem to a warning without a fix when the credentials could not be sent, as the
    // refusal then proves nothing about them.
    const Case cases[] = {
        {"accepted", svc::ConnectResult{Kind::Accepted, 0, ""}, false, Status::Ok, "connection accepted", "", false},
        {"a refused password", svc::ConnectResult{Kind::Refused, 5, "go away"}, false, Status::Problem,
         "answers, but refused the connection: go away", "sudoedit", true},
        {"a refused user name", svc::ConnectResult{Kind::Refused, 4, "who?"}, false, Status::Problem, "who?",
         "broker.credentials", true},
        {"a broker that is not ready", svc::ConnectResult{Kind::Refused, 3, "later"}, false, Status::Problem,
         "refused the connection: later", "sudoedit", false},
        {"refused while asked without credentials", svc::ConnectResult{Kind::Refused, 5, "go away"}, true,
         Status::Warning, "asked without the credentials", "", false},
        {"nobody listens", svc::ConnectResult{Kind::Unreachable, 0, "no one home"}, false, Status::Problem,
         "does not answer: no one home", "sudo systemctl start mosquitto", false},
        {"silence", std::nullopt, false, Status::Problem, "does not answer: no answer within 0.3 s",
         "sudo systemctl start mosquitto", false},
    };
    // No connection is made: brokerFindings gets the answer ready-made, and the config only
    // supplies names for its words.
    svc::Config config;
    config.brokerHost = "localhost";
    config.brokerPort = 1883;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Finding> findings;
        brokerFindings(c.answer, std::chrono::milliseconds(300), c.credentialsMissing, config,
                       "/etc/quillon/quillond.yaml", findings);
        // Stops here if the count is wrong, since the lines below read findings[0].
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].status, c.status);
        EXPECT_NE(findings[0].message.find(c.message), std::string::npos) << findings[0].message;
        // An empty fix needs its own comparison, because searching for "" succeeds in any string.
        if (*c.fix == 0) EXPECT_EQ(findings[0].fix, "");
        else EXPECT_NE(findings[0].fix.find(c.fix), std::string::npos) << findings[0].fix;
        // Checked both ways: the credentials must be named when they are to blame and must not be
        // when they are not. The word sudoedit alone would not tell, as it is also expected for
        // code 3.
        EXPECT_EQ(findings[0].fix.find("broker.credentials") != std::string::npos, c.blamesCredentials)
            << findings[0].fix;
    }
}

// A config that does not load is reported in the service loader's own words
// (file, line, field), not in a second parser's.
TEST(Doctor, QuillondConfigFaultIsTheLoadersMessage) {
    FakeMachine machine;
    machine.quillondConfig("broker:\n  host: mqtt.lab\n  keepalive: 1\ntopic_prefix: a/b\n");
    std::string expected;
    // Loads the same file directly with the service's loader, which leaves its message in
    // `expected`. The assertion also makes sure that the text above is really refused; otherwise
    // there would be no message to compare.
    ASSERT_FALSE(quillon::service::loadConfig(machine.dir.path() + "/etc/quillon/quillond.yaml",
                                              quillon::service::platform::hostName(), expected));
    const auto findings = runChecks(machine.host);
    const auto found = std::find_if(findings.begin(), findings.end(),
                                    [](const Finding& f) { return f.check == "quillond"; });
    // Must hold before `found` is used, as the end iterator points to no finding.
    ASSERT_NE(found, findings.end());
    EXPECT_EQ(found->status, Status::Problem);
    // The subject is the path on the fake machine, without the temporary root, although the loader
    // was given the full path.
    EXPECT_EQ(found->subject, "/etc/quillon/quillond.yaml");
    EXPECT_EQ(found->message, expected);
}
#endif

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

    // From here the same machine is mended: a rule is added and the module taken away.
    standardRule(machine);
    machine.owners.clear();  // the program sees the files' real owners: this user's own
    // Without this file nothing marks hidraw0 as a relay module. A machine without boards gets a
    // warning at most, so the program must exit with 0.
    fs::remove(machine.dir.path() + "/sys/class/hidraw/hidraw0/device/uevent");
    const auto clean = testsupport::runProcess({DOCTOR_PATH, "--root", machine.dir.path()});
    EXPECT_EQ(clean.exitCode, 0) << clean.out;
    // A wrong option gives 2, which a script can tell from the 1 of a problem found.
    EXPECT_EQ(testsupport::runProcess({DOCTOR_PATH, "--nonsense"}).exitCode, 2);
#ifdef QUILLON_DOCTOR_QUILLOND
    // The root is the one that just gave 0 with no config in /etc. A config asked for by name is
    // different: if it is missing, that is a problem, shown with the path as it was given.
    const auto named = testsupport::runProcess(
        {DOCTOR_PATH, "--root", machine.dir.path(), "--quillond-config", machine.dir.path() + "/none.yaml"});
    EXPECT_EQ(named.exitCode, 1) << named.out;
    EXPECT_NE(named.out.find("problem  " + machine.dir.path() + "/none.yaml: "), std::string::npos) << named.out;
#endif
}

}  // namespace
