/*
 * Turns the text of a token file into a list of grants, each stored beside the SHA-256 digest of
 * its token, and finds the grant a presented token earns. load() reads the file and hands its text
 * to Tokens::parse(), which leaves a line's third word to Scope::parse(); the first fault refuses
 * the whole file. After that the entries are only read: check() goes through grant(), which hashes
 * what was presented and compares digests, so the plain token is not needed again.
 */
#include "tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "config.h"
#include "textsafety.h"

namespace quillon::service {

// An empty `boards` list means every board, so no `control:` text may end in one: `control:` with
// nothing behind it is refused for its empty name, not taken as plain `control`. Names are kept as
// written, neither trimmed nor looked up.
std::optional<Scope> Scope::parse(const std::string& text, std::string& why)
{
    if (text == "read") return Scope{false, {}};
    if (text == "control") return Scope{true, {}};
    const std::string prefix = "control:";
    if (text.rfind(prefix, 0) == 0) {
        Scope scope;
        std::string rest = text.substr(prefix.size());
        std::size_t start = 0;
        // `<=` gives a trailing comma one more round: for "a," `start` becomes 2, the size of the
        // text, and the empty name found there is refused.
        while (start <= rest.size()) {
            const auto comma = rest.find(',', start);
            const std::string board = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (board.empty()) {
                why = "an empty board name in scope '" + text + "'";
                return std::nullopt;
            }
            scope.boards.push_back(board);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return scope;
    }
    why = "the scope '" + text + "' is none of read, control, control:<board>,<board>";
    return std::nullopt;
}

// `control` is tested first because a `read` scope has an empty list too, which would otherwise
// count as every board.
bool Scope::controlsBoard(const std::string& board) const
{
    return control && (boards.empty() || std::find(boards.begin(), boards.end(), board) != boards.end());
}

// Gives the form Scope::parse() reads back: boards a and b become "control:a,b", an empty list
// plain "control".
std::string Scope::text() const
{
    if (!control) return "read";
    std::string out = "control";
    for (std::size_t i = 0; i < boards.size(); ++i) out += (i == 0 ? ":" : ",") + boards[i];
    return out;
}

Tokens::Digest Tokens::digest(std::string_view text)
{
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

std::optional<Tokens> Tokens::parse(const std::string& text, const std::string& source, std::string& error)
{
    Tokens tokens;
    std::set<std::string> labels;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = source + " line " + std::to_string(number);
        std::istringstream words(line);
        std::string label;
        std::string token;
        std::string scopeText;
        std::string extra;
        // '#' opens a comment only at the front of a line's first word. Behind a token it is read
        // as a scope and refused.
        if (!(words >> label) || label.front() == '#') continue;
        if (!(words >> token)) {
            error = where + ": expected '<label> <token>'";
            return std::nullopt;
        }
        // Stays at its default when the line has no third word: control of every board.
        Scope scope;
        if (words >> scopeText) {
            std::string why;
            const auto parsed = Scope::parse(scopeText, why);
            if (!parsed) {
                // `why` quotes the scope as it stands in the file, so bytes that are not UTF-8
                // must not be passed on with it.
                error = where + ": " + (isUtf8(why) ? why : std::string("the scope is not UTF-8 text"));
                return std::nullopt;
            }
            scope = *parsed;
        }
        if (words >> extra) {
            error = where + ": more than a label, a token and a scope";
            return std::nullopt;
        }
        // Checked before the steps below because their messages quote the label.
        if (!isUtf8(label) || std::any_of(label.begin(), label.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return u < 0x20 || u == 0x7F;
            })) {
            // A label is named in log lines and answers.
            error = where + ": the label is not UTF-8 text without control characters";
            return std::nullopt;
        }
        if (token.size() < kMinTokenLength) {
            error = where + " (" + label + "): the token is shorter than " + std::to_string(kMinTokenLength) +
                    " characters";
            return std::nullopt;
        }
        if (!labels.insert(label).second) {
            error = where + ": label '" + label + "' is used twice";
            return std::nullopt;
        }
        const Digest hashed = digest(token);
        // Earlier tokens survive only as digests, so a repeated token is found by comparing those.
        for (const auto& entry : tokens.entries) {
            if (CRYPTO_memcmp(entry.digest.data(), hashed.data(), hashed.size()) != 0) continue;
            // Which caller did what would no longer be known.
            error = where + " (" + label + "): the token of label '" + entry.grant.label + "' again";
            return std::nullopt;
        }
        tokens.entries.push_back({Grant{label, std::move(scope)}, hashed});
    }
    if (tokens.entries.empty()) {
        error = source + ": no token in the file";
        return std::nullopt;
    }
    return tokens;
}

std::optional<Tokens> Tokens::load(const std::string& path, std::string& error, std::string& warning)
{
    const auto text = readSecretFile(path, "token file", error, warning);
    if (!text) return std::nullopt;
    return parse(*text, "token file " + path, error);
}

std::optional<std::string> Tokens::check(std::string_view presented) const
{
    const auto found = grant(presented);
    if (!found) return std::nullopt;
    return found->label;
}

// Tokens::parse() refuses a repeated token, so at most one entry matches.
std::optional<Grant> Tokens::grant(std::string_view presented) const
{
    // Every entry is compared, whatever matched before.
    const Digest given = digest(presented);
    const Entry* found = nullptr;
    for (const auto& entry : entries) {
        const bool same = CRYPTO_memcmp(given.data(), entry.digest.data(), given.size()) == 0;
        if (same && found == nullptr) found = &entry;
    }
    if (found == nullptr) return std::nullopt;
    return found->grant;
}

}  // namespace quillon::service
