// The few OS services quillond needs; implemented in platform/*_unix.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quillon::service::platform {

// This machine's host name; "localhost" when it cannot be read.
std::string hostName();

// This installation's machine id (systemd's, 32 hexadecimal digits): it
// tells apart hosts of one name, as cloned images are. "" when the file is
// missing or holds no id.
std::string machineId(const std::string& path = "/etc/machine-id");

// Tells systemd (when it started us with a notify socket) that the service
// is ready, stopping, or alive. Harmless outside systemd.
void notifyReady(const std::string& status);
void notifyStopping();
void notifyWatchdog();
// The watchdog interval systemd expects pings within; zero when none.
std::chrono::microseconds watchdogInterval();

// SIGTERM, SIGINT and SIGHUP are taken only by waitStopSignal: block them
// before any thread starts (threads inherit the mask), so none of them is
// ever interrupted by one.
void blockStopSignals();
// Sleeps until a stop signal comes or `limit` passes: the signal, or 0.
int waitStopSignal(std::chrono::milliseconds limit);

// A lock on a file that one process holds while it lives: the kernel lets
// it go however the process ends. The holder writes who it is in the file
// ("pid 812 on host rack-3").
class InstanceLock {
public:
    // Taken, with this process and `host` written in the file; null when
    // another process holds it (`holder`: what it wrote) or the file cannot
    // be had (`why`). Never waits, and never opens a FIFO or follows a link.
    static std::unique_ptr<InstanceLock> take(const std::string& path, const std::string& host,
                                              std::string& holder, std::string& why);
    explicit InstanceLock(int held) : fd(held) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd;
};
// Every thread made after this (the service's workers, its HTTP server's
// I/O thread and handlers, the MQTT network thread) gets a stack of
// `bytes`, whatever `ulimit -s` the service was started under: an unlimited
// or a small limit would otherwise make every thread's stack 2 MB, or too
// small. False when the system refuses the size.
bool setThreadStack(std::size_t bytes);
// The stack size a new thread gets now.
std::size_t threadStack();

// The directory of the running program; "" when it cannot be told.
std::string programDirectory();

}  // namespace quillon::service::platform
