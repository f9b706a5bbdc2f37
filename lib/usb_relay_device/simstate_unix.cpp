// The state file's locking and atomic replacement (the OS side of simstate.h).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "simstate.h"

namespace usbrelay {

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

// A holder that died or hangs must not freeze every other process for good:
// the lock is only ever held for one read or one small rewrite, so a wait
// this long means something is wrong and the caller gets a failure instead.
constexpr auto kLockWait = std::chrono::seconds(5);

class FileLock {
public:
    // `statePath` is resolved (no symlink in it) and names a regular file,
    // or none yet. The lock file is never reached through a symlink, and
    // must be a regular file itself: a FIFO there would block the open.
    FileLock(const std::string& statePath, bool exclusive)
        : fd_(::open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)) {
        if (!fd_.ok()) return;
        struct stat info {};
        if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
        const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        auto pause = std::chrono::microseconds(50);
        for (;;) {
            if (::flock(fd_.get(), op) == 0) {
                locked_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
        }
    }
    ~FileLock() {
        if (locked_) ::flock(fd_.get(), LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return locked_; }
    // The lock file could not be created (read-only directory): readers may
    // still go ahead, since writers replace the file atomically.
    // Anything else in its place (a symlink, a FIFO) fails the call.
    bool unavailable() const { return !fd_.ok() && (openErrno_ == EACCES || openErrno_ == EROFS); }

private:
    Fd fd_;
    int openErrno_ = fd_.ok() ? 0 : errno;
    bool locked_ = false;
};

enum class ReadResult { Ok, Missing, Failed };

// What the state file's name stands for, symlinks resolved once: writes go to
// the file a symlink points at (replacing the link by a plain file would leave
// the linked file with the old state), and the lock lies beside that file.
struct StatePath {
    std::string path;   // no symlink in it; empty when it cannot be resolved
    enum Kind { Regular, Missing, Other } kind = Other;
};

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

}  // namespace

std::optional<std::vector<SimModule>> readSimState(const std::string& given) {
    const StatePath state = resolveStatePath(given);
    // A missing file is an empty list, and no lock file is made for it.
    if (state.kind == StatePath::Missing) return std::vector<SimModule>{};
    if (state.kind != StatePath::Regular) return std::nullopt;
    FileLock lock(state.path, false);
    if (!lock.locked() && !lock.unavailable()) return std::nullopt;
    std::string text;
    switch (readWhole(state.path, text)) {
    case ReadResult::Missing: return std::vector<SimModule>{};
    case ReadResult::Failed: return std::nullopt;
    case ReadResult::Ok: break;
    }
    return parseSimState(text);
}

bool writeSimState(const std::string& given, const std::vector<SimModule>& modules) {
    for (const auto& m : modules) {
        if (!isValidSimModule(m)) return false;
    }
    const StatePath state = resolveStatePath(given);
    if (state.kind == StatePath::Other) return false;
    FileLock lock(state.path, true);
    return lock.locked() && writeAtomically(state.path, formatSimState(modules));
}

bool updateSimState(const std::string& given,
                    const std::function<bool(std::vector<SimModule>&)>& change) {
    const StatePath state = resolveStatePath(given);
    if (state.kind != StatePath::Regular) return false;
    FileLock lock(state.path, true);
    if (!lock.locked()) return false;
    std::string text;
    if (readWhole(state.path, text) != ReadResult::Ok) return false;
    auto modules = parseSimState(text);
    if (!modules || !change(*modules)) return false;
    for (const auto& m : *modules) {
        if (!isValidSimModule(m)) return false;
    }
    return writeAtomically(state.path, formatSimState(*modules));
}

}  // namespace usbrelay
