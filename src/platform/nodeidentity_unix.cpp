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

FileLock::FileLock(const std::string& path, FileSharing sharing)
{
    if (path.empty()) return;
    // O_NONBLOCK: a FIFO planted under the name must not hold the opener.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, sharing == FileSharing::GroupShared ? 0660 : 0600);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fd = -1;
        return;
    }
    // The umask may have taken the group's bits: the first to make the file
    // gives them back.
    if (sharing == FileSharing::GroupShared && info.st_uid == ::geteuid()) (void)::fchmod(fd, 0660);
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

FileLock::~FileLock()
{
    if (fd >= 0) ::close(fd);
}

}  // namespace quillon::platform
