// Device discovery against its floor: scanBoard over N simulated serial boards
// and two simulated HID modules, next to the bare cost of the same work done
// plainly: opening, configuring and closing the same N ports with serialib and
// enumerating the same two modules through the HID library, as any program
// that lists them must. What is left is what discovery adds (the modules'
// stable indexes, the list it hands over). Prints medians and their ratio.
//
//   hid_scan_bench [samples]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "discovery.h"
#include "figure.h"
#include "hidsim.h"
#include "serialib.h"
#include "simboard.h"
#include "usb_relay_device.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Prints one table row per port count, growing a single set of simulated boards from row to row
// and timing both measurements over the same candidate paths. A scratch directory named after the
// process id holds the module state and the links to the boards' devices. A wrong device count is
// reported and makes the exit code 1, but the timing still goes on.
double medianMicros(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count gives the upper of the two middle values: 300 samples yield index 150, the
    // 151st smallest.
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <typename F>
double timeOnce(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    // A directory of this run's own: a name another program could have
    // made first would let it put its own entries among the ports scanned.
    std::string pattern = (fs::temp_directory_path() / "quillon-scan-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a private directory\n");
        return 1;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "ports");
    const std::string modules = (dir / "modules.yaml").string();
    if (!quillon::sim::writeHidState(modules, {{"ABCDE", 2, {}}, {"QWERT", 8, {}}})) {
        std::fprintf(stderr, "cannot write %s\n", modules.c_str());
        return 1;
    }
    ::setenv("USB_RELAY_SIM", modules.c_str(), 1);

    std::printf("scanBoard vs bare open+configure+close and HID enumeration, median of %d runs (microseconds)\n",
                samples);
    std::printf("%6s %10s %10s %10s %8s\n", "ports", "scan", "bare", "overhead", "ratio");
    std::vector<std::unique_ptr<quillon::sim::SimBoard>> boards;
    int failures = 0;
    for (int ports : {0, 4, 16}) {
        while (static_cast<int>(boards.size()) < ports) {
            quillon::sim::BoardConfig c;
            c.kind = quillon::sim::BoardKind::Alder;
            boards.push_back(std::make_unique<quillon::sim::SimBoard>(c));
            fs::create_symlink(boards.back()->devicePath(),
                               dir / "ports" / ("alder-" + std::to_string(boards.size())));
        }
        quillon::ScanSources sources;
        sources.candidates = quillon::serialPortCandidates((dir / "no-dev").string(),
                                                           (dir / "ports").string());
        sources.enumerate = usb_relay_device_enumerate;

        const onlinedev check = quillon::scanBoard(sources);
        if (check.size() != static_cast<std::size_t>(ports) + 2) {
            std::fprintf(stderr, "scan listed %zu devices, expected %d\n", check.size(),
                         ports + 2);
            ++failures;
        }

        std::vector<double> scan, bare, ratios;
        serialib port;
        for (int i = 0; i < samples; ++i) {
            // Interleaved, so that drift of the machine hits both alike.
            scan.push_back(timeOnce([&] { (void)quillon::scanBoard(sources); }));
            bare.push_back(timeOnce([&] {
                for (const auto& p : sources.candidates) {
                    (void)port.openDevice(p.c_str(), 115200, SERIAL_DATABITS_8, SERIAL_PARITY_NONE,
                                          SERIAL_STOPBITS_1);
                    port.closeDevice();
                }
                (void)usb_relay_init();
                std::size_t listed = 0;
                for (auto* m = usb_relay_device_enumerate(); m != nullptr; m = m->next) ++listed;
                if (listed != 2) ++failures;
            }));
            ratios.push_back(scan.back() / bare.back());
        }
        benchfigure::samples("discovery of " + std::to_string(ports) + " ports + 2 HID modules / bare open+enumerate",
                             ratios, "-");
        const double s = medianMicros(scan), b = medianMicros(bare);
        std::printf("%6d %10.1f %10.1f %10.1f %8.2f\n", ports, s, b, s - b, s / b);
    }
    boards.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return failures == 0 ? 0 : 1;
}
