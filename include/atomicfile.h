// Replacing a whole file so that a crash at any moment leaves either the old
// file or the new one (the bench file and the service's state use it).
#pragma once

#include <string>

namespace quillon {

// "" on success, else what failed, in words.
std::string replaceFileAtomically(const std::string& path, const std::string& content);

}  // namespace quillon
