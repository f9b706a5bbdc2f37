#include "httpapi.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "events.h"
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
constexpr auto kKeepalive = 15s;
// Workers beyond the event streams, for ordinary requests.
constexpr int kRequestWorkers = 8;
constexpr std::size_t kMaxBody = 64 * 1024;

std::string lower(std::string text)
{
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Outside text in a log line: printable ASCII only, and not too long.
std::string shown(const std::string& text)
{
    std::string out = text.substr(0, 200);
    for (auto& c : out)
        if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
    return out;
}

std::string hostOf(const std::string& hostHeader)
{
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const auto close = hostHeader.find(']');
        return close == std::string::npos ? hostHeader : hostHeader.substr(1, close - 1);
    }
    const auto colon = hostHeader.rfind(':');
    return colon == std::string::npos ? hostHeader : hostHeader.substr(0, colon);
}

void reply(httplib::Response& response, int status, const std::string& json)
{
    response.status = status;
    response.set_content(json, "application/json");
}

int statusOf(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None: return 200;
    case Refusal::Busy: return 409;
    case Refusal::NoRelay: return 404;
    case Refusal::Offline:
    case Refusal::Full:
    case Refusal::WriteFailed:
    case Refusal::NoAnswer: return 503;
    }
    return 500;
}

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
    return "event: " + kind + "\ndata: " + data + "\n\n";
}

// A JSON object body, or nullopt with why.
std::optional<Json> objectBody(const httplib::Request& request, std::string& why)
{
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        why = "the body must be a JSON object";
        return std::nullopt;
    }
    return body;
}

// {"state": "on"|"off"|"toggle"} or {"pulse_ms": N}, through the MQTT
// side's own command parser.
std::optional<RelayCommand> relayCommand(const Json& body, std::string& why)
{
    if (body.size() != 1 || !(body.contains("state") || body.contains("pulse_ms"))) {
        why = "the body must be {\"state\": \"on\"|\"off\"|\"toggle\"} or {\"pulse_ms\": N}";
        return std::nullopt;
    }
    if (body.contains("state")) {
        const Json& value = body["state"];
        const std::string word = value.is_string() ? lower(value.get<std::string>()) : std::string();
        if (word != "on" && word != "off" && word != "toggle") {
            why = "state must be \"on\", \"off\" or \"toggle\"";
            return std::nullopt;
        }
        return parseRelayCommand(word, why);
    }
    const Json& value = body["pulse_ms"];
    if (!value.is_number_integer()) {
        why = "pulse_ms must be a whole number of milliseconds";
        return std::nullopt;
    }
    return parseRelayCommand("PULSE " + value.dump(), why);
}

}  // namespace

struct HttpApi::Caller {
    std::string label;  // the token's label; empty without tokens
};

HttpApi::HttpApi(HttpConfig c, std::optional<Tokens> t, std::string page, Service& s, Log& l)
    : config(std::move(c)), tokens(std::move(t)), pageDir(std::move(page)), service(s), log(l)
{
}

HttpApi::~HttpApi()
{
    stop();
}

void HttpApi::fail(const httplib::Request& request, httplib::Response& response, const Caller& caller, int status,
                   const std::string& why)
{
    refusals.warning(request.remote_addr,
                     "http: refused " + request.method + " " + shown(request.path) + " from " + request.remote_addr +
                         (caller.label.empty() ? std::string() : " (token '" + caller.label + "')") + ": " +
                         std::to_string(status) + " " + shown(why));
    Json doc;
    doc["error"] = escapeNonUtf8(why);
    reply(response, status, doc.dump());
}

bool HttpApi::admit(const httplib::Request& request, httplib::Response& response, Caller& caller, bool changesState)
{
    const std::string host = request.get_header_value("Host");
    if (tokens) {
        const std::string header = request.get_header_value("Authorization");
        const bool bearer = header.size() > 7 && lower(header.substr(0, 7)) == "bearer ";
        std::optional<std::string> label;
        if (bearer) label = tokens->check(header.substr(7));
        if (!label) {
            response.set_header("WWW-Authenticate", "Bearer");
            fail(request, response, caller, 401, bearer ? "wrong token" : "a token is needed (Authorization: Bearer)");
            return false;
        }
        caller.label = *label;
    } else if (!host.empty() && !isLoopbackAddress(hostOf(host))) {
        // Without tokens only this machine may drive the relays, and a web
        // page whose name was pointed at 127.0.0.1 (DNS rebinding) is not
        // this machine.
        fail(request, response, caller, 403, "without a token file only loopback host names are served");
        return false;
    }
    if (changesState && request.has_header("Origin")) {
        const std::string origin = lower(request.get_header_value("Origin"));
        const std::string own = std::string(config.certFile.empty() ? "http://" : "https://") + lower(host);
        if (host.empty() || origin != own) {
            fail(request, response, caller, 403, "cross-site request refused");
            return false;
        }
    }
    return true;
}

bool HttpApi::start(std::string& why)
{
    if (!config.certFile.empty()) {
        for (const auto& file : {config.certFile, config.keyFile}) {
            std::ifstream in(file);
            if (!in) {
                why = "http: TLS file " + file + " cannot be read";
                return false;
            }
        }
        auto tls = std::make_unique<httplib::SSLServer>(config.certFile.c_str(), config.keyFile.c_str());
        if (!tls->is_valid()) {
            why = "http: the TLS certificate " + config.certFile + " or key " + config.keyFile + " does not load";
            return false;
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    const std::size_t workers = static_cast<std::size_t>(config.maxEventClients + kRequestWorkers);
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // A phone switching relays over TLS would otherwise shake hands anew every
    // five requests (the library's default); an idle connection still frees
    // its worker after two seconds.
    server->set_keep_alive_max_count(100);
    server->set_keep_alive_timeout(2);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    server->set_payload_max_length(kMaxBody);
    routes();

    std::string address = config.listen;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    if (config.port == 0) {
        boundPort = server->bind_to_any_port(address);
        if (boundPort <= 0) boundPort = 0;
    } else if (server->bind_to_port(address, config.port)) {
        boundPort = config.port;
    }
    if (boundPort == 0) {
        why = "http: cannot listen on " + config.listen + " port " + std::to_string(config.port) +
              " (in use, or not an address of this machine)";
        server.reset();
        return false;
    }
    listener = std::thread([this] { server->listen_after_bind(); });
    // stop() can end the server only once it runs.
    for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(1ms);
    running = true;
    log.info("http: serving on " + std::string(config.certFile.empty() ? "http://" : "https://") +
             (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
             std::to_string(boundPort) + (tokens ? " (" + std::to_string(tokens->size()) + " token(s))" : " (no tokens: loopback only)"));
    return true;
}

void HttpApi::stop()
{
    if (!running) return;
    running = false;
    server->stop();
    if (listener.joinable()) listener.join();
}

void HttpApi::servePage(const httplib::Request&, httplib::Response& response, const std::string& file,
                        const char* type)
{
    std::ifstream in(std::filesystem::path(pageDir) / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        response.status = 404;
        response.set_content("the web page is not installed (" + file + " in " + pageDir + ")\n", "text/plain");
        return;
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    response.set_content(text.str(), type);
}

std::string HttpApi::snapshot()
{
    std::string text;
    for (BoardRunner* runner : service.boards()) text += event("board", boardJson(runner->view()));
    for (const auto& name : service.programs().list())
        if (const auto program = service.programs().describe(name)) text += event("program", programJson(*program));
    return text;
}

void HttpApi::events(const httplib::Request& request, httplib::Response& response, const Caller& caller)
{
    if (streams.fetch_add(1) >= config.maxEventClients) {
        streams.fetch_sub(1);
        return fail(request, response, caller, 503,
                    "too many event streams open (" + std::to_string(config.maxEventClients) + ")");
    }
    // Counted until the response, and with it this stream, is gone.
    std::shared_ptr<void> counted(nullptr, [this](void*) { streams.fetch_sub(1); });
    struct Cursor {
        bool started = false;
        std::uint64_t after = 0;
    };
    auto cursor = std::make_shared<Cursor>();
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream", [this, cursor, counted](std::size_t, httplib::DataSink& sink) {
            std::string text;
            EventHub& hub = service.events();
            if (!cursor->started) {
                cursor->started = true;
                cursor->after = hub.latest();
                text = snapshot();
            } else {
                std::vector<Change> changes;
                switch (hub.next(cursor->after, changes, std::chrono::steady_clock::now() + kKeepalive)) {
                // The service stops: the connection closes. (Not sink.done():
                // its final chunk is a function-local static inside Debian's
                // uninstrumented cpp-httplib, which ThreadSanitizer takes
                // for a race when streams on two workers end together.)
                case EventHub::Wait::Closed: return false;
                case EventHub::Wait::Timeout: text = ": keepalive\n\n"; break;
                case EventHub::Wait::Lost: text = snapshot(); break;
                case EventHub::Wait::Changes:
                    for (const auto& change : changes) text += event(change.kind, change.data);
                    break;
                }
            }
            return sink.write(text.data(), text.size());
        });
}

void HttpApi::routes()
{
    auto& s = *server;
    // Every API handler: admitted first, then the route's own work.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&, const Caller&)>;
    auto api = [this](bool changesState, Handler handler) {
        return [this, changesState, handler](const httplib::Request& request, httplib::Response& response) {
            Caller caller;
            if (!admit(request, response, caller, changesState)) return;
            handler(request, response, caller);
        };
    };
    auto boardOr404 = [this](const httplib::Request& request, httplib::Response& response, const Caller& caller,
                             const std::string& name) -> BoardRunner* {
        BoardRunner* runner = service.board(name);
        if (runner == nullptr) fail(request, response, caller, 404, "no board '" + name + "' on the bench");
        return runner;
    };

    s.Get("/api/v1/boards", api(false, [this](const auto&, auto& response, const auto&) {
              std::string text = "{\"boards\":[";
              bool first = true;
              for (BoardRunner* runner : service.boards()) {
                  if (!first) text += ",";
                  first = false;
                  text += boardJson(runner->view());
              }
              reply(response, 200, text + "]}");
          }));
    s.Get(R"(/api/v1/boards/([^/]+))", api(false, [boardOr404](const auto& request, auto& response, const auto& caller) {
              if (BoardRunner* runner = boardOr404(request, response, caller, request.matches[1].str()))
                  reply(response, 200, boardJson(runner->view()));
          }));
    s.Put(R"(/api/v1/boards/([^/]+)/relays/([^/]+))",
          api(true, [this, boardOr404](const auto& request, auto& response, const auto& caller) {
              BoardRunner* runner = boardOr404(request, response, caller, request.matches[1].str());
              if (runner == nullptr) return;
              std::string why;
              const auto body = objectBody(request, why);
              const auto command = body ? relayCommand(*body, why) : std::nullopt;
              if (!command) return fail(request, response, caller, 400, why);
              const Refusal refused = runner->apply(request.matches[2].str(), *command, why, kWriteWait);
              if (refused != Refusal::None) return fail(request, response, caller, statusOf(refused), why);
              reply(response, 200, boardJson(runner->view()));
          }));
    s.Put(R"(/api/v1/boards/([^/]+)/state)",
          api(true, [this, boardOr404](const auto& request, auto& response, const auto& caller) {
              BoardRunner* runner = boardOr404(request, response, caller, request.matches[1].str());
              if (runner == nullptr) return;
              std::string why;
              const auto body = objectBody(request, why);
              if (!body) return fail(request, response, caller, 400, why);
              if (body->size() != 1 || !body->contains("relays"))
                  return fail(request, response, caller, 400,
                              "the body must be {\"relays\": [every relay]} or {\"relays\": {\"<relay>\": state}}");
              const BoardView board = runner->view();
              if (!board.online || board.labels.empty())
                  return fail(request, response, caller, 503, "board " + board.name + " is offline");
              const auto mask = parseMask((*body)["relays"].dump(), board.labels, why);
              if (!mask) return fail(request, response, caller, 400, why);
              const Refusal refused = runner->applyMask(*mask, why, kWriteWait);
              if (refused != Refusal::None) return fail(request, response, caller, statusOf(refused), why);
              reply(response, 200, boardJson(runner->view()));
          }));
    s.Get("/api/v1/programs", api(false, [this](const auto&, auto& response, const auto&) {
              std::string text = "{\"programs\":[";
              bool first = true;
              for (const auto& name : service.programs().list()) {
                  const auto program = service.programs().describe(name);
                  if (!program) continue;
                  if (!first) text += ",";
                  first = false;
                  text += programJson(*program);
              }
              reply(response, 200, text + "]}");
          }));
    s.Get(R"(/api/v1/programs/([^/]+))", api(false, [this](const auto& request, auto& response, const auto& caller) {
              const std::string name = request.matches[1].str();
              const auto program = service.programs().describe(name);
              if (!program) return fail(request, response, caller, 404, "no program '" + name + "'");
              reply(response, 200, programJson(*program));
          }));
    s.Post(R"(/api/v1/programs/([^/]+)/(run|stop))",
           api(true, [this](const auto& request, auto& response, const auto& caller) {
               const std::string name = request.matches[1].str();
               const bool run = request.matches[2].str() == "run";
               std::string why;
               const ProgramResult result =
                   run ? service.programs().run(name, why, kProgramWait) : service.programs().stop(name, why, kProgramWait);
               if (result != ProgramResult::Done) return fail(request, response, caller, statusOf(result), why);
               const auto program = service.programs().describe(name);
               reply(response, run ? 202 : 200, program ? programJson(*program) : "{}");
           }));
    s.Get("/api/v1/events", api(false, [this](const auto& request, auto& response, const auto& caller) {
              events(request, response, caller);
          }));

    // The web page: these files only, no token (the page asks for it).
    const std::pair<const char*, std::pair<const char*, const char*>> files[] = {
        {"/", {"index.html", "text/html; charset=utf-8"}},
        {"/app.js", {"app.js", "text/javascript; charset=utf-8"}},
        {"/style.css", {"style.css", "text/css; charset=utf-8"}},
        {"/icon.svg", {"icon.svg", "image/svg+xml"}},
    };
    for (const auto& [route, file] : files) {
        const std::string name = file.first;
        const char* type = file.second;
        s.Get(route, [this, name, type](const auto& request, auto& response) { servePage(request, response, name, type); });
    }

    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // An unknown API route says so only to a caller who may ask.
        Caller caller;
        if (response.status == 404 && request.path.rfind("/api/", 0) == 0 && !admit(request, response, caller, false))
            return httplib::Server::HandlerResponse::Handled;
        const std::string why = response.status == 404   ? "no such route"
                                : response.status == 413 ? "the body is too large"
                                : response.status == 400 ? "bad request"
                                                         : "HTTP status " + std::to_string(response.status);
        fail(request, response, caller, response.status, why);
        return httplib::Server::HandlerResponse::Handled;
    }));
    s.set_exception_handler([this](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
        fail(request, response, Caller{}, 500, "internal error");
    });
}

}  // namespace quillon::service
