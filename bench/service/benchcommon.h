// The relay service's benchmarks: quillond as its own process, a real
// mosquitto on loopback, simulated boards in this process.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figure.h"
#include "process.h"
#include "simboard.h"

namespace servicebench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using benchfigure::percentile;

inline double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

using testsupport::readFile;

// Simulated 16-relay DOGWOOD-BOARDs, one a name, and the bench file's text
// for them; `extra` is added to every board's entry (", max-on: 10m").
// `paced`: their lines pass bytes at 9600 baud, so that what they receive
// is timed as on the wire.
struct SimBench {
    std::vector<std::unique_ptr<quillon::sim::SimBoard>> boards;
    std::string text;
};

inline SimBench dogwoodBench(const std::vector<std::string>& names, const std::string& extra = "", bool paced = false)
{
    SimBench made;
    made.text = "boards:\n";
    for (const auto& name : names) {
        quillon::sim::BoardConfig config;
        config.kind = quillon::sim::BoardKind::Dogwood;
        config.relays = 16;
        config.paced = paced;
        made.boards.push_back(std::make_unique<quillon::sim::SimBoard>(config));
        made.text += "  - {name: " + name + ", type: dogwood, device: " + made.boards.back()->devicePath() + extra + "}\n";
    }
    return made;
}

// b0, b1, ...: the names of a bench of `count` boards.
inline std::vector<std::string> numberedBoards(int count)
{
    std::vector<std::string> names;
    for (int b = 0; b < count; ++b) names.push_back("b" + std::to_string(b));
    return names;
}

// The CPU seconds (user + system) process `pid` has used so far.
inline double cpuSecondsOf(int pid)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// quillond (or any program) in the background, with what the benchmarks read
// of it from /proc.
class Process : public testsupport::Child {
public:
    using Child::Child;
    int stop() { return terminate(); }
    // CPU seconds (user + system) used so far.
    double cpuSeconds() const { return cpuSecondsOf(id()); }
    // Resident set size now and at its peak, in kB.
    std::pair<long, long> rssKb() const
    {
        std::ifstream in("/proc/" + std::to_string(id()) + "/status");
        std::string line;
        long now = 0, peak = 0;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
            if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
        }
        return {now, peak};
    }
};

struct Usage {
    double cpu = 0;          // seconds
    long long switches = 0;  // voluntary and involuntary context switches
    std::map<std::string, long long> byThread;  // thread id: its switches
};

// Every thread of the process, from /proc; CPU to the nanosecond where the
// kernel keeps scheduler statistics.
inline Usage usageOf(const Process& process)
{
    Usage usage;
    const std::string dir = "/proc/" + std::to_string(process.id()) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        const std::string stat = testsupport::readFile(task.path().string() + "/schedstat");
        if (!stat.empty()) usage.cpu += std::stod(stat.substr(0, stat.find(' '))) / 1e9;
        std::istringstream status(testsupport::readFile(task.path().string() + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                const long long n = std::stoll(line.substr(line.find(':') + 1));
                usage.switches += n;
                usage.byThread[task.path().filename().string()] += n;
            }
    }
    return usage;
}

}  // namespace servicebench
