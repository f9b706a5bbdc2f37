/* usb_relay_device: USB HID relay modules (VID 0x16C0, PID 0x05DF, product
 * "USBRelayN"). C interface, so any C or C++ program can link it.
 *
 * Results: 0 success, non-zero failure. Handles are non-zero on success.
 * Channel indexes start at 1.
 *
 * Setting the environment variable USB_RELAY_SIM to a state file's path
 * selects the simulated backend: the modules listed in that file stand in for
 * real ones, and every process that loads the library shares them. */
#ifndef USB_RELAY_DEVICE_H
#define USB_RELAY_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct usb_relay_device_info {
    char* serial_number; /* 5 characters as the module reports them */
    char* device_path;
    intptr_t type; /* channel count: 1, 2, 4 or 8 */
    struct usb_relay_device_info* next;
};
typedef struct usb_relay_device_info* pusb_relay_device_info_t;

/* May be called any number of times. */
int usb_relay_init(void);
int usb_relay_exit(void);

/* The list stays valid for the rest of the process; a later enumeration never
 * invalidates an earlier one. NULL when no module is present. */
pusb_relay_device_info_t usb_relay_device_enumerate(void);

intptr_t usb_relay_device_open(pusb_relay_device_info_t info);
intptr_t usb_relay_device_open_with_serial_number(const char* serial_number, unsigned len);
void usb_relay_device_close(intptr_t hHandle); /* 0 is harmless */

int usb_relay_device_open_one_relay_channel(intptr_t hHandle, int index);
int usb_relay_device_open_all_relay_channel(intptr_t hHandle);
int usb_relay_device_close_one_relay_channel(intptr_t hHandle, int index);
int usb_relay_device_close_all_relay_channel(intptr_t hHandle);

#ifdef __cplusplus
}
#endif

#endif
