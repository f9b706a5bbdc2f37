// quillond's HTTP side: the JSON API, the event stream and the web page's
// files, over the service's own HTTP server (httpserver.h). It is a second
// view of the service's one state: commands go to the same board workers as
// MQTT commands, and what it shows comes from the boards, the programs and
// the change hub.
//
// Threads: the server's one I/O thread holds every connection, event
// streams included (they follow the change hub, which wakes the server);
// the handlers run on its small worker pool. The token is checked once a
// request's head is in, before its body is read.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "log.h"
#include "tokens.h"

namespace quillon::service {

namespace http {
class Server;
struct Request;
struct Response;
}  // namespace http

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
    class Feed;
    bool admit(http::Request& request, http::Response& response);
    void accepted(const http::Request& request, const std::string& what);
    void fail(const http::Request& request, http::Response& response, int status, const std::string& why);
    void routes();
    void servePage(http::Response& response, const std::string& file, const char* type);
    void events(const http::Request& request, http::Response& response);
    std::string snapshot();
    std::string metrics();

    HttpConfig config;
    std::optional<Tokens> tokens;
    std::string pageDir;
    Service& service;
    Log& log;
    RefusalLog refusals{log};  // by client address
    std::atomic<int> streams{0};
    int boundPort = 0;
    bool running = false;
    std::unique_ptr<http::Server> server;  // last: gone before what its streams use
};

}  // namespace quillon::service
