// The boot id, the identity of a device node, and a lock on a record file.
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace quillon::platform {

// The line comes back without its newline; a file that cannot be read gives an empty string, not
// an error.
std::string bootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// On false, identity may be half filled, since target is set before stat runs. Two links to one
// node give the same identity, because the path is resolved first.
bool identifyNode(const std::string& path, NodeIdentity& identity)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return false;
    identity.target = real;
    std::free(real);
    struct stat info {};
    if (::stat(identity.target.c_str(), &info) != 0) return false;
    identity.device = static_cast<unsigned long long>(info.st_rdev);
    identity.inode = static_cast<unsigned long long>(info.st_ino);
    identity.changedNs = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
    return true;
}

FileLock::FileLock(const std::string& path)
{
    if (path.empty()) return;
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the lock after the destructor's close.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

FileLock::~FileLock()
{
    if (fd >= 0) ::close(fd);
}

}  // namespace quillon::platform
