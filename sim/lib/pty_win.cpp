// Windows has no pseudo-terminal a program could open as a COM port: its
// simulated boards are on lines inside the process (inprocesswire.cpp).
#include <system_error>

#include "wire.h"

namespace quillon::sim::detail {

bool terminalsAvailable() { return false; }

std::unique_ptr<Wire> openTerminalWire()
{
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            "pseudo-terminals (this system has none; use an in-process line)");
}

}  // namespace quillon::sim::detail
