// libFuzzer target: the simulated modules' state file. Any text either fails
// to parse or parses to modules that format back to a file which parses to
// the same modules and formats to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "simstate.h"

namespace {

bool sameModules(const std::vector<usbrelay::SimModule>& a, const std::vector<usbrelay::SimModule>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].serial != b[i].serial || a[i].channels != b[i].channels || a[i].state != b[i].state) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto modules = usbrelay::parseSimState(text);
    if (!modules) return 0;
    for (const auto& m : *modules) {
        if (!usbrelay::isValidSimModule(m)) __builtin_trap();
    }
    const std::string formatted = usbrelay::formatSimState(*modules);
    const auto again = usbrelay::parseSimState(formatted);
    if (!again || !sameModules(*modules, *again)) __builtin_trap();
    if (usbrelay::formatSimState(*again) != formatted) __builtin_trap();
    return 0;
}
