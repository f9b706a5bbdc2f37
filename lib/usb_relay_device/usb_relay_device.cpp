// Placeholder until the real backends land: no module is ever present.
#include "usb_relay_device.h"

extern "C" {
int usb_relay_init(void) { return 0; }
int usb_relay_exit(void) { return 0; }
// A null head is an empty list, so a caller walking it visits nothing.
pusb_relay_device_info_t usb_relay_device_enumerate(void) { return nullptr; }
// Both ways of opening return 0 whatever they are given.
intptr_t usb_relay_device_open(pusb_relay_device_info_t) { return 0; }
intptr_t usb_relay_device_open_with_serial_number(const char*, unsigned) { return 0; }
void usb_relay_device_close(intptr_t) {}
// All four switching calls return 1, unlike the 0 of init and exit, because no relay was switched.
int usb_relay_device_open_one_relay_channel(intptr_t, int) { return 1; }
int usb_relay_device_open_all_relay_channel(intptr_t) { return 1; }
int usb_relay_device_close_one_relay_channel(intptr_t, int) { return 1; }
int usb_relay_device_close_all_relay_channel(intptr_t) { return 1; }
}
