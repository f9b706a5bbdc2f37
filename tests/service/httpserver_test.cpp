// quillond's HTTP server on its own: requests as bytes (heads, framings,
// chunked bodies, path segments), then a server on loopback with a few
// routes of the test's, driven by raw sockets: what slow, swollen or many
// clients get, and that each answer still comes for everyone else.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "httpserver.h"
#include "process.h"
#include "rawhttp.h"
#include "rig.h"

using namespace servicetest;
namespace http = quillon::service::http;

namespace {

using Clock = std::chrono::steady_clock;

// These cases hand bytes straight to the parser, with no socket or server. Each row gives a whole
// text and the verdict it must get, so a change in what the parser accepts shows up as one named
// row.
TEST(HttpWire, RequestHeadsAndTheirFaults)
{
    struct Case {
        const char* text;
        http::HeadResult result;
        // Method and path are compared only where the result is Done, so the other rows leave them
        // empty.
        const char* method;
        const char* path;
    };
    // The first row also shows that the query is cut from the path: "/a/b?x=1" gives "/a/b". The
    // second begins with a stray CRLF, which is skipped and not taken for the end of an empty
    // head.
    const Case cases[] = {
        {"GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", http::HeadResult::Done, "GET", "/a/b"},
        {"\r\nPOST / HTTP/1.0\r\n\r\n", http::HeadResult::Done, "POST", "/"},
        {"GET / HTTP/1.1\r\nHost: h\r\n", http::HeadResult::Incomplete, "", ""},
        {"GET / HTTP/1.1\r\n\r\n", http::HeadResult::Bad, "", ""},  // 1.1 without Host
        // Versions: 1.0 and 1.1 served, any other well-formed one 505, a malformed one 400.
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", http::HeadResult::Unsupported, "", ""},
        {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", http::HeadResult::Unsupported, "", ""},
        {"GET / HTTP/1.9\r\nHost: h\r\n\r\n", http::HeadResult::Unsupported, "", ""},
        {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", http::HeadResult::Unsupported, "", ""},
        {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", http::HeadResult::Bad, "", ""},
        {"GET / HTTP/1\r\nHost: h\r\n\r\n", http::HeadResult::Bad, "", ""},
        {"GET / http/1.1\r\nHost: h\r\n\r\n", http::HeadResult::Bad, "", ""},
        // Two Hosts: the gate could read one and a proxy the other.
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil\r\n\r\n", http::HeadResult::Bad, "", ""},
        {"GET / HTTP/1.0\r\nhost: a\r\nHOST: a\r\n\r\n", http::HeadResult::Bad, "", ""},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", http::HeadResult::Bad, "", ""},  // a bare CR
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\nb\r\n\r\n", http::HeadResult::Bad, "", ""},  // a bare LF
        {"GET noslash HTTP/1.1\r\nHost: h\r\n\r\n", http::HeadResult::Bad, "", ""},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", http::HeadResult::Bad, "", ""},  // space before the colon
        {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", http::HeadResult::Bad, "", ""},
        {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", http::HeadResult::Bad, "", ""},
        {"GET /a\x01b HTTP/1.1\r\nHost: h\r\n\r\n", http::HeadResult::Bad, "", ""},  // a control character
        {"GET /caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n", http::HeadResult::Done, "GET", "/caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        http::Request request;
        std::size_t used = 0;
        std::string why;
        // The limit of 1024 bytes is far above any row here, so TooLarge cannot hide another
        // verdict. The parser's own reason is printed when the verdict differs.
        EXPECT_EQ(http::parseHead(c.text, 1024, request, used, why), c.result) << why;
        if (c.result != http::HeadResult::Done) continue;
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        // The count covers the closing blank line and a leading CRLF as well. For the second row
        // that is 2 + 15 + 4 = 21 bytes; a smaller count would leave bytes behind to be read as
        // the start of the next request.
        EXPECT_EQ(used, std::string(c.text).size());
    }
    http::Request request;
    std::size_t used = 0;
    std::string why;
    // The text is 19 + 2000 = 2019 bytes and has no closing blank line, so a parser that looked
    // for the end first would say Incomplete and go on collecting.
    EXPECT_EQ(http::parseHead("GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), 1024, request, used, why),
              http::HeadResult::TooLarge)
        << "a head too large is refused before it ends";
    // The same request, count and reason go in again after the refused call above, and the result
    // must still be right.
    ASSERT_EQ(http::parseHead("GET / HTTP/1.1\r\nhOsT: h\r\nX-A:  spaced  \r\n\r\n", 1024, request, used, why),
              http::HeadResult::Done);
    // Names match in either direction whatever their case: "hOsT" was sent and "Host" asked for,
    // then "X-A" sent and "x-a" asked for. Blanks around the value are dropped.
    EXPECT_EQ(request.header("Host"), "h");
    EXPECT_EQ(request.header("x-a"), "spaced");
}

// Framing is decided from a parsed head alone, before any body byte is read. A wrong decision here
// would shift where the next request on the connection starts.
TEST(HttpWire, HowABodyIsFramed)
{
    struct Case {
        const char* headers;
        // 0 means the framing is accepted; any other value is the HTTP status to refuse the
        // request with.
        int status;
        http::Framing::Kind kind;
        std::size_t length;
        int minor;  // HTTP/1.<minor>
    };
    using K = http::Framing::Kind;
    // The body limit is 1024, so 1025 is refused by a single byte, and the 23-digit length must
    // also give 413 instead of wrapping round to a small number. Equal repeated lengths count as
    // one ("12, 12" is 12), while 12 and 13 contradict each other and give 400.
    const Case cases[] = {
        {"", 0, K::None, 0, 1},  // a POST without length or chunks has no body
        {"Content-Length: 0\r\n", 0, K::None, 0, 1},
        {"Content-Length: 12\r\n", 0, K::Length, 12, 1},
        {"Content-Length: 12, 12\r\n", 0, K::Length, 12, 1},
        {"Content-Length: 12\r\nContent-Length: 13\r\n", 400, K::None, 0, 1},
        {"Content-Length: -1\r\n", 400, K::None, 0, 1},
        {"Content-Length: 1x\r\n", 400, K::None, 0, 1},
        {"Content-Length: 1025\r\n", 413, K::None, 0, 1},
        {"Content-Length: 99999999999999999999999\r\n", 413, K::None, 0, 1},
        {"Transfer-Encoding: chunked\r\n", 0, K::Chunked, 0, 1},
        {"Transfer-Encoding: Chunked\r\n", 0, K::Chunked, 0, 1},
        {"Transfer-Encoding: gzip, chunked\r\n", 501, K::None, 0, 1},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, K::None, 0, 1},
        {"Content-Encoding: gzip\r\nContent-Length: 5\r\n", 415, K::None, 0, 1},
        {"Content-Encoding: identity\r\nContent-Length: 5\r\n", 0, K::Length, 5, 1},
        // Lengths and codings that two readers could frame differently.
        {"Content-Length:\r\n", 400, K::None, 0, 1},
        {"Content-Length: ,\r\n", 400, K::None, 0, 1},
        {"Content-Length: 5,\r\n", 400, K::None, 0, 1},
        {"Content-Length: 5,,5\r\n", 400, K::None, 0, 1},
        {"Content-Length: +5\r\n", 400, K::None, 0, 1},
        {"Transfer-Encoding:\r\nContent-Length: 5\r\n", 400, K::None, 0, 1},
        {"Transfer-Encoding:\r\n", 400, K::None, 0, 1},
        {"Transfer-Encoding: chunked,\r\n", 400, K::None, 0, 1},
        {"Transfer-Encoding: chunked\r\n", 400, K::None, 0, 0},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, K::None, 0, 0},
        {"Content-Length: 5\r\n", 0, K::Length, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        http::Request request;
        std::size_t used = 0;
        std::string why;
        // The head itself must parse in every row, or the framing would be asked of a half-filled
        // request. A Host is sent with HTTP/1.0 too, where it is not required, so one template
        // serves both versions.
        ASSERT_EQ(http::parseHead("POST / HTTP/1." + std::to_string(c.minor) + "\r\nHost: h\r\n" + c.headers + "\r\n",
                                  4096, request, used, why),
                  http::HeadResult::Done);
        http::Framing framing;
        EXPECT_EQ(http::framingOf(request, 1024, framing, why), c.status) << why;
        // A refusal promises nothing about kind and length, so the None and 0 in those rows are
        // fillers.
        if (c.status != 0) continue;
        EXPECT_EQ(framing.kind, c.kind);
        EXPECT_EQ(framing.length, c.length);
    }
}

// The decoder takes whatever bytes have arrived and reports how many it used. The caller drops
// those and offers the rest again together with the next piece; the loop below acts as that
// caller.
TEST(HttpWire, ChunkedBodiesInAnyPiecesAndTheirDecodedLimit)
{
    // Two chunks of 4 and 5 bytes, the second with an extension, then the zero chunk, a trailer
    // and the blank line: 47 bytes of body framing. The last 4 bytes already belong to another
    // request.
    const std::string wire = "4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    // Every split of the bytes into two pieces decodes the same.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        // The cut runs from 0, where the first feed is empty, to 51, where it holds everything, so
        // it also falls inside size lines, between CR and LF, and inside the trailer.
        SCOPED_TRACE(cut);
        http::ChunkedDecoder decoder;
        std::string body;
        std::size_t used = 0;
        std::string rest = wire.substr(0, cut);
        auto result = decoder.feed(rest, 1024, body, used);
        // Only the used bytes go. A half-read size line that was not used stays at the front, so
        // the second piece joins it without a gap.
        rest.erase(0, used);
        if (result == http::ChunkedDecoder::Result::Incomplete) {
            rest += wire.substr(cut);
            // The same decoder and the same body string go into both calls: with a cut after
            // "Wiki", the second call has to carry on from there and not start over.
            result = decoder.feed(rest, 1024, body, used);
            rest.erase(0, used);
        } else {
            // From a cut of 47 on, the body is complete in the first piece. The decoder is not fed
            // again; the remaining bytes are just joined on, so the check on what is left holds
            // for these cuts too.
            rest += wire.substr(cut);
        }
        ASSERT_EQ(result, http::ChunkedDecoder::Result::Done);
        EXPECT_EQ(body, "Wikipedia");
        EXPECT_EQ(rest, "NEXT") << "what follows the body stays for the next request";
    }
    struct Case {
        const char* wire;
        http::ChunkedDecoder::Result result;
    };
    using R = http::ChunkedDecoder::Result;
    // The limit is 16 decoded bytes and sizes are hexadecimal: "10" is 16 and just fits, "11" is
    // 17 and does not. The long extension row shows what is allowed: a bare name, a plain value,
    // and a quoted value with escaped characters, blanks and semicolons.
    const Case cases[] = {
        {"11\r\n", R::TooLarge},                      // 17 > 16, said before any data
        {"8\r\n12345678\r\n9\r\n", R::TooLarge},     // 8 + 9 > 16
        {"ffffffffffffffffffff\r\n", R::TooLarge},  // beyond any size
        {"zz\r\n", R::Bad},
        {"\r\n", R::Bad},
        {"2\r\nabX\r\n", R::Bad},  // no CRLF after the data
        // A size line is digits and extensions, nothing else: where it ends
        // must be the same for every reader.
        {"2 \r\nab\r\n0\r\n\r\n", R::Bad},   // a blank after the size
        {" 2\r\nab\r\n0\r\n\r\n", R::Bad},   // and before it
        {"2\t;a\r\nab\r\n0\r\n\r\n", R::Bad},
        {"2;a\nb\r\nab\r\n0\r\n\r\n", R::Bad},  // a bare LF in an extension: two requests to some
        {"2;a\rb\r\nab\r\n0\r\n\r\n", R::Bad},
        {"2;a=\"x\ny\"\r\nab\r\n0\r\n\r\n", R::Bad},
        {"2;a=\"x\r\nab\r\n0\r\n\r\n", R::Bad},  // an unended quote
        {"2;\r\nab\r\n0\r\n\r\n", R::Bad},
        {"2;=x\r\nab\r\n0\r\n\r\n", R::Bad},
        {"2;a=\r\nab\r\n0\r\n\r\n", R::Bad},
        {"2;a=b c\r\nab\r\n0\r\n\r\n", R::Bad},
        {"2;a;b=c;d=\"q \\\" \\; r\"\r\nab\r\n0\r\n\r\n", R::Done},
        {"2\r\nab\r\n0\r\nX: a\nb\r\n\r\n", R::Bad},  // a bare LF in a trailer
        {"2\r\nab\r\n0;x=y\r\nX: ok\r\n\r\n", R::Done},
        {"10\r\n0123456789abcdef\r\n0\r\n\r\n", R::Done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        http::ChunkedDecoder decoder;
        std::string body;
        std::size_t used = 0;
        // Each wire text goes in as one piece, so Bad and TooLarge must come from the bytes
        // themselves, not from a later end of input.
        EXPECT_EQ(decoder.feed(c.wire, 16, body, used), c.result);
        // This holds for refused bodies too. In the 8 + 9 row the first 8 bytes may already have
        // been handed over, but nothing of the second chunk may follow.
        EXPECT_LE(body.size(), 16u);
    }
}

// Decoding works on one segment at a time, after the path has been split, so an escape can change
// the text of a segment but not the number of segments.
TEST(HttpWire, PathSegmentsArePercentDecodedOneByOne)
{
    struct Case {
        const char* text;
        bool ok;
        const char* decoded;
    };
    // An escaped slash or zero byte is refused, as it would put a separator or a string end inside
    // a segment. So is a percent sign without two hex digits after it, be it cut short ("%2"), not
    // hex ("%zz") or last in the text ("100%").
    const Case cases[] = {
        {"tank%20valve", true, "tank valve"}, {"K2", true, "K2"},       {"%C3%A4", true, "\xC3\xA4"},
        {"..%2Fescape", false, ""},           {"a%00b", false, ""},     {"%2", false, ""},
        {"%zz", false, ""},                   {"100%", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(http::percentDecode(c.text, out), c.ok);
        // After a refusal the output is unspecified, so it is left unchecked.
        if (c.ok) {
            EXPECT_EQ(out, c.decoded);
        }
    }
    EXPECT_EQ(http::segments("/api/v1/x").size(), 3u);
    // The root path counts as one segment, not none, which code that matches routes by segment
    // count must expect.
    EXPECT_EQ(http::segments("/").size(), 1u);
}

// A stream of numbered lines, one per wake.
class Counter : public http::Stream {
public:
    // Both counters are references into the rig that made the stream, so the rig's atomics must
    // outlive every stream.
    explicit Counter(std::atomic<int>& t, std::atomic<bool>& e) : ticks(t), ended(e) {}
    Pull pull(std::string& out) override
    {
        while (seen < ticks.load()) out += "tick " + std::to_string(++seen) + "\n";
        // The end is reported in the same call that wrote the last lines, so whoever pulls must
        // send that text before closing. Ready is returned even when nothing was added.
        return ended ? Pull::End : Pull::Ready;
    }
    std::string keepalive() override { return "\n"; }

private:
    std::atomic<int>& ticks;
    std::atomic<bool>& ended;
    // Kept per stream, so each client gets its own "tick 1" from the one shared counter.
    int seen = 0;
};

// A server with the test's routes, deadlines short enough to watch.
class ServerRig {
public:
    // The server gets its options and three callbacks: the gate, the text for a refusal, and the
    // record of a handler's exception. The body then adds the routes and starts it, in that order,
    // so no request can meet a half-filled route table.
    explicit ServerRig(http::ServerOptions options = defaults())
        : server(
              options,
              [this](http::Request& request, http::Response& response) {
                  ++gateCalls;
                  // Returning true lets the request go on; false means the response filled in here
                  // is the answer. The search at position 0 tests for a prefix, so "/locked/echo"
                  // needs the key while a path with "/locked" further in does not.
                  if (request.path.rfind("/locked", 0) != 0 || request.header("X-Key") == "open") return true;
                  response.status = 401;
                  response.set("no key", "text/plain");
                  return false;
              },
              [](const http::Request&, http::Response& response, int status, const std::string& why) {
                  response.status = status;
                  // The reason becomes the body, so a test that prints the body on a wrong status
                  // also shows why the server refused.
                  response.set(why, "text/plain");
              },
              [this](const http::Request&, http::Response& response, const std::string& cause) {
                  // The server calls this from its own threads while a test may be reading the
                  // list, hence the lock. The cause goes into the list and the client gets a fixed
                  // text.
                  std::lock_guard<std::mutex> guard(lock);
                  faults.push_back(cause);
                  response.status = 500;
                  response.set("internal error", "text/plain");
              })
    {
        server.onNotice([this](const std::string& text) {
            std::lock_guard<std::mutex> guard(lock);
            notices.push_back(text);
        });
        server.route("GET", "/hello", [](http::Request&, http::Response& r) { r.set("hi", "text/plain"); });
        for (const char* path : {"/echo", "/locked/echo"})
            for (const char* method : {"POST", "PUT"})
                server.route(method, path, [](http::Request& q, http::Response& r) { r.set("[" + q.body + "]", "text/plain"); });
        // Answers once the test lets it (or after 10 s): a connection being answered.
        server.route("GET", "/hold", [this](http::Request&, http::Response& r) {
            // Waiting gives the mutex up, so notices, faults and the release can still take it
            // meanwhile. The flag is checked before the first wait, so a release that came earlier
            // is not missed.
            std::unique_lock<std::mutex> guard(lock);
            holdWake.wait_for(guard, 10s, [this] { return released; });
            r.set("held", "text/plain");
        });
        server.route("GET", "/throw", [](http::Request&, http::Response&) { throw std::runtime_error("boom"); });
        // The placeholder takes one segment and hands it over decoded: "/name/tank%20valve"
        // arrives here as "tank valve".
        server.route("GET", "/name/{}", [](http::Request& q, http::Response& r) { r.set(q.params[0], "text/plain"); });
        server.route("GET", "/stream", [this](http::Request&, http::Response& r) {
            r.header("Content-Type", "text/plain");
            // Every request gets its own stream object, and all of them read the same two atomics
            // of this rig.
            r.stream = std::make_shared<Counter>(ticks, ended);
        });
        std::string why;
        started = server.start(why);
        // A fatal assertion cannot be used in a constructor, so the outcome is also kept in a
        // field for tests that must stop when the start fails.
        EXPECT_TRUE(started) << why;
    }
    static http::ServerOptions defaults()
    {
        http::ServerOptions o;
        // Tests wait two to five seconds for things this deadline brings about, and watch for
        // shorter times where it must not strike. Changing it means going through those waits.
        o.requestDeadline = 600ms;
        o.idleTimeout = 400ms;
        // 1024 is 400 in hexadecimal, the size of the first chunk in the test of swollen bodies.
        o.maxBody = 1024;
        o.maxPerClient = 4;
        o.maxConnections = 300;
        o.streamKeepalive = 60s;
        // Short, so that threads with nothing to do are gone again while the stream test waits for
        // the count to fall.
        o.workerIdle = 300ms;
        // Events are gathered over this period and told as a count, so tests that look for a
        // notice have to wait and retry.
        o.noticePeriod = 200ms;
        return o;
    }
    int port() const { return server.port(); }
    // Each call opens a new connection. The source picks the loopback address it comes from, and
    // limits per client count by that address, so tests can play many clients on one machine.
    std::optional<RawConnection::Answer> get(const std::string& path, const char* source = "127.0.0.1")
    {
        RawConnection c(port(), source);
        if (!c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n")) return std::nullopt;
        return c.answer();
    }

    std::atomic<int> gateCalls{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> ended{false};
    // Guards the released flag and the two lists below; the atomics above do without it.
    std::mutex lock;
    std::condition_variable holdWake;
    bool released = false;
    void release()
    {
        {
            // The flag changes under the lock, so a handler cannot check it, find it false and
            // then fall asleep just after the wake has gone out.
            std::lock_guard<std::mutex> guard(lock);
            released = true;
        }
        holdWake.notify_all();
    }
    std::vector<std::string> faults;
    std::vector<std::string> notices;
    // The sum of `what` ("request(s) cut", ...) over the notices so far.
    int noticed(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock);
        int sum = 0;
        for (const auto& text : notices) {
            const auto at = text.find(what);
            if (at == std::string::npos) continue;
            // The number stands right before the phrase with one blank between, so the search
            // starts two places back, on its last digit. In "x: 12 request(s)" the phrase is at 6,
            // the search from 4 finds the blank at 2, and the number is read from 3. Without an
            // earlier blank it starts the text.
            const auto start = text.find_last_of(' ', at - 2);
            sum += std::atoi(text.c_str() + (start == std::string::npos ? 0 : start + 1));
        }
        return sum;
    }
    // Declared after everything its callbacks use, so it is destroyed before them: a callback that
    // runs while the server goes down still finds the lock, the lists and the atomics alive.
    http::Server server;
    bool started = false;
};

// Two faults and a normal request go over one connection, so an exception may cost neither the
// server nor the client's connection.
TEST(HttpServer, AnExceptionInAHandlerIsA500AndTheServerGoesOn)
{
    ServerRig rig;
    RawConnection c(rig.port());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
        const auto answer = c.answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500);
        EXPECT_EQ(answer->body.find("boom"), std::string::npos) << "the cause is logged, not shown";
    }
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto after = c.answer();
    ASSERT_TRUE(after) << "the same connection is served on";
    EXPECT_EQ(after->body, "hi");
    // The server writes this list from its own threads. The guard comes after the rig and is
    // therefore released before the rig and its mutex are destroyed.
    std::lock_guard<std::mutex> guard(rig.lock);
    EXPECT_EQ(rig.faults, (std::vector<std::string>{"boom", "boom"})) << "once per fault, with its cause";
}

// Each row is sent on a connection of its own and checked for status, body and whether the
// connection survives. What the client asks for, its HTTP version and the kind of fault decide the
// last of these.
TEST(HttpServer, RequestsAsClientsSendThem)
{
    ServerRig rig;
    struct Case {
        const char* request;
        int status;
        // Null where just the status matters, since the wording of a refusal is free to change.
        const char* body;
        bool closes;  // the server ends the connection after the answer
    };
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to keep alive. A 404
    // leaves the connection usable because the request was well framed, while the 400 and 505 rows
    // end it.
    const Case cases[] = {
        // curl -X POST without data: no length, no chunks, no body; at once.
        {"POST /echo HTTP/1.1\r\nHost: t\r\n\r\n", 200, "[]", false},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200, "[hello]", false},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
         "[abcde]", false},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", 200, "[abc]", false},
        {"GET /name/tank%20valve HTTP/1.1\r\nHost: t\r\n\r\n", 200, "tank valve", false},
        {"GET /name/..%2Fx HTTP/1.1\r\nHost: t\r\n\r\n", 404, nullptr, false},
        {"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", 404, nullptr, false},
        {"PUT /hello HTTP/1.1\r\nHost: t\r\n\r\n", 404, nullptr, false},
        {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, "hi", true},
        {"GET /hello HTTP/1.0\r\n\r\n", 200, "hi", true},
        {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "hi", false},
        {"GET /hello HTTP/1.1\r\n\r\n", 400, nullptr, true},
        {"BLAH\r\n\r\n", 400, nullptr, true},
        // Connection and Expect are lists of tokens, not text to search.
        {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: x-close-later\r\n\r\n", 200, "hi", false},
        {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: te, Close\r\n\r\n", 200, "hi", true},
        {"GET /hello HTTP/1.0\r\nConnection: no-keep-alive\r\n\r\n", 200, "hi", true},
        {"GET /hello HTTP/1.2\r\nHost: t\r\n\r\n", 505, nullptr, true},
        {"GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", 505, nullptr, true},
        {"GET /hello HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400, nullptr, true},
        {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawConnection connection(rig.port());
        ASSERT_TRUE(connection.send(c.request));
        const auto answer = connection.answer(5000ms);
        ASSERT_TRUE(answer);
        // An interim 100 may come before the real answer, or be left out as the body has already
        // arrived; both pass. The row with Expect has a body to compare, so it is not null here.
        if (answer->head.rfind("HTTP/1.1 100", 0) == 0) {
            const auto second = connection.answer(5000ms);
            ASSERT_TRUE(second);
            EXPECT_EQ(second->status, c.status);
            EXPECT_EQ(second->body, c.body);
            continue;
        }
        EXPECT_EQ(answer->status, c.status) << answer->body;
        if (c.body != nullptr) {
            EXPECT_EQ(answer->body, c.body);
        }
        // An expected close gets two seconds. Staying open is watched for 200 ms, which must
        // remain below the idle timeout of 400 ms, or an idle close would be mistaken for one that
        // belongs to the answer.
        EXPECT_EQ(connection.closedWithin(c.closes ? 2000ms : 200ms), c.closes);
    }
}

// The order of checks matters here: the gate first, then framing, then the body. The locked row
// with gzip would be 415 without the gate, yet must give 401.
TEST(HttpServer, TheGateAnswersBeforeTheBodyAndSwollenBodiesAreRefused)
{
    ServerRig rig;
    // The first chunk is 1024 bytes, exactly the limit, and the next adds one more. No length is
    // announced, so the 413 has to come from counting decoded bytes.
    const std::string chunkedBig = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                                   std::string(1024, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n";
    const std::string cases[][2] = {
        // The body of a refused request is never waited for: it is not sent.
        {"POST /locked/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", "401"},
        {"POST /locked/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n", "401"},
        {"POST /locked/echo HTTP/1.1\r\nHost: t\r\n\r\n", "401"},  // 401 before anything else
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n", "413"},
        {chunkedBig, "413"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", "415"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
        {"GET /hello HTTP/1.1\r\nHost: t\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
    };
    for (const auto& c : cases) {
        // Cut to 120 characters, as two of the requests carry a thousand bytes of filling and
        // more.
        SCOPED_TRACE(c[0].substr(0, 120));
        RawConnection connection(rig.port());
        ASSERT_TRUE(connection.send(c[0]));
        // The wait outlasts the 600 ms deadline, so a server that sat waiting for the unsent body
        // would show up as a wrong status, the 408 of a late request.
        const auto answer = connection.answer(2000ms);
        ASSERT_TRUE(answer) << "answered at once, not at the request's deadline";
        EXPECT_EQ(answer->status, std::stoi(c[1])) << answer->body;
    }
    RawConnection open(rig.port());
    // The counterpart: with the right key the same path reads its body and reaches the handler.
    ASSERT_TRUE(open.send("POST /locked/echo HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nContent-Length: 2\r\n\r\nok"));
    const auto answer = open.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[ok]");
}

TEST(HttpServer, ASlowClientIsCutAtItsDeadlineAndStarvesNobody)
{
    ServerRig rig;
    // Slowloris: a head a byte at a time, each byte in time, the whole late.
    std::vector<std::unique_ptr<RawConnection>> slow;
    // Four connections to an address, the most one client may hold: i / 4 + 1 runs from 1 to 30.
    // All 120 also fit under the total of 300, so none is turned away and each has to meet its
    // deadline.
    for (int i = 0; i < 120; ++i) slow.push_back(std::make_unique<RawConnection>(rig.port(), ("127.0.1." + std::to_string(i / 4 + 1)).c_str()));
    const std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: 0123456789\r\n\r\n";
    const auto start = Clock::now();
    std::size_t sent = 0;
    bool othersServed = true;
    // The head is 52 bytes and a round takes at least 30 ms, so its last byte would go out after
    // 1530 ms at the earliest. The loop stops before that, and no slow request is ever complete.
    while (Clock::now() - start < 1500ms && sent < head.size()) {
        // The result of sending is ignored, since the server cuts these connections at about 600
        // ms while the loop is still writing.
        for (auto& c : slow) c->send(head.substr(sent, 1));
        ++sent;
        const auto answer = rig.get("/hello", "127.0.2.1");
        // Gathered and checked after the loop, so one failed request does not stop the trickle
        // that the rest of the test depends on.
        othersServed = othersServed && answer && answer->status == 200;
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(othersServed) << "requests went on while 120 slow ones trickled in";
    int cut = 0;
    for (auto& c : slow) {
        c->closedWithin(3000ms);
        // Once the connection has closed, its answer has already arrived, so a short wait is
        // enough.
        const auto answer = c->answer(10ms);
        cut += answer && answer->status == 408;
    }
    EXPECT_EQ(cut, 120) << "every slow request got 408 at its deadline";
    // The sum over all notices must be exactly 120, however the cuts were spread over the notice
    // periods.
    EXPECT_TRUE(eventually([&] { return rig.noticed("request(s) cut at their deadline") == 120; }))
        << "told in a few notices, not a line each";
    // A connection that says nothing is closed when the deadline passes.
    RawConnection silent(rig.port());
    EXPECT_TRUE(silent.closedWithin(3000ms));
    // No request had begun, so there is nothing to answer: the connection is closed without a 408.
    EXPECT_TRUE(silent.text.empty());
}

// Three limits in turn: one client's share, the total with silent connections that can give way,
// and the total with connections that cannot.
TEST(HttpServer, ConnectionsAreCappedPerClientAndInAll)
{
    http::ServerOptions options = ServerRig::defaults();
    options.maxConnections = 6;
    // Long enough that the silent connections below are not cut by their deadline; whatever closes
    // them is the limit under test.
    options.requestDeadline = 10s;
    ServerRig rig(options);
    std::vector<std::unique_ptr<RawConnection>> held;
    // These send nothing and fill the whole share of one address, leaving two of the six places
    // free.
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(rig.port(), "127.0.3.1"));
    // The loop takes them in before the next one is tried.
    ASSERT_TRUE(eventually([&] { return rig.get("/hello", "127.0.3.2").has_value(); }));
    // The same address again. It is refused without having sent a request, although the server
    // still has room for others.
    RawConnection fifth(rig.port(), "127.0.3.1");
    const auto refused = fifth.answer(2000ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(fifth.closedWithin(2000ms));
    auto other = rig.get("/hello", "127.0.3.2");
    ASSERT_TRUE(other) << "another client is served";
    EXPECT_EQ(other->status, 200);
    // Six in all: the seventh makes room by closing the one that has gone
    // longest without a whole request, and is served.
    held.push_back(std::make_unique<RawConnection>(rig.port(), "127.0.3.3"));
    held.push_back(std::make_unique<RawConnection>(rig.port(), "127.0.3.4"));
    std::this_thread::sleep_for(150ms);  // older than a connection just taken
    {
        RawConnection seventh(rig.port(), "127.0.3.5");
        // It asks to be closed, so its place comes free again for what follows.
        ASSERT_TRUE(seventh.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        const auto served = seventh.answer(2000ms);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200);
    }
    EXPECT_TRUE(held[0]->closedWithin(2000ms)) << "the oldest silent connection gave up its place";
    EXPECT_TRUE(eventually([&] { return rig.noticed("connection(s) refused") >= 1; }));
    EXPECT_TRUE(eventually([&] { return rig.noticed("connection(s) closed to make room") >= 1; }));
    held.clear();
    EXPECT_TRUE(eventually([&] {
        const auto again = rig.get("/hello", "127.0.3.1");
        return again && again->status == 200;
    })) << "closed connections give their places back";

    // When every place holds a request being answered, none is closed:
    // one more is refused, and reads its 503 rather than a reset.
    std::vector<std::unique_ptr<RawConnection>> busy;
    // One connection from each of six addresses, so the share per client plays no part and the
    // total alone is reached.
    for (int i = 0; i < 6; ++i) {
        // The places closed above come free as the loop sees them go: a
        // request turned away for want of one is sent again.
        ASSERT_TRUE(eventually([&] {
            auto c = std::make_unique<RawConnection>(rig.port(), ("127.0.4." + std::to_string(i + 1)).c_str());
            // A request that is being held gives no answer within 100 ms. An answer here is
            // therefore a refusal, and the attempt is repeated on a new connection; only those
            // being held are kept.
            if (!c->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n") || c->answer(100ms)) return false;
            busy.push_back(std::move(c));
            return true;
        }));
    }
    // By now the busy connections are old enough to be closed for a newcomer, so a refusal shows
    // that they are spared for being busy and not for being young.
    std::this_thread::sleep_for(150ms);
    RawConnection beyond(rig.port(), "127.0.4.9");
    // A client that sends its request before reading: the 503 must survive it.
    beyond.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
    const auto full = beyond.answer(2000ms);
    ASSERT_TRUE(full) << "the refusal arrived, not a reset";
    EXPECT_EQ(full->status, 503);
    EXPECT_TRUE(beyond.closedWithin(2000ms));
    // Has to come before the answers are read, and well within the ten seconds after which the
    // handler lets go by itself. All six then answer, which proves that none was closed for the
    // newcomer.
    rig.release();
    for (auto& c : busy) {
        const auto answer = c->answer(5000ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "held");
    }
}

// Ten addresses fill every place with slow connections (each to its share
// of the total); an authorised PUT from an eleventh is still answered.
TEST(HttpServer, SlowConnectionsFromTenAddressesCannotShutOutAnEleventh)
{
    http::ServerOptions options = ServerRig::defaults();
    options.maxConnections = 40;
    options.maxPerClient = 0;  // an eighth of the total: 5
    options.requestDeadline = 10s;
    ServerRig rig(options);
    std::vector<std::unique_ptr<RawConnection>> slow;
    // Ten addresses with six connections each make 60 attempts. With 5 to an address, eight
    // addresses are enough to fill all 40 places.
    for (int address = 2; address <= 11; ++address)
        for (int i = 0; i < 6; ++i) {
            slow.push_back(std::make_unique<RawConnection>(rig.port(), ("127.0.0." + std::to_string(address)).c_str()));
            // The head stops in the middle of a header, so these never count as whole requests and
            // may be closed to make room.
            slow.back()->send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Slow: ");
        }
    // Each address past its share was refused; the places are all taken.
    EXPECT_TRUE(eventually([&] { return rig.noticed("connection(s) refused") >= 10; }));
    std::this_thread::sleep_for(150ms);  // the slow ones are older than a new one
    RawConnection put(rig.port(), "127.0.0.12");
    ASSERT_TRUE(put.send("PUT /locked/echo HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nContent-Length: 2\r\n\r\non"));
    const auto answer = put.answer(3000ms);
    ASSERT_TRUE(answer) << "the eleventh address was shut out";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "[on]");
    // 40 places: the slow ones past them were refused, and one made room.
    int open = 0;
    for (auto& c : slow) open += c->closedWithin(20ms) ? 0 : 1;
    // Of 60 attempts 40 got a place and one of those gave way to the PUT, whose own connection is
    // still open and holds the fortieth.
    EXPECT_EQ(open, 39) << "one slow connection made room, no more";
}

// Times whole round trips on one connection, from sending the request to having the full answer.
TEST(HttpServer, KeptAliveAnswersLeaveAtOnce)
{
    ServerRig rig;
    RawConnection c(rig.port());
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) {
        const auto t0 = Clock::now();
        ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
        ASSERT_TRUE(c.answer());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Puts the eleventh smallest of 21 times at index 10, which is the median. A few rounds slowed
    // by a busy machine do not fail the test, while a delay in every round does.
    std::nth_element(ms.begin(), ms.begin() + 10, ms.end());
    // Head and body apart, the body waited for the client's delayed
    // acknowledgement: 40 ms a request.
    EXPECT_LT(ms[10], 30.0) << "a kept-alive answer waited for an acknowledgement";
}

TEST(HttpServer, StreamsShareTheLoopAndEndAtStop)
{
    http::ServerOptions options = ServerRig::defaults();
    // All 150 streams come from one address, so the usual share of four would refuse nearly all of
    // them.
    options.maxPerClient = 1000;
    options.maxConnections = 1000;
    // Held by pointer so that the server can be taken down at the end while the clients' sockets
    // still exist.
    auto rig = std::make_unique<ServerRig>(options);
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 150; ++i) {
        streams.push_back(std::make_unique<RawConnection>(rig->port()));
        ASSERT_TRUE(streams.back()->send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    auto allHave = [&](const std::string& text) {
        for (auto& s : streams) {
            // Takes in what has arrived so far and searches all the text gathered, so a stream
            // that once had it keeps passing. It gives up at the first stream without it, and the
            // caller tries again.
            s->read(1ms);
            if (s->text.find(text) == std::string::npos) return false;
        }
        return true;
    };
    ASSERT_TRUE(eventually([&] { return allHave("Transfer-Encoding: chunked"); }));
    // The count is raised before the wake: a stream woken first would find nothing new, and no
    // second wake would follow.
    rig->ticks = 1;
    rig->server.wakeStreams();
    EXPECT_TRUE(eventually([&] { return allHave("tick 1\n"); }));
    const auto answer = rig->get("/hello");
    ASSERT_TRUE(answer) << "requests are served beside 150 streams";
    // Retried because the threads that took the requests in leave only after their idle time of
    // 300 ms.
    EXPECT_TRUE(eventually([&] { return rig->server.threads() <= 3; }))
        << "150 open streams hold no thread: " << rig->server.threads();
    // The last tick and the end are both set before the wake, so one pull delivers the two
    // together.
    rig->ticks = 2;
    rig->ended = true;
    rig->server.wakeStreams();
    // The text ends the 7 bytes of the last chunk, then comes that chunk's CRLF, then the zero
    // chunk. Nothing may stand between them.
    EXPECT_TRUE(eventually([&] { return allHave("tick 2\n\r\n0\r\n\r\n"); })) << "the last chunk, then the end";
    for (auto& s : streams) EXPECT_TRUE(s->closedWithin(2000ms));
    rig.reset();
}

// A self-signed certificate for 127.0.0.1, made by the openssl tool.
bool makeCertificate(const TempDir& dir, const std::string& key = "ec -pkeyopt ec_paramgen_curve:prime256v1",
                     const std::string& name = "")
{
    // The prefix keeps an EC pair and an RSA pair apart in one directory. The key is written
    // without a passphrase, as the server is given none. If the tool is missing the shell reports
    // failure, and the callers skip their test.
    const std::string command = "openssl req -x509 -newkey " + key + " -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                                dir.file(name + "key.pem") + " -out " + dir.file(name + "cert.pem") + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// What `openssl s_client` is offered and takes: TLS 1.2 with forward-secret
// AEAD suites only, TLS 1.3, and the server's order of preference, for an
// ECDSA P-256 key (the recommended one) and an RSA key alike.
TEST(HttpServer, TlsOffersOnlyForwardSecretAeadSuitesInItsOwnOrder)
{
    TempDir dir;
    if (!makeCertificate(dir) || !makeCertificate(dir, "rsa:2048", "rsa-"))
        GTEST_SKIP() << "no openssl tool to make a certificate";
    struct Case {
        const char* key;  // "" the P-256 key, "rsa-" the RSA one
        // Pasted into a shell command, so one string can hold several options.
        const char* offer;
        const char* taken;  // the suite agreed on; null: no handshake
    };
    // The rows without a suite must fail although the client itself is willing: the one for TLS
    // 1.1 lowers the client's own security level for that reason. The DHE row is refused too, so
    // over TLS 1.2 the accepted key exchange is ECDHE.
    const Case cases[] = {
        {"", "-tls1_3", "TLS_AES_256_GCM_SHA384"},
        {"", "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"rsa-", "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256"},
        // The server's order: AES-128-GCM though the client puts others first.
        {"rsa-", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        // No forward secrecy, or CBC (LUCKY13): not offered.
        {"rsa-", "-tls1_2 -cipher AES128-GCM-SHA256:AES256-SHA256:AES128-SHA", nullptr},
        {"rsa-", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", nullptr},
        {"", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", nullptr},
        {"rsa-", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", nullptr},
        {"", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.offer);
        http::ServerOptions options = ServerRig::defaults();
        options.certFile = dir.file(std::string(c.key) + "cert.pem");
        options.keyFile = dir.file(std::string(c.key) + "key.pem");
        // The certificate is part of the options, so each row starts a server of its own.
        ServerRig rig(options);
        ASSERT_TRUE(rig.started);
        // The empty input ends the client as soon as the handshake is over. The shell is needed
        // for that redirection and to split the offer into options.
        const auto result = testsupport::runProcess(
            {"sh", "-c", "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(rig.port()) + " " + c.offer +
                             " </dev/null"});
        if (c.taken == nullptr) {
            // Both signs are checked: the client must report failure, and must not have announced
            // a connection before failing.
            EXPECT_NE(result.exitCode, 0) << result.out;
            EXPECT_EQ(result.out.find("CONNECTION ESTABLISHED"), std::string::npos) << result.out;
            continue;
        }
        EXPECT_NE(result.out.find("CONNECTION ESTABLISHED"), std::string::npos) << result.out;
        // The line end after the name makes the match exact, so a suite whose name merely begins
        // the same does not pass.
        EXPECT_NE(result.out.find(std::string("Ciphersuite: ") + c.taken + "\n"), std::string::npos) << result.out;
    }
}

// One client opens a handshake and goes quiet, then a second does a full exchange. If a handshake
// held up the accepting loop, the second would have to wait for the first.
TEST(HttpServer, ServesTlsWhileAClientStallsItsHandshake)
{
    TempDir dir;
    if (!makeCertificate(dir)) GTEST_SKIP() << "no openssl tool to make a certificate";
    http::ServerOptions options = ServerRig::defaults();
    options.certFile = dir.file("cert.pem");
    options.keyFile = dir.file("key.pem");
    ServerRig rig(options);
    ASSERT_TRUE(rig.started);
    RawConnection stalled(rig.port());
    ASSERT_TRUE(stalled.send(std::string("\x16\x03\x01", 3)));  // a handshake's first bytes, and no more

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // The certificate is self-signed and so acts as its own root. With peer verification on, the
    // handshake succeeds only if the server presents a certificate that this one vouches for.
    ASSERT_TRUE(SSL_CTX_load_verify_locations(context, dir.file("cert.pem").c_str(), nullptr) == 1);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    RawConnection plain(rig.port());
    SSL* ssl = SSL_new(context);
    // The library uses the socket without owning it, so freeing the TLS object leaves the closing
    // to the connection object.
    SSL_set_fd(ssl, plain.handle());
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string request = "GET /name/secure HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    std::string text;
    char buffer[4096];
    // Head and body may come in separate TLS records, so it reads on until the body's text
    // appears. An end or an error leaves the loop, and the checks below then show what did arrive.
    while (text.find("secure") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n\r\nsecure"), std::string::npos) << text;
    SSL_free(ssl);
    SSL_CTX_free(context);
    // The stalled client never got as far as a request, yet the 600 ms deadline applies to it as
    // well.
    EXPECT_TRUE(stalled.closedWithin(3000ms)) << "the stalled handshake met the request deadline";
}

}  // namespace
