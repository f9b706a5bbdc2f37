// The library's bookkeeping, reached through its backend seam with fake
// modules that record every report they are sent.
#include <gtest/gtest.h>

#include <memory>

#include "backend.h"
#include "usb_relay_device.h"

using namespace usbrelay;

namespace {

// Checks the handle and record bookkeeping behind the C interface with no hardware. Each test
// fills a fake backend with module states, and the fixture installs that backend before the
// library is started, asked for a listing and told to open and switch. An opened module object and
// the test share one state record, so a test can change how a module behaves after it was opened,
// and can still count its closes once the object is gone. Return codes are then held against the
// reports that reached the fake modules.
struct FakeModuleState {
    std::string serial;
    int channels = 0;
    std::string answerSerial;      // what it claims when asked; serial when empty
    bool failSend = false;
    std::vector<Report> sent;
    int closes = 0;
};

class FakeModule final : public Module {
public:
    explicit FakeModule(std::shared_ptr<FakeModuleState> s) : s_(std::move(s)) {}
    // The count goes into the shared state because this object no longer exists when a test looks
    // at it. Two handles on one module count as two closes.
    ~FakeModule() override { ++s_->closes; }
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;
    // A refused send leaves no trace, so the sent list holds just the reports that were accepted,
    // in their order.
    bool sendReport(const Report& r) override {
        if (s_->failSend) return false;
        s_->sent.push_back(r);
        return true;
    }
    // The state byte is 0 whatever was switched before: this fake answers for its serial and does
    // not model its relays.
    int readReport(Report& r) override {
        r = encodeStatus(s_->answerSerial.empty() ? s_->serial : s_->answerSerial, 0);
        return static_cast<int>(r.size());
    }

private:
    std::shared_ptr<FakeModuleState> s_;
};

class FakeBackend final : public Backend {
public:
    std::vector<std::shared_ptr<FakeModuleState>> modules;
    int starts = 0, stops = 0;

    std::shared_ptr<FakeModuleState> add(const std::string& serial, int channels) {
        auto s = std::make_shared<FakeModuleState>();
        s->serial = serial;
        s->channels = channels;
        modules.push_back(s);
        return s;
    }
    // The comma counts the call and then yields true, so starting this backend cannot fail.
    bool start() override { return ++starts, true; }
    void stop() override { ++stops; }
    std::vector<ModuleInfo> enumerate() override {
        std::vector<ModuleInfo> out;
        for (std::size_t i = 0; i < modules.size(); ++i) {
            // The path carries the position in the list, "fake:0" for the first module, which
            // keeps twins with one serial apart.
            out.push_back({modules[i]->serial, "fake:" + std::to_string(i), modules[i]->channels});
        }
        return out;
    }
    std::unique_ptr<Module> open(const ModuleInfo& info) override {
        // Skips the five characters of "fake:", so "fake:1" gives 1. The position is looked up in
        // the list as it is now, not as it was when the record was made.
        const std::size_t i = std::stoul(info.path.substr(5));
        if (i >= modules.size()) return nullptr;
        return std::make_unique<FakeModule>(modules[i]);
    }
};

class HidRegistry : public ::testing::Test {
protected:
    void SetUp() override { setBackendForTesting(fake); }
    void TearDown() override { setBackendForTesting(nullptr); }

    // Hands over the length without counting a terminator, as the library call expects.
    intptr_t openSerial(const std::string& s) {
        return usb_relay_device_open_with_serial_number(s.data(), static_cast<unsigned>(s.size()));
    }

    // GoogleTest builds a new fixture object for each test, so modules and counters start out
    // empty every time.
    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
};

TEST_F(HidRegistry, InitMayBeCalledAgainAndAgain) {
    EXPECT_EQ(usb_relay_init(), 0);
    EXPECT_EQ(usb_relay_init(), 0);
    EXPECT_EQ(usb_relay_init(), 0);
    // Three calls to init start the backend once; the later ones must succeed without starting it
    // again.
    EXPECT_EQ(fake->starts, 1);
    usb_relay_exit();
    EXPECT_EQ(fake->stops, 1);
    EXPECT_EQ(usb_relay_init(), 0);  // usable again after exit
    EXPECT_EQ(fake->starts, 2);
}

TEST_F(HidRegistry, EnumerationListsStayValidAfterLaterOnesAndExit) {
    fake->add("ABCDE", 2);
    fake->add("ABCDE", 8);  // same serial twice happens with cheap modules
    ASSERT_EQ(usb_relay_init(), 0);
    const pusb_relay_device_info_t first = usb_relay_device_enumerate();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_STREQ(first->serial_number, "ABCDE");
    EXPECT_EQ(first->type, 2);
    EXPECT_EQ(first->next->type, 8);

    // Drops the states the first list was made from, so its strings hold later only if the library
    // keeps its own.
    fake->modules.clear();
    fake->add("ZZZZZ", 4);
    const pusb_relay_device_info_t second = usb_relay_device_enumerate();
    usb_relay_exit();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_STREQ(second->serial_number, "ZZZZZ");

    // The first list is untouched by the second enumeration and by exit.
    EXPECT_STREQ(first->serial_number, "ABCDE");
    EXPECT_STREQ(first->next->serial_number, "ABCDE");
    EXPECT_EQ(first->next->type, 8);
    EXPECT_EQ(first->next->next, nullptr);

    fake->modules.clear();
    // With no modules the result is null, not a record with empty fields.
    EXPECT_EQ(usb_relay_device_enumerate(), nullptr);
}

TEST_F(HidRegistry, HandlesAreNonZeroDistinctAndNeverReused) {
    fake->add("ABCDE", 2);
    usb_relay_init();
    const pusb_relay_device_info_t info = usb_relay_device_enumerate();
    const intptr_t a = usb_relay_device_open(info);
    const intptr_t b = usb_relay_device_open(info);
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
    // Closed before the next open, so that a library handing out freed numbers again would give
    // this one to c.
    usb_relay_device_close(a);
    const intptr_t c = openSerial("ABCDE");
    EXPECT_NE(c, 0);
    EXPECT_NE(c, a);
    // The closed handle switches nothing, even though another one is open.
    EXPECT_NE(usb_relay_device_open_one_relay_channel(a, 1), 0);
    EXPECT_TRUE(fake->modules[0]->sent.empty());
    usb_relay_device_close(b);
    usb_relay_device_close(c);
    // Three opens of one module made three module objects, and each close must destroy its own.
    EXPECT_EQ(fake->modules[0]->closes, 3);
}

TEST_F(HidRegistry, CloseOfZeroOrUnknownHandleIsHarmless) {
    usb_relay_init();
    // Zero is what a failed open returns, so a caller may pass it on to close without checking.
    usb_relay_device_close(0);
    usb_relay_device_close(12345);
    EXPECT_NE(usb_relay_device_open_one_relay_channel(0, 1), 0);
    EXPECT_NE(usb_relay_device_close_all_relay_channel(0), 0);
}

TEST_F(HidRegistry, OpensOnlyRecordsItHandedOutAndModulesThatAnswerWithTheirSerial) {
    auto m = fake->add("ABCDE", 2);
    usb_relay_init();
    EXPECT_EQ(usb_relay_device_open(nullptr), 0);

    // The fields equal those of a genuine record for this module, yet it is refused: matching
    // contents are not enough, the record must come from a listing.
    usb_relay_device_info forged{};
    char serial[] = "ABCDE";
    char path[] = "fake:0";
    forged.serial_number = serial;
    forged.device_path = path;
    forged.type = 2;
    EXPECT_EQ(usb_relay_device_open(&forged), 0);

    const pusb_relay_device_info_t info = usb_relay_device_enumerate();
    // Something else answers at that address now (a module was swapped).
    m->answerSerial = "OTHER";
    EXPECT_EQ(usb_relay_device_open(info), 0);
    EXPECT_EQ(openSerial("ABCDE"), 0);
    // With the claim emptied the fake answers with its own serial again, and the same record
    // opens: the failed tries did not use it up.
    m->answerSerial.clear();
    EXPECT_NE(usb_relay_device_open(info), 0);
}

TEST_F(HidRegistry, SerialNumberMustMatchExactlyAndFirstOfTwinsWins) {
    auto first = fake->add("ABCDE", 2);
    auto twin = fake->add("ABCDE", 4);
    usb_relay_init();
    // A prefix, a longer text and another letter case are each a different serial.
    EXPECT_EQ(openSerial("ABCD"), 0);
    EXPECT_EQ(openSerial("ABCDEF"), 0);
    EXPECT_EQ(openSerial("abcde"), 0);
    EXPECT_EQ(usb_relay_device_open_with_serial_number(nullptr, 5), 0);
    EXPECT_EQ(usb_relay_device_open_with_serial_number("ABCDE", 0), 0);
    // The length counts, not a terminator: "ABCDEXYZ" with length 5 is ABCDE.
    const intptr_t h = usb_relay_device_open_with_serial_number("ABCDEXYZ", 5);
    ASSERT_NE(h, 0);
    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 2), 0);
    EXPECT_EQ(first->sent.size(), 1u);
    EXPECT_TRUE(twin->sent.empty());
    // Two channels: channel 3 exists only on the twin.
    EXPECT_NE(usb_relay_device_open_one_relay_channel(h, 3), 0);
}

TEST_F(HidRegistry, ChannelsCountFromOneAndOutOfRangeSwitchesNothing) {
    auto m = fake->add("ABCDE", 4);
    usb_relay_init();
    const intptr_t h = usb_relay_device_open(usb_relay_device_enumerate());
    ASSERT_NE(h, 0);
    // Cut down to one byte, 259 would become 3, a channel this module has, so the range must be
    // checked on the whole int. 5 and 8 would fit a bigger module, but this one has four channels.
    for (int index : {0, -1, 5, 8, 255, 256, 259}) {
        EXPECT_NE(usb_relay_device_open_one_relay_channel(h, index), 0) << index;
        EXPECT_NE(usb_relay_device_close_one_relay_channel(h, index), 0) << index;
    }
    EXPECT_TRUE(m->sent.empty());

    EXPECT_EQ(usb_relay_device_open_one_relay_channel(h, 1), 0);
    EXPECT_EQ(usb_relay_device_close_one_relay_channel(h, 4), 0);
    EXPECT_EQ(usb_relay_device_open_all_relay_channel(h), 0);
    EXPECT_EQ(usb_relay_device_close_all_relay_channel(h), 0);
    // The whole list is compared, so order counts, and switching all channels must go out as one
    // report instead of one for each channel.
    const std::vector<Report> expected = {encodeChannelOn(1), encodeChannelOff(4), encodeAllOn(),
                                          encodeAllOff()};
    EXPECT_EQ(m->sent, expected);
}

TEST_F(HidRegistry, ATransferThatFailsIsReportedAsFailure) {
    auto m = fake->add("ABCDE", 2);
    usb_relay_init();
    const intptr_t h = usb_relay_device_open(usb_relay_device_enumerate());
    ASSERT_NE(h, 0);
    // Set only after the open succeeded, so the handle is good and the failures below come from
    // the transfer alone.
    m->failSend = true;
    EXPECT_NE(usb_relay_device_open_one_relay_channel(h, 1), 0);
    EXPECT_NE(usb_relay_device_close_one_relay_channel(h, 1), 0);
    EXPECT_NE(usb_relay_device_open_all_relay_channel(h), 0);
    EXPECT_NE(usb_relay_device_close_all_relay_channel(h), 0);
}

TEST_F(HidRegistry, ExitClosesEveryOpenHandle) {
    auto m = fake->add("ABCDE", 2);
    usb_relay_init();
    const intptr_t h = openSerial("ABCDE");
    ASSERT_NE(h, 0);
    usb_relay_exit();
    // The test never closed the handle itself, so this one close came from exit.
    EXPECT_EQ(m->closes, 1);
    // Started again, so that the old handle is refused for being old and not because the library
    // is down.
    usb_relay_init();
    EXPECT_NE(usb_relay_device_open_one_relay_channel(h, 1), 0);
    EXPECT_TRUE(m->sent.empty());
}

}  // namespace
