// JSON from outside (an MQTT payload, an HTTP body, a retained config),
// read whole and no deeper than a command ever is. The JSON library reads
// a NUL as the end of its input and keeps what came before, so a mask
// followed by a NUL and garbage would be carried out; and a document nested
// thousands deep is parsed fine but overflows a thread's stack wherever it
// is later walked by recursion (dump(), comparison). Both are refused here,
// before anything sees the document.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quillon::service {

// Levels of arrays and objects a text may nest: a board state body is
// {"relays": {...}}, two.
inline constexpr int kMaxJsonDepth = 8;

// The document, or nullopt with why: "not JSON", a NUL byte or anything but
// blanks after the value, or nesting deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parseJsonText(std::string_view text, std::string& why);

}  // namespace quillon::service
