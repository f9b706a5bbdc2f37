// Whole-file replacement that a crash cannot leave half done (Windows).
#include <atomic>
#include <string>

#include "platform.h"
#include "win_support.h"

namespace quillon::platform {

namespace {

std::string failure(const char* what, DWORD error) { return std::string(what) + " (" + win::errorText(error) + ")"; }

}  // namespace

std::string replaceFileAtomically(const std::string& path, const std::string& content, FileSharing)
{
    static std::atomic<unsigned> counter{0};
    std::wstring temp;
    win::Handle file;
    // CREATE_NEW: never write through a name someone else made.
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temp = win::widen(path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
                          std::to_string(counter.fetch_add(1)));
        file.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return failure("cannot be written", ::GetLastError());
    }
    if (!file.valid()) return failure("cannot be written", ::GetLastError());
    auto fail = [&](const char* what) {
        const DWORD error = ::GetLastError();
        file.reset();
        ::DeleteFileW(temp.c_str());
        return failure(what, error);
    };
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0) return fail("cannot be written");
        data += written;
        left -= written;
    }
    if (!::FlushFileBuffers(file.get())) return fail("cannot be written to disk");
    file.reset();
    // The new file takes the directory's inherited permissions, as the old
    // one had. Write-through: the rename is on disk when this returns.
    if (!::MoveFileExW(temp.c_str(), win::widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail("cannot be replaced");
    }
    return {};
}

}  // namespace quillon::platform
