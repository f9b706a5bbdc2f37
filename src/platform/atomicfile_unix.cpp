// Whole-file replacement that a crash cannot leave half done.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace quillon::platform {

namespace {

// Owns one descriptor and closes it when the scope ends, so early returns do not leak it. Copying
// is deleted because two owners would close the same number twice. A negative value means no
// descriptor, so the result of a failed open can be wrapped too.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership, so that the caller can close the descriptor and check the result without
    // the destructor closing it again.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Reads errno, so call it before anything else that may change errno.
std::string failure(const char* what) { return std::string(what) + " (" + std::strerror(errno) + ")"; }

// "a/b.yaml" gives "a", "/b.yaml" gives "/" and a bare "b.yaml" gives ".".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string replaceFileAtomically(const std::string& path, const std::string& content, FileSharing sharing) {
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int raw = -1;
    // O_EXCL: never write through a name someone else made (a planted link).
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) return failure("cannot be written");
    }
    if (raw < 0) return failure("cannot be written");
    Fd fd(raw);
    auto fail = [&](const char* what) {
        std::string why = failure(what);
        ::unlink(temp.c_str());
        return why;
    };
    struct stat old {};
    if (sharing == FileSharing::GroupShared) {
        // Set before the rename: a reader of the group must never meet the
        // file in the writer's umask (0600 under the service's unit).
        if (::fchmod(fd.get(), 0660) != 0) return fail("cannot be written");
    } else if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd.get(), old.st_mode & 07777) != 0) {
        return fail("cannot be written");
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot be written");
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail("cannot be written to disk");
    if (::close(fd.release()) != 0) return fail("cannot be written to disk");
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot be replaced");
    // The rename itself lives in the directory: flush it too, or a crash
    // right after could bring back the old file (or none).
    // A file system that cannot flush a directory says EINVAL: its renames
    // are as durable as they get.
    Fd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || (::fsync(dir.get()) != 0 && errno != EINVAL)) return failure("cannot be written to disk");
    return {};
}

}  // namespace quillon::platform
