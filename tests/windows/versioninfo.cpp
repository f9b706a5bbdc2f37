// Prints the version resource of each file named, one line each, as
// Windows' own file properties read it:
//   ProductName|ProductVersion|FileVersion|CompanyName|FileDescription|a.b.c.d
// (the last the fixed file version), or "none" for a file without one.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* text)
{
    // This first call only measures. With -1 as the input length the count includes the
    // terminating null, so "abc" gives 4 and the string is made 3 long; a failed conversion gives
    // 0 and an empty string.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    // The n bytes written include the null, which lands on the string's own terminator. Empty text
    // gives n = 1 and needs no second call.
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string field(const std::vector<BYTE>& data, const wchar_t* name)
{
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT size = 0;
    // Only the one string table named in the key is asked, so a file that keeps its strings under
    // another language or code page prints "-", as does a missing field. The value points into
    // data, hence the copy made by narrow.
    if (!::VerQueryValueW(data.data(), key.c_str(), &value, &size) || size == 0) return "-";
    return narrow(static_cast<const wchar_t*>(value));
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(argv[i], &ignored);
        std::vector<BYTE> data(size);
        if (size == 0 || !::GetFileVersionInfoW(argv[i], 0, size, data.data())) {
            std::puts("none");
            continue;
        }
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        std::string numbers = "-";
        // Each 32-bit half packs two numbers: 0x00020005 in dwFileVersionMS prints as "2.5".
        if (::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr)
            numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                      "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
        std::printf("%s|%s|%s|%s|%s|%s\n", field(data, L"ProductName").c_str(), field(data, L"ProductVersion").c_str(),
                    field(data, L"FileVersion").c_str(), field(data, L"CompanyName").c_str(),
                    field(data, L"FileDescription").c_str(), numbers.c_str());
    }
    return 0;
}
