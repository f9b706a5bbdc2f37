// Switches channels FIRST..LAST of module SERIAL on and off ROUNDS times
// through the library and leaves them on: run two at once on one module to
// see whether the simulated modules' state file loses updates.
#include <cstdlib>
#include <cstring>

#include "usb_relay_device.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int first = std::atoi(argv[2]), last = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
    usb_relay_init();
    const intptr_t h =
        usb_relay_device_open_with_serial_number(argv[1], static_cast<unsigned>(std::strlen(argv[1])));
    if (h == 0) return 3;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int ch = first; ch <= last; ++ch) {
            failures += usb_relay_device_open_one_relay_channel(h, ch) != 0;
            if (r + 1 < rounds) failures += usb_relay_device_close_one_relay_channel(h, ch) != 0;
        }
    }
    usb_relay_exit();
    return failures == 0 ? 0 : 4;
}
