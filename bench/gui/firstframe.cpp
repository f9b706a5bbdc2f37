// Times a program from its start to its first drawn frame, from outside it,
// the way a user sees the window appear: an X client that watches the root
// window for new top-level windows, asks the X damage extension to report
// drawing into each, starts the program, and takes the first drawing into a
// window of at least 200 x 200 pixels (the program's frame, not a toolkit's
// 1 x 1 leader or helper windows). A toolkit draws its first frame whole
// before it hands it to the server, so that drawing is the first frame
// drawn. Then the program is ended (SIGTERM, and SIGKILL if it lingers).
//
//   gui_first_frame PROGRAM [ARGS...]
// prints "first-frame-ms MS" and "mapped-ms MS" (when the frame was mapped);
// ends with 1 when no frame was drawn within 30 s, 2 on wrong use, 3 without
// a display or the damage extension.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void endChild(pid_t pid)
{
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Errors for windows that went away before we looked at them are expected.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: gui_first_frame PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    int damageEvent = 0, damageError = 0;
    if (display == nullptr || !XDamageQueryExtension(display, &damageEvent, &damageError)) {
        std::fprintf(stderr, "gui_first_frame: no X display with the damage extension\n");
        return 3;
    }
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ConnectionNumber(display));
        ::execvp(argv[1], argv + 1);
        ::_exit(127);
    }

    struct Watched {
        int width = 0, height = 0;
        Damage damage = 0;
    };
    std::map<Window, Watched> windows;
    double mapped = -1;
    const int fd = ConnectionNumber(display);
    const auto large = [](const Watched& w) { return w.width >= 200 && w.height >= 200; };
    for (;;) {
        while (XPending(display) == 0) {
            if (msSince(t0) > 30000 || ::waitpid(pid, nullptr, WNOHANG) == pid) {
                std::fprintf(stderr, "gui_first_frame: no frame drawn\n");
                endChild(pid);
                return 1;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            Watched& w = windows[event.xcreatewindow.window];
            w.width = event.xcreatewindow.width;
            w.height = event.xcreatewindow.height;
            w.damage = XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
        } else if (event.type == ConfigureNotify) {
            const auto it = windows.find(event.xconfigure.window);
            if (it != windows.end()) {
                it->second.width = event.xconfigure.width;
                it->second.height = event.xconfigure.height;
            }
        } else if (event.type == MapNotify) {
            const auto it = windows.find(event.xmap.window);
            if (it != windows.end() && large(it->second) && mapped < 0) mapped = msSince(t0);
        } else if (event.type == damageEvent + XDamageNotify) {
            const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&event);
            const auto it = windows.find(notify->drawable);
            if (it != windows.end() && large(it->second)) {
                const double drawn = msSince(t0);
                std::printf("first-frame-ms %.2f\n", drawn);
                if (mapped >= 0) std::printf("mapped-ms %.2f\n", mapped);
                std::fflush(stdout);
                endChild(pid);
                XCloseDisplay(display);
                return 0;
            }
            XDamageSubtract(display, notify->damage, None, None);
        }
    }
}
