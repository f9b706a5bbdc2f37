// The library used from several threads at once, as quillon does (the test
// worker and program workers each drive their own board while the window
// scans): no update lost, no race in the bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "process.h"
#include "simstate.h"
#include "usb_relay_device.h"

namespace {

// Runs three switching threads and one scanning thread against a single simulated state file. Two
// switchers share module AAAAA on separate channels through handles of their own, so an update
// lost between them would show in the final state. Threads only count failures, and the test
// checks them after all are joined.
TEST(HidThreads, SwitchingScanningAndClosingAtOnce) {
    testsupport::TempDir dir;
    const std::string file = dir.file("modules.yaml");
    ASSERT_TRUE(usbrelay::writeSimState(file, {{"AAAAA", 8, 0}, {"BBBBB", 4, 0}}));
    ::setenv("USB_RELAY_SIM", file.c_str(), 1);
    ASSERT_EQ(usb_relay_init(), 0);

    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    auto switcher = [&](const char* serial, int first, int last) {
        const intptr_t h = usb_relay_device_open_with_serial_number(serial, 5);
        if (h == 0) {
            ++failures;
            return;
        }
        for (int r = 0; r < kRounds; ++r) {
            for (int ch = first; ch <= last; ++ch) {
                // The comparison adds 1 for a failed call and 0 otherwise.
                failures += usb_relay_device_open_one_relay_channel(h, ch) != 0;
                // The last round skips the switching off, so every channel ends on: 0xFF for eight
                // channels, 0x0F for four.
                if (r + 1 < kRounds) failures += usb_relay_device_close_one_relay_channel(h, ch) != 0;
            }
        }
        usb_relay_device_close(h);
    };
    std::atomic<bool> done{false};
    std::thread scanner([&] {
        while (!done) {
            usb_relay_init();
            for (auto info = usb_relay_device_enumerate(); info != nullptr; info = info->next) {
                const intptr_t h = usb_relay_device_open(info);
                failures += h == 0;
                usb_relay_device_close(h);
            }
        }
    });
    std::thread a(switcher, "AAAAA", 1, 4), b(switcher, "AAAAA", 5, 8), c(switcher, "BBBBB", 1, 4);
    a.join();
    b.join();
    c.join();
    // Set after the switchers are joined, so scanning goes on for as long as they switch.
    done = true;
    scanner.join();
    usb_relay_exit();
    ::unsetenv("USB_RELAY_SIM");

    EXPECT_EQ(failures.load(), 0);
    const auto after = usbrelay::readSimState(file);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[0].state, 0xFF);
    EXPECT_EQ((*after)[1].state, 0x0F);
}

}  // namespace
