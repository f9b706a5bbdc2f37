// HTTP/1.1 as bytes: the request and response types the service's routes
// work on, the parsing of a request's head and body, and the writing of an
// answer. Pure functions and small state machines, no sockets: the server
// (httpserver.h) feeds them what arrives and sends what they make.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::service::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target;               // as sent
    std::string path;                 // the target without its query
    int minor = 1;                    // HTTP/1.<minor>
    std::vector<Header> headers;
    std::string body;                 // decoded, at most the server's limit
    std::string remote;               // the client's address
    std::vector<std::string> params;  // the route's {} segments, percent-decoded
    std::string user;                 // set by the server's gate: who asks

    // The first header of that name (any letter case); empty when none.
    std::string header(std::string_view name) const;
    bool has(std::string_view name) const;
    // Whether a list header (Connection, Expect) holds `token` as one of
    // its items, in any letter case: "close" is not in "x-close-later".
    bool listHas(std::string_view name, std::string_view token) const;
};

// An answer that goes on after its headers (server-sent events). Its
// functions run on the server's I/O thread and must not block.
class Stream {
public:
    virtual ~Stream() = default;
    enum class Pull { Ready, End };
    // Appends whatever is ready (possibly nothing) to `out`; End: the
    // stream is over once `out` is sent.
    virtual Pull pull(std::string& out) = 0;
    // Text that keeps a silent stream alive through proxies and clients.
    virtual std::string keepalive() = 0;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    std::shared_ptr<Stream> stream;  // set: sent chunked after the headers

    void set(std::string content, std::string type);  // the body and its Content-Type
    void header(std::string name, std::string value);
    bool has(std::string_view name) const;
};

std::string_view statusText(int status);

// A request's head: the request line and the headers, up to the empty line.
// Unsupported: a well-formed request line of an HTTP version other than
// 1.0 and 1.1 (answered 505).
enum class HeadResult { Incomplete, Done, Bad, TooLarge, Unsupported };
// `used`: the bytes of `input` the head took (Done only). A head longer than
// `limit` is TooLarge before it completes. What RFC 9112 calls faulty is Bad
// whatever a lenient reader would make of it: a second Host, a header with
// a bare CR, LF or NUL in it.
HeadResult parseHead(std::string_view input, std::size_t limit, Request& out, std::size_t& used, std::string& why);

// How the body that follows a head is delimited (RFC 9112, 6.3): a
// request with neither Content-Length nor chunked encoding has none.
struct Framing {
    enum class Kind { None, Length, Chunked } kind = Kind::None;
    std::size_t length = 0;
};
// 0 and the framing, or the status to refuse with (400 a malformed or empty
// length, a Transfer-Encoding beside a length or in HTTP/1.0; 413 over
// `maxBody`, 415 a compressed body, 501 a transfer coding other than
// chunked) and why. Two readers of the same bytes must never frame them
// differently, so anything but one plain framing is refused.
int framingOf(const Request& head, std::size_t maxBody, Framing& out, std::string& why);

// A chunked body, fed in pieces. The limit counts the decoded bytes. A
// size line is hex digits and extensions (`;name` or `;name=value`, each a
// token or a quoted string) up to CRLF, nothing else: a blank, a bare CR
// or LF in it is Bad, so that no proxy can end the line elsewhere.
class ChunkedDecoder {
public:
    enum class Result { Incomplete, Done, Bad, TooLarge };
    // Takes what it can of `input` (`used` says how much) into `body`.
    Result feed(std::string_view input, std::size_t maxBody, std::string& body, std::size_t& used);

private:
    enum class State { Size, Data, DataEnd, Trailer } state = State::Size;
    std::size_t left = 0;
};

// The whole answer in one piece, so it leaves in one write. A streamed
// answer gives its head only (chunked). `head`: a HEAD request.
std::string serialize(const Response& response, bool keepAlive, bool headOnly = false);
// One chunk of a streamed body; the empty text ends the body.
std::string chunk(std::string_view data);

// %XX decoding of one path segment; false for a malformed escape or a
// decoded '/' or NUL, which no name of ours holds.
bool percentDecode(std::string_view text, std::string& out);
// The path's segments after the leading '/', undecoded.
std::vector<std::string_view> segments(std::string_view path);

}  // namespace quillon::service::http
