// A bare HTTP/1.1 client on loopback for the HTTP benchmarks: requests on a
// kept-alive connection with the time of the answer's first byte, and event
// streams read many at a time from one thread (poll), without a thread per
// client. Nothing it does is timed by a library of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <string>

#include "benchcommon.h"
#include "net.h"

namespace servicebench {

inline std::string httpRequest(const std::string& method, const std::string& path, const std::string& token,
                               const std::string& body = "", int port = 0)
{
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (method != "GET") text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

using testsupport::freePort;

class HttpConnection {
public:
    // From `source`: any 127.x address (loopback takes them all), so that
    // many connections need not come from one client address, which the
    // server caps.
    explicit HttpConnection(int port, const char* source = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HttpConnection()
    {
        if (fd >= 0) ::close(fd);
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd >= 0; }
    int handle() const { return fd; }

    bool send(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Whatever has arrived, waiting up to `timeout` for something; false when
    // the connection closed or nothing came.
    bool receive(std::chrono::milliseconds timeout)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        return readAvailable();
    }
    bool readAvailable()
    {
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (raw.empty()) firstByte = Clock::now();
        raw.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    struct Response {
        int status = 0;
        std::string body;
        Clock::time_point firstByte;
        bool closes = false;  // the server ends the connection after it
    };
    // One whole response with a Content-Length body.
    std::optional<Response> response(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        const auto end = Clock::now() + timeout;
        for (;;) {
            const auto headEnd = raw.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::size_t length = contentLength(raw.substr(0, headEnd));
                if (raw.size() >= headEnd + 4 + length) {
                    Response out;
                    out.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
                    out.body = raw.substr(headEnd + 4, length);
                    out.firstByte = firstByte;
                    out.closes = lower(raw.substr(0, headEnd)).find("connection: close") != std::string::npos;
                    raw.erase(0, headEnd + 4 + length);
                    return out;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || !receive(left)) return std::nullopt;
        }
    }

    // The body of a streamed (chunked) response so far, headers and chunk
    // sizes taken off; what is returned is consumed.
    std::string streamed()
    {
        if (!headersSeen) {
            const auto headEnd = raw.find("\r\n\r\n");
            if (headEnd == std::string::npos) return {};
            streamStatus = std::atoi(raw.c_str() + raw.find(' ') + 1);
            chunked = lower(raw.substr(0, headEnd)).find("transfer-encoding: chunked") != std::string::npos;
            raw.erase(0, headEnd + 4);
            headersSeen = true;
        }
        if (!chunked) return std::exchange(raw, {});
        std::string out;
        for (;;) {
            const auto lineEnd = raw.find("\r\n");
            if (lineEnd == std::string::npos) break;
            const std::size_t size = std::strtoul(raw.c_str(), nullptr, 16);
            if (raw.size() < lineEnd + 2 + size + 2) break;
            out += raw.substr(lineEnd + 2, size);
            raw.erase(0, lineEnd + 2 + size + 2);
        }
        return out;
    }
    int status() const { return streamStatus; }

private:
    static std::string lower(std::string text)
    {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    static std::size_t contentLength(const std::string& head)
    {
        const std::string headers = lower(head);
        const auto at = headers.find("content-length:");
        return at == std::string::npos ? 0 : std::strtoul(headers.c_str() + at + 15, nullptr, 10);
    }

    int fd = -1;
    std::string raw;
    Clock::time_point firstByte;
    bool headersSeen = false;
    bool chunked = false;
    int streamStatus = 0;
};

// A source address for the n-th of many connections, `perAddress` to each.
inline std::string sourceFor(int n, int perAddress = 100)
{
    return "127.0." + std::to_string(10 + n / perAddress / 250) + "." + std::to_string(1 + n / perAddress % 250);
}

// The threads of a process now.
inline int threadCount(int pid)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find("Threads:");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 8);
}

// Waits (up to 15 s) until quillond serves `board` online over HTTP; false,
// with its log on standard error, when it does not.
inline bool waitUntilServing(int port, const std::string& token, const std::string& board, const std::string& log)
{
    const auto deadline = Clock::now() + 15s;
    for (;;) {
        HttpConnection probe(port);
        if (probe.connected() && probe.send(httpRequest("GET", "/api/v1/boards/" + board, token, "", port))) {
            const auto answer = probe.response();
            if (answer && answer->status == 200 && answer->body.find("\"online\"") != std::string::npos) return true;
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "quillond did not serve the board online over HTTP:\n%s\n", readFile(log).c_str());
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace servicebench
