// Console control events: Ctrl+C and Ctrl+Break stop the run as SIGINT does
// on Unix; closing the console window, logging off and shutting down as
// SIGTERM. The system calls the handler on a thread of its own.
#include "stopsignals.h"

#include <csignal>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace quillonrun {

namespace {

void (*stopHandler)(int) = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        stopHandler(SIGINT);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        stopHandler(SIGTERM);
        // The process ends as soon as this returns: wait here while the main
        // thread stops the boards and exits (the system gives it 5 s at most).
        ::Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void catchStopSignals(void (*handler)(int))
{
    stopHandler = handler;
    (void)::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace quillonrun
