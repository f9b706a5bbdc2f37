// libFuzzer target: arbitrary text through load, validation, parsing and
// pairing. Any exception that escapes the Interpreter aborts the run, and so
// does a crash or a hang. A text that begins with a key of a mapping is also
// loaded through yaml-cpp's tree (a cycle under a key nothing looks up sends
// it there), and both loads must leave the same behind.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "interpreter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A failed validation writes its message to standard output; keep the
    // fuzzer's own output readable.
    std::cout.setstate(std::ios::badbit);
    return 0;
}

namespace {

constexpr std::string_view kCycle = "fuzz_cycle_9";

// Everything a load leaves behind, as one text.
std::string outcome(Interpreter& interp) {
    std::ostringstream s;
    s << interp.get_errorString() << "\n";
    for (const config& c : interp.get_conf()) s << c.id << " " << c.relaynumber << " " << c.timebase << " " << c.loop << "\n";
    for (const boardprogram& bp : interp.get_boardprogram()) {
        s << bp.id << " " << bp.steps.size() << "\n";
        for (const inst& in : bp.program) {
            s << in.function << " " << in.stringparameter << " " << in.intparameter << " [";
            for (const auto v : in.arrayparameter) s << v << ",";
            s << "]\n";
        }
        for (const auto& step : bp.steps) s << static_cast<int>(step.kind) << step.relay << step.on;
    }
    return s.str();
}

// A first line "name: ..." of letters and digits: a prepended key leaves the
// rest of the document as it was.
bool startsWithAKey(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9'))) ++i;
    return i > 0 && text.substr(i, 2) == ": " && text.find(kCycle) == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool started = false;
    Interpreter interp(Interpreter::FromText{text}, &started);
    const std::string error = interp.get_errorString();
    const auto programs = interp.get_boardprogram();
    // A load either fails with a message and leaves nothing, or succeeds.
    if (!error.empty() && (!programs.empty() || !interp.get_conf().empty())) __builtin_trap();
    if (startsWithAKey(text)) {
        const std::string tree = std::string(kCycle) + ": &" + std::string(kCycle) + " [*" + std::string(kCycle) + "]\n" +
                                 std::string(text);
        Interpreter reference(Interpreter::FromText{tree}, &started);
        if (outcome(interp) != outcome(reference)) __builtin_trap();
    }
    interp.match_conf_prog();
    // Nothing is bound, so nothing may start.
    if (interp.create_thread() != -1 || interp.threads_running()) __builtin_trap();
    return 0;
}
