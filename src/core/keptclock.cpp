#include "keptclock.h"

#include "platform.h"

namespace quillon {

namespace {

// Long enough ago that every limit (at most 30 days) has run out since.
constexpr auto kLongAgo = std::chrono::hours(24 * 1000);

}  // namespace

ClockReading readClocks()
{
    return {platform::bootId(), RelayClock::now(), std::chrono::system_clock::now()};
}

KeptMoment keepMoment(RelayClock::time_point moment, const ClockReading& now)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto wall = now.wall + duration_cast<std::chrono::system_clock::duration>(moment - now.steady);
    return {now.boot, duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count(),
            duration_cast<milliseconds>(wall.time_since_epoch()).count()};
}

RelayClock::time_point restoreMoment(const KeptMoment& kept, const ClockReading& now)
{
    using std::chrono::duration_cast;
    if (!kept.boot.empty() && kept.boot == now.boot)
        return RelayClock::time_point(duration_cast<RelayClock::duration>(std::chrono::nanoseconds(kept.steadyNs)));
    const auto wallNow = duration_cast<std::chrono::milliseconds>(now.wall.time_since_epoch()).count();
    // Without a boot to go by, or with a clock set back since: long ago.
    if (now.boot.empty() || kept.wallMs > wallNow) return now.steady - kLongAgo;
    return now.steady - duration_cast<RelayClock::duration>(std::chrono::milliseconds(wallNow - kept.wallMs));
}

}  // namespace quillon
