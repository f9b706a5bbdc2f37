// The hidapi backend through the real libhidapi-hidraw, against a fake hidraw
// node (the preload library fakehidraw): the exact bytes every library call
// puts on the device, report-number byte included. Enumeration through udev
// cannot be faked this way; the backend is given the node's path instead.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "backend.h"
#include "usb_relay_device.h"

namespace {

using TakeLog = void (*)(char*, std::size_t, unsigned*);
using FailNext = void (*)();

class HidrawPath : public ::testing::Test {
protected:
    void SetUp() override {
        takeLog = reinterpret_cast<TakeLog>(::dlsym(RTLD_DEFAULT, "fakehidraw_take_log"));
        failNext = reinterpret_cast<FailNext>(::dlsym(RTLD_DEFAULT, "fakehidraw_fail_next"));
        ASSERT_NE(takeLog, nullptr) << "run with LD_PRELOAD=libfakehidraw.so (ctest does)";
        ASSERT_NE(failNext, nullptr);
        ::setenv("FAKE_HIDRAW_PATH", kNode, 1);
        ::setenv("FAKE_HIDRAW_SERIAL", "QFAKE", 1);
        usbrelay::setBackendForTesting(usbrelay::makeHidapiBackendOnPaths({{kNode, 8}}));
        ASSERT_EQ(usb_relay_init(), 0);
        take();  // whatever came before
    }
    void TearDown() override {
        usb_relay_exit();
        usbrelay::setBackendForTesting(nullptr);
    }
    // What reached the device since the last call, one report a line.
    std::string take() {
        char text[4096];
        takeLog(text, sizeof text, &state);
        return text;
    }

    static constexpr const char* kNode = "/quillon-test/fake-hidraw0";
    TakeLog takeLog = nullptr;
    FailNext failNext = nullptr;
    unsigned state = 0;
};

TEST_F(HidrawPath, ListingAndOpeningReadTheModulesReport) {
    const pusb_relay_device_info_t info = usb_relay_device_enumerate();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->serial_number, "QFAKE");
    EXPECT_EQ(info->type, 8);
    EXPECT_EQ(info->next, nullptr);
    // A get-feature request of report 0: nine bytes, the first the report number.
    EXPECT_EQ(take(), "G 00 00 00 00 00 00 00 00 00\n");
    const intptr_t handle = usb_relay_device_open(info);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(take(), "G 00 00 00 00 00 00 00 00 00\n") << "opening checks the serial number again";
    usb_relay_device_close(handle);
}

// Every switching call: the set-feature report as the device gets it, and
// the module's state after it.
TEST_F(HidrawPath, EverySwitchingCallPutsItsReportOnTheDevice) {
    const intptr_t h = usb_relay_device_open_with_serial_number("QFAKE", 5);
    ASSERT_NE(h, 0);
    take();
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
        const char* bytes;
        unsigned state;
    };
    const Case cases[] = {
        {"channel 3 on", [&] { return usb_relay_device_open_one_relay_channel(h, 3); }, 0,
         "S 00 FF 03 00 00 00 00 00 00\n", 0x04},
        {"channel 8 on", [&] { return usb_relay_device_open_one_relay_channel(h, 8); }, 0,
         "S 00 FF 08 00 00 00 00 00 00\n", 0x84},
        {"channel 3 off", [&] { return usb_relay_device_close_one_relay_channel(h, 3); }, 0,
         "S 00 FD 03 00 00 00 00 00 00\n", 0x80},
        {"all on", [&] { return usb_relay_device_open_all_relay_channel(h); }, 0,
         "S 00 FE 00 00 00 00 00 00 00\n", 0xFF},
        {"all off", [&] { return usb_relay_device_close_all_relay_channel(h); }, 0,
         "S 00 FC 00 00 00 00 00 00 00\n", 0x00},
        {"channel 9 of 8: refused, nothing sent", [&] { return usb_relay_device_open_one_relay_channel(h, 9); }, 2,
         "", 0x00},
        {"channel 0: refused, nothing sent", [&] { return usb_relay_device_close_one_relay_channel(h, 0); }, 2, "",
         0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(take(), c.bytes) << c.what;
        EXPECT_EQ(state, c.state) << c.what;
    }
    usb_relay_device_close(h);
}

// The state the module holds, from one get-feature report; a write it did
// not take shows there too.
TEST_F(HidrawPath, TheStatusIsReadFromTheModule) {
    const intptr_t h = usb_relay_device_open_with_serial_number("QFAKE", 5);
    ASSERT_NE(h, 0);
    unsigned int status = 0xDEAD;
    ASSERT_EQ(usb_relay_device_open_one_relay_channel(h, 2), 0);
    ASSERT_EQ(usb_relay_device_open_one_relay_channel(h, 7), 0);
    take();
    EXPECT_EQ(usb_relay_device_get_status(h, &status), 0);
    EXPECT_EQ(status, 0x42u);
    EXPECT_EQ(take(), "G 00 00 00 00 00 00 00 00 00\n");
    failNext();
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 1), 3);
    EXPECT_EQ(usb_relay_device_get_status(h, &status), 0);
    EXPECT_EQ(status, 0x42u) << "channel 1 was not taken";

    EXPECT_EQ(usb_relay_device_get_status(h, nullptr), 2);
    EXPECT_EQ(usb_relay_device_get_status(h + 1000, &status), 1);
    usb_relay_device_close(h);
    EXPECT_EQ(usb_relay_device_get_status(h, &status), 1);
}

TEST_F(HidrawPath, AReportTheDeviceDoesNotTakeFailsTheCall) {
    const intptr_t h = usb_relay_device_open_with_serial_number("QFAKE", 5);
    ASSERT_NE(h, 0);
    take();
    failNext();
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 1), 3);
    EXPECT_EQ(take(), "S 00 FF 01 00 00 00 00 00 00\n");
    EXPECT_EQ(state, 0u);
    usb_relay_device_close(h);
}

}  // namespace
