// The link directory on Windows, made when it is missing. A directory under
// the user's profile (%LOCALAPPDATA%, %TEMP%) inherits the profile's access
// list, which lets only that user (and the administrators) write in it: it
// needs no mode of its own, as it does on Unix.
#include <filesystem>
#include <system_error>

#include "lab.h"

namespace quillon::sim {

std::string Lab::prepareDirectory(const std::string& dir)
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::u8path(dir);
    std::filesystem::create_directories(path, error);
    if (error) return "cannot create " + dir + ": " + error.message();
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error) return "cannot use " + dir + ": " + error.message();
    if (status.type() != std::filesystem::file_type::directory) return dir + " is not a directory";
    return {};
}

}  // namespace quillon::sim
