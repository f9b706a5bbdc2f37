#include <cstdio>
#include <cstring>

#include "relayapp.h"

// Where the rest is told: the manual page on Linux, the README that the zip
// and the installer put beside the program on Windows.
#ifdef _WIN32
#define QUILLON_HELP_POINTER "README.md beside quillon.exe"
#else
#define QUILLON_HELP_POINTER "quillon(1)"
#endif
#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

// Registers relayApp without generating a main, so that the one below can read the arguments
// first.
wxIMPLEMENT_APP_NO_MAIN(relayApp);

int main(int argc, char** argv)
{
    // Answered before wx starts: it needs a display, and a console or an ssh
    // session asking what the program is has none.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs("Usage: quillon [--simulate]\n"
                       "A window for switching and testing USB relay boards.\n"
                       "\n"
                       "  --simulate  start simulated boards (an ALDER-BOARD of 8 relays, a BIRCH-BOARD\n"
                       "              of 8, a DOGWOOD-BOARD, HID modules of 2 and 8 channels) in\n"
                       "              place of hardware\n"
                       "  --help      print this and exit\n"
                       "  --version   print the version and exit\n"
                       "\n"
                       "Other arguments are ignored. See " QUILLON_HELP_POINTER ".\n",
                       stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("quillon " QUILLON_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    return wxEntry(argc, argv);
}
