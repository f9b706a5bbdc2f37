/*
 * Writes the discovered devices to a stream, as indented text for people or as a JSON array for
 * scripts. Both forms branch on the device's kind: HID modules show serial, USB port and relay
 * count, serial devices their links and port identity. They differ in how they treat what is
 * unknown: the text mostly leaves the line out, the JSON keeps the key and sets it to null.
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
            const quillon::SerialPortIdentity& id = d.identity;
            if (!id.friendlyName.empty()) out << "    name      " << id.friendlyName << '\n';
            // The vendor decides for both halves of the id; the product is printed as it is, even
            // when empty.
            if (!id.usbVendor.empty()) out << "    usb-id    " << id.usbVendor << ':' << id.usbProduct << '\n';
            if (!id.usbSerial.empty()) out << "    serial    " << id.usbSerial << '\n';
            if (!id.instanceId.empty()) out << "    instance  " << id.instanceId << '\n';
            // Skipped when it would only repeat the instance line above.
            if (!id.usbInstanceId.empty() && id.usbInstanceId != id.instanceId)
                out << "    usb       " << id.usbInstanceId << '\n';
            if (!id.locationPath.empty()) out << "    location  " << id.locationPath << '\n';
            for (const auto& hardware : id.hardwareIds) out << "    hardware  " << hardware << '\n';
            // What a bench file's device: should say.
            if (!id.instanceId.empty()) out << "    bench     " << quillon::stablePortName(id) << '\n';
        }
    }
}

void printDeviceListJson(const std::vector<quillon::DeviceListing>& devices, std::ostream& out) {
    // Made an array explicitly, because a default json value is null: with no devices the output
    // is [] and a script can still loop over it.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) {
        nlohmann::json item;
        const bool hid = d.kind == quillon::DeviceListing::Kind::Hid;
        item["kind"] = hid ? "hid" : "serial";
        item["name"] = d.name;
        // Both arms are wrapped in json because the conditional operator needs a common type,
        // which a string and nullptr do not give.
        item["serial"] = hid ? nlohmann::json(d.serial) : nlohmann::json(nullptr);
        // Null has two causes here: the device is a serial one, or it is a module whose port is
        // unknown, which the text form prints as "(unknown)".
        item["usb_port"] = hid && !d.usbPort.empty() ? nlohmann::json(d.usbPort) : nlohmann::json(nullptr);
        item["relays"] = hid ? nlohmann::json(d.channels) : nlohmann::json(nullptr);
        item["links"] = d.links;
        // What Windows' device manager knows of a serial port; null elsewhere.
        const quillon::SerialPortIdentity& id = d.identity;
        // The instance id stands for the whole record: without it the other identity fields are
        // dropped too, though the text form prints each of them on its own.
        if (hid || id.instanceId.empty()) {
            item["device_manager"] = nullptr;
        } else {
            // Turns an empty string into null, so that scripts need to test for one kind of
            // absence only. hardware_ids does not pass through it and stays an array, empty or
            // not.
            auto text = [](const std::string& v) { return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v); };
            item["device_manager"] = {
                {"friendly_name", text(id.friendlyName)},   {"hardware_ids", id.hardwareIds},
                {"instance_id", text(id.instanceId)},       {"usb_instance_id", text(id.usbInstanceId)},
                {"location_path", text(id.locationPath)},   {"usb_vendor_id", text(id.usbVendor)},
                {"usb_product_id", text(id.usbProduct)},    {"usb_serial", text(id.usbSerial)},
                {"bench_device", quillon::stablePortName(id)},
            };
        }
        list.push_back(std::move(item));
    }
    // Names and paths are bytes, not always UTF-8: replace what is not.
    out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace quillonrun
