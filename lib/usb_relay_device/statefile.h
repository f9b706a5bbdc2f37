// The state file's OS side, one file per system (simstate_unix.cpp,
// simstate_win.cpp): resolving its name, the lock on its companion file,
// reading it whole and replacing it atomically. simstate.cpp builds the
// locked reads and writes on these.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace usbrelay::statefile {

// A holder that died or hangs must not freeze every other process for good:
// the lock is only ever held for one read or one small rewrite, so a wait
// this long means something is wrong and the caller gets a failure instead.
inline constexpr auto kLockWait = std::chrono::seconds(5);

// What one try at the lock came to.
enum class LockTry { Taken, Busy, Failed };

// Tries `once` until it takes the lock or fails, or kLockWait has passed,
// pausing from 50 us, doubled each time up to 5 ms. true when taken.
template <class Once>
bool waitForLock(Once once) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        switch (once()) {
        case LockTry::Taken: return true;
        case LockTry::Failed: return false;
        case LockTry::Busy: break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

// What the state file's name stands for, links resolved once: writes go to
// the file a link points at (replacing the link by a plain file would leave
// the linked file with the old state), and the lock lies beside that file.
struct StatePath {
    std::string path;  // no link in it; empty when it cannot be resolved
    enum Kind { Regular, Missing, Other } kind = Other;
};
StatePath resolveStatePath(const std::string& given);

// The lock on "<state file>.lock", shared or exclusive, waited for at most
// kLockWait. `statePath` is resolved and names a regular file, or none yet.
// The lock file is never reached through a link and must be a regular file
// itself: a FIFO there would block the open.
class FileLock {
public:
    FileLock(const std::string& statePath, bool exclusive);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return locked_; }
    // The lock file could not be created (a read-only directory or medium):
    // readers may still go ahead, since writers replace the file atomically.
    // Anything else in its place (a link, a FIFO) fails the call.
    bool unavailable() const;

private:
    std::intptr_t handle_ = -1;  // the system's descriptor or handle; -1 for none
    unsigned long openError_ = 0;
    bool locked_ = false;
};

enum class ReadResult { Ok, Missing, Failed };
// A regular file only, at most 1 MiB (a state file is a few hundred bytes).
ReadResult readWhole(const std::string& path, std::string& out);
// A new file beside the old one, renamed over it: readers see one or the
// other, whole.
bool writeAtomically(const std::string& path, const std::string& text);

}  // namespace usbrelay::statefile
