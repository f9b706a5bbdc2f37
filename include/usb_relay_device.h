/* usb_relay_device: USB HID relay modules (VID 0x16C0, PID 0x05DF, product
 * "USBRelayN"). C interface, so any C or C++ program can link it.
 *
 * Results: 0 success, non-zero failure: 1 no module open under that handle,
 * 2 channel index below 1 or above the module's channel count (nothing is
 * switched), 3 the module did not take the command. Handles are non-zero on
 * success and never reused within a process. Channel indexes start at 1.
 *
 * Setting the environment variable USB_RELAY_SIM to a state file's path
 * selects the simulated backend: the modules listed in that file stand in for
 * real ones, and every process that loads the library shares them (format:
 * usb-relay-sim-state.md, beside this header's folder in the Windows SDK and
 * in Quillon's documentation). It is read again by every usb_relay_init(). */
#ifndef USB_RELAY_DEVICE_H
#define USB_RELAY_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct usb_relay_device_info {
    char* serial_number; /* 5 characters as the module reports them */
    char* device_path;
    intptr_t type; /* channel count, from the product string "USBRelayN" */
    struct usb_relay_device_info* next;
};
typedef struct usb_relay_device_info* pusb_relay_device_info_t;

/* May be called any number of times. */
int usb_relay_init(void);
int usb_relay_exit(void);

/* The list stays valid for the rest of the process (usb_relay_exit included);
 * a later enumeration never invalidates an earlier one. NULL when no module is
 * present. */
pusb_relay_device_info_t usb_relay_device_enumerate(void);

/* Only records from usb_relay_device_enumerate are accepted. */
intptr_t usb_relay_device_open(pusb_relay_device_info_t info);

/* The module's USB port path, as the kernel names the USB device: bus number,
 * "-", then the hub ports down to the module, joined by "." (for example
 * "1-1.4"); on Windows its USB device's location path, as the device manager
 * shows it ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)"). It tells apart
 * modules that share a serial number and stays the same across replugs into
 * the same socket. "" when not known, and for a record that did not come
 * from usb_relay_device_enumerate. The text lives as
 * long as the record. (An addition to the original interface: a function
 * rather than a new record field, so the record keeps its published layout.) */
const char* usb_relay_device_port_path(pusb_relay_device_info_t info);
/* serial_number need not be terminated: exactly len bytes are compared. With
 * several modules of that serial number, the first one listed is opened. */
intptr_t usb_relay_device_open_with_serial_number(const char* serial_number, unsigned len);
void usb_relay_device_close(intptr_t hHandle); /* 0 is harmless */

int usb_relay_device_open_one_relay_channel(intptr_t hHandle, int index);
int usb_relay_device_open_all_relay_channel(intptr_t hHandle);
int usb_relay_device_close_one_relay_channel(intptr_t hHandle, int index);
int usb_relay_device_close_all_relay_channel(intptr_t hHandle);

/* The relay state the module reports, read from it now: bit n of *status set
 * means channel n+1 is on. 0 success; 1 no module open under that handle;
 * 2 status is NULL; 3 the module did not answer. (An addition to the original
 * interface: a write can be checked against what the module holds.) */
int usb_relay_device_get_status(intptr_t hHandle, unsigned int* status);

#ifdef __cplusplus
}
#endif

#endif
