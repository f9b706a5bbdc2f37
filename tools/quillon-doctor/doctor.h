// quillon-doctor's checks: why this user cannot use a relay board, and the
// command that fixes it. Everything is read below a root directory ("/" for
// the real machine), so tests describe a machine as a small file tree.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon::doctor {

enum class Status { Ok, Warning, Problem };

struct Finding {
    std::string check;    // access, held, udev-rule, brltty, modemmanager, virtualisation, devices, quillond, started
    Status status = Status::Ok;
    std::string subject;  // what the line is about: a device path, a file, a service
    std::string message;
    std::string fix;      // a shell command; empty when nothing is to be done
};

// Owner and permission bits of a file, as stat reports them.
struct FileOwner {
    unsigned mode = 0;  // permission bits only
    unsigned uid = 0;
    unsigned gid = 0;
};

struct Identity {
    unsigned uid = 0;
    std::vector<unsigned> gids;  // the process's groups: what a login has now
    std::string user;
};

// What the checks need from the machine besides its files.
struct Host {
    std::string root = "/";
    Identity me;
    // Owner and mode of a path (a path of the real machine, below root).
    std::function<std::optional<FileOwner>(const std::string& path)> owner;
    // Name of a group; the number as text when it has none.
    std::function<std::string(unsigned gid)> groupName;
    // The kernel's own answer to "may I open this read-write" (it also sees
    // the access lists udev's uaccess tag sets); empty to judge by the mode
    // bits alone, as tests do.
    std::function<std::optional<bool>(const std::string& path)> mayOpen;
    int ownPid = 0;  // not reported as holding a device
    // quillond's config file to check, as given (not below root). Empty:
    // /etc/quillon/quillond.yaml below root when it exists; without it
    // quillond counts as not set up, which is no fault.
    std::string quillondConfig;
    // This user's record of started boards (not below root); empty: none.
    // quillond's (/var/lib/quillond/started-boards) is read below root.
    std::string userStartedRecord;
    // How long quillond's broker may take to answer a connection.
    std::chrono::milliseconds brokerWait{3000};
};

// The machine this process runs on, read below root.
Host systemHost(const std::string& root);

std::vector<Finding> runChecks(const Host& host);

// Whether a user with these groups may read and write a file with this
// owner and mode.
bool modeAllows(const FileOwner& file, const Identity& me);
// Whether the owner, group or other bits that apply to this user hold all
// of `bits` (4 read, 2 write, 1 execute or search; root: always).
bool modePermits(const FileOwner& file, const Identity& me, unsigned bits);

const char* statusName(Status status);
// One line per finding: "problem  SUBJECT: MESSAGE; fix: COMMAND".
std::string formatText(const std::vector<Finding>& findings);
std::string formatJson(const std::vector<Finding>& findings);
// 1 when a finding is a problem, else 0.
int exitCode(const std::vector<Finding>& findings);

}  // namespace quillon::doctor
