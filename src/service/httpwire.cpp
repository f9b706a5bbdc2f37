/*
 * Turns the bytes of an HTTP/1.x request into a Request and a Response back into bytes.
 * parseHead() fills in the request line and headers, framingOf() reads those headers to settle how
 * the body is delimited, and ChunkedDecoder::feed() unpacks a chunked body across as many calls as
 * it takes. Each reports how far it got or why it refused, and the `used` counts tell the caller
 * which bytes to drop before going on. In the other direction serialize() writes the head, with
 * the body unless it is streamed or left out, and chunk() wraps the pieces of a stream. The
 * decoder is the one part that keeps state between calls.
 */
#include "httpwire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillon::service::http {

namespace {

bool sameWord(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    // The casts matter: tolower() is undefined for a negative value, which a plain char above 0x7F
    // can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Strips blanks and tabs alone, so a stray CR or LF stays in the text for the callers' own checks
// to find. The result is a view into the caller's text.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// RFC 9110 token characters: what a method and a header name are made of.
bool isToken(std::string_view text)
{
    if (text.empty()) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Every value of a header that may be a list, split at commas and trimmed;
// `empty` tells whether one of them was empty (a header with no value, or
// "a,,b"), which a length or a transfer coding may not be.
std::vector<std::string> listValues(const Request& request, std::string_view name, bool* empty = nullptr)
{
    std::vector<std::string> out;
    for (const auto& h : request.headers) {
        if (!sameWord(h.name, name)) continue;
        std::string_view rest = h.value;
        // An empty value never enters the loop below, so it has to be flagged here.
        if (rest.empty() && empty != nullptr) *empty = true;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view item = trim(rest.substr(0, comma));
            if (!item.empty()) out.emplace_back(item);
            else if (empty != nullptr) *empty = true;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // With "5," the item "5" leaves nothing after the comma and the loop ends, so the
            // empty item behind a trailing comma is noted here.
            if (comma != std::string_view::npos && rest.empty() && empty != nullptr) *empty = true;
        }
    }
    return out;
}

bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// RFC 9110 quoted-string: qdtext or quoted-pair, no control characters
// but HTAB. `at` is on the opening quote; false, or true with `at` past
// the closing one.
bool skipQuoted(std::string_view text, std::size_t& at)
{
    // The first step moves off the opening quote; after that `at` is on the character being
    // judged.
    for (++at; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c == '\\') {
            // The character after a backslash is consumed with it, so \" does not close the
            // string. A backslash at the very end has nothing to escape and fails.
            if (++at >= text.size()) return false;
            const auto q = static_cast<unsigned char>(text[at]);
            if ((q < 0x20 && q != '\t') || q == 0x7F) return false;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return false;
}

// A chunk's extensions: ( ";" token [ "=" ( token / quoted-string ) ] )*.
bool validExtensions(std::string_view text)
{
    std::size_t at = 0;
    // Moves `at` over a run of token characters and tells whether there was at least one, which
    // makes an empty name or value a failure.
    const auto tokenAt = [&]() {
        const std::size_t from = at;
        while (at < text.size() && text[at] != ';' && text[at] != '=' && text[at] != '"' && isToken(text.substr(at, 1)))
            ++at;
        return at > from;
    };
    // Each round takes one extension and must start on ';'. For `;a="x";b` the first round ends
    // just past the closing quote and the second takes `;b`; in `;a="x"y` the second round meets
    // 'y' and fails. Empty text passes, as a size line needs no extension.
    while (at < text.size()) {
        if (text[at] != ';') return false;
        ++at;
        if (!tokenAt()) return false;
        if (at < text.size() && text[at] == '=') {
            ++at;
            if (at < text.size() && text[at] == '"') {
                if (!skipQuoted(text, at)) return false;
            } else if (!tokenAt()) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::string Request::header(std::string_view name) const
{
    for (const auto& h : headers)
        if (sameWord(h.name, name)) return h.value;
    return {};
}

// Tells a header with an empty value from one that is absent, which header() cannot: it returns an
// empty string for both. framingOf() depends on the difference.
bool Request::has(std::string_view name) const
{
    for (const auto& h : headers)
        if (sameWord(h.name, name)) return true;
    return false;
}

// Looks through the items of all headers of that name, not just the first, so a token in a second
// Connection line is found too.
bool Request::listHas(std::string_view name, std::string_view token) const
{
    for (const auto& item : listValues(*this, name))
        if (sameWord(item, token)) return true;
    return false;
}

// Replaces the value of a Content-Type that is already there, so calling this again does not add a
// second line.
void Response::set(std::string content, std::string type)
{
    body = std::move(content);
    for (auto& h : headers)
        if (sameWord(h.name, "Content-Type")) {
            h.value = std::move(type);
            return;
        }
    headers.push_back({"Content-Type", std::move(type)});
}

// Appends without looking for the same name, so two calls with one name send two lines. Use has()
// first where only one may be sent.
void Response::header(std::string name, std::string value)
{
    headers.push_back({std::move(name), std::move(value)});
}

bool Response::has(std::string_view name) const
{
    for (const auto& h : headers)
        if (sameWord(h.name, name)) return true;
    return false;
}

// The views point at string literals and stay valid for good. A status not listed here is still
// sent with its number, but with the text "Unknown".
std::string_view statusText(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// Keeps nothing between calls: after Incomplete, call it again with the same bytes and the new
// ones behind them. `used` is set for Done alone, while `out` may be partly filled after Bad or
// Unsupported and should not be used then.
HeadResult parseHead(std::string_view input, std::size_t limit, Request& out, std::size_t& used, std::string& why)
{
    // Empty lines before a request line are allowed (RFC 9112, 2.2).
    std::size_t start = 0;
    while (start + 1 < input.size() && input[start] == '\r' && input[start + 1] == '\n') start += 2;
    if (start < input.size() && input[start] == '\n') ++start;
    // The search starts behind the skipped empty lines; from offset 0, input beginning with two of
    // them would match at once as a finished head.
    const auto end = input.find("\r\n\r\n", start);
    if (end == std::string_view::npos) {
        if (input.size() > limit) {
            why = "the request's head is too large";
            return HeadResult::TooLarge;
        }
        return HeadResult::Incomplete;
    }
    // Needed besides the test above, because a head can arrive complete and too long in one read.
    // The empty lines before the request line count towards the limit, and a head of exactly
    // `limit` bytes passes.
    if (end + 4 > limit) {
        why = "the request's head is too large";
        return HeadResult::TooLarge;
    }
    // The view stops before the final CRLF CRLF, so the last line in it has no line end. That is
    // why a search that finds none means "the rest is one line" here and in the loop below.
    std::string_view head = input.substr(start, end - start);
    auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);

    // Splitting at the outermost spaces leaves any extra one inside the target, where the check
    // below refuses it. In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3
    // - 1 = 2 characters from 4 on.
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        why = "malformed request line";
        return HeadResult::Bad;
    }
    out.method = std::string(line.substr(0, firstSpace));
    out.target = std::string(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    const std::string_view version = line.substr(lastSpace + 1);
    // No control characters in a target (RFC 3986): a NUL in a name would
    // cut it short where it reaches the file system.
    const bool plainTarget = std::none_of(out.target.begin(), out.target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
    // HTTP-version is "HTTP/" DIGIT "." DIGIT (RFC 9112, 2.3).
    const bool versionForm = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
                             version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
    // The target has to start with '/', so the absolute form and "*" are refused as malformed.
    if (!isToken(out.method) || out.target.empty() || out.target.front() != '/' || !plainTarget || !versionForm) {
        why = "malformed request line";
        return HeadResult::Bad;
    }
    // 1.0 and 1.1 only: what a later 1.x would mean is not known here.
    if (version[5] != '1' || version[7] > '1') {
        why = "HTTP version " + std::string(version.substr(5)) + " is not served (1.0 and 1.1 are)";
        return HeadResult::Unsupported;
    }
    out.minor = version[7] - '0';
    // Without a '?' the whole target is the path. It is still percent-encoded at this point.
    out.path = out.target.substr(0, out.target.find('?'));

    // Headers are appended below, so those of an earlier request in the same object must go first.
    // The body, remote, params and user members are not touched by this function.
    out.headers.clear();
    while (!head.empty()) {
        lineEnd = head.find("\r\n");
        const std::string_view field = head.substr(0, lineEnd);
        head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
        const auto colon = field.find(':');
        // No folded lines, no space before the colon (RFC 9112, 5.1, 5.2).
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
            why = "malformed header line";
            return HeadResult::Bad;
        }
        const std::string_view value = trim(field.substr(colon + 1));
        for (const char c : value)
            if (c == '\0' || c == '\r' || c == '\n') {
                why = "malformed header line";
                return HeadResult::Bad;
            }
        out.headers.push_back({std::string(field.substr(0, colon)), std::string(value)});
    }
    // Exactly one Host (RFC 9112, 3.2): with two, the gate and a proxy
    // could each read another one.
    const auto hosts = std::count_if(out.headers.begin(), out.headers.end(),
                                     [](const Header& h) { return sameWord(h.name, "Host"); });
    if (hosts > 1) {
        why = "more than one Host header";
        return HeadResult::Bad;
    }
    // HTTP/1.0 requests may come without a Host; from 1.1 on it is required.
    if (out.minor >= 1 && hosts == 0) {
        why = "no Host header";
        return HeadResult::Bad;
    }
    // `end` is an offset into the whole input, so this count includes skipped empty lines, and the
    // body starts at input[used].
    used = end + 4;
    return HeadResult::Done;
}

// Needs a head that parseHead() completed, since the version and the headers both decide. The
// order of checks sets which status wins: a compressed body is refused first, then
// Transfer-Encoding is judged, and a length is read only when there is no transfer coding.
int framingOf(const Request& head, std::size_t maxBody, Framing& out, std::string& why)
{
    out = Framing{};
    for (const auto& coding : listValues(head, "Content-Encoding"))
        if (!sameWord(coding, "identity")) {
            why = "compressed request bodies are not taken (Content-Encoding: " + coding + ")";
            return 415;
        }
    bool emptyCoding = false;
    const auto codings = listValues(head, "Transfer-Encoding", &emptyCoding);
    // Asks for the header itself, not for items in the list: an empty Transfer-Encoding gives no
    // items and would otherwise pass as absent.
    if (head.has("Transfer-Encoding")) {
        // An HTTP/1.0 reader knows no transfer codings (RFC 9112, 6.1), and
        // an empty one frames nothing that two readers would agree on.
        if (head.minor == 0) {
            why = "Transfer-Encoding in an HTTP/1.0 request";
            return 400;
        }
        if (emptyCoding) {
            why = "an empty Transfer-Encoding";
            return 400;
        }
        // chunked alone; a length beside it would be a smuggling attempt.
        if (codings.size() != 1 || !sameWord(codings.front(), "chunked")) {
            why = "only the chunked transfer coding is taken";
            return 501;
        }
        if (head.has("Content-Length")) {
            why = "both Content-Length and Transfer-Encoding";
            return 400;
        }
        out.kind = Framing::Kind::Chunked;
        return 0;
    }
    bool emptyLength = false;
    const auto lengths = listValues(head, "Content-Length", &emptyLength);
    if (emptyLength) {
        why = "malformed Content-Length";
        return 400;
    }
    // No length and no coding: `out` still holds the None set at the top.
    if (lengths.empty()) return 0;
    std::size_t length = 0;
    for (const auto& text : lengths) {
        // from_chars takes no sign or blank for an unsigned number, and comparing `end` catches a
        // tail as in "5x". With "5, 5" the second value equals the first and the length is 5; with
        // "5, 6" the second differs and the answer is 400. The first item has nothing before it to
        // compare with, hence the address test.
        std::size_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A list of equal lengths is one length (RFC 9112, 6.3); unequal ones are a fault.
        if (error != std::errc() || end != text.data() + text.size() || (&text != &lengths.front() && value != length)) {
            // A number too big for size_t is well formed but certainly over the limit, so it gets
            // 413 like any other oversized body.
            why = error == std::errc::result_out_of_range ? "the body is too large" : "malformed Content-Length";
            return error == std::errc::result_out_of_range ? 413 : 400;
        }
        length = value;
    }
    if (length > maxBody) {
        why = "the body is too large";
        return 413;
    }
    // A length of 0 is reported as None, so the caller has a single case for "no body to wait
    // for".
    out.kind = length == 0 ? Framing::Kind::None : Framing::Kind::Length;
    out.length = length;
    return 0;
}

namespace {
constexpr std::size_t kLine = 1024;         // a chunk's size line
constexpr std::size_t kTrailerLine = 4096;  // a trailer field
}  // namespace

// Runs the states until the body ends, fails or needs more bytes. The caller drops `used` bytes
// after each call and passes the unread rest again with the new ones, always with the same `body`,
// whose size counts towards the limit. "5\r\nhello\r\n0\r\n\r\n" takes 3 bytes as Size, 5 as Data,
// 2 as DataEnd, 3 as Size and 2 as Trailer: Done with 15 used. Nothing sets the state back after
// Done, so each body needs its own decoder.
ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view input, std::size_t maxBody, std::string& body,
                                            std::size_t& used)
{
    used = 0;
    for (;;) {
        const std::string_view rest = input.substr(used);
        switch (state) {
        case State::Size: {
            // A line too long is refused however its bytes came in pieces.
            const auto lineEnd = rest.find("\r\n");
            if (lineEnd == std::string_view::npos) return rest.size() > kLine ? Result::Bad : Result::Incomplete;
            // Agrees with the test above for split input: 1023 characters pass, while 1024 fail
            // here and also when only they and the CR have arrived.
            if (lineEnd + 1 > kLine) return Result::Bad;
            const std::string_view line = rest.substr(0, lineEnd);
            std::size_t digitsEnd = 0;
            while (digitsEnd < line.size() && isHex(line[digitsEnd])) ++digitsEnd;
            // Extensions are checked and dropped; nothing else may follow.
            if (digitsEnd == 0 || !validExtensions(line.substr(digitsEnd))) return Result::Bad;
            const std::string_view digits = line.substr(0, digitsEnd);
            std::size_t size = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            // Compares with the room left instead of adding, as a sum could overflow. With maxBody
            // 100 and 90 bytes decoded, a size of 11 is refused before any of its data is read.
            // The min() keeps the subtraction from wrapping if `body` is already over the limit.
            if (error != std::errc() || size > maxBody - std::min(maxBody, body.size())) return Result::TooLarge;
            used += lineEnd + 2;
            left = size;
            // The chunk of size 0 is the last one and has no data, so Data is entered only with
            // `left` above zero.
            state = size == 0 ? State::Trailer : State::Data;
            break;
        }
        case State::Data: {
            // Without this return an empty rest would take 0 bytes, leave the state as it is and
            // loop forever.
            if (rest.empty()) return Result::Incomplete;
            // A chunk may arrive in parts; `left` carries what is still due into the next call.
            const std::size_t take = std::min(left, rest.size());
            body.append(rest.data(), take);
            used += take;
            left -= take;
            if (left == 0) state = State::DataEnd;
            break;
        }
        case State::DataEnd:
            // Both bytes are awaited before judging, since a CR may come at the end of one read
            // and its LF in the next.
            if (rest.size() < 2) return Result::Incomplete;
            if (rest.substr(0, 2) != "\r\n") return Result::Bad;
            used += 2;
            state = State::Size;
            break;
        case State::Trailer: {
            // Trailer fields are read and dropped, up to the empty line.
            const auto lineEnd = rest.find("\r\n");
            if (lineEnd == std::string_view::npos) return rest.size() > kTrailerLine ? Result::Bad : Result::Incomplete;
            if (lineEnd + 1 > kTrailerLine) return Result::Bad;
            // A trailer field is a field line: a bare CR, LF or NUL in it
            // would end it elsewhere for another reader.
            if (rest.substr(0, lineEnd).find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
                return Result::Bad;
            used += lineEnd + 2;
            // The empty line's CRLF is already counted, so whatever follows `used` belongs to the
            // next request.
            if (lineEnd == 0) return Result::Done;
            break;
        }
        }
    }
}

std::string serialize(const Response& response, bool keepAlive, bool headOnly)
{
    std::string text;
    text.reserve(256 + (headOnly ? 0 : response.body.size()));
    text += "HTTP/1.1 ";
    text += std::to_string(response.status);
    text += ' ';
    text += statusText(response.status);
    text += "\r\n";
    for (const auto& h : response.headers) {
        text += h.name;
        text += ": ";
        text += h.value;
        text += "\r\n";
    }
    // The length of a stream is not known when its head is written, so its end is marked by
    // chunk() with empty text.
    if (response.stream) {
        text += "Transfer-Encoding: chunked\r\n";
    } else {
        // Gives the body's size even when headOnly leaves the body out, as a HEAD answer states
        // the length a GET would have.
        text += "Content-Length: ";
        text += std::to_string(response.body.size());
        text += "\r\n";
    }
    text += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!headOnly && !response.stream) text += response.body;
    return text;
}

// "hello" becomes "5\r\nhello\r\n". Empty text becomes "0\r\n\r\n", the last chunk with an empty
// trailer, so a caller with nothing ready yet must not send it through here.
std::string chunk(std::string_view data)
{
    // A 64-bit size needs 16 hex digits at most, so to_chars cannot run out of room.
    char size[20];
    const auto [end, error] = std::to_chars(size, size + sizeof size, data.size(), 16);
    (void)error;
    std::string text(size, end);
    text += "\r\n";
    text += data;
    text += "\r\n";
    return text;
}

// Meant for one segment after segments() has split the path. On false, `out` holds what was
// decoded before the fault and should be ignored.
bool percentDecode(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "a%41" has its '%' at 1 and its last digit at
            // 3, below the size of 4, while "a%4" fails.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            int value = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            c = static_cast<char>(value);
            if (c == '/' || c == '\0') return false;
            // Skips the two digits; the loop's own step moves past the '%'.
            i += 2;
        }
        out += c;
    }
    return true;
}

// Yields at least one segment: "/" and "" give a single empty one, "/a/" gives "a" and "", and
// "/a//b" keeps the empty one in the middle. The views point into `path`, so its text must outlive
// them.
std::vector<std::string_view> segments(std::string_view path)
{
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace quillon::service::http
