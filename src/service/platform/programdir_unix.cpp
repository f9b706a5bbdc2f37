/*
 * Finds the running executable's directory through Linux's /proc/self/exe link; a failed read
 * gives an empty string.
 */
#include "../platform.h"

#include <filesystem>
#include <system_error>

namespace quillon::service::platform {

std::string programDirectory()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

}  // namespace quillon::service::platform
