/*
 * Finds bytes that are not well-formed UTF-8 and turns them, and control characters where asked,
 * into visible escapes. sequenceAt judges one character at a time, and the other functions step
 * through the text by the length it returns. The search functions report where the first bad byte
 * stands, escapeNonUtf8 rewrites only bad bytes, and quotedText and oneLine share escapeInto to
 * make bounded text for display. No state is kept between calls.
 */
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

// Writes up to `limit` characters of `text` to `out` with every control
// character and byte that is not UTF-8 escaped; with `quoting`, also quotes
// and backslashes. Returns where it stopped.
std::size_t escapeInto(std::string& out, std::string_view text, std::size_t limit, bool quoting)
{
    std::size_t at = 0;
    // The limit counts input characters, not output bytes; an escape or a multi-byte character
    // counts as one.
    for (std::size_t shown = 0; at < text.size() && shown < limit; ++shown) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = sequenceAt(text, at);
        if (length == 0) {
            hexByte(out, c);
            ++at;
            continue;
        }
        if (length > 1) {
            // C1 controls (U+0080 to U+009F) act on terminals as ESC does.
            if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
                hexByte(out, c);
                hexByte(out, static_cast<unsigned char>(text[at + 1]));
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
    // This is a byte offset into the input, so callers detect a cut by comparing it with the
    // text's size.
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
