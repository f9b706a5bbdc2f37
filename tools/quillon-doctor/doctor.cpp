/*
 * Looks over a machine for what keeps a user from driving USB relay boards, and returns findings
 * that carry a status, a message and, where there is one, a command that mends the matter.
 * runChecks builds a Checker, whose run() first finds the devices and the udev rule and then
 * passes them to the checks that need them. The checks append to one shared list, so their order
 * is the order of the report. System directories such as /proc, /sys and /etc are looked up under
 * host.root through at(), while devices keep the machine's own names in messages. formatText and
 * formatJson print the finished list, and exitCode reduces it to 0 or 1.
 */
#include "doctor.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "discovery.h"
#include "inputfile.h"
#include "startedboards.h"
#ifdef QUILLON_DOCTOR_QUILLOND
#include "quillond_check.h"
#endif

namespace fs = std::filesystem;

namespace quillon::doctor {

namespace {

// udev grants the seated user access in this file, for devices that an
// earlier rule tagged "uaccess".
constexpr const char* kSeatRule = "73-seat-late.rules";
// The order matters to findRule: of two rule files with the same name, the one in the earlier
// directory is kept.
constexpr const char* kRuleDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                     "/lib/udev/rules.d"};
constexpr const char* kLogInAgain = "then log out and in again";

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char holding a byte above 0x7f can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Gives an empty string for a file that cannot be opened, which callers treat like a file without
// the text they look for.
std::string readFile(const fs::path& path) {
    // Files under /proc and /sys report a size of 0: read until the end.
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // The last, partly filled read sets the stream's fail state but still has a gcount above 0, so
    // its bytes are appended; the read after it yields 0 and ends the loop. A 5000-byte file comes
    // in as 4096 and then 904 bytes.
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
    return text;
}

// With a start position of 0, rfind can match only at the very beginning and does not search the
// rest of the text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The system user the package makes and the unit runs quillond as.
constexpr const char* kServiceUser = "quillond";

// The leading 0 makes the number read as octal, as chmod takes it: 416 becomes "0640".
std::string octal(unsigned mode) {
    std::ostringstream out;
    out << '0' << std::oct << mode;
    return out.str();
}

struct Device {
    std::string path;  // as the machine names it (/dev/ttyUSB0)
    bool hid = false;
    const char* kind() const { return hid ? "HID relay module" : "serial adapter"; }
};

// Holds the state of one examination: the host asked about and the findings gathered so far. The
// find and query methods are const and only read; the check methods report through add().
class Checker {
public:
    // Only a reference is kept, so the Host must outlive the Checker.
    explicit Checker(const Host& machine) : host(machine) {}

    std::vector<Finding> run() {
        // Devices and rule are looked up once, before the checks, because several share them:
        // whether a rule is installed decides which fix checkAccess offers, and the device list
        // sets how grave brltty and a virtual machine are.
        const auto devices = findDevices();
        const auto rule = findRule();
        for (const auto& device : devices) checkAccess(device, rule.has_value());
        checkHolders(devices);
        checkRule(rule);
        checkServices(devices);
        checkVirtualisation(devices);
        checkService();
        checkStartedBoards();
        if (devices.empty())
            add("devices", Status::Warning, "devices", "no serial adapter or HID relay module found; plug one in", "");
        // Moves the list out, which leaves the Checker without its findings, so run() is meant for
        // one call on each Checker.
        return std::move(findings);
    }

private:
    const Host& host;
    std::vector<Finding> findings;

    // relative_path drops the leading slash. Joining an absolute path with "/" would discard the
    // root instead: root "/tmp/m" and "/dev/ttyUSB0" must give "/tmp/m/dev/ttyUSB0".
    fs::path at(const std::string& path) const { return fs::path(host.root) / fs::path(path).relative_path(); }

    void add(const char* check, Status status, std::string subject, std::string message, std::string fix) {
        findings.push_back({check, status, std::move(subject), std::move(message), std::move(fix)});
    }

    std::vector<Device> findDevices() const {
        std::vector<Device> out;
        // Serial adapters: the families discovery probes, less the
        // motherboard's own UARTs (ttyS, ttyAMA), which no relay board uses.
        const std::string devDir = at("/dev").string();
        // The candidates come from the directory under host.root, so just the file name is kept
        // and "/dev/" put before it. The device is then named as the machine names it, which
        // checkHolders relies on when it compares links.
        for (const auto& candidate : quillon::serialPortCandidates(devDir, "")) {
            const std::string name = fs::path(candidate).filename().string();
            if (startsWith(name, "ttyUSB") || startsWith(name, "ttyACM")) out.push_back({"/dev/" + name, false});
        }
        // HID relay modules: hidraw nodes whose HID device is 16c0:05df with
        // a "USBRelay" product name (other devices share the USB ID).
        std::error_code error;
        // Directory order is unspecified, so the names are collected and sorted to give the same
        // report on each run. The order is by text: hidraw10 comes before hidraw2.
        std::vector<std::string> hidraw;
        for (const auto& entry : fs::directory_iterator(at("/sys/class/hidraw"), error))
            hidraw.push_back(entry.path().filename().string());
        std::sort(hidraw.begin(), hidraw.end());
        for (const auto& name : hidraw) {
            const std::string uevent = readFile(at("/sys/class/hidraw") / name / "device" / "uevent");
            // The kernel writes the IDs with capital hex digits, as in
            // HID_ID=0003:000016C0:000005DF. Lower-casing the whole text lets both searches below
            // use one spelling.
            const std::string id = lower(uevent);
            if (id.find("hid_id=0003:000016c0:000005df") != std::string::npos &&
                id.find("usbrelay") != std::string::npos)
                out.push_back({"/dev/" + name, true});
        }
        return out;
    }

    // Members listed for a group in the group file: a user added there has
    // the group from the next login on.
    bool listedInGroup(const std::string& group) const {
        std::istringstream in(readFile(at("/etc/group")));
        for (std::string line; std::getline(in, line);) {
            // The colon belongs to the comparison: without it a group "dial" would also match the
            // line of "dialout".
            if (!startsWith(line, group + ":")) continue;
            // The members are the last field: "dialout:x:20:ann,ben" leaves "ann,ben", which is
            // split at the commas and compared name by name, so "an" does not match "ann".
            const auto last = line.rfind(':');
            std::istringstream members(line.substr(last + 1));
            for (std::string member; std::getline(members, member, ',');)
                if (member == host.me.user) return true;
        }
        return false;
    }

    // Adds exactly one finding for a device. The tests run from the most basic obstacle to the
    // most particular, and each returns, so a later one may rely on the earlier ones having been
    // ruled out.
    void checkAccess(const Device& device, bool ruleInstalled) {
        const std::string subject = device.path + " (" + device.kind() + ")";
        const auto file = host.owner(at(device.path).string());
        if (!file) {
            add("access", Status::Problem, subject, "listed by the kernel but its device node cannot be read",
                "sudo udevadm trigger --action=add " + device.path);
            return;
        }
        // An answer from mayOpen outranks the mode bits, since access may come from an access
        // control list, which owner, group and mode do not show. The mode bits decide when there
        // is no such function or it gives no answer.
        std::optional<bool> kernel = host.mayOpen ? host.mayOpen(at(device.path).string()) : std::nullopt;
        if (kernel.value_or(modeAllows(*file, host.me))) {
            add("access", Status::Ok, subject, "you can open it", "");
            return;
        }
        const std::string group = host.groupName(file->gid);
        // Group access counts when the group has both read and write (060) and is not root's
        // group. Mode 0660 with group dialout passes; 0640 does not, and neither does 0660 with
        // gid 0, because joining root's group is not advice to give.
        const bool groupMayOpen = (file->mode & 060) == 060 && file->gid != 0;
        // For a HID module without group access the remedy depends on the rule: if one is
        // installed it has not taken effect on this node, so udev is told to reload and replay it;
        // otherwise the package that brings the rule is named.
        if (device.hid && !groupMayOpen) {
            add("access", Status::Problem, subject,
                "only root may open it: no udev rule has given it to you",
                ruleInstalled ? "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw"
                              : "sudo apt install quillon-tools");
            return;
        }
        if (!groupMayOpen) {
            add("access", Status::Problem, subject, "only its owner may open it",
                "sudo chmod 660 " + device.path + "   # until it is plugged in again");
            return;
        }
        // Reaching this line means the group may open the device but this process may not. If the
        // group file already lists the user, the running login still has its old groups, and
        // adding the user again would change nothing.
        if (listedInGroup(group)) {
            add("access", Status::Problem, subject,
                "you were added to group " + group + " after this login began", std::string(kLogInAgain));
            return;
        }
        const std::string why = device.hid ? "you are not in group " + group + " (and not the user at the seat)"
                                           : "you are not in group " + group;
        add("access", Status::Problem, subject, why,
            "sudo usermod -aG " + group + " \"$USER\"   # " + kLogInAgain);
    }

    // Processes with a device open. Other users' descriptors are unreadable
    // without root; those holders stay unknown.
    void checkHolders(const std::vector<Device>& devices) {
        // Without a device there is nothing to compare, so the walk through /proc is spared.
        if (devices.empty()) return;
        std::error_code error;
        std::vector<std::pair<int, fs::path>> processes;
        for (const auto& entry : fs::directory_iterator(at("/proc"), error)) {
            const std::string name = entry.path().filename().string();
            // Process directories in /proc are named by number alone; entries such as "self" or
            // "meminfo" are passed over, which also keeps stoi from throwing on them.
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            const int pid = std::stoi(name);
            // This process is left out so that it does not report itself as a holder.
            if (pid != host.ownPid) processes.emplace_back(pid, entry.path());
        }
        // Sorts by the numeric pid, the first of the pair, so 9 comes before 10, which sorting by
        // name would reverse.
        std::sort(processes.begin(), processes.end());
        for (const auto& device : devices) {
            for (const auto& [pid, dir] : processes) {
                bool holds = false;
                // A descriptor directory that may not be read leaves the iterator at its end and
                // sets error instead of throwing, so that process counts as holding nothing.
                for (const auto& fd : fs::directory_iterator(dir / "fd", error)) {
                    std::error_code linkError;
                    // Link targets are compared with device.path without the root prefix, as they
                    // hold the path the process opened. A link that cannot be read, say because
                    // the descriptor was closed meanwhile, gives an empty path and does not match.
                    if (fs::read_symlink(fd.path(), linkError) == device.path) holds = true;
                }
                if (!holds) continue;
                std::string comm = readFile(dir / "comm");
                // The kernel ends comm with a newline, which would otherwise break the message and
                // the suggested command in two.
                if (!comm.empty() && comm.back() == '\n') comm.pop_back();
                add("held", Status::Problem, device.path + " (" + device.kind() + ")",
                    "open in process " + std::to_string(pid) + " (" + comm + "); only one program can drive a board",
                    "kill " + std::to_string(pid) + "   # or close " + comm);
            }
        }
    }

    struct Rule {
        fs::path dir;  // as the machine names it
        std::string name;
    };

    // Returns the rule file that mentions both USB IDs and comes first by name over all the
    // directories, or nothing. The earliest name is the one that matters, as checkRule compares it
    // with the seat rule's. The strict < keeps the first directory's file when names are equal.
    std::optional<Rule> findRule() const {
        std::optional<Rule> found;
        for (const char* dir : kRuleDirs) {
            std::error_code error;
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(at(dir), error))
                if (entry.path().extension() == ".rules") names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                // The text is lower-cased because the IDs may be written with capital letters in a
                // rule.
                const std::string text = lower(readFile(at(dir) / name));
                if (text.find("16c0") != std::string::npos && text.find("05df") != std::string::npos &&
                    (!found || name < found->name))
                    found = Rule{dir, name};
            }
        }
        return found;
    }

    void checkRule(const std::optional<Rule>& rule) {
        if (!rule) {
            add("udev-rule", Status::Problem, "udev rule",
                "no rule in /etc, /run or /usr/lib/udev/rules.d gives HID relay modules (16c0:05df) to users",
                "sudo apt install quillon-tools");
            return;
        }
        const std::string path = (rule->dir / rule->name).string();
        // udev reads the files of all its directories in the order of their names.
        if (rule->name >= kSeatRule) {
            add("udev-rule", Status::Problem, path,
                std::string("read after ") + kSeatRule + ", so the seated user does not get the modules",
                "sudo mv " + path + " " + rule->dir.string() + "/60-quillon-usbrelay.rules");
            return;
        }
        add("udev-rule", Status::Ok, path, std::string("installed, read before ") + kSeatRule, "");
    }

    // Gives the pids, in ascending order, of processes whose comm equals the command exactly.
    // Linux cuts comm to 15 characters, so a longer name passed here would not be found; "brltty"
    // and "ModemManager" both fit.
    std::vector<int> running(const std::string& command) const {
        std::vector<int> pids;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(at("/proc"), error)) {
            const std::string name = entry.path().filename().string();
            // Keeps numeric process directories only, as in checkHolders.
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::string comm = readFile(entry.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm == command) pids.push_back(std::stoi(name));
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    bool ruleFileExists(const std::string& name) const {
        for (const char* dir : kRuleDirs) {
            std::error_code error;
            if (fs::exists(at(dir) / name, error)) return true;
        }
        return false;
    }

    void checkServices(const std::vector<Device>& devices) {
        // A running brltty is a problem only when a serial adapter is present for it to take; with
        // none, or with HID modules alone, it stays a warning.
        const bool serial = std::any_of(devices.begin(), devices.end(), [](const Device& d) { return !d.hid; });
        const auto brltty = running("brltty");
        if (!brltty.empty()) {
            // brltty takes USB serial adapters it believes are braille
            // displays (CH341, CP210x, FTDI): the port vanishes or is held.
            add("brltty", serial ? Status::Problem : Status::Warning, "brltty",
                "running (process " + std::to_string(brltty.front()) +
                    "); it claims USB serial adapters it takes for braille displays",
                "sudo apt remove brltty   # if no braille display is used");
        } else if (ruleFileExists("85-brltty.rules")) {
            // Not running now, but plugging in an adapter would start it, so this is a warning and
            // not a clean result.
            add("brltty", Status::Warning, "brltty",
                "installed: its udev rule starts it when a serial adapter it knows is plugged in",
                "sudo apt remove brltty   # if no braille display is used");
        } else {
            add("brltty", Status::Ok, "brltty", "not installed", "");
        }
        const auto modemManager = running("ModemManager");
        if (!modemManager.empty()) {
            add("modemmanager", Status::Warning, "ModemManager",
                "running (process " + std::to_string(modemManager.front()) +
                    "); it sends modem commands to new serial ports for a few seconds after they appear",
                "sudo systemctl disable --now ModemManager   # if no modem is used");
        } else {
            add("modemmanager", Status::Ok, "ModemManager", "not running", "");
        }
    }

    // quillond, when it is set up: the file named, else the one its unit reads.
    void checkService() {
#ifdef QUILLON_DOCTOR_QUILLOND
        // The machine's own name for the config. The checks open it through at(), but messages and
        // the readability test use this form.
        constexpr const char* kServiceConfig = "/etc/quillon/quillond.yaml";
        std::vector<std::string> named;
        if (!host.quillondConfig.empty()) {
            // The same path is given twice here because a file named by the user is taken as it
            // stands, without host.root. The last argument collects file names for
            // checkServiceReads.
            checkQuillond(host.quillondConfig, host.quillondConfig, host.brokerWait, findings, &named);
            // A config tried out by hand is the service's only once installed.
            if (serviceUser()) checkServiceReads(named);
            return;
        }
        std::error_code error;
        // A missing config is no fault: quillond is optional, so the finding is Ok and says that
        // nothing was checked.
        if (!fs::exists(at(kServiceConfig), error)) {
            add("quillond", Status::Ok, "quillond", std::string("not set up (no ") + kServiceConfig + "); not checked", "");
            return;
        }
        checkQuillond(at(kServiceConfig).string(), kServiceConfig, host.brokerWait, findings, &named);
        // The config and the bench file go to the front of the list, so that their readability is
        // tested along with the files collected in named.
        named.insert(named.begin(), {kServiceConfig, "/etc/quillon/bench.yaml"});
        checkServiceReads(named);
#endif
    }

    // The user the unit runs quillond as, with its groups as the service
    // gets them: its own, those listing it in the group file, and the
    // unit's SupplementaryGroups. nullopt when the package has not made it.
    std::optional<Identity> serviceUser() const {
        std::istringstream passwd(readFile(at("/etc/passwd")));
        std::optional<Identity> out;
        for (std::string line; std::getline(passwd, line);) {
            // The colon keeps a longer name that merely begins with quillond from matching.
            if (!startsWith(line, std::string(kServiceUser) + ":")) continue;
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
            // The fields used are the third and fourth, uid and gid: "quillond:x:998:997:..."
            // gives user 998 with first group 997. A shorter line, or numbers that stoul refuses,
            // is treated as if the user did not exist.
            if (fields.size() < 4) return std::nullopt;
            try {
                out = Identity{static_cast<unsigned>(std::stoul(fields[2])), {static_cast<unsigned>(std::stoul(fields[3]))},
                               kServiceUser};
            } catch (const std::exception&) {
                return std::nullopt;
            }
            break;
        }
        if (!out) return std::nullopt;
        std::istringstream groups(readFile(at("/etc/group")));
        for (std::string line; std::getline(groups, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
            if (fields.size() < 3) continue;
            // The two groups named here stand for the unit's SupplementaryGroups; the unit file
            // itself is not read, so a change there has to be repeated here. Any other group
            // counts only if it lists the user.
            bool member = fields[0] == "dialout" || fields[0] == "plugdev";
            // Splitting with getline yields no field after a final colon, so "dialout:x:20:" has
            // three fields and no member list. That is why three are enough above and a fourth is
            // optional.
            if (fields.size() > 3) {
                std::istringstream members(fields[3]);
                for (std::string name; std::getline(members, name, ',');) member = member || name == kServiceUser;
            }
            try {
                // A group whose number cannot be read is dropped alone; the other groups still
                // count.
                if (member) out->gids.push_back(static_cast<unsigned>(std::stoul(fields[2])));
            } catch (const std::exception&) {
            }
        }
        return out;
    }

    // Whether the service's user can read each file: its directories must
    // let it through, the file let it read. systemd's credentials are the
    // service's by other means (not named here).
    void checkServiceReads(const std::vector<std::string>& files) {
        const auto user = serviceUser();
        // A missing user matters only if the unit is installed, since the unit then names a user
        // it cannot run as. With neither, nothing is reported. checkService asks for the user
        // before coming here with a hand-picked config, so that case does not reach this branch.
        if (!user) {
            // Without the unit there is no service user to ask about.
            bool unit = false;
            for (const char* dir : {"/lib/systemd/system", "/usr/lib/systemd/system", "/usr/local/lib/systemd/system",
                                    "/etc/systemd/system"}) {
                std::error_code error;
                unit = unit || fs::exists(at(std::string(dir) + "/quillond.service"), error);
            }
            if (unit)
                add("quillond", Status::Problem, kServiceUser,
                    "no system user quillond: the unit runs the service as that user and cannot start it",
                    "sudo adduser --system --group --no-create-home --home /nonexistent quillond");
            return;
        }
        bool allReadable = true;
        for (const auto& file : files) {
            const std::string fix = "sudo chgrp quillond " + file + " && sudo chmod 0640 " + file;
            std::string blockedAt;
            // Walks from the file's directory up to, but not including, the root; an empty parent
            // ends the walk for a relative path. For /etc/quillon/quillond.yaml it tests
            // /etc/quillon, then /etc.
            for (fs::path dir = fs::path(file).parent_path(); !dir.empty() && dir != dir.root_path();
                 dir = dir.parent_path()) {
                const auto owner = host.owner(at(dir.string()).string());
                // Bit 1 on a directory is the right to pass through it. A later hit overwrites an
                // earlier one, so the outermost blocked directory is named, the one that has to be
                // opened first.
                if (owner && !modePermits(*owner, *user, 1)) blockedAt = dir.string();
            }
            const auto owner = host.owner(at(file).string());
            // A blocked directory is reported ahead of the file's own state, because changing the
            // file's mode would not help while the way to it is closed. One finding is added for
            // each file at most.
            if (!blockedAt.empty()) {
                add("quillond", Status::Problem, file,
                    "the service's user quillond cannot pass through " + blockedAt,
                    "sudo chmod o+x " + blockedAt + "   # or chgrp quillond and g+x");
            } else if (!owner) {
                add("quillond", Status::Problem, file, "named by the config but not there; quillond would not start",
                    "");
            } else if (!modePermits(*owner, *user, 4)) {
                add("quillond", Status::Problem, file,
                    "the service's user quillond cannot read it (owner " + std::to_string(owner->uid) + ", group " +
                        host.groupName(owner->gid) + ", mode " + octal(owner->mode) + "); quillond would not start",
                    fix);
            } else {
                // Skips the line below the chain, so allReadable stays true only if no file ran
                // into any of the three cases above.
                continue;
            }
            allReadable = false;
        }
        if (allReadable)
            add("quillond", Status::Ok, kServiceUser,
                "the service's user can read every file the config names (" + std::to_string(files.size()) + ")", "");
    }

    // A container or a virtual machine sees only the USB devices that were
    // passed through to it.
    std::string virtualisation() const {
        std::error_code error;
        // The tests run from the most specific sign to the least, and containers come before
        // virtual machines, so a container on a virtual host is called a container.
        // checkVirtualisation looks for the word "container" in these results to choose its fix,
        // so the wording must keep it.
        if (fs::exists(at("/.dockerenv"), error)) return "a Docker container";
        if (fs::exists(at("/run/.containerenv"), error)) return "a Podman container";
        // An ordinary user normally may not read this file; it then comes back empty and the tests
        // below decide.
        const std::string environ = readFile(at("/proc/1/environ"));
        if (environ.find("container=") != std::string::npos) return "a container";
        const std::string cgroup = readFile(at("/proc/1/cgroup"));
        for (const char* name : {"docker", "lxc", "kubepods", "containerd"})
            if (cgroup.find(name) != std::string::npos) return "a container";
        // Vendor and product are searched as one text, since some hypervisors show their name in
        // just one of the two.
        const std::string vendor =
            lower(readFile(at("/sys/class/dmi/id/sys_vendor")) + readFile(at("/sys/class/dmi/id/product_name")));
        for (const char* name : {"qemu", "kvm", "vmware", "virtualbox", "innotek", "xen", "bochs", "parallels",
                                 "microsoft corporation"})
            if (vendor.find(name) != std::string::npos) return "a virtual machine";
        return "";
    }

    // ALDER-BOARDs that did not answer their query are not queried again
    // (a started one takes the query as its relay state): they wait for a
    // power cycle and a reinitialise, which only the operator can give.
    void checkStartedBoards() {
        // The machine's shared record, where the packages made it: a user
        // who may not write it keeps a record of their own, which quillond
        // and other users do not see.
        const std::string shared = at("/var/lib/quillon").string();
        // Without the directory there is no shared record to judge, and no finding is added.
        if (const auto place = host.owner(shared)) {
            // 3 is write and search together: adding or replacing a file in a directory takes
            // both.
            if (host.me.uid == 0 || modePermits(*place, host.me, 3))
                add("started", Status::Ok, shared, "the machine's record of started boards is shared with you", "");
            else
                add("started", Status::Warning, shared,
                    "the machine's record of started boards is read-only for you: quillon-run and the window obey "
                    "it, but keep the boards they start in your own record, which quillond and other users do not "
                    "see, so they may query a board you started",
                    "sudo adduser " + (host.me.user.empty() ? std::string("USER") : host.me.user) + " " +
                        host.groupName(place->gid) + ", then log in again");
        }
        std::vector<std::string> records = {at("/var/lib/quillon/started-boards").string(),
                                            at("/var/lib/quillond/started-boards").string(),
                                            at("/var/lib/private/quillond/started-boards").string()};
        if (!host.userStartedRecord.empty()) records.push_back(host.userStartedRecord);
        // The kernel ends the boot ID with a newline. Left on, it would make the comparison with
        // the recorded ID fail and every record look like one from an earlier boot.
        std::string boot = readFile(at("/proc/sys/kernel/random/boot_id"));
        while (!boot.empty() && std::isspace(static_cast<unsigned char>(boot.back()))) boot.pop_back();
        for (const std::string& file : records) {
            // As the programs read it: never a blocking open, never unbounded.
            std::string error;
            const std::optional<std::string> text = quillon::readInputFile(file, quillon::kMaxRecordBytes, error);
            // An absent record is normal and is skipped. The test depends on the exact text
            // readInputFile puts in error, so the two must change together.
            if (!text && error == "no such file") continue;
            std::string recorded;
            std::vector<quillon::StartedBoards::Row> rows;
            // Unreadable and unparsable records are handled alike, since either way it is unknown
            // which boards were started; error holds the reason from whichever step failed.
            if (!text || !quillon::StartedBoards::parse(*text, recorded, rows, error)) {
                add("started", Status::Problem, file,
                    "the record of started ALDER-BOARDs cannot be read (" + error +
                        "): every ALDER-BOARD is taken as possibly started, and none is queried or started "
                        "until it is mended; the file is left as it is for diagnosis",
                    "power every ALDER-BOARD of this machine off and on, then move the file aside (mv " + file + " " +
                        file + ".bad), then reinitialise each board");
                continue;
            }
            // If the boot ID could not be read, records are not dismissed as old but reported as
            // if from this boot.
            if (!boot.empty() && recorded != boot) continue;  // an earlier boot: every board was off since
            for (const auto& row : rows) {
                // Boards that did answer need no action from the operator, so no finding is made
                // for them.
                if (!row.silent) continue;
                add("started", Status::Warning, row.link,
                    "an ALDER-BOARD that did not answer its query; it is not queried again (a started board "
                    "takes the query as its relay state): it needs a power cycle, then reinitialise",
                    "power it off and on, then reinitialise it: quillon-run --reinitialise, or for quillond "
                    "POST /api/v1/boards/BOARD/reinit or a message on PREFIX/HOST/BOARD/reinit");
            }
        }
    }

    void checkVirtualisation(const std::vector<Device>& devices) {
        const std::string where = virtualisation();
        if (where.empty()) {
            add("virtualisation", Status::Ok, "machine", "not a container or virtual machine", "");
            return;
        }
        // USB devices show as bus-port names (1-1, 1-1.4); the root hubs as usbN.
        std::error_code error;
        // Counts devices, not hubs or interfaces: "1-1.4" counts, "usb1" does not begin with a
        // digit, and "1-1.4:1.0" is an interface of a device already counted. The count serves
        // only to word the message when no board was found.
        int usb = 0;
        for (const auto& entry : fs::directory_iterator(at("/sys/bus/usb/devices"), error)) {
            const std::string name = entry.path().filename().string();
            if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && name.find(':') == std::string::npos)
                ++usb;
        }
        // Being virtual is a fault only when no board is visible, as passing the device through is
        // then the likely remedy; this comes in addition to the "devices" warning that run() adds.
        if (devices.empty()) {
            add("virtualisation", Status::Problem, "machine",
                "running in " + where + (usb == 0 ? " with no USB device passed through" : " with no relay board passed through"),
                where.find("container") != std::string::npos
                    ? "docker run --device /dev/ttyUSB0 ...   # or --device /dev/hidrawN; from the host"
                    : "attach the USB device to the virtual machine (virsh attach-device, or the hypervisor's USB menu)");
            return;
        }
        add("virtualisation", Status::Ok, "machine",
            "running in " + where + "; " + std::to_string(devices.size()) + " board device(s) passed through", "");
    }
};

// Returns the text as a JSON string, quotes included. Bytes from 0x80 up are copied unchanged, so
// UTF-8 input stays UTF-8.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // As unsigned char, bytes above 0x7f are not negative and so do not fall under the < 0x20
    // test.
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

// Tells whether the mode grants all the bits asked for (4 read, 2 write, 1 execute or pass
// through). As in the kernel, the first class that fits decides alone: with mode 0604 a member of
// the file's group is refused reading although others are allowed it. Root passes without a look
// at the mode.
bool modePermits(const FileOwner& file, const Identity& me, unsigned bits) {
    if (me.uid == 0) return true;
    if (file.uid == me.uid) return ((file.mode >> 6) & bits) == bits;
    if (std::find(me.gids.begin(), me.gids.end(), file.gid) != me.gids.end()) return ((file.mode >> 3) & bits) == bits;
    return (file.mode & bits) == bits;
}

// 6 is read and write together; a board's node has to be opened for both.
bool modeAllows(const FileOwner& file, const Identity& me) { return modePermits(file, me, 6); }

std::vector<Finding> runChecks(const Host& host) { return Checker(host).run(); }

const char* statusName(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::Warning: return "warning";
        case Status::Problem: return "problem";
    }
    // Reached only by a value outside the enumeration, which is then shown as the gravest status.
    return "problem";
}

std::string formatText(const std::vector<Finding>& findings) {
    std::string out;
    for (const auto& f : findings) {
        std::string status = statusName(f.status);
        // Pads to a fixed nine columns so the subjects line up: "ok" gets seven spaces, "warning"
        // and "problem" two. A status of nine letters or more would lose its gap or be cut.
        status.resize(9, ' ');
        out += status + f.subject + ": " + f.message;
        if (!f.fix.empty()) out += "; fix: " + f.fix;
        out += "\n";
    }
    return out;
}

std::string formatJson(const std::vector<Finding>& findings) {
    // "ok" follows exitCode, so the JSON and the exit status cannot disagree: warnings alone still
    // give true.
    std::string out = "{\"ok\": " + std::string(exitCode(findings) == 0 ? "true" : "false") + ", \"checks\": [";
    for (std::size_t k = 0; k < findings.size(); ++k) {
        const auto& f = findings[k];
        // The separator goes before each entry but the first, so no comma trails the last one,
        // which JSON forbids.
        out += k ? ",\n  " : "\n  ";
        out += "{\"check\": " + jsonString(f.check) + ", \"status\": " + jsonString(statusName(f.status)) +
               ", \"subject\": " + jsonString(f.subject) + ", \"message\": " + jsonString(f.message) +
               ", \"fix\": " + jsonString(f.fix) + "}";
    }
    return out + "\n]}\n";
}

int exitCode(const std::vector<Finding>& findings) {
    // One problem is enough for 1. Warnings do not count, and an empty list gives 0.
    return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.status == Status::Problem; })
               ? 1
               : 0;
}

}  // namespace quillon::doctor
