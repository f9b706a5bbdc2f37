// Outside text (a file, a file name, a topic, a request) on its way into JSON,
// a topic, a log line or the web page. JSON and MQTT take UTF-8 only, and the
// JSON library throws on anything else, so every such text is either checked
// where it comes in or escaped where it is quoted. Log lines quote it with its
// control characters shown, so that a newline or a terminal escape in a topic
// cannot forge a line or repaint a terminal, and cut it short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// Where the first byte that is not part of well-formed UTF-8 stands (no
// overlong forms, no surrogates, nothing past U+10FFFF), or npos.
std::size_t invalidUtf8At(std::string_view text);
inline bool isUtf8(std::string_view text) { return invalidUtf8At(text) == std::string_view::npos; }
// The line (from 1) that holds the first byte that is not UTF-8; 0 when the
// whole text is UTF-8.
std::size_t invalidUtf8Line(std::string_view text);

// The text with each byte that is not well-formed UTF-8 written as "\xE9";
// valid text comes back as it was.
std::string escapeNonUtf8(std::string_view text);

// For a log line: the text in single quotes, control characters, quotes,
// backslashes and bytes that are not UTF-8 escaped ("\n", "\x1B", "\\"),
// characters that show nothing but reorder or hide text (bidi controls,
// zero widths, U+2028, the BOM) as "\u202E", and
// cut after `limit` characters with the size of the whole ("... (120000
// bytes)"). Always valid UTF-8, always one line.
std::string quotedText(std::string_view text, std::size_t limit = 200);

// A whole line as a log can take it: control characters, invisible ones and
// bytes that are not UTF-8 escaped as by quotedText (quotes and backslashes left as they
// are), cut after `limit` characters. Sound text comes back unchanged.
std::string oneLine(std::string_view text, std::size_t limit);

}  // namespace quillon
