/*
 * Finds out which machine this is, by system call for the name and from a file for the id, with a
 * fixed answer where either fails.
 */
#include "../platform.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>

namespace quillon::service::platform {

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer, so a cut name still ends in its zero.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string machineId(const std::string& path)
{
    std::ifstream in(path);
    std::string id;
    if (!in || !std::getline(in, id)) return {};
    const bool valid = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    return valid ? id : std::string();
}

}  // namespace quillon::service::platform
