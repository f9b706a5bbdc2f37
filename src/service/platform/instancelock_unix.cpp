// One quillond per state directory: an flock the kernel drops with its holder.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace quillon::service::platform {

namespace {

// Reads with pread at the length gathered so far, so the descriptor's own position never moves.
// Full reads of 256 bytes end the loop at exactly 1024; a read error or an empty file ends it with
// what there is.
std::string contentOf(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while (text.size() < 1024 && (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take(const std::string& path, const std::string& host,
                                                 std::string& holder, std::string& why)
{
    // O_NOFOLLOW refuses a symbolic link in place of the lock file, O_NONBLOCK keeps the open from
    // hanging on a FIFO, and O_CLOEXEC keeps an executed child from inheriting the descriptor and
    // with it the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    // A read-only directory still has its lock file from an earlier start;
    // a lock is taken on a file open for reading as well.
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = path + " cannot be opened (" + std::strerror(errno) + ")";
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        why = path + " is not a regular file";
        return nullptr;
    }
    // LOCK_NB makes a held lock an immediate answer. That case fills holder and leaves why alone;
    // every other failure fills why.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            holder = contentOf(fd);
            if (holder.empty()) holder = "a process that has not said who it is";
        } else {
            why = path + " cannot be locked (" + std::strerror(error) + ")";
        }
        ::close(fd);
        return nullptr;
    }
    // Only the lock's owner gets here, so no other holder's line is overwritten. On the read-only
    // descriptor ftruncate fails, and the lock is returned with the text as it was.
    if (::ftruncate(fd, 0) == 0) {
        const std::string line = "pid " + std::to_string(::getpid()) + " on host " + host + "\n";
        (void)!::pwrite(fd, line.data(), line.size(), 0);
    }
    return std::make_unique<InstanceLock>(fd);
}

InstanceLock::~InstanceLock()
{
    ::close(fd);
}

}  // namespace quillon::service::platform
