// The state file's locking and atomic replacement on Unix (statefile.h): a
// flock on the companion file, a rename over the old file.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "statefile.h"

namespace usbrelay::statefile {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

FileLock::FileLock(const std::string& statePath, bool exclusive) {
    const int fd = ::open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        openError_ = static_cast<unsigned long>(errno);
        return;
    }
    handle_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    locked_ = waitForLock([&] {
        if (::flock(fd, op) == 0) return LockTry::Taken;
        return errno == EWOULDBLOCK || errno == EINTR ? LockTry::Busy : LockTry::Failed;
    });
}

FileLock::~FileLock() {
    if (handle_ < 0) return;
    if (locked_) ::flock(static_cast<int>(handle_), LOCK_UN);
    ::close(static_cast<int>(handle_));
}

bool FileLock::unavailable() const {
    return handle_ < 0 && (openError_ == EACCES || openError_ == EROFS);
}

StatePath resolveStatePath(const std::string& given) {
    StatePath out;
    if (given.empty()) return out;
    if (char* real = ::realpath(given.c_str(), nullptr)) {
        out.path = real;
        std::free(real);
    } else {
        if (errno != ENOENT) return out;
        // No file yet: its directory must exist, the name is kept. A dangling
        // symlink is not followed to create a file wherever it points.
        struct stat link {};
        if (::lstat(given.c_str(), &link) == 0) return out;
        const auto slash = given.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
        char* realDir = ::realpath(dir.c_str(), nullptr);
        if (realDir == nullptr) return out;
        out.path = std::string(realDir) + (std::string(realDir) == "/" ? "" : "/") +
                   (slash == std::string::npos ? given : given.substr(slash + 1));
        std::free(realDir);
        out.kind = StatePath::Missing;
        return out;
    }
    struct stat info {};
    if (::stat(out.path.c_str(), &info) != 0) {
        out.kind = errno == ENOENT ? StatePath::Missing : StatePath::Other;
    } else {
        out.kind = S_ISREG(info.st_mode) ? StatePath::Regular : StatePath::Other;
    }
    return out;
}

ReadResult readWhole(const std::string& path, std::string& out) {
    // O_NONBLOCK, then a regular file only: a FIFO put in the file's place
    // would otherwise hold the reader, and the lock with it, for ever.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::Failed;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Failed;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // A state file is a few hundred bytes; anything huge is not ours.
        if (out.size() > (1u << 20)) return ReadResult::Failed;
    }
    return ReadResult::Ok;
}

bool writeAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.ok()) return false;
    // Keep the mode of the file being replaced (mkstemp makes it 0600, which
    // would lock out another user sharing the simulated modules).
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd.get(), mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace usbrelay::statefile
