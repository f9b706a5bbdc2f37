// Liveness locks beside device links (see livenesslock.h): flock on a small
// file, which the kernel drops when its holder dies.
#include "livenesslock.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

LinkState deviceLinkState(const std::string& path)
{
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return LinkState::NotALink;
    // O_NOFOLLOW and a regular file only: a name planted as a symlink or a
    // FIFO is no lock of ours, and must not make this call wait.
    const int fd = ::open(livenessLockPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? LinkState::Unmarked : LinkState::Dead;
    struct stat info {};
    LinkState state = LinkState::Dead;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            (void)::flock(fd, LOCK_UN);
        } else if (errno == EWOULDBLOCK) {
            state = LinkState::Alive;
        }
    }
    ::close(fd);
    return state;
}

LivenessLock LivenessLock::take(const std::string& linkPath)
{
    LivenessLock lock;
    const std::string lockPath = livenessLockPath(linkPath);
    // Someone only looking (deviceLinkState) holds a shared lock for a few
    // microseconds: try a few times before taking the name for a live one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return lock;
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return lock;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            if (errno != EWOULDBLOCK) return lock;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The previous holder may have removed the file between our open and
        // our lock: a lock on a file no longer under that name guards nothing.
        if (::lstat(lockPath.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
            ::close(fd);
            continue;
        }
        lock.fd = fd;
        lock.path = lockPath;
        return lock;
    }
    return lock;
}

void LivenessLock::release()
{
    if (fd < 0) return;
    (void)::unlink(path.c_str());
    ::close(fd);
    fd = -1;
    path.clear();
}

}  // namespace quillon
