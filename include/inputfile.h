// Input files read whole (relay programs): only a regular file of a bounded
// size is read. A FIFO or a device would hold the reader for ever or never
// end, and a program of hundreds of megabytes takes gigabytes to parse (the
// window would be killed for want of memory): both are refused before a byte
// is read, with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon {

// Far beyond any program written by hand or generated for a day's run (a
// 16-relay step is about 40 bytes).
inline constexpr std::uintmax_t kMaxProgramBytes = std::uintmax_t{16} << 20;

// Empty when `path` names a regular file of at most `maxBytes` that can be
// opened for reading; otherwise why not ("no such file", "too many levels of
// symbolic links", "not a regular file", "larger than the 16 MiB limit").
// Never blocks, whatever the path names.
std::string inputFileProblem(const std::string& path, std::uintmax_t maxBytes);

// The whole text of `path` under the same rules, read from the descriptor
// that was checked (never more than `maxBytes`, even if the file grows), or
// nullopt with the reason in `why`.
std::optional<std::string> readInputFile(const std::string& path, std::uintmax_t maxBytes, std::string& why);

}  // namespace quillon
