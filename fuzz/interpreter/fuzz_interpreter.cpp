// libFuzzer target: arbitrary text through load, validation, parsing and
// pairing. Any exception that escapes the Interpreter aborts the run, and so
// does a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string_view>

#include "interpreter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A failed validation writes its message to standard output; keep the
    // fuzzer's own output readable.
    std::cout.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool started = false;
    Interpreter interp(Interpreter::FromText{text}, &started);
    const std::string error = interp.get_errorString();
    const auto programs = interp.get_boardprogram();
    // A load either fails with a message and leaves nothing, or succeeds.
    if (!error.empty() && (!programs.empty() || !interp.get_conf().empty())) __builtin_trap();
    interp.match_conf_prog();
    // Nothing is bound, so nothing may start.
    if (interp.create_thread() != -1 || interp.threads_running()) __builtin_trap();
    return 0;
}
