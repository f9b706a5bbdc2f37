#include "textsafety.h"

namespace quillon {

namespace {

// The length of the well-formed sequence at `at`, or 0.
std::size_t sequenceAt(std::string_view text, std::size_t at)
{
    // Plain char may be signed, and a lead such as 0xC2 would then compare as negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // These bounds apply to the second byte only; later ones may span 80 to BF. E0 80 80 fails
    // because 80 is below A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        // A continuation byte, C0, C1 or anything above F4 cannot start a character.
        return 0;
    }
    // Must precede the reads below: E2 82 at the end of the text needs 3 bytes and has 2.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// 0x9B is written as \x9B, high half first.
void hexByte(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0x0F];
}

}  // namespace

std::size_t invalidUtf8At(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) return at;
        at += length;
    }
    return std::string_view::npos;
}

std::size_t invalidUtf8Line(std::string_view text)
{
    const std::size_t at = invalidUtf8At(text);
    if (at == std::string_view::npos) return 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < at; ++i) line += text[i] == '\n' ? 1 : 0;
    return line;
}

std::string escapeNonUtf8(std::string_view text)
{
    if (isUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) {
            hexByte(out, static_cast<unsigned char>(text[at]));
            // Skips just one byte, so a good character after a broken lead survives: E2 41 becomes
            // \xE2A.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

namespace {

// The code point of a well-formed sequence of `length` bytes at `at`.
char32_t codePoint(std::string_view text, std::size_t at, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    if (length == 2) return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    if (length == 3) return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

// Characters that show nothing yet change what a reader sees: bidi
// overrides and isolates (U+202E turns "exe.txt" into "txt.exe"), zero
// widths, the line and paragraph separators some viewers break lines at,
// the byte order mark, the soft hyphen, and C1 controls, which act on
// terminals as ESC does.
bool invisible(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

void codePointEscape(std::string& out, char32_t c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0x0F];
}

// Writes up to `limit` characters of `text` to `out` with every control
// character and byte that is not UTF-8 escaped; with `quoting`, also quotes
// and backslashes. Returns where it stopped.
std::size_t escapeInto(std::string& out, std::string_view text, std::size_t limit, bool quoting)
{
    std::size_t at = 0;
    for (std::size_t shown = 0; at < text.size() && shown < limit; ++shown) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) {
            hexByte(out, c);
            ++at;
            continue;
        }
        if (length > 1) {
            const char32_t point = codePoint(text, at, length);
            if (point <= 0x9F) {
                // C1 controls, as the bytes they are.
                hexByte(out, c);
                hexByte(out, static_cast<unsigned char>(text[at + 1]));
            } else if (invisible(point)) {
                codePointEscape(out, point);
            } else {
                out.append(text.substr(at, length));
            }
            at += length;
            continue;
        }
        ++at;
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += quoting ? "\\\\" : "\\"; break;
        case '\'': out += quoting ? "\\'" : "'"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                hexByte(out, c);
            else
                out += static_cast<char>(c);
        }
    }
    return at;
}

}  // namespace

// With a limit of 3, abcdef becomes 'abc'... (6 bytes); the note stands outside the quotes.
std::string quotedText(std::string_view text, std::size_t limit)
{
    std::string out = "'";
    const std::size_t at = escapeInto(out, text, limit, true);
    out += "'";
    if (at < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string oneLine(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(text.size());
    const std::size_t at = escapeInto(out, text, limit, false);
    if (at < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace quillon
