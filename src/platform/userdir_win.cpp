// The current user, a directory only that user may use, and where this
// user's files go (Windows: under %LOCALAPPDATA%).
#include <cstdlib>
#include <memory>
#include <string>

#include "platform.h"
#include "win_support.h"

#include <sddl.h>
#include <shlobj.h>

namespace quillon::platform {

namespace {

// The user this process runs as, as a security identifier; empty when the
// process token cannot be read.
std::unique_ptr<unsigned char[]> currentUserSid()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
    win::Handle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return nullptr;
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return nullptr;
    return buffer;
}

PSID sidOf(const std::unique_ptr<unsigned char[]>& user)
{
    return reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
}

std::string localAppData()
{
    const wchar_t* given = ::_wgetenv(L"LOCALAPPDATA");
    if (given != nullptr && given[0] != L'\0') return win::narrow(given);
    PWSTR known = nullptr;
    std::string path;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK) path = win::narrow(known);
    ::CoTaskMemFree(known);
    return path;
}

}  // namespace

unsigned long currentUserId()
{
    // The user's relative id, the last part of the identifier: unique among
    // the accounts of one machine or domain, as a Unix user id is.
    const auto user = currentUserSid();
    if (!user) return 0;
    const PSID sid = sidOf(user);
    const UCHAR parts = *::GetSidSubAuthorityCount(sid);
    return parts == 0 ? 0 : static_cast<unsigned long>(*::GetSidSubAuthority(sid, parts - 1U));
}

PrivateDir preparePrivateDir(const std::string& path)
{
    const auto user = currentUserSid();
    if (!user) return PrivateDir::Failed;
    const std::wstring wide = win::widen(path);
    // Made with an access list of its own (this user, full control; nothing
    // inherited), so that a directory under a shared folder is this user's
    // alone, as mode 0700 is on Unix.
    LPWSTR sidText = nullptr;
    if (!::ConvertSidToStringSidW(sidOf(user), &sidText)) return PrivateDir::Failed;
    const std::wstring descriptor = std::wstring(L"D:P(A;OICI;FA;;;") + sidText + L")";
    ::LocalFree(sidText);
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &security,
                                                                nullptr)) {
        return PrivateDir::Failed;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    const BOOL made = ::CreateDirectoryW(wide.c_str(), &attributes);
    const DWORD error = made ? ERROR_SUCCESS : ::GetLastError();
    ::LocalFree(security);
    if (!made && error != ERROR_ALREADY_EXISTS) return PrivateDir::Failed;

    // A link (symbolic link or junction) planted under the name must not
    // redirect our files elsewhere, and a directory someone else made is
    // not ours to fill.
    const DWORD found = ::GetFileAttributesW(wide.c_str());
    if (found == INVALID_FILE_ATTRIBUTES) return PrivateDir::Failed;
    if ((found & FILE_ATTRIBUTE_DIRECTORY) == 0 || (found & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return PrivateDir::Foreign;
    }
    DWORD size = 0;
    (void)::GetFileSecurityW(wide.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &size);
    if (size == 0) return PrivateDir::Failed;
    auto owned = std::make_unique<unsigned char[]>(size);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!::GetFileSecurityW(wide.c_str(), OWNER_SECURITY_INFORMATION, owned.get(), size, &size) ||
        !::GetSecurityDescriptorOwner(owned.get(), &owner, &defaulted) || owner == nullptr) {
        return PrivateDir::Failed;
    }
    return ::EqualSid(owner, sidOf(user)) ? PrivateDir::Ready : PrivateDir::Foreign;
}

std::string userBaseDir(UserBase)
{
    // Settings and state both stay on this machine: a bench file names this
    // machine's ports, the record of started boards this machine's boards.
    return localAppData();
}

std::string machineStateDir()
{
    // No installer makes a place shared by every user yet: each user's
    // record is that user's own.
    return {};
}

bool mayWriteDir(const std::string& path)
{
    const DWORD found = ::GetFileAttributesW(win::widen(path).c_str());
    return found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (found & FILE_ATTRIBUTE_READONLY) == 0;
}

std::string deviceDirPath()
{
    const std::string base = localAppData();
    return base.empty() ? std::string() : base + "\\quillon-sim";
}

}  // namespace quillon::platform
