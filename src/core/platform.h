// The few OS services quillon-core needs beyond the serial port itself.
// Implemented in src/platform/*_unix.cpp; nothing here includes an OS header.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillon::platform {

// Why the system's port `device` cannot be taken, as serialPortProblem
// words it; "" when it opens.
std::string systemPortProblem(const std::string& device);

// Sets a serial speed that has no standard constant (14400, 56000, ...) on an
// open terminal, after its other settings were applied. False on failure.
bool setCustomSpeed(int fd, unsigned int bauds);

// The modem lines of an open system port: DTR and RTS are driven, the
// others read. A port without them (a pseudo-terminal) fails or reads false.
enum class ModemLine { Dtr, Rts, Cts, Dsr, Dcd, Ri };
bool driveModemLine(int port, ModemLine line, bool raise);
bool modemLineUp(int port, ModemLine line);

// The real user id of this process.
unsigned long currentUserId();

enum class PrivateDir {
    Ready,        // a directory (not a symlink) owned by this user, mode 0700 or stricter
    Foreign,      // exists but belongs to someone else, or is not a plain directory
    Failed,       // could not be created or examined
};

// Creates `path` with mode 0700 when it is missing, then checks it.
PrivateDir preparePrivateDir(const std::string& path);

// Where this user's files go, "" when the environment names no place:
// settings (the bench file), state kept between runs (the started-boards
// record), and the extra device directory of published boards. The first two
// are bases under which a "quillon" directory is made; the last is the
// directory itself, not yet created.
enum class UserBase { Config, State };
std::string userBaseDir(UserBase which);
// The place every program of this machine keeps the record of started
// boards in when the packages made it ("" where the system has none), and
// whether this process may create and replace files in a directory.
std::string machineStateDir();
bool mayWriteDir(const std::string& path);
std::string deviceDirPath();

// The serial ports device discovery probes, in the order it lists them.
std::vector<std::string> serialPortCandidates();
// Whether a device name given by the operator names a serial port (a path on
// Unix, COM<n> on Windows) rather than an HID module's serial number.
bool isSerialPortName(const std::string& name);

}  // namespace quillon::platform

namespace quillon::platform {

// Lets the calling thread's timed waits end as close to their deadline as the
// scheduler allows (Linux otherwise adds up to 50 us of timer slack to each).
// Program workers call it, since a program is a sequence of timed pauses.
void tightenTimerSlack();

// Sleeps until `deadline` with the kernel's absolute-deadline sleep, under a
// tight timer slack; interrupted sleeps resume towards the same deadline.
void sleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace quillon::platform

namespace quillon::platform {

// Gives the heap's free memory back to the system. A large program's parse
// tree leaves hundreds of megabytes free but still held by the process.
void releaseFreeMemory();

enum class DeviceNode {
    Missing,   // nothing at the path
    Terminal,  // a character device that is a terminal: a serial port
    Other,     // anything else (a file, a directory, another device)
    Unknown,   // cannot be examined (no permission); opening will tell
};

// What is at `path`. A character device is opened (without becoming the
// controlling terminal, without waiting for a carrier) to ask whether it is
// a terminal, and closed again; nothing is written.
DeviceNode examineDevice(const std::string& path);

// Replaces the file at `path` with `content` so that a crash at any moment
// leaves either the old file or the new one: a new file beside it, written
// and flushed to disk, renamed over it, and the directory flushed. The new
// file keeps the old one's permissions (else the umask's). "" on success,
// else what failed, in words. `GroupShared`: the file is read and replaced
// by the members of its directory's group too (mode 0660 on Unix), whatever
// the writer's umask.
enum class FileSharing { AsBefore, GroupShared };
std::string replaceFileAtomically(const std::string& path, const std::string& content,
                                  FileSharing sharing = FileSharing::AsBefore);

}  // namespace quillon::platform

namespace quillon::platform {

// This boot of the machine (the kernel's random boot id); "" when it cannot
// be read. A board started in an earlier boot has been powered off since.
std::string bootId();

// What tells one device node from the next one under the same name: an
// adapter plugged in again gets a new node, with a new inode and change
// time, even when it gets the same name and device numbers.
struct NodeIdentity {
    std::string target;  // the path the name resolves to
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long changedNs = 0;
    bool operator==(const NodeIdentity&) const = default;
};

// The identity of the node `path` leads to; false when nothing is there.
bool identifyNode(const std::string& path, NodeIdentity& identity);

// Holds an exclusive lock on `path` (created when missing) while it lives;
// an empty path or a file that cannot be opened locks nothing. A lock file
// this user may only read still locks (a lock needs no write access).
class FileLock {
public:
    explicit FileLock(const std::string& path, FileSharing sharing = FileSharing::AsBefore);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd = -1;
};

}  // namespace quillon::platform
