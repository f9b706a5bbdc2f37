/*
 * Puts the bench on HTTP: JSON routes for boards, relays and programs, a live event stream,
 * Prometheus metrics and the web page's files. start() builds the server, registers the routes and
 * hooks the change hub's wake-up to the streams. A request for /api/ or /metrics first passes
 * admit(); its handler then turns the body into a command, hands it to a board's runner or to the
 * programs and answers through reply(), or through fail() with the reason. Event streams share the
 * `streams` count and the hub's follower count, taken in events() and given back by the feed's
 * destructor. stop() unhooks the hub before it stops the server.
 */
#include "httpapi.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "events.h"
#include "httpserver.h"
#include "jsontext.h"
#include "service.h"
#include "textsafety.h"

namespace quillon::service {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A PUT answers once the board took the write; a board write takes well
// under two seconds even on a board that does not answer.
constexpr auto kWriteWait = 10s;
// A program start waits for its boards' writes under way; a stop for its
// workers (at most the programs' own stop grace).
constexpr auto kProgramWait = 15s;
// Passed to the server as its limit on a request body, 65536 bytes; the commands taken here are
// one small JSON object.
constexpr std::size_t kMaxBody = 64 * 1024;

std::string lower(std::string text)
{
    // tolower() is undefined for a negative value other than EOF, and a plain char above 0x7F may
    // be negative, hence the cast.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Outside text in a log line: one line, escaped, not too long.
std::string shown(const std::string& text)
{
    return oneLine(text, 200);
}

// The host of a Host header without its port: "localhost:8080" gives "localhost", and "[::1]:8080"
// gives "::1" without the brackets, the form that admit() passes to the loopback check.
std::string hostOf(const std::string& hostHeader)
{
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const auto close = hostHeader.find(']');
        // For "[::1]:8080" the closing bracket is at 4, so three characters from position 1 are
        // taken. With no closing bracket the text goes back whole.
        return close == std::string::npos ? hostHeader : hostHeader.substr(1, close - 1);
    }
    const auto colon = hostHeader.rfind(':');
    return colon == std::string::npos ? hostHeader : hostHeader.substr(0, colon);
}

// API answers are live state: never kept by a cache, never sniffed.
void reply(http::Response& response, int status, const std::string& json)
{
    response.status = status;
    response.set(json, "application/json");
    // A handler that has set its own Cache-Control before calling keeps it; the other answers get
    // no-store.
    if (!response.has("Cache-Control")) response.header("Cache-Control", "no-store");
    response.header("X-Content-Type-Options", "nosniff");
}

// 409 means the command conflicts with what the board is doing or with a rule, 404 that the relay
// does not exist, 503 that the board could not carry it out now. There is no default label, so a
// compiler can point out an enumerator added later and not mapped; such a value would answer 500.
int statusOf(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None: return 200;
    case Refusal::Busy:
    case Refusal::Rule: return 409;
    case Refusal::NoRelay: return 404;
    case Refusal::Offline:
    case Refusal::Full:
    case Refusal::WriteFailed:
    case Refusal::NotKept:
    case Refusal::NoAnswer: return 503;
    }
    return 500;
}

// The same mapping for programs: a program that does not load is a 400. A value outside the listed
// ones falls through to 500.
int statusOf(ProgramResult result)
{
    switch (result) {
    case ProgramResult::Done: return 200;
    case ProgramResult::NotFound: return 404;
    case ProgramResult::Busy: return 409;
    case ProgramResult::Offline: return 503;
    case ProgramResult::DoesNotLoad: return 400;
    case ProgramResult::NoAnswer: return 503;
    }
    return 500;
}

std::string event(const std::string& kind, const std::string& data)
{
    // One server-sent event; the blank line ends it. `data` must be a single line, because a raw
    // newline in it would end the data field early and the rest would be read as another field.
    return "event: " + kind + "\ndata: " + data + "\n\n";
}

// A command's body for the log: compact, printable ASCII.
std::string bodyText(const Json& body)
{
    return shown(body.dump(-1, ' ', true, Json::error_handler_t::replace));
}

// A Prometheus label value: backslash, quote and newline escaped.
std::string labelValue(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // A backslash or quote gets a backslash before it and is then copied below: a"b becomes
        // a\"b. A newline is replaced instead, since a raw one would end the sample's line.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Takes an index, not a Refusal, because metrics() walks the counter array by position. A position
// that matches no enumerator is labelled "other". These names are label values that dashboards may
// select on, so changing one starts a new series.
const char* refusalName(std::size_t refusal)
{
    switch (static_cast<Refusal>(refusal)) {
    case Refusal::None: return "none";
    case Refusal::Offline: return "offline";
    case Refusal::Busy: return "busy";
    case Refusal::NoRelay: return "no_relay";
    case Refusal::Full: return "queue_full";
    case Refusal::WriteFailed: return "write_failed";
    case Refusal::NoAnswer: return "no_answer";
    case Refusal::Rule: return "rule";
    case Refusal::NotKept: return "state_not_kept";
    }
    return "other";
}

// Whether a token of this scope may send a request that changes state to
// this path. Board routes are the board's; anything else (programs span
// boards) needs control of every board.
bool scopeAllows(const Scope& scope, const std::string& path, std::string& why)
{
    // The order matters: a token without control is refused for any path, one that controls all
    // boards passes for any path, and the path is looked at for what remains.
    if (!scope.control) {
        why = "may only read";
        return false;
    }
    if (scope.controlsAll()) return true;
    // "/api/v1/boards/rig%203/state" splits into api, v1, boards, rig%203 and state; the fourth
    // part is decoded to "rig 3" before it is compared with the scope. A name that cannot be
    // decoded falls through to the refusal at the end.
    const auto parts = http::segments(path);
    std::string board;
    if (parts.size() >= 4 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "boards" &&
        http::percentDecode(parts[3], board)) {
        if (scope.controlsBoard(board)) return true;
        why = "may not control board " + shown(board);
        return false;
    }
    why = "may control its boards only";
    return false;
}

// A JSON object body, or nullopt with why: all of the body is the object
// (no NUL, nothing after it), and it nests no deeper than a command does.
std::optional<Json> objectBody(const http::Request& request, std::string& why)
{
    // The plain "not JSON" adds nothing for the client and is left out; another reason from the
    // parser follows in parentheses.
    auto body = parseJsonText(request.body, why);
    if (!body) {
        why = "the body must be a JSON object" + (why == "not JSON" ? std::string() : " (" + why + ")");
        return std::nullopt;
    }
    if (!body->is_object()) {
        why = "the body must be a JSON object";
        return std::nullopt;
    }
    return body;
}

// {"state": "on"|"off"|"toggle"}, {"pulse_ms": N}, {"cycle_ms": N} or
// {"cancel": true}, through the MQTT side's own command parser.
std::optional<RelayCommand> relayCommand(const Json& body, std::string& why)
{
    // With exactly one key, and that one of the four, the order of the tests below does not
    // matter, and a body that asks for two things at once is refused rather than half obeyed. It
    // also makes the lookups below valid, as operator[] on a const object needs the key to exist.
    if (body.size() != 1 ||
        !(body.contains("state") || body.contains("pulse_ms") || body.contains("cycle_ms") || body.contains("cancel"))) {
        why = "the body must be {\"state\": \"on\"|\"off\"|\"toggle\"}, {\"pulse_ms\": N}, {\"cycle_ms\": N} or "
              "{\"cancel\": true}";
        return std::nullopt;
    }
    if (body.contains("cancel")) {
        // Compared as JSON values: 1 or "true" is not equal to true and is refused.
        if (body["cancel"] != true) {
            why = "cancel must be true";
            return std::nullopt;
        }
        return parseRelayCommand("CANCEL", why);
    }
    if (body.contains("cycle_ms")) {
        const Json& value = body["cycle_ms"];
        // Tests the JSON type, so 250.0 and "250" are refused here. A whole number passes whatever
        // its size or sign, and its range is left to the command parser: 250 arrives there as
        // "CYCLE 250".
        if (!value.is_number_integer()) {
            why = "cycle_ms must be a whole number of milliseconds";
            return std::nullopt;
        }
        return parseRelayCommand("CYCLE " + value.dump(), why);
    }
    if (body.contains("state")) {
        const Json& value = body["state"];
        // "ON" and "On" are taken as "on". A value that is no string becomes an empty word, which
        // fails the test below instead of throwing in get().
        const std::string word = value.is_string() ? lower(value.get<std::string>()) : std::string();
        if (word != "on" && word != "off" && word != "toggle") {
            why = "state must be \"on\", \"off\" or \"toggle\"";
            return std::nullopt;
        }
        return parseRelayCommand(word, why);
    }
    // The other three keys have been dealt with, so the one key left is pulse_ms.
    const Json& value = body["pulse_ms"];
    if (!value.is_number_integer()) {
        why = "pulse_ms must be a whole number of milliseconds";
        return std::nullopt;
    }
    return parseRelayCommand("PULSE " + value.dump(), why);
}

}  // namespace

// An event stream: the snapshot, then every change the hub tells, pulled
// by the server's I/O thread whenever the hub wakes it.
class HttpApi::Feed : public http::Stream {
public:
    // Takes over one place in `streams` and one follow(true), both made by events() before this is
    // constructed. `from` must have been read before the snapshot was made.
    Feed(HttpApi& a, std::uint64_t from, std::string snapshot) : api(a), after(from), first(std::move(snapshot)) {}
    ~Feed() override
    {
        // Gives back what events() took, exactly once per feed, however the stream ended. Both
        // lines reach through `api`, so the HttpApi and its service must outlive the feed.
        api.service.events().follow(false);
        api.streams.fetch_sub(1);
    }
    Pull pull(std::string& out) override
    {
        // The exchange leaves `first` empty, so the snapshot goes out with the first pull and
        // later pulls add nothing here.
        out += std::exchange(first, {});
        std::vector<Change> changes;
        // poll() and not next(): this runs on the server's I/O thread, where waiting would hold up
        // the other connections. It moves `after` on past the changes it returns.
        switch (api.service.events().poll(after, changes)) {
        case EventHub::Wait::Closed: return Pull::End;  // the service stops
        case EventHub::Wait::Timeout: break;
        // The changes missed are no longer kept, so the whole current state is sent in their
        // place. It uses the same events as a change, so a client needs no special case for it.
        case EventHub::Wait::Lost: out += api.snapshot(); break;
        case EventHub::Wait::Changes:
            for (const auto& change : changes) out += event(change.kind, change.data);
            break;
        }
        // Also when nothing was added to `out`: the stream stays open until the hub closes or the
        // client leaves.
        return Pull::Ready;
    }
    // A line that starts with a colon is a comment in an event stream: clients ignore it, while
    // the bytes keep an idle connection in use.
    std::string keepalive() override { return ": keepalive\n\n"; }

private:
    HttpApi& api;
    std::uint64_t after;
    std::string first;
};

// Only stores its arguments; nothing listens before start(). No `tokens` at all is a mode of its
// own, in which admit() accepts loopback host names instead of tokens.
HttpApi::HttpApi(HttpConfig c, std::optional<Tokens> t, std::string page, Service& s, Log& l)
    : config(std::move(c)), tokens(std::move(t)), pageDir(std::move(page)), service(s), log(l)
{
}

HttpApi::~HttpApi()
{
    // The hub's hook and the server's callbacks hold `this`, so they must be ended before the
    // members go. Does nothing when start() never succeeded or stop() was called already.
    stop();
}

// The common way out for refusals by the handlers, by admit() and by the server itself. It fills
// in the whole response, so a caller must return right after it. The log gets `why` shortened and
// on one line, the client gets it in full.
void HttpApi::fail(const http::Request& request, http::Response& response, int status, const std::string& why)
{
    refusals.warning(request.remote,
                     "http: refused " + shown(request.method) + " " + shown(request.path) + " from " + request.remote +
                         (request.user.empty() ? std::string() : " (token '" + request.user + "')") + ": " +
                         std::to_string(status) + " " + shown(why));
    Json doc;
    // `why` may quote bytes from the request, so it is made valid UTF-8 first; the replace handler
    // below makes sure that writing the error cannot itself throw.
    doc["error"] = escapeNonUtf8(why);
    reply(response, status, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Who did what: once per command carried out, with the token's label and
// the client's address (the log is the audit trail).
void HttpApi::accepted(const http::Request& request, const std::string& what)
{
    // `what` goes into the log as it is, so callers pass outside text through shown() or
    // bodyText() first. They call this after the command was carried out and before they answer.
    log.info("http: " + shown(request.method) + " " + shown(request.path) + " from " + request.remote +
             (request.user.empty() ? std::string(" (no token)") : " (token '" + request.user + "')") + ": " + what);
}

// Runs on every /api/ request once its head is in, before its body is read.
bool HttpApi::admit(http::Request& request, http::Response& response)
{
    // Anything but GET and HEAD counts as a change, so a method added later needs control unless
    // it is exempted here.
    const bool changesState = request.method != "GET" && request.method != "HEAD";
    const std::string host = request.header("Host");
    if (tokens) {
        const std::string header = request.header("Authorization");
        // "bearer " is 7 characters and the scheme is compared without case; a longer header means
        // at least one character of token follows. "Bearer abc" hands "abc" to the token lookup.
        const bool bearer = header.size() > 7 && lower(header.substr(0, 7)) == "bearer ";
        std::optional<Grant> grant;
        if (bearer) grant = tokens->grant(header.substr(7));
        // A missing header and an unknown token both end here with 401, and HTTP requires such an
        // answer to name the scheme to use.
        if (!grant) {
            response.header("WWW-Authenticate", "Bearer");
            fail(request, response, 401, bearer ? "wrong token" : "a token is needed (Authorization: Bearer)");
            return false;
        }
        // Set before the scope check, so that a 403 is logged with the token's label too.
        request.user = grant->label;
        if (changesState) {
            std::string why;
            if (!scopeAllows(grant->scope, request.path, why)) {
                fail(request, response, 403, "token '" + grant->label + "' (scope " + grant->scope.text() + ") " + why);
                return false;
            }
        }
    } else if (!host.empty() && !isLoopbackAddress(hostOf(host))) {
        // Without tokens only this machine may drive the relays, and a web
        // page whose name was pointed at 127.0.0.1 (DNS rebinding) is not
        // this machine.
        fail(request, response, 403, "without a token file only loopback host names are served");
        return false;
    }
    // Browsers send Origin with requests that change state, while tools such as curl normally do
    // not, so its absence is no reason to refuse.
    if (changesState && request.has("Origin")) {
        const std::string origin = lower(request.header("Origin"));
        const std::string own = std::string(config.certFile.empty() ? "http://" : "https://") + lower(host);
        if (host.empty() || origin != own) {
            fail(request, response, 403, "cross-site request refused");
            return false;
        }
    }
    return true;
}

bool HttpApi::start(std::string& why)
{
    // Opens both files once just to report by name the one that cannot be read. Without a
    // certificate file the service speaks plain HTTP and the key file is not looked at.
    if (!config.certFile.empty()) {
        for (const auto& file : {config.certFile, config.keyFile}) {
            std::ifstream in(file);
            if (!in) {
                why = "http: TLS file " + file + " cannot be read";
                return false;
            }
        }
    }
    http::ServerOptions options;
    options.listen = config.listen;
    options.port = config.port;
    options.certFile = config.certFile;
    options.keyFile = config.keyFile;
    options.maxBody = kMaxBody;
    // Room for every allowed stream beside the requests.
    options.maxConnections = std::max(options.maxConnections, config.maxEventClients + 1024);
    // Three callbacks follow: the gate before a handler, the answer to a request the server itself
    // refuses, and the answer when something failed with an exception or similar cause. They hold
    // `this`, so the object must stay where it is while the server exists.
    server = std::make_unique<http::Server>(
        options,
        [this](http::Request& request, http::Response& response) {
            // The page's files need no token (the page asks for it).
            const bool gated = request.path.rfind("/api/", 0) == 0 || request.path == "/metrics";
            // False means that admit() has already filled in the refusal. /metrics is named in the
            // test because it lies outside /api/ but tells the state of the boards.
            return !gated || admit(request, response);
        },
        [this](const http::Request& request, http::Response& response, int status, const std::string& reason) {
            fail(request, response, status, reason);
        },
        [this](const http::Request& request, http::Response& response, const std::string& cause) {
            // Once, with the cause; the client learns no more than that.
            const std::string what = request.method.empty() ? std::string()
                                                             : " " + shown(request.method) + " " + shown(request.path) +
                                                                   " from " + request.remote;
            log.error("http:" + what + " failed: " + shown(cause));
            Json doc;
            doc["error"] = "internal error";
            reply(response, 500, doc.dump());
        });
    server->onNotice([this](const std::string& text) { log.warning("http: " + text); });
    // Registers on `server`, so it needs the object made above, and it comes before start() so
    // that the first request finds its route.
    routes();
    // Before the first stream can open, so that no change goes untold.
    service.events().onChange([this] { server->wakeStreams(); });
    // When listening fails, the hook goes first and the server after it, as the hook uses the
    // `server` pointer. `running` is still false, so a later stop() does nothing.
    if (!server->start(why)) {
        service.events().onChange(nullptr);
        server.reset();
        return false;
    }
    boundPort = server->port();
    running = true;
    std::string address = config.listen;
    // Brackets are taken off here and put back below when the address holds a colon, so "::1" and
    // "[::1]" are both logged as "[::1]" before the port.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    log.info("http: serving on " + std::string(config.certFile.empty() ? "http://" : "https://") +
             (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
             std::to_string(boundPort) + (tokens ? " (" + std::to_string(tokens->size()) + " token(s))" : " (no tokens: loopback only)"));
    return true;
}

void HttpApi::stop()
{
    if (!running) return;
    running = false;
    // Once this returns the hub no longer calls the hook, so no change can reach wakeStreams()
    // while the server is stopping.
    service.events().onChange(nullptr);
    server->stop();
}

// Reads the file anew for each request, so a replaced page shows without a restart. `file` is one
// of the fixed names from routes() and never text from the request.
void HttpApi::servePage(http::Response& response, const std::string& file, const char* type)
{
    std::ifstream in(std::filesystem::path(pageDir) / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Tests whether the file could be opened: the copy above goes through the buffer and leaves
    // the state of `in` alone.
    if (!in) {
        response.status = 404;
        response.set("the web page is not installed (" + file + " in " + pageDir + ")\n", "text/plain");
        return;
    }
    // no-cache lets a browser keep the file but makes it ask again before using it. The two
    // headers about frames say the same thing to older and newer browsers: the page may not be
    // shown inside another.
    response.header("Cache-Control", "no-cache");
    response.header("X-Content-Type-Options", "nosniff");
    response.header("X-Frame-Options", "DENY");
    response.header("Content-Security-Policy", "frame-ancestors 'none'");
    response.set(text.str(), type);
}

// The Prometheus text format (version 0.0.4): each family's HELP and TYPE,
// then its samples.
std::string HttpApi::metrics()
{
    struct Board {
        BoardView view;
        BoardCounters counted;
    };
    std::vector<Board> boards;
    // View and counters are read once per board and kept, because the format wants a family's
    // samples together and the boards are therefore walked again for each family. The families of
    // one answer thus speak of the same reading.
    for (BoardRunner* runner : service.boards()) boards.push_back({runner->view(), runner->counters()});
    std::ostringstream out;
    // Numbers must have a point and no digit grouping, whatever the process's global locale is.
    out.imbue(std::locale::classic());
    const auto family = [&](const char* name, const char* type, const char* help) {
        out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    };
    const auto board = [](const Board& b) { return "board=\"" + labelValue(b.view.name) + "\""; };
    family("quillond_board_online", "gauge", "Whether the board is connected and initialised (1) or not (0).");
    for (const auto& b : boards) out << "quillond_board_online{" << board(b) << "} " << (b.view.online ? 1 : 0) << "\n";
    // A board whose relays are not known gives no sample at all, rather than a 0 that would read
    // as off. The loop is bounded by the states and the labels, as it indexes both.
    family("quillond_relay_on", "gauge", "The relay's state as last written: on (1) or off (0).");
    for (const auto& b : boards)
        for (std::size_t i = 0; b.view.relaysKnown && i < b.view.relays.size() && i < b.view.labels.size(); ++i)
            out << "quillond_relay_on{" << board(b) << ",relay=\"" << labelValue(b.view.labels[i]) << "\"} "
                << (b.view.relays[i] != 0 ? 1 : 0) << "\n";
    family("quillond_board_writes_total", "counter", "Board writes made, a program's included.");
    for (const auto& b : boards) out << "quillond_board_writes_total{" << board(b) << "} " << b.counted.writes << "\n";
    family("quillond_board_write_failures_total", "counter", "Board writes the board did not take.");
    for (const auto& b : boards)
        out << "quillond_board_write_failures_total{" << board(b) << "} " << b.counted.failedWrites << "\n";
    family("quillond_board_connects_total", "counter", "Times the board came online (the first connect and every reconnect).");
    for (const auto& b : boards) out << "quillond_board_connects_total{" << board(b) << "} " << b.counted.connects << "\n";
    // The position in `refused` is the Refusal's value, and refusalName() turns it into the label.
    // Position 0 is left out.
    family("quillond_commands_refused_total", "counter", "Commands to the board not carried out, by reason.");
    for (const auto& b : boards)
        for (std::size_t r = 1; r < BoardCounters::kRefusals; ++r)
            out << "quillond_commands_refused_total{" << board(b) << ",reason=\"" << refusalName(r) << "\"} "
                << b.counted.refused[r] << "\n";
    family("quillond_command_write_seconds", "histogram",
           "From a command being queued to the end of the board write that carried it.");
    for (const auto& b : boards) {
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= std::size(BoardCounters::kBuckets); ++i) {
            // Prometheus buckets are cumulative while the runner counts each range by itself: 3, 2
            // and 1 are written as 3, 5 and 6. `latency` must have one entry more than kBuckets,
            // the last one for what lies above the highest bound, written as +Inf.
            cumulative += b.counted.latency[i];
            out << "quillond_command_write_seconds_bucket{" << board(b) << ",le=\"";
            if (i < std::size(BoardCounters::kBuckets))
                out << BoardCounters::kBuckets[i];
            else
                out << "+Inf";
            out << "\"} " << cumulative << "\n";
        }
        out << "quillond_command_write_seconds_sum{" << board(b) << "} " << b.counted.latencySum << "\n";
        // The format expects this to equal the +Inf bucket. The two come from separate counters,
        // so the runner must count a command in both.
        out << "quillond_command_write_seconds_count{" << board(b) << "} " << b.counted.latencyCount << "\n";
    }
    // These belong to the service as a whole and carry no board label.
    const IntakeCounts intake = service.intakeCounts();
    family("quillond_mqtt_messages_total", "counter", "MQTT messages the broker delivered and quillond took in.");
    out << "quillond_mqtt_messages_total " << intake.taken << "\n";
    family("quillond_mqtt_messages_refused_total", "counter",
           "MQTT messages refused on arrival: they came faster than they were carried out, or at stop.");
    out << "quillond_mqtt_messages_refused_total " << intake.refused << "\n";
    family("quillond_mqtt_messages_waiting", "gauge", "MQTT messages taken in and not yet handled.");
    out << "quillond_mqtt_messages_waiting " << intake.waiting << "\n";
    family("quillond_event_clients", "gauge", "Event streams open.");
    // The same count that events() limits, so it may briefly include a request that is about to be
    // refused.
    out << "quillond_event_clients " << streams.load() << "\n";
    return out.str();
}

// The present state as a run of ordinary events, boards first, then programs. It opens a stream
// and also replaces changes a slow reader has missed.
std::string HttpApi::snapshot()
{
    std::string text;
    for (BoardRunner* runner : service.boards()) text += event("board", boardJson(runner->view()));
    // The list and the description are two calls, so a name may have no description by the time it
    // is asked for; it is then passed over.
    for (const auto& name : service.programs().list())
        if (const auto program = service.programs().describe(name)) text += event("program", programJson(*program));
    return text;
}

void HttpApi::events(const http::Request& request, http::Response& response)
{
    // fetch_add returns the count before this request: with a limit of 2, the third reads 2 and is
    // refused. Counting first and testing after keeps two simultaneous requests from both taking
    // the last place. No feed exists yet on this path, so the count is taken back by hand.
    if (streams.fetch_add(1) >= config.maxEventClients) {
        streams.fetch_sub(1);
        return fail(request, response, 503,
                    "too many event streams open (" + std::to_string(config.maxEventClients) + ")");
    }
    // Counted, and following the hub, from here until the stream is gone
    // (the feed's destructor); following before the snapshot, so that no
    // change after it goes untold.
    service.events().follow(true);
    // Read before the snapshot is made. A change in between is then in the snapshot and is sent
    // once more as an event, which does no harm; the other way round it could be in neither.
    const std::uint64_t after = service.events().latest();
    auto feed = std::make_shared<Feed>(*this, after, snapshot());
    response.status = 200;
    response.header("Content-Type", "text/event-stream");
    response.header("Cache-Control", "no-store");
    response.header("X-Content-Type-Options", "nosniff");
    // The handler returns here, and the server pulls from the feed from now on. Its destructor,
    // not this method, ends the stream's place and its following.
    response.stream = std::move(feed);
}

// Each route is a method, a path (`{}` one segment, in `request.params`),
// whether it needs a token and an Origin check (every /api/ route does: the
// server's gate), and a function that fills in the response.
void HttpApi::routes()
{
    // For registering only: the handlers run later and capture `this` or copies, not this
    // reference or other locals by reference.
    http::Server& s = *server;
    // Null means that the 404 is already filled in, so a handler must return without touching the
    // response.
    auto boardOr404 = [this](const http::Request& request, http::Response& response,
                             const std::string& name) -> BoardRunner* {
        BoardRunner* runner = service.board(name);
        if (runner == nullptr) fail(request, response, 404, "no board '" + name + "' on the bench");
        return runner;
    };

    s.route("GET", "/api/v1/boards", [this](http::Request&, http::Response& response) {
        // Made as an array from the start, so that a bench without boards answers [] and not null.
        nlohmann::ordered_json boards = nlohmann::ordered_json::array();
        for (BoardRunner* runner : service.boards()) boards.push_back(boardDoc(runner->view()));
        reply(response, 200, jsonText({{"boards", std::move(boards)}}));
    });
    s.route("GET", "/api/v1/boards/{}", [boardOr404](http::Request& request, http::Response& response) {
        if (BoardRunner* runner = boardOr404(request, response, request.params[0]))
            reply(response, 200, boardJson(runner->view()));
    });
    // One relay, for clients that read a single state (labgrid's HTTP
    // digital output matches the body against a pattern).
    s.route("GET", "/api/v1/boards/{}/relays/{}", [this, boardOr404](http::Request& request, http::Response& response) {
        BoardRunner* runner = boardOr404(request, response, request.params[0]);
        if (runner == nullptr) return;
        // One view serves the whole answer, so that name, state and status belong to the same
        // moment.
        const BoardView board = runner->view();
        const int index = relayIndex(board.labels, request.params[1]);
        // Both cases are 404, but the text tells a wrong name from a board that has not yet said
        // which relays it has.
        if (index < 0)
            return fail(request, response, 404,
                        board.labels.empty() ? "board " + board.name + " is offline and its relays are not known yet"
                                             : "no relay " + quotedText(request.params[1], 64) + " on board " + board.name);
        const auto i = static_cast<std::size_t>(index);
        nlohmann::ordered_json doc;
        doc["board"] = escapeNonUtf8(board.name);
        // Relays are numbered from 1 for clients: index 0 is relay 1.
        doc["number"] = index + 1;
        doc["name"] = escapeNonUtf8(board.labels[i]);
        // Offline, what the relay holds is not known: never "off" for that.
        doc["state"] = !board.relaysKnown || !board.online                 ? "unknown"
                       : i < board.relays.size() && board.relays[i] != 0 ? "on"
                                                                        : "off";
        doc["confirmed"] = board.confirmed;
        doc["status"] = board.online ? "online" : "offline";
        reply(response, 200, doc.dump());
    });
    s.route("PUT", "/api/v1/boards/{}/relays/{}", [this, boardOr404](http::Request& request, http::Response& response) {
        BoardRunner* runner = boardOr404(request, response, request.params[0]);
        if (runner == nullptr) return;
        std::string why;
        const auto body = objectBody(request, why);
        // The body is turned into a command only if it parsed, so `why` holds the reason of
        // whichever step failed first.
        const auto command = body ? relayCommand(*body, why) : std::nullopt;
        if (!command) return fail(request, response, 400, why);
        // Waits for the board's write, at most kWriteWait, so 200 means the write was taken. The
        // view for the answer is read after that and can show the new state.
        const Refusal refused = runner->apply(request.params[1], *command, why, kWriteWait);
        if (refused != Refusal::None) return fail(request, response, statusOf(refused), why);
        accepted(request, "relay " + shown(request.params[1]) + " " + bodyText(*body));
        reply(response, 200, boardJson(runner->view()));
    });
    s.route("PUT", "/api/v1/boards/{}/state", [this, boardOr404](http::Request& request, http::Response& response) {
        BoardRunner* runner = boardOr404(request, response, request.params[0]);
        if (runner == nullptr) return;
        std::string why;
        const auto body = objectBody(request, why);
        if (!body) return fail(request, response, 400, why);
        if (body->size() != 1 || !body->contains("relays"))
            return fail(request, response, 400,
                        "the body must be {\"relays\": [every relay]} or {\"relays\": {\"<relay>\": state}}");
        // The labels are needed to read the body, so an offline board is answered with 503 before
        // the body's relays are judged.
        const BoardView board = runner->view();
        if (!board.online || board.labels.empty())
            return fail(request, response, 503, "board " + board.name + " is offline");
        const auto mask = parseMaskNode((*body)["relays"], board.labels, why);
        if (!mask) return fail(request, response, 400, why);
        // The board may have gone offline since the view was read; the refusal returned here
        // covers that.
        const Refusal refused = runner->applyMask(*mask, why, kWriteWait);
        if (refused != Refusal::None) return fail(request, response, statusOf(refused), why);
        accepted(request, "board state " + bodyText(*body));
        reply(response, 200, boardJson(runner->view()));
    });
    // Queries a board once more: only one that did not answer and waits for
    // its power cycle (409 for any other, nothing sent); the connect follows
    // on the board's worker (watch the events).
    s.route("POST", "/api/v1/boards/{}/reinit", [this, boardOr404](http::Request& request, http::Response& response) {
        BoardRunner* runner = boardOr404(request, response, request.params[0]);
        if (runner == nullptr) return;
        std::string why;
        if (!runner->reinitialise(why)) return fail(request, response, 409, why);
        accepted(request, "reinitialise");
        // The board's JSON is read back so that a note can be added at the end; the ordered type
        // keeps the other keys in their order. 202, because the connect has not happened yet.
        auto doc = nlohmann::ordered_json::parse(boardJson(runner->view()));
        doc["note"] = "the board is queried again: it must have been powered off and on since it stopped answering";
        reply(response, 202, doc.dump());
    });
    s.route("GET", "/api/v1/programs", [this](http::Request&, http::Response& response) {
        nlohmann::ordered_json programs = nlohmann::ordered_json::array();
        for (const auto& name : service.programs().list())
            if (const auto program = service.programs().describe(name)) programs.push_back(programDoc(*program));
        reply(response, 200, jsonText({{"programs", std::move(programs)}}));
    });
    s.route("GET", "/api/v1/programs/{}", [this](http::Request& request, http::Response& response) {
        const std::string& name = request.params[0];
        const auto program = service.programs().describe(name);
        if (!program) return fail(request, response, 404, "no program '" + name + "'");
        reply(response, 200, programJson(*program));
    });
    // Run and stop share one handler. `run` is captured by value, as the loop variable is gone
    // when a request arrives.
    for (const bool run : {true, false}) {
        s.route("POST", run ? "/api/v1/programs/{}/run" : "/api/v1/programs/{}/stop",
                [this, run](http::Request& request, http::Response& response) {
                    const std::string& name = request.params[0];
                    std::string why;
                    const ProgramResult result = run ? service.programs().run(name, why, kProgramWait)
                                                     : service.programs().stop(name, why, kProgramWait);
                    if (result != ProgramResult::Done) return fail(request, response, statusOf(result), why);
                    accepted(request, run ? "program run" : "program stop");
                    const auto program = service.programs().describe(name);
                    // 202 for a run, since the program goes on after the answer, and 200 for a
                    // stop, which is done. If the program has no description any more, the answer
                    // is an empty object, as the command itself succeeded.
                    reply(response, run ? 202 : 200, program ? programJson(*program) : jsonText(nlohmann::ordered_json::object()));
                });
    }
    // Passes admit() like the API, through the gate set in start(), so with a token file a scraper
    // needs a token as well.
    s.route("GET", "/metrics", [this](http::Request&, http::Response& response) {
        response.status = 200;
        response.set(metrics(), "text/plain; version=0.0.4; charset=utf-8");
        response.header("Cache-Control", "no-store");
    });
    s.route("GET", "/api/v1/events",
            [this](http::Request& request, http::Response& response) { events(request, response); });

    // The web page: these files only.
    const std::pair<const char*, std::pair<const char*, const char*>> files[] = {
        {"/", {"index.html", "text/html; charset=utf-8"}},
        {"/app.js", {"app.js", "text/javascript; charset=utf-8"}},
        {"/style.css", {"style.css", "text/css; charset=utf-8"}},
        {"/icon.svg", {"icon.svg", "image/svg+xml"}},
    };
    for (const auto& [route, file] : files) {
        // The array ends with this method, so the name is copied into the handler. `type` may stay
        // a pointer, because string literals last as long as the program.
        const std::string name = file.first;
        const char* type = file.second;
        s.route("GET", route, [this, name, type](http::Request&, http::Response& response) { servePage(response, name, type); });
    }
}

}  // namespace quillon::service
