// The simulated backend inside one process: modules come from the state file
// named by USB_RELAY_SIM and switching is written back to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "backend.h"
#include "process.h"
#include "simstate.h"
#include "usb_relay_device.h"

using namespace usbrelay;

namespace {


class HidSimBackend : public ::testing::Test {
protected:
    void SetUp() override {
        setBackendForTesting(nullptr);
        ASSERT_TRUE(writeSimState(file, {{"ABCDE", 2, 0}, {"QWERT", 8, 0x01}}));
        ::setenv("USB_RELAY_SIM", file.c_str(), 1);
        ASSERT_EQ(usb_relay_init(), 0);
    }
    void TearDown() override {
        usb_relay_exit();
        ::unsetenv("USB_RELAY_SIM");
    }
    std::uint8_t stateOf(const std::string& path, std::size_t index) {
        auto m = readSimState(path);
        return m && index < m->size() ? (*m)[index].state : 0xEE;
    }

    testsupport::TempDir dir;
    std::string file = dir.file("modules.yaml");
};

TEST_F(HidSimBackend, ListsTheFileAndSwitchingPersists) {
    const pusb_relay_device_info_t list = usb_relay_device_enumerate();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->serial_number, "ABCDE");
    EXPECT_EQ(list->type, 2);
    EXPECT_STREQ(list->next->serial_number, "QWERT");
    EXPECT_EQ(list->next->type, 8);

    const intptr_t h = usb_relay_device_open(list->next);
    ASSERT_NE(h, 0);
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 8), 0);
    EXPECT_EQ(stateOf(file, 1), 0x81);
    EXPECT_EQ(usb_relay_device_close_one_relay_channel(h, 1), 0);
    EXPECT_EQ(stateOf(file, 1), 0x80);
    EXPECT_EQ(usb_relay_device_open_all_relay_channel(h), 0);
    EXPECT_EQ(stateOf(file, 1), 0xFF);
    EXPECT_EQ(usb_relay_device_close_all_relay_channel(h), 0);
    EXPECT_EQ(stateOf(file, 1), 0x00);
    EXPECT_EQ(stateOf(file, 0), 0x00);  // the other module untouched

    const intptr_t two = usb_relay_device_open(list);
    EXPECT_EQ(usb_relay_device_open_all_relay_channel(two), 0);
    EXPECT_EQ(stateOf(file, 0), 0x03);  // all of its two channels, no more
}

TEST_F(HidSimBackend, TheStatusIsWhatTheModuleHoldsWhoeverSwitchedIt) {
    const intptr_t h = usb_relay_device_open_with_serial_number("ABCDE", 5);
    ASSERT_NE(h, 0);
    unsigned int status = 0xDEAD;
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 2), 0);
    EXPECT_EQ(usb_relay_device_get_status(h, &status), 0);
    EXPECT_EQ(status, 0x02u);
    // Another process (or the module's own power-up) changed it.
    auto modules = readSimState(file);
    ASSERT_TRUE(modules);
    (*modules)[0].state = 0x01;
    ASSERT_TRUE(writeSimState(file, *modules));
    EXPECT_EQ(usb_relay_device_get_status(h, &status), 0);
    EXPECT_EQ(status, 0x01u);
    // Gone from the file: no answer, as an unplugged module.
    ASSERT_TRUE(writeSimState(file, {{"QWERT", 8, 0}}));
    EXPECT_EQ(usb_relay_device_get_status(h, &status), 3);
}

TEST_F(HidSimBackend, AModuleGoneFromTheFileFailsLikeAnUnpluggedOne) {
    const intptr_t h = usb_relay_device_open_with_serial_number("QWERT", 5);
    ASSERT_NE(h, 0);
    ASSERT_TRUE(writeSimState(file, {{"ABCDE", 2, 0}}));
    EXPECT_NE(usb_relay_device_open_one_relay_channel(h, 1), 0);
    EXPECT_EQ(readSimState(file)->size(), 1u);
    EXPECT_EQ(usb_relay_device_open_with_serial_number("QWERT", 5), 0);
}

// Pulling one module out leaves the others where they are, as hidraw does:
// the entries after it move up in the file, and their handles still reach
// them. A module plugged in again is a new device: the old handle fails,
// and one taken from a fresh listing reaches it.
TEST_F(HidSimBackend, OneModuleUnpluggedLeavesTheOthersAlone) {
    const pusb_relay_device_info_t list = usb_relay_device_enumerate();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    const intptr_t first = usb_relay_device_open(list);
    const intptr_t second = usb_relay_device_open(list->next);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    struct Step {
        const char* what;
        std::vector<SimModule> file;
        bool firstAnswers;
    };
    for (const Step& step : {Step{"ABCDE unplugged", {{"QWERT", 8, 0x01}}, false},
                             Step{"ABCDE plugged in again", {{"QWERT", 8, 0x01}, {"ABCDE", 2, 0}}, false},
                             Step{"a third module plugged in", {{"QWERT", 8, 0x01}, {"ABCDE", 2, 0}, {"ZZZZZ", 1, 0}},
                                  false}}) {
        ASSERT_TRUE(writeSimState(file, step.file)) << step.what;
        unsigned int status = 0xDEAD;
        EXPECT_EQ(usb_relay_device_get_status(second, &status), 0) << step.what;
        EXPECT_EQ(status, 0x01u) << step.what;
        EXPECT_EQ(usb_relay_device_open_one_relay_channel(second, 3), 0) << step.what;
        EXPECT_EQ(stateOf(file, 0), 0x05) << step.what;
        EXPECT_EQ(usb_relay_device_close_one_relay_channel(second, 3), 0) << step.what;
        EXPECT_EQ(usb_relay_device_get_status(first, &status) == 0, step.firstAnswers) << step.what;
        EXPECT_NE(usb_relay_device_open_one_relay_channel(first, 1), 0) << step.what;
    }
    EXPECT_EQ(stateOf(file, 1), 0x00) << "the old handle never reached the module plugged in again";
    const pusb_relay_device_info_t fresh = usb_relay_device_enumerate();
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(fresh->next, nullptr);
    const intptr_t again = usb_relay_device_open(fresh->next);
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(again, 1), 0);
    EXPECT_EQ(stateOf(file, 1), 0x01);
}

TEST_F(HidSimBackend, RecordsCarryTheirPortAndATwinInTheirPlaceIsNotThem) {
    ASSERT_TRUE(writeSimState(file, {{"QAAMZ", 2, 0, "1-1.4"}, {"QAAMZ", 2, 0, "1-1.5"}}));
    const pusb_relay_device_info_t list = usb_relay_device_enumerate();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(usb_relay_device_port_path(list), "1-1.4");
    EXPECT_STREQ(usb_relay_device_port_path(list->next), "1-1.5");
    usb_relay_device_info foreign{};
    EXPECT_STREQ(usb_relay_device_port_path(&foreign), "");
    EXPECT_STREQ(usb_relay_device_port_path(nullptr), "");

    // Replugged the other way round: the handle of the module at 1-1.4
    // must not switch its twin, which now stands where it stood.
    const intptr_t h = usb_relay_device_open(list);
    ASSERT_NE(h, 0);
    ASSERT_TRUE(writeSimState(file, {{"QAAMZ", 2, 0, "1-1.5"}, {"QAAMZ", 2, 0, "1-1.4"}}));
    EXPECT_NE(usb_relay_device_open_one_relay_channel(h, 1), 0);
    EXPECT_EQ(stateOf(file, 0), 0x00);
    EXPECT_EQ(stateOf(file, 1), 0x00);
}

TEST_F(HidSimBackend, AFileItCannotReadListsNothingAndIsLeftAlone) {
    const intptr_t h = usb_relay_device_open_with_serial_number("ABCDE", 5);
    ASSERT_NE(h, 0);
    const std::string broken = "modules:\n  - serial: ABCDE\n    channels: 2\n    state: [1, 1, 1]\n";
    std::ofstream(file) << broken;
    EXPECT_NE(usb_relay_device_open_one_relay_channel(h, 1), 0);
    EXPECT_EQ(usb_relay_device_enumerate(), nullptr);
    EXPECT_EQ(testsupport::readFile(file), broken);

    ::setenv("USB_RELAY_SIM", dir.file("missing.yaml").c_str(), 1);
    EXPECT_EQ(usb_relay_init(), 0);
    EXPECT_EQ(usb_relay_device_enumerate(), nullptr);
}

TEST_F(HidSimBackend, RecordsKeepTheirFileWhenTheEnvironmentMovesOn) {
    const pusb_relay_device_info_t fromFirst = usb_relay_device_enumerate();
    ASSERT_NE(fromFirst, nullptr);

    const std::string other = dir.file("other.yaml");
    ASSERT_TRUE(writeSimState(other, {{"ZZZZZ", 4, 0}}));
    ::setenv("USB_RELAY_SIM", other.c_str(), 1);
    ASSERT_EQ(usb_relay_init(), 0);
    const pusb_relay_device_info_t fromSecond = usb_relay_device_enumerate();
    ASSERT_NE(fromSecond, nullptr);
    EXPECT_STREQ(fromSecond->serial_number, "ZZZZZ");

    const intptr_t h = usb_relay_device_open(fromFirst);
    ASSERT_NE(h, 0);
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 2), 0);
    EXPECT_EQ(stateOf(file, 0), 0x02);
    EXPECT_EQ(stateOf(other, 0), 0x00);
}

// The state file through a symlink is updated where the link points (the
// link stays a link), with the lock beside the real file.
TEST_F(HidSimBackend, ASymlinkedStateFileIsUpdatedInPlace) {
    const std::string link = dir.file("link.yaml");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ::setenv("USB_RELAY_SIM", link.c_str(), 1);
    ASSERT_EQ(usb_relay_init(), 0);
    const intptr_t h = usb_relay_device_open_with_serial_number("ABCDE", 5);
    ASSERT_NE(h, 0);
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 2), 0);
    struct stat info {};
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a plain file";
    EXPECT_EQ(stateOf(file, 0), 0x02);
    EXPECT_FALSE(std::filesystem::exists(link + ".lock"));
}

// Only a regular file is a state file: a FIFO fails every call at once
// (blocking there would hold the lock against every other user), and no lock
// file is made beside anything else, nor through a symlink planted in its
// place.
TEST_F(HidSimBackend, WhatIsNoRegularFileFailsAtOnceAndGetsNoLock) {
    const std::string fifo = dir.file("fifo.yaml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readSimState(fifo).has_value());
    EXPECT_FALSE(writeSimState(fifo, {{"ABCDE", 2, 0}}));
    EXPECT_FALSE(updateSimState(fifo, [](std::vector<SimModule>&) { return true; }));
    ::setenv("USB_RELAY_SIM", fifo.c_str(), 1);
    ASSERT_EQ(usb_relay_init(), 0);
    EXPECT_EQ(usb_relay_device_enumerate(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(fifo + ".lock"));

    const std::string elsewhere = dir.file("elsewhere");
    std::filesystem::remove(file + ".lock");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (file + ".lock").c_str()), 0);
    EXPECT_FALSE(writeSimState(file, {{"ABCDE", 2, 1}}));
    EXPECT_FALSE(readSimState(file).has_value());
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

}  // namespace
