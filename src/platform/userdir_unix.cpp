// The current user and a directory only that user may use.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace quillon::platform {

unsigned long currentUserId() { return static_cast<unsigned long>(::getuid()); }

PrivateDir preparePrivateDir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return PrivateDir::Failed;
    // lstat, not stat: a symlink planted under the name in a shared
    // directory like /tmp must not redirect our links elsewhere.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return PrivateDir::Failed;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return PrivateDir::Foreign;
    // Others must not be able to plant or swap links in it.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return PrivateDir::Foreign;
    return PrivateDir::Ready;
}

}  // namespace quillon::platform

namespace quillon::platform {

std::string userBaseDir(UserBase which)
{
    // Relative values are to be ignored, as the base-directory rules say.
    const char* given = std::getenv(which == UserBase::Config ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME");
    if (given != nullptr && given[0] == '/') return given;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::string(home) + (which == UserBase::Config ? "/.config" : "/.local/state");
}

std::string machineStateDir()
{
    // Made by the packages: group quillon, setgid, for the service's user
    // and the operators alike.
    return "/var/lib/quillon";
}

bool mayWriteDir(const std::string& path)
{
    return ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string deviceDirPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/quillon-sim";
    return "/tmp/quillon-sim-" + std::to_string(currentUserId());
}

}  // namespace quillon::platform
