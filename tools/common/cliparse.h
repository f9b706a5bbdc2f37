// The console tools' command lines, read the same way by every tool: --help
// and --version answer and end with 0, any usage error ends with the tool's
// own setup code after CLI11's message.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

namespace quillon::cli {

// Nothing when the tool should go on; otherwise the code to exit with.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv, int usageExitCode)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return usageExitCode;
    }
    return std::nullopt;
}

}  // namespace quillon::cli
