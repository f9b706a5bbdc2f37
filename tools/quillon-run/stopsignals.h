// The signals that stop a run cleanly beyond SIGINT and SIGTERM, which the
// C library has everywhere: what else the system sends for "stop now".
#pragma once

namespace quillonrun {

// Routes the system's other stop signals to `handler`, and keeps a closed
// output from killing the process (the failed write ends the run instead).
void catchSystemStopSignals(void (*handler)(int));

}  // namespace quillonrun
