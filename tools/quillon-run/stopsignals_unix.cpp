#include "stopsignals.h"

#include <csignal>

namespace quillonrun {

void catchStopSignals(void (*handler)(int))
{
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
    // A closed terminal or a dropped remote login ends the run the same
    // clean way, so a long run is not cut off in a board write and --all-off
    // still applies. Started under nohup, stay so.
    if (std::signal(SIGHUP, handler) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
    // A trace piped into a reader that quits (`| head`) would otherwise kill
    // the run in the middle of a board write; the failed write ends it cleanly.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quillonrun
