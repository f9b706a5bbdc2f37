// The Windows platform files on real files of a temporary folder: what the
// Unix ones promise, kept on Windows' own calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench.h"
#include "inputfile.h"
#include "livenesslock.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;
namespace platform = quillon::platform;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        // std::rand is not seeded here, so its sequence repeats from run to run; the clock's tick
        // count is what tells runs apart.
        path_ = fs::temp_directory_path() / ("quillon-platform-" + std::to_string(std::rand()) + "-" +
                                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps a failed deletion, say of a file still open, from throwing
        // out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // An empty name gives the folder itself with a trailing separator, which is how the first test
    // lists its entries.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const std::string& path, const std::string& text)
{
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(WindowsPlatform, ReplacesFilesWholeAndLeavesNothingBeside)
{
    TempDir dir;
    const std::string target = dir.file("bench.yaml");
    // Binary content with line ends, which no text mode may translate.
    const std::string first("one\r\ntwo\n\0three", 15);
    // The length of 15 is given because the text holds a zero byte: 9 bytes up to and including
    // the second line end, the zero, then 5 for "three". An empty result means success; anything
    // else is the reason for a failure.
    EXPECT_EQ(platform::replaceFileAtomically(target, first), "");
    EXPECT_EQ(contents(target), first);
    // The new text is shorter than the old, so bytes left over from the first write would show in
    // the comparison.
    EXPECT_EQ(platform::replaceFileAtomically(target, "second"), "");
    EXPECT_EQ(contents(target), "second");
    // A directory in the way: a reason, and the directory untouched.
    fs::create_directory(dir.file("taken"));
    EXPECT_NE(platform::replaceFileAtomically(dir.file("taken"), "x"), "");
    EXPECT_TRUE(fs::is_directory(dir.file("taken")));
    // Whatever is not "taken" is counted; the one expected entry is bench.yaml itself.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.file(""))) entries += e.path().filename() != "taken";
    EXPECT_EQ(entries, 1) << "a temporary file was left beside the target";
}

TEST(WindowsPlatform, InputFilesAreReadOnlyWhenRegularAndSmallEnough)
{
    TempDir dir;
    write(dir.file("small.txt"), "k1=1\n");
    write(dir.file("big.txt"), std::string(2048, 'x'));
    fs::create_directory(dir.file("folder"));
    struct Case {
        std::string path;
        std::string problem;
    };
    // With the limit of 1024 bytes used below, the 2048 bytes of big.txt are too many. NUL is
    // passed bare, without the folder, because it names a device.
    const Case cases[] = {
        {dir.file("small.txt"), ""},
        {dir.file("missing.txt"), "no such file"},
        {dir.file("folder"), "a directory"},
        {dir.file("big.txt"), "larger than the 1 KiB limit"},
        {"NUL", "not a regular file"},
    };
    for (const Case& c : cases) EXPECT_EQ(quillon::inputFileProblem(c.path, 1024), c.problem) << c.path;
    std::string why;
    // A failed read yields "?", which differs from the expected text, so the check fails without
    // an exception.
    EXPECT_EQ(quillon::readInputFile(dir.file("small.txt"), 1024, why).value_or("?"), "k1=1\n");
    EXPECT_FALSE(quillon::readInputFile(dir.file("big.txt"), 1024, why).has_value());
    EXPECT_EQ(why, "larger than the 1 KiB limit");
}

TEST(WindowsPlatform, PrivateDirectoriesAreMadeAndCheckedAndBasesComeFromLocalAppData)
{
    TempDir dir;
    EXPECT_EQ(platform::preparePrivateDir(dir.file("mine")), platform::PrivateDir::Ready);
    // The second call meets the directory the first one made and must accept it as its own.
    EXPECT_EQ(platform::preparePrivateDir(dir.file("mine")), platform::PrivateDir::Ready);
    write(dir.file("plain"), "");
    EXPECT_EQ(platform::preparePrivateDir(dir.file("plain")), platform::PrivateDir::Foreign);
    // Only the last part of a path is created; a missing parent is a failure.
    EXPECT_EQ(platform::preparePrivateDir(dir.file("no\\such\\parent")), platform::PrivateDir::Failed);
    EXPECT_NE(platform::currentUserId(), 0u);

    const std::string base = dir.file("local");
    // ASSERT stops the test here, since the checks below would otherwise compare against the real
    // user's folder.
    ASSERT_EQ(::_putenv_s("LOCALAPPDATA", base.c_str()), 0);
    EXPECT_EQ(platform::userBaseDir(platform::UserBase::Config), base);
    EXPECT_EQ(platform::userBaseDir(platform::UserBase::State), base);
    EXPECT_EQ(platform::deviceDirPath(), base + "\\quillon-sim");
}

TEST(WindowsPlatform, LocksHoldOutOtherHoldersUntilReleased)
{
    TempDir dir;
    const std::string link = dir.file("alder-8");
    EXPECT_EQ(quillon::livenessLockPath(link), dir.file(".alder-8.lock"));
    quillon::LivenessLock lock = quillon::LivenessLock::take(link);
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(fs::exists(dir.file(".alder-8.lock")));
    // The first lock is held by this same process, so a second take must fail even without another
    // process involved.
    EXPECT_FALSE(quillon::LivenessLock::take(link).held());
    lock.release();
    EXPECT_FALSE(fs::exists(dir.file(".alder-8.lock")));
    EXPECT_TRUE(quillon::LivenessLock::take(link).held());
    // Nothing in this test creates small.txt, so this is the answer for a missing path.
    EXPECT_EQ(quillon::deviceLinkState(dir.file("small.txt")), quillon::LinkState::NotALink);

    // A record lock: the second holder waits for the first.
    const std::string record = dir.file("started.lock");
    // Held by pointer so that the lock can be dropped at a chosen moment, by reset, while the
    // waiter is still running.
    auto first = std::make_unique<platform::FileLock>(record);
    bool second = false;
    // The flag is set only once the constructor has returned, that is, once the waiter has the
    // lock.
    std::thread waiter([&] {
        platform::FileLock again(record);
        second = true;
    });
    // Gives the waiter time to start and reach the lock; without the pause the flag could be false
    // merely because the thread had not run yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second);
    // The release has to come before the join: the waiter is blocked on this lock, and joining
    // first would wait forever.
    first.reset();
    waiter.join();
    EXPECT_TRUE(second);
}

TEST(WindowsPlatform, SleepsNeverEndBeforeTheirDeadline)
{
    for (const auto pause : {1ms, 5ms, 10ms, 20ms}) {
        const auto deadline = std::chrono::steady_clock::now() + pause;
        platform::sleepUntil(deadline);
        // Only an early return fails; waking late, as on a busy machine, passes.
        EXPECT_GE(std::chrono::steady_clock::now(), deadline) << pause.count() << " ms";
    }
    platform::sleepUntil(std::chrono::steady_clock::now() - 1s);  // a past deadline returns at once
}

}  // namespace

namespace {

// A bench of one serial board on `device`, or HID module at `usbPort`.
quillon::Bench benchOn(const std::string& device, const std::string& usbPort = {})
{
    quillon::Bench bench;
    quillon::BenchBoard board;
    board.name = "pumps";
    // The port decides the type: benchOn("COM3") leaves usbPort empty and gives a serial board,
    // while a non-empty usbPort gives the HID module, which also gets a serial number below.
    board.type = usbPort.empty() ? ALDERBOARD : CEDARBOARD;
    board.device = device;
    board.usbPort = usbPort;
    if (!usbPort.empty()) board.serial = "QAAMZ";
    bench.boards.push_back(board);
    return bench;
}

}  // namespace

// A Windows bench names a serial board's port by its COM name, or by the
// adapter or socket behind it (instance ID, location path); an HID module's
// socket is a location path. Saved benches point at the description beside
// the programs.
TEST(WindowsBench, NamesPortsInWindowsTermsAndPointsAtItsDescription)
{
    // The flag says whether checkBench should find no fault with a bench on that device.
    const std::pair<const char*, bool> devices[] = {
        {"COM3", true},
        {"\\\\.\\COM12", true},
        {"USB\\VID_0403&PID_6001\\A50285BI", true},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", true},
        {"/dev/ttyUSB0", false},
        {"C:\\Users\\me\\board", false},
        {"CON", false},
    };
    for (const auto& [device, good] : devices)
        EXPECT_EQ(quillon::checkBench(benchOn(device), "bench.yaml").empty(), good) << device;

    // COM3 and \\.\com3 are one port despite prefix and case. The second board is renamed so that
    // the shared port is the only fault expected.
    quillon::Bench two = benchOn("COM3");
    two.boards.push_back(benchOn("\\\\.\\com3").boards.front());
    two.boards.back().name = "lights";
    const auto faults = quillon::checkBench(two, "bench.yaml");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults.front().find("is on \\\\.\\com3 too"), std::string::npos) << faults.front();

    EXPECT_TRUE(quillon::checkBench(benchOn("", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)"), "b").empty());
    EXPECT_TRUE(quillon::checkBench(benchOn("", "1-1.4"), "b").empty());
    // An instance ID, accepted above as a serial board's device, is refused as an HID module's
    // socket.
    EXPECT_FALSE(quillon::checkBench(benchOn("", "USB\\VID_16C0&PID_05DF\\X"), "b").empty());

    // A saved instance ID reads back as it was (its backslashes escaped).
    TempDir dir;
    const std::string file = dir.file("bench.yaml");
    ASSERT_EQ(quillon::saveBench(benchOn("USB\\VID_0403&PID_6001\\A50285BI"), file), "");
    const quillon::BenchLoad loaded = quillon::loadBench(file);
    // Checked with ASSERT because the next line dereferences the bench; the first load error, if
    // there is one, is printed.
    ASSERT_TRUE(loaded.bench) << (loaded.errors.empty() ? "" : loaded.errors.front());
    EXPECT_EQ(loaded.bench->boards.at(0).device, "USB\\VID_0403&PID_6001\\A50285BI");

    // Only the first line is compared, so the rest of the format may change without touching this
    // test.
    const std::string text = quillon::formatBench(benchOn("COM3"));
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "# Quillon bench: the boards of a rig and where they are (see bench-file.md beside quillon.exe).");
}
