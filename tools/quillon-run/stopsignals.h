// How a run is asked from outside to stop: the system's ways are its own
// (signals on Unix, console control events on Windows), the answer is one:
// `handler` is called with SIGINT or SIGTERM (from <csignal>), and may be
// called again for a second request. It must do no more than a signal
// handler may.
#pragma once

namespace quillonrun {

void catchStopSignals(void (*handler)(int));

}  // namespace quillonrun
