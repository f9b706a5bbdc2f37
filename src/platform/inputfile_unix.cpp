// Checks an input file on a descriptor opened without waiting: opening a FIFO
// for reading blocks until a writer comes, unless O_NONBLOCK.
#include "inputfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

// Picks the largest unit that divides the limit exactly: 1048576 gives "1 MiB", 2048 gives "2
// KiB", but 1536 stays "1536 bytes".
std::string limitText(std::uintmax_t bytes)
{
    if (bytes >= (std::uintmax_t{1} << 20) && bytes % (std::uintmax_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

namespace {

// Opens `path` without waiting and checks it; -1 with `why` when refused.
int openChecked(const std::string& path, std::uintmax_t maxBytes, std::string& why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            why = "no such file";
            return -1;
        }
        why = std::strerror(err);
        // Lower case matches the other reasons given here. The cast matters because tolower is
        // undefined for negative char values other than EOF.
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return -1;
    }
    struct stat info {};
    // Examines the open descriptor rather than the path, so the file checked is the one read
    // later, even if the name is given to another file meanwhile.
    if (::fstat(fd, &info) != 0) {
        why = "cannot be examined";
    } else if (S_ISDIR(info.st_mode)) {
        why = "a directory";
    } else if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        why = "larger than the " + limitText(maxBytes) + " limit";
    } else {
        // Only this branch passes the descriptor on, and the caller must close it; the refusals
        // above fall through to the close below.
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

// Returns an empty string when the file is acceptable. The file may change afterwards, so
// readInputFile makes the same checks again on its own descriptor.
std::string inputFileProblem(const std::string& path, std::uintmax_t maxBytes)
{
    std::string why;
    const int fd = openChecked(path, maxBytes, why);
    if (fd >= 0) ::close(fd);
    return why;
}

// An empty file gives an empty string; nullopt means a refusal or a failed read, with the reason
// in `why`.
std::optional<std::string> readInputFile(const std::string& path, std::uintmax_t maxBytes, std::string& why)
{
    const int fd = openChecked(path, maxBytes, why);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = "cannot be read";
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // The file may grow after its size was checked, so the limit is enforced again here. The
        // text exceeds it by at most one buffer before the read stops.
        if (text.size() > maxBytes) {
            why = "larger than the " + limitText(maxBytes) + " limit";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace quillon
