// quillon-sim --dir: the link directory, made when it is missing.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "lab.h"

namespace quillon::sim {

std::string Lab::prepareDirectory(const std::string& dir)
{
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    if (error) return "cannot create " + parent.string() + ": " + error.message();
    // Made with its final mode at once: no moment in which others may put
    // a link in it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + dir + ": " + std::strerror(errno);
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return "cannot use " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return dir + " is not a directory";
    return {};
}

}  // namespace quillon::sim
