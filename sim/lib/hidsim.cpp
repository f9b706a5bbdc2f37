// The simulated HID modules' state file, seen from quillon's side: the same
// format and lock code the library uses (usb_relay_codec), never a second copy.
#include "hidsim.h"

#include "report.h"
#include "simstate.h"

namespace quillon::sim {

bool writeHidState(const std::string& path, const std::vector<HidModule>& modules) {
    std::vector<usbrelay::SimModule> out;
    for (const auto& m : modules) {
        if (m.channels < 1 || m.channels > usbrelay::kMaxChannels ||
            m.state.size() > static_cast<std::size_t>(m.channels)) {
            return false;
        }
        usbrelay::SimModule s{m.serial, m.channels, 0, m.port};
        for (std::size_t i = 0; i < m.state.size(); ++i) {
            if (m.state[i] != 0) s.state = static_cast<std::uint8_t>(s.state | (1u << i));
        }
        out.push_back(std::move(s));
    }
    return usbrelay::writeSimState(path, out);
}

std::vector<HidModule> readHidState(const std::string& path) {
    std::vector<HidModule> out;
    auto modules = usbrelay::readSimState(path);
    if (!modules) return out;
    for (const auto& s : *modules) {
        HidModule m{s.serial, s.channels, {}, s.port};
        for (int i = 0; i < s.channels; ++i) m.state.push_back((s.state >> i) & 1);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace quillon::sim
