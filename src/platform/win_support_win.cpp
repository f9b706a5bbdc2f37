/*
 * Converts text between UTF-8 and the wide form, checks serial port names and words system errors.
 * The functions share no state and need no order of calls. A conversion that cannot be sized and a
 * refused port name both come back as an empty string, while errorText falls back to the error's
 * number.
 */
#include "win_support.h"

#include <cctype>

namespace quillon::platform::win {

std::wstring widen(const std::string& text)
{
    if (text.empty()) return {};
    // The first call has no buffer and only asks for the size; the second fills the string. With
    // the length passed explicitly, no terminator is counted, so none ends up inside the result.
    // narrow works the same way.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                          nullptr);
    return out;
}

std::string comPortPath(const std::string& name)
{
    std::string port = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    // Four to six characters leave one to three digits after "COM", and refusing a leading 0 makes
    // the range 1 to 999: "\\.\com12" is cut to "com12" and returned as "\\.\COM12", while "COM0"
    // and "COM1000" give "".
    if (port.size() < 4 || port.size() > 6 || port[3] == '0') return {};
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(port[i])) != "COM"[i]) return {};
    }
    for (std::size_t i = 3; i < port.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(port[i])) == 0) return {};
    }
    return "\\\\.\\COM" + port.substr(3);
}

std::string errorText(DWORD error)
{
    char* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it must be released with LocalFree once copied.
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : std::string();
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) return "system error " + std::to_string(error);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace quillon::platform::win
