#include "tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "inputfile.h"
#include "textsafety.h"

namespace quillon::service {

namespace {

// A token file holds a line per client: a few kilobytes at most.
constexpr std::uintmax_t kMaxTokenFileBytes = 64 * 1024;

}  // namespace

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
        std::string extra;
        if (!(words >> label) || label.front() == '#') continue;
        if (!(words >> token)) {
            error = where + ": expected '<label> <token>'";
            return std::nullopt;
        }
        if (words >> extra) {
            error = where + ": more than a label and a token";
            return std::nullopt;
        }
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
        for (const auto& entry : tokens.entries) {
            if (CRYPTO_memcmp(entry.digest.data(), hashed.data(), hashed.size()) != 0) continue;
            // Which caller did what would no longer be known.
            error = where + " (" + label + "): the token of label '" + entry.label + "' again";
            return std::nullopt;
        }
        tokens.entries.push_back({label, hashed});
    }
    if (tokens.entries.empty()) {
        error = source + ": no token in the file";
        return std::nullopt;
    }
    return tokens;
}

std::optional<Tokens> Tokens::load(const std::string& path, std::string& error, std::string& warning)
{
    namespace fs = std::filesystem;
    std::string why;
    const auto text = readInputFile(path, kMaxTokenFileBytes, why);
    if (!text) {
        error = "token file " + path + ": " + why;
        return std::nullopt;
    }
    std::error_code ec;
    const auto perms = fs::status(path, ec).permissions();
    if (!ec && (perms & (fs::perms::others_read | fs::perms::group_read)) != fs::perms::none)
        warning = "token file " + path + " may be read by other users; make it mode 0600 or 0640";
    return parse(*text, "token file " + path, error);
}

std::optional<std::string> Tokens::check(std::string_view presented) const
{
    // Every entry is compared, whatever matched before.
    const Digest given = digest(presented);
    const Entry* found = nullptr;
    for (const auto& entry : entries) {
        const bool same = CRYPTO_memcmp(given.data(), entry.digest.data(), given.size()) == 0;
        if (same && found == nullptr) found = &entry;
    }
    if (found == nullptr) return std::nullopt;
    return found->label;
}

}  // namespace quillon::service
