/*
 * Reports readiness, stopping and watchdog pings to systemd through sd_notify, and gives the
 * watchdog interval. Without QUILLON_HAVE_SYSTEMD the notifications do nothing and the interval is
 * 0.
 */
#include "../platform.h"

#ifdef QUILLON_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace quillon::service::platform {

#ifdef QUILLON_HAVE_SYSTEMD
void notifyReady(const std::string& status)
{
    const std::string text = "READY=1\nSTATUS=" + status;
    sd_notify(0, text.c_str());
}
void notifyStopping() { sd_notify(0, "STOPPING=1"); }
void notifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }
std::chrono::microseconds watchdogInterval()
{
    uint64_t usec = 0;
    // Without a positive answer no watchdog is expected or the query failed; both give 0.
    if (sd_watchdog_enabled(0, &usec) > 0) return std::chrono::microseconds(usec);
    return std::chrono::microseconds(0);
}
#else
void notifyReady(const std::string&) {}
void notifyStopping() {}
void notifyWatchdog() {}
std::chrono::microseconds watchdogInterval() { return std::chrono::microseconds(0); }
#endif

}  // namespace quillon::service::platform
