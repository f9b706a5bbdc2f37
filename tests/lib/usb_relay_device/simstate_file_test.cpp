// The simulated modules' state file on the system's files, on each system:
// updates under its lock lose nothing, a reader never sees half a file, and
// what is no file is refused without being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "simstate.h"

namespace {

namespace fs = std::filesystem;
using usbrelay::SimModule;

class SimStateFile : public ::testing::Test {
protected:
    SimStateFile()
        : dir(fs::temp_directory_path() /
              ("quillon-simstate-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
    {
        fs::create_directories(dir);
    }
    ~SimStateFile() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string file(const std::string& name = "modules") const { return (dir / name).string(); }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir;
};

TEST_F(SimStateFile, AMissingFileIsEmptyAndAWriteReadsBackWhole)
{
    const auto missing = usbrelay::readSimState(file());
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    EXPECT_TRUE(entries().empty()) << "no lock file for a file that is not there";

    const std::vector<SimModule> modules{{"ABCDE", 2, 0x2, ""}, {"QSIM8", 8, 0x81, "1-1.4"}};
    ASSERT_TRUE(usbrelay::writeSimState(file(), modules));
    const auto back = usbrelay::readSimState(file());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[1].serial, "QSIM8");
    EXPECT_EQ((*back)[1].state, 0x81);
    EXPECT_EQ((*back)[1].port, "1-1.4");
    std::vector<std::string> left = entries();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"modules", "modules.lock"})) << "no temporary file left behind";
}

TEST_F(SimStateFile, WhatIsNoFileIsRefusedAndLeftAlone)
{
    fs::create_directories(dir / "adir");
    const std::vector<SimModule> modules{{"ABCDE", 2, 0, ""}};
    EXPECT_FALSE(usbrelay::writeSimState(file("adir"), modules));
    EXPECT_FALSE(usbrelay::readSimState(file("adir")));
    EXPECT_TRUE(fs::is_directory(dir / "adir"));
    EXPECT_FALSE(usbrelay::writeSimState(file("nodir/modules"), modules)) << "its directory must exist";
    EXPECT_FALSE(fs::exists(dir / "nodir"));
    EXPECT_FALSE(usbrelay::updateSimState(file("missing"), [](std::vector<SimModule>&) { return true; }));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Each update counts one up in the channels of one module (read as a
// number); under the lock no thread's update is lost to another's rewrite,
// and a reader in between always finds a whole file.
TEST_F(SimStateFile, UpdatesAtOnceLoseNothingAndReadersSeeWholeFiles)
{
    ASSERT_TRUE(usbrelay::writeSimState(file(), {{"ABCDE", 8, 0, ""}}));
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;  // 240 in all: fits the module's eight channels
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        while (writing) {
            const auto seen = usbrelay::readSimState(file());
            if (!seen || seen->size() != 1) ++badReads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                const bool ok = usbrelay::updateSimState(file(), [](std::vector<SimModule>& m) {
                    m[0].state = static_cast<std::uint8_t>(m[0].state + 1);
                    return true;
                });
                if (!ok) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    writing = false;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(badReads, 0);
    const auto end = usbrelay::readSimState(file());
    ASSERT_TRUE(end);
    ASSERT_EQ(end->size(), 1u);
    EXPECT_EQ((*end)[0].state, kThreads * kRounds) << "updates were lost";
}

}  // namespace
