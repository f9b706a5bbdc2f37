// latchctl SERIAL open|close CHANNEL
//
// Switches one channel (1 to 254) or all channels (255) of the USB HID relay
// module with that serial number. Prints nothing: the exit code is the
// answer, 0 on success, 1 when refused, otherwise the library's failure code.
// --help and --version alone are the only words it prints for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "usb_relay_device.h"

namespace {

constexpr int kRefused = 1;
constexpr int kAllChannels = 255;

// Reads the channel the way atoi does (leading blanks, optional sign, digits,
// anything after them ignored, no digits giving 0), except that a number too
// large for an int is out of range instead of undefined behaviour.
int parseChannel(const char* text) {
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value < 0 || value > kAllChannels) {
        return 0;
    }
    return static_cast<int>(value);
}

// An exit status keeps only the low 8 bits: a failure code such as 256 would
// read as success to the calling script.
int exitCodeFor(int result) {
    return (result >= 0 && result <= 255) ? result : kRefused;
}

}  // namespace

const char* const kUsage =
    "Usage: latchctl SERIAL open|close CHANNEL\n"
    "Switches channel CHANNEL (1 to 254, or 255 for all channels) of the USB HID relay\n"
    "module with serial number SERIAL. Prints nothing; the exit code is the answer:\n"
    "  0  done\n"
    "  1  refused: wrong arguments, no module with that serial number, unknown command,\n"
    "     channel out of 1 to 255\n"
    "  2  the module has fewer channels\n"
    "  3  the module did not take the command\n"
    "With USB_RELAY_SIM naming a state file, the simulated modules in it are used.\n";

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("latchctl " QUILLON_VERSION);
        return 0;
    }
    if (argc != 4) {
        return kRefused;
    }
    const char* serial = argv[1];
    const char* command = argv[2];
    const int channel = parseChannel(argv[3]);

    (void)usb_relay_init();
    const intptr_t handle =
        usb_relay_device_open_with_serial_number(serial, static_cast<unsigned>(std::strlen(serial)));
    if (handle == 0) {
        (void)usb_relay_exit();
        return kRefused;
    }

    int result = kRefused;
    const bool single = channel >= 1 && channel < kAllChannels;
    if (std::strcmp(command, "open") == 0) {
        if (single) {
            result = usb_relay_device_open_one_relay_channel(handle, channel);
        } else if (channel == kAllChannels) {
            result = usb_relay_device_open_all_relay_channel(handle);
        }
    } else if (std::strcmp(command, "close") == 0) {
        if (single) {
            result = usb_relay_device_close_one_relay_channel(handle, channel);
        } else if (channel == kAllChannels) {
            result = usb_relay_device_close_all_relay_channel(handle);
        }
    }
    (void)usb_relay_exit();
    return exitCodeFor(result);
}
