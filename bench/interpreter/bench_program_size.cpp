// Large relay programs: peak memory and time of a load, from scratch.
//   For programs of about 1, 6 and 16 MiB (the size limit) of 100 boards in
//   block style, and one of 16 MiB of short flow mappings (the most records
//   for each byte), each measured in a fresh process of its own, so that
//   neither side finds pages an earlier load left behind:
//     peak:  the growth of the process's peak resident size during the
//            Interpreter's load, as a ratio to the file's size (goal <= 8);
//     time:  the load's time as a ratio to yaml-cpp's own parse of the same
//            file (YAML::LoadFile), timed the same way (goal <= 1.3).
//   Every run counts: the table gives the median and the spread (min, max).
//
//   bench_program_size [RUNS]          (default 3 runs per size)
// The programs are written to a private temporary directory and removed.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "figure.h"
#include "inputfile.h"
#include "interpreter.h"

namespace {

// A program of `boards` boards, as near `bytes` as whole instructions allow
// (never over), of the same mix as the load benchmark's.
void writeProgram(const std::string& path, std::uintmax_t bytes, int boards) {
    std::string head = "config:\n";
    for (int b = 0; b < boards; ++b)
        head += "  - board: B" + std::to_string(b) + "\n    relaynumber: 16\n    timebase: ms\n    loop: " +
                (b % 2 ? "true" : "false") + "\n";
    head += "program:\n";
    std::ofstream out(path, std::ios::binary);
    out << head;
    std::uintmax_t written = head.size();
    const std::uintmax_t perBoard = (bytes - written) / static_cast<std::uintmax_t>(boards);
    std::mt19937 random(42);
    for (int b = 0; b < boards; ++b) {
        std::string text = "  - board: B" + std::to_string(b) + "\n    instructions:\n";
        std::uintmax_t used = text.size();
        for (;;) {
            std::string one;
            switch (random() % 4) {
            case 0: one = "      - inst: all\n        state: " + std::to_string(random() % 2) + "\n"; break;
            case 1:
                one = "      - inst: k" + std::to_string(random() % 16 + 1) + "\n        state: " +
                      std::to_string(random() % 2) + "\n";
                break;
            case 2: one = "      - inst: time\n        delay: " + std::to_string(random() % 1000) + "\n"; break;
            default:
                one = "      - inst: mask\n        commandarray: [";
                for (int r = 0; r < 16; ++r) one += (r ? ", " : "") + std::to_string(random() % 2);
                one += "]\n";
            }
            if (used + one.size() > perBoard) break;
            used += one.size();
            text += one;
        }
        out << text;
        written += used;
    }
}

// The densest common form: one board, one short flow mapping a line, no
// masks. The records take the most here for each byte of the file.
void writeFlowProgram(const std::string& path, std::uintmax_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string text = "config:\n- {board: A, relaynumber: 16, timebase: ms, loop: true}\nprogram:\n- board: A\n"
                       "  instructions:\n";
    std::mt19937 random(42);
    for (;;) {
        std::string one;
        switch (random() % 3) {
        case 0: one = "  - {inst: k" + std::to_string(random() % 16 + 1) + ", state: " + std::to_string(random() % 2) + "}\n"; break;
        case 1: one = "  - {inst: time, delay: " + std::to_string(random() % 100) + "}\n"; break;
        default: one = "  - {inst: all, state: " + std::to_string(random() % 2) + "}\n";
        }
        if (text.size() + one.size() > bytes) break;
        text += one;
    }
    out << text;
}

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// In the measuring process: "<peak growth in bytes> <seconds>".
int child(const std::string& mode, const std::string& path) {
    const long before = statusKiB("VmHWM");
    const auto start = std::chrono::steady_clock::now();
    if (mode == "yaml") {
        const YAML::Node document = YAML::LoadFile(path);
        if (!document.IsMap()) return 2;
    } else {
        Interpreter interp(path, nullptr, Interpreter::LoadMessages::Kept);
        if (!interp.get_errorString().empty() || interp.match_conf_prog() != 1) {
            std::cerr << interp.get_errorString() << "\n";
            return 2;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKiB("VmHWM");
    std::cout << (peak - before) * 1024 << " " << seconds << "\n";
    return 0;
}

struct Measure {
    double peakBytes = 0;
    double seconds = 0;
};

Measure runChild(const std::string& mode, const std::string& path) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        const char* const argv[] = {"bench_program_size", "--child", mode.c_str(), path.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(mode + " run failed");
    std::istringstream in(text);
    Measure m;
    in >> m.peakBytes >> m.seconds;
    return m;
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot make a private directory\n";
        return 1;
    }
    const std::filesystem::path dir = pattern;
    int code = 0;
    try {
        std::printf("%-14s %-28s %-28s %s\n", "program", "peak / file size", "load / yaml-cpp parse", "yaml-cpp peak / size");
        struct Program {
            std::uintmax_t mib;
            bool flow;
        };
        for (const Program program : {Program{1, false}, Program{6, false}, Program{16, false}, Program{16, true}}) {
            const std::uintmax_t mib = program.mib;
            const std::string path = (dir / ("program-" + std::to_string(mib) + ".yaml")).string();
            const std::uintmax_t bytes = std::min<std::uintmax_t>(mib << 20, quillon::kMaxProgramBytes);
            if (program.flow) writeFlowProgram(path, bytes);
            else writeProgram(path, bytes, 100);
            const double size = static_cast<double>(std::filesystem::file_size(path));
            std::vector<double> peaks, ratios, yamlPeaks;
            for (int r = 0; r < runs; ++r) {
                const Measure yaml = runChild("yaml", path);
                const Measure load = runChild("load", path);
                peaks.push_back(load.peakBytes / size);
                yamlPeaks.push_back(yaml.peakBytes / size);
                ratios.push_back(load.seconds / yaml.seconds);
            }
            const Spread p = spread(peaks), t = spread(ratios), y = spread(yamlPeaks);
            char a[64], b[64];
            std::snprintf(a, sizeof a, "%.2f (%.2f-%.2f)", p.median, p.min, p.max);
            std::snprintf(b, sizeof b, "%.2f (%.2f-%.2f)", t.median, t.min, t.max);
            std::printf("%-14s %-28s %-28s %.1f\n", (std::to_string(mib) + " MiB" + (program.flow ? " flow" : "")).c_str(),
                        a, b, y.median);
            const std::string shown = std::to_string(mib) + " MiB" + (program.flow ? " flow" : "");
            benchfigure::iterations("load peak / file size, " + shown, peaks, "<= 8");
            benchfigure::iterations("load / yaml-cpp parse, " + shown, ratios, "<= 1.3");
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_program_size: " << e.what() << "\n";
        code = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
}
