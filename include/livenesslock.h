// Device links that live no longer than the process serving their terminal.
//
// A process that publishes a link to a terminal it serves (a symlink with a
// readable name in an extra device directory, beside the real ports) holds an
// exclusive flock on a file beside the link, ".<link name>.lock", for as long
// as it serves the terminal. The lock goes with the process however it ends;
// the link may stay behind (kill -9), and the system hands its terminal
// number to the next program that asks, perhaps someone's shell. So a link
// whose lock file is there but held by nobody is dead: discovery does not
// list it, the serial port refuses to open it, and the next publisher takes
// its name over. A link with no lock file beside it is an ordinary symlink.
#pragma once

#include <string>

namespace quillon {

// "<dir>/.<name>.lock" for "<dir>/<name>".
std::string livenessLockPath(const std::string& linkPath);

enum class LinkState {
    NotALink,  // missing, or not a symlink: the convention does not apply
    Unmarked,  // a symlink with no lock file beside it
    Alive,     // a symlink whose lock is held
    Dead,      // a symlink whose lock file is there and held by nobody
};

// Looks, never waits: the lock is only tried.
LinkState deviceLinkState(const std::string& path);

// The publisher's side: held from take() until release() or destruction.
class LivenessLock {
public:
    LivenessLock() = default;
    ~LivenessLock();
    LivenessLock(LivenessLock&& other) noexcept;
    LivenessLock& operator=(LivenessLock&& other) noexcept;
    LivenessLock(const LivenessLock&) = delete;
    LivenessLock& operator=(const LivenessLock&) = delete;

    // Takes the lock beside `linkPath`, creating its file (never through a
    // symlink); not held() when another process holds it or it cannot be made.
    static LivenessLock take(const std::string& linkPath);
    bool held() const { return fd >= 0; }
    // Removes the lock file, then lets the lock go. Remove the link first.
    void release();

private:
    int fd = -1;
    std::string path;
};

}  // namespace quillon
