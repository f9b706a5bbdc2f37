// Outside text on its way to JSON, topics and log lines: what is UTF-8 and
// what is not, and how each is shown.
#include <gtest/gtest.h>

#include <string>

#include "textsafety.h"

namespace {

// Runs tables of byte strings through the functions that make outside text presentable and
// compares the results exactly. Each Utf8Case pairs an input with the offset of its first invalid
// byte and its escaped form. The later tests cover quotedText, which adds quotes and a length
// limit, and oneLine, which limits and escapes but leaves quotes and backslashes alone.
struct Utf8Case {
    const char* what;
    std::string text;
    std::size_t invalidAt;  // npos: all of it is UTF-8
    std::string escaped;
};

TEST(TextSafety, Utf8IsRecognisedAndTheRestEscaped) {
    const auto npos = std::string::npos;
    // The offset points at the start of a bad sequence, even when the fault shows only in a later
    // byte: "ab" followed by a cut-off character gives 2. Escaping goes byte by byte and picks up
    // valid text again right after, so E9 is escaped while the C3 A9 behind it stays.
    const Utf8Case cases[] = {
        {"ascii", "pump 1", npos, "pump 1"},
        {"two-byte", "caf\xC3\xA9", npos, "caf\xC3\xA9"},
        {"three and four bytes", "\xE2\x82\xAC \xF0\x9F\x94\x8C", npos, "\xE2\x82\xAC \xF0\x9F\x94\x8C"},
        {"latin-1", "caf\xE9", 3, "caf\\xE9"},
        {"lone continuation", "a\x80z", 1, "a\\x80z"},
        {"cut short at the end", "ab\xE2\x82", 2, "ab\\xE2\\x82"},
        {"overlong slash", "\xC0\xAF", 0, "\\xC0\\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF", 0, "\\xE0\\x80\\xAF"},
        {"surrogate", "\xED\xA0\x80", 0, "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, "\\xF4\\x90\\x80\\x80"},
        {"never a lead byte", "\xFF", 0, "\\xFF"},
        {"valid after invalid", "\xE9\xC3\xA9", 0, "\\xE9\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quillon::invalidUtf8At(c.text), c.invalidAt);
        EXPECT_EQ(quillon::isUtf8(c.text), c.invalidAt == npos);
        const std::string escaped = quillon::escapeNonUtf8(c.text);
        EXPECT_EQ(escaped, c.escaped);
        EXPECT_TRUE(quillon::isUtf8(escaped));
    }
    EXPECT_EQ(quillon::invalidUtf8Line("a\nb\nc\xE9\nd"), 3u);
    EXPECT_EQ(quillon::invalidUtf8Line("a\nb\n"), 0u);
}

TEST(TextSafety, QuotedTextIsOneLineOfBoundedLength) {
    // Some literals are split in two because a hex escape in C++ takes in every hex digit that
    // follows: "\x9B31m" would not end after 9B.
    const std::pair<std::string, std::string> cases[] = {
        {"pump", "'pump'"},
        {"x\nquillond: error: forged", "'x\\nquillond: error: forged'"},
        {"\x1B[2J\r\t", "'\\x1B[2J\\r\\t'"},
        {"it's a \\", "'it\\'s a \\\\'"},
        {"caf\xE9 caf\xC3\xA9", "'caf\\xE9 caf\xC3\xA9'"},
        {"\xC2\x9B" "31m", "'\\xC2\\x9B31m'"},  // the one-character escape sequence introducer
        {"\x7F", "'\\x7F'"},
        // What shows nothing but reorders or hides the text around it.
        {"evil\xE2\x80\xAEtxt.exe", "'evil\\u202Etxt.exe'"},            // right-to-left override
        {"a\xE2\x81\xA6" "b\xE2\x81\xA9" "c", "'a\\u2066b\\u2069c'"},      // an isolate and its end
        {"zero\xE2\x80\x8Bwidth\xE2\x80\x8F", "'zero\\u200Bwidth\\u200F'"},
        {"line\xE2\x80\xA8sep", "'line\\u2028sep'"},
        {"\xEF\xBB\xBF" "bom \xC2\xADsoft \xD8\x9C", "'\\uFEFFbom \\u00ADsoft \\u061C'"},
        {"\xC2\xA0\xE2\x80\x94\xE2\x82\xAC", "'\xC2\xA0\xE2\x80\x94\xE2\x82\xAC'"},  // visible ones stay
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quillon::quotedText(text), quoted);

    const std::string huge(120000, 'a');
    const std::string cut = quillon::quotedText(huge);
    // The closing quote comes before the dots, and the size given is that of the whole input.
    EXPECT_EQ(cut, "'" + std::string(200, 'a') + "'... (120000 bytes)");
    // The limit applies before escaping: three newlines are kept and become six characters.
    EXPECT_EQ(quillon::quotedText(std::string(10, '\n'), 3), "'\\n\\n\\n'... (10 bytes)");
    // A cut never splits a character.
    std::string euros;
    // Each sign takes three bytes and 200 is not a multiple of three, so a plain cut at byte 200
    // would leave two bytes of the 67th.
    for (int i = 0; i < 300; ++i) euros += "\xE2\x82\xAC";
    EXPECT_TRUE(quillon::isUtf8(quillon::quotedText(euros)));
}

TEST(TextSafety, OneLineEscapesOnlyWhatCouldForgeOrBreakALine) {
    // Text that was quoted earlier passes unchanged, so it is not escaped twice.
    const std::pair<std::string, std::string> cases[] = {
        {"ignored 'a\\b': it's fine", "ignored 'a\\b': it's fine"},
        {"x\nquillond: error: forged", "x\\nquillond: error: forged"},
        {"bell\a caf\xE9 \x1B]0;title\x07", "bell\\x07 caf\\xE9 \\x1B]0;title\\x07"},
        {"program \xE2\x80\xAEnur", "program \\u202Enur"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(quillon::oneLine(text, 100), line);
    EXPECT_EQ(quillon::oneLine(std::string(50, 'z'), 10), std::string(10, 'z') + "... (50 bytes)");
}

}  // namespace
