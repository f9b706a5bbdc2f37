// libFuzzer target: quillon-run's --board values. Any text either gives a
// reason, or a board whose parts are sound and which reads back as the same
// board from its canonical text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "boardspec.h"

namespace {

std::string canonical(const quillonrun::BoardSpec& spec) {
    std::string text = spec.id + "=" + quillonrun::typeName(spec.type) + ":" + spec.device;
    if (spec.relays != 0) text += ":" + std::to_string(spec.relays);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto spec = quillonrun::parseBoard(text, why);
    if (!spec) {
        if (why.empty()) __builtin_trap();
        return 0;
    }
    if (spec->id.empty() || spec->device.empty() || spec->type == NOBOARD) __builtin_trap();
    if (spec->relays < 0 || spec->relays > 16) __builtin_trap();
    std::string again;
    const auto back = quillonrun::parseBoard(canonical(*spec), again);
    if (!back || back->id != spec->id || back->type != spec->type || back->device != spec->device ||
        back->relays != spec->relays)
        __builtin_trap();
    return 0;
}
