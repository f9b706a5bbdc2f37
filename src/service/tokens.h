// The HTTP API's bearer tokens: a file of `<label> <token> [scope]` lines. Only a
// digest of each token is kept, and a presented token is checked against
// every digest, so the time a check takes tells nothing of how much of a
// token was right, nor of its length.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::service {

// The shortest token taken: a guessable one would be no lock.
inline constexpr std::size_t kMinTokenLength = 16;

// What a token may do: `read` (look only), `control` (everything, the
// default, as before scopes existed) or `control:<board>,<board>` (look
// at everything, switch those boards only; programs may span boards, so
// they are not theirs to start or stop).
struct Scope {
    bool control = true;
    std::vector<std::string> boards;  // empty: every board

    // nullopt with `why` when the text is none of the forms above.
    static std::optional<Scope> parse(const std::string& text, std::string& why);
    bool controlsBoard(const std::string& board) const;
    bool controlsAll() const { return control && boards.empty(); }
    std::string text() const;
};

// Who presented a token and what it may do.
struct Grant {
    std::string label;
    Scope scope;
};

class Tokens {
public:
    // Parses the text of a token file: one `<label> <token> [scope]` per
    // line (whitespace between), `#` comments and blank lines ignored. The
    // error names the line, never a token.
    static std::optional<Tokens> parse(const std::string& text, const std::string& source, std::string& error);
    // Reads a token file; `warning` is set when others may read it.
    static std::optional<Tokens> load(const std::string& path, std::string& error, std::string& warning);

    // The label of the token presented, or nullopt when it is none of them.
    std::optional<std::string> check(std::string_view presented) const;
    // The label and scope of the token presented, or nullopt.
    std::optional<Grant> grant(std::string_view presented) const;
    std::size_t size() const { return entries.size(); }

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest digest(std::string_view text);
    struct Entry {
        Grant grant;
        Digest digest;
    };
    std::vector<Entry> entries;
};

}  // namespace quillon::service
