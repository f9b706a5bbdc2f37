// quillond's HTTP side: the JSON API, the event stream and the web page's
// files, over cpp-httplib. It is a second view of the service's one state:
// commands go to the same board workers as MQTT commands, and what it shows
// comes from the boards, the programs and the change hub.
//
// Threads: cpp-httplib gives each open connection a worker of its pool for
// as long as the connection lives, and an event stream lives long. The pool
// has a worker per allowed event stream plus a few for ordinary requests;
// an event stream beyond the cap is answered 503 at once, so the ordinary
// workers stay free for requests.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config.h"
#include "log.h"
#include "tokens.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quillon::service {

class Service;

class HttpApi {
public:
    // `tokens`: none means requests are taken without one (the config
    // allows that on loopback only).
    HttpApi(HttpConfig config, std::optional<Tokens> tokens, std::string pageDir, Service& service, Log& log);
    ~HttpApi();  // stop()
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // Binds and starts serving; false with `why` when the address cannot be
    // taken or the TLS files do not load.
    bool start(std::string& why);
    // Ends every connection and the server. The service closes the change
    // hub first, which ends the event streams.
    void stop();
    // The port bound (the configured one, or the one picked for port 0).
    int port() const { return boundPort; }

private:
    struct Caller;
    bool admit(const httplib::Request& request, httplib::Response& response, Caller& caller, bool changesState);
    void fail(const httplib::Request& request, httplib::Response& response, const Caller& caller, int status,
              const std::string& why);
    void routes();
    void servePage(const httplib::Request& request, httplib::Response& response, const std::string& file,
                   const char* type);
    void events(const httplib::Request& request, httplib::Response& response, const Caller& caller);
    std::string snapshot();

    HttpConfig config;
    std::optional<Tokens> tokens;
    std::string pageDir;
    Service& service;
    Log& log;
    RefusalLog refusals{log};  // by client address
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int boundPort = 0;
    std::atomic<int> streams{0};
    bool running = false;
};

}  // namespace quillon::service
