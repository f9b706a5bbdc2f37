/*
 * Classifies a path by its file status first, and opens it only when it is a character device, to
 * ask whether it is a terminal.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace quillon::platform {

DeviceNode examineDevice(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? DeviceNode::Missing : DeviceNode::Unknown;
    if (!S_ISCHR(info.st_mode)) return DeviceNode::Other;
    // O_NONBLOCK avoids waiting for a modem's carrier; O_NOCTTY avoids gaining a controlling
    // terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? DeviceNode::Missing : DeviceNode::Unknown;
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    return terminal ? DeviceNode::Terminal : DeviceNode::Other;
}

}  // namespace quillon::platform
