// The real machine's side of the checks: who this process is, file owners,
// group names and the kernel's access answer.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "doctor.h"

namespace quillon::doctor {

Host systemHost(const std::string& root) {
    Host host;
    host.root = root;
    host.me.uid = static_cast<unsigned>(getuid());
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) == count)
        for (const gid_t gid : groups) host.me.gids.push_back(static_cast<unsigned>(gid));
    host.me.gids.push_back(static_cast<unsigned>(getgid()));
    if (const passwd* user = getpwuid(getuid())) host.me.user = user->pw_name;
    host.ownPid = static_cast<int>(getpid());
    // Where quillon-run and the window keep it (userStateDir(), which would
    // create the directory: the doctor only looks).
    if (root == "/") {
        const char* state = std::getenv("XDG_STATE_HOME");
        const char* home = std::getenv("HOME");
        if (state != nullptr && state[0] == '/')
            host.userStartedRecord = std::string(state) + "/quillon/started-boards";
        else if (home != nullptr && home[0] == '/')
            host.userStartedRecord = std::string(home) + "/.local/state/quillon/started-boards";
    }

    host.owner = [](const std::string& path) -> std::optional<FileOwner> {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return std::nullopt;
        return FileOwner{static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(info.st_uid),
                         static_cast<unsigned>(info.st_gid)};
    };
    host.groupName = [](unsigned gid) -> std::string {
        if (const group* entry = getgrgid(static_cast<gid_t>(gid))) return entry->gr_name;
        return std::to_string(gid);
    };
    // The kernel's answer includes access lists; root is let through
    // everywhere, which says nothing about the users the check is for.
    if (getuid() != 0 && geteuid() == getuid()) {
        host.mayOpen = [](const std::string& path) -> std::optional<bool> {
            return access(path.c_str(), R_OK | W_OK) == 0;
        };
    }
    return host;
}

}  // namespace quillon::doctor
