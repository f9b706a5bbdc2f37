#include "stopsignals.h"

#include <csignal>

namespace quillonrun {

// Ctrl+Break in the console stops the run as Ctrl+C does. A write to a
// closed pipe fails without a signal on Windows, so there is nothing to
// ignore.
void catchSystemStopSignals(void (*handler)(int)) {
    std::signal(SIGBREAK, handler);
}

}  // namespace quillonrun
