/*
 * Writes discovered devices to a stream, as indented text for people or as a JSON array for
 * scripts. Both functions branch on the device kind: serial number, USB port and relay count are
 * given for HID modules alone, while the text form shows links just for serial devices.
 */
#include "devicelist.h"

#include <nlohmann/json.hpp>

namespace quillonrun {

void printDeviceList(const std::vector<quillon::DeviceListing>& devices, std::ostream& out) {
    if (devices.empty()) {
        out << "No serial device or HID relay module found.\n";
        return;
    }
    for (const auto& d : devices) {
        if (d.kind == quillon::DeviceListing::Kind::Hid) {
            out << d.name << "  (HID relay module, " << d.channels << " relay" << (d.channels == 1 ? "" : "s")
                << ")\n";
            out << "    serial    " << d.serial << '\n';
            out << "    usb-port  " << (d.usbPort.empty() ? "(unknown)" : d.usbPort) << '\n';
        } else {
            out << d.name << "  (serial device)\n";
            for (const auto& link : d.links) out << "    link      " << link << '\n';
        }
    }
}

void printDeviceListJson(const std::vector<quillon::DeviceListing>& devices, std::ostream& out) {
    // Made an array explicitly: a default json value would print null, not [], when no device is
    // found.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) {
        nlohmann::json item;
        const bool hid = d.kind == quillon::DeviceListing::Kind::Hid;
        item["kind"] = hid ? "hid" : "serial";
        item["name"] = d.name;
        // Every item carries the same keys, with null where its kind has no value. Both branches
        // are wrapped in json because the conditional operator needs a common type.
        item["serial"] = hid ? nlohmann::json(d.serial) : nlohmann::json(nullptr);
        item["usb_port"] = hid && !d.usbPort.empty() ? nlohmann::json(d.usbPort) : nlohmann::json(nullptr);
        item["relays"] = hid ? nlohmann::json(d.channels) : nlohmann::json(nullptr);
        item["links"] = d.links;
        list.push_back(std::move(item));
    }
    // Names and paths are bytes, not always UTF-8: replace what is not.
    out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace quillonrun
