#include "jsontext.h"

#include <nlohmann/json.hpp>

namespace quillon::service {

std::optional<nlohmann::json> parseJsonText(std::string_view text, std::string& why)
{
    if (text.find('\0') != std::string_view::npos) {
        why = "not JSON (a NUL byte in it)";
        return std::nullopt;
    }
    bool tooDeep = false;
    // The parser keeps its own stack, not the thread's: refusing the levels
    // beyond the limit here keeps every later walk of the document shallow.
    const nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, limit);
    } catch (const nlohmann::json::parse_error& e) {
        // A whole value with more after it is worth telling apart: a client
        // that sends two at once, or a mask with a tail.
        why = std::string(e.what()).find("expected end of input") != std::string::npos
                  ? "not JSON (more after the value, at byte " + std::to_string(e.byte) + ")"
                  : "not JSON";
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        // A number beyond any double (1E400) and the like.
        why = "not JSON (a value out of range)";
        return std::nullopt;
    }
    if (tooDeep) {
        why = "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";
        return std::nullopt;
    }
    if (doc.is_discarded()) {
        why = "not JSON";
        return std::nullopt;
    }
    return doc;
}

}  // namespace quillon::service
