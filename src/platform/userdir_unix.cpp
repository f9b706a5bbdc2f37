// The current user and a directory only that user may use.
#include <cerrno>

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
