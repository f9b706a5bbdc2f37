// Checks an input file on the handle it is then read from (Windows). Only a
// disk file is read: a pipe or a device could hold the reader for ever.
#include "inputfile.h"

#include "win_support.h"

namespace quillon {

namespace {

namespace win = platform::win;

// Uses a larger unit only when it divides evenly, so the stated limit is exact: 1048576 gives "1
// MiB", 2048 gives "2 KiB", 1536 stays "1536 bytes".
std::string limitText(std::uintmax_t bytes)
{
    if (bytes >= (std::uintmax_t{1} << 20) && bytes % (std::uintmax_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Opens `path` and checks it; an invalid handle with `why` when refused.
win::Handle openChecked(const std::string& path, std::uintmax_t maxBytes, std::string& why)
{
    const std::wstring wide = win::widen(path);
    // CreateFileW without backup semantics refuses a directory as access denied; asking first
    // gives a clearer reason.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        why = "a directory";
        return {};
    }
    win::Handle file(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "no such file" : win::errorText(error);
        return {};
    }
    LARGE_INTEGER size{};
    // The type comes before the size, since a pipe or a device has no meaningful file size.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        why = "not a regular file";
    } else if (!::GetFileSizeEx(file.get(), &size)) {
        why = "cannot be examined";
    } else if (static_cast<std::uintmax_t>(size.QuadPart) > maxBytes) {
        why = "larger than the " + limitText(maxBytes) + " limit";
    } else {
        return file;
    }
    return {};
}

}  // namespace

// Empty when openChecked accepts the file, as it sets `why` only on refusal. The file may change
// afterwards, so readInputFile checks again on its own handle.
std::string inputFileProblem(const std::string& path, std::uintmax_t maxBytes)
{
    std::string why;
    (void)openChecked(path, maxBytes, why);
    return why;
}

std::optional<std::string> readInputFile(const std::string& path, std::uintmax_t maxBytes, std::string& why)
{
    win::Handle file = openChecked(path, maxBytes, why);
    if (!file.valid()) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            why = "cannot be read";
            return std::nullopt;
        }
        // A successful read of 0 bytes is the end of the file; an empty file thus yields an empty
        // string, not nullopt.
        if (got == 0) break;
        text.append(buffer, got);
        // Writers share the file, so it can grow after the size check. Counting again here keeps
        // `text` from passing the limit by more than one buffer; exactly maxBytes is accepted.
        if (text.size() > maxBytes) {
            why = "larger than the " + limitText(maxBytes) + " limit";
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace quillon
