// HTTP as bytes on a loopback socket, for tests that must send what no
// client library sends: a head a byte at a time, a body that never comes,
// a bodiless POST, chunks, many connections from chosen 127.x addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace servicetest {

class RawConnection {
public:
    // From `source` (any 127.x address: loopback takes them all).
    explicit RawConnection(int port, const char* source = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection()
    {
        if (fd >= 0) ::close(fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd >= 0; }
    int handle() const { return fd; }

    bool send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads what arrives within `timeout`; false once the server closed
    // (or reset) the connection.
    bool read(std::chrono::milliseconds timeout)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        text.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Reads until the server closes, up to `timeout`; true when it closed.
    bool closedWithin(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end)
            if (!read(std::chrono::milliseconds(50))) return true;
        return false;
    }

    struct Answer {
        int status = 0;
        std::string head;
        std::string body;
    };
    // One whole answer with a Content-Length body, within `timeout`.
    std::optional<Answer> answer(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto headEnd = text.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                Answer out;
                out.head = text.substr(0, headEnd);
                std::string lowered = out.head;
                for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = lowered.find("content-length:");
                const std::size_t length = at == std::string::npos ? 0 : std::strtoul(lowered.c_str() + at + 15, nullptr, 10);
                if (text.size() >= headEnd + 4 + length) {
                    out.status = std::atoi(text.c_str() + text.find(' ') + 1);
                    out.body = text.substr(headEnd + 4, length);
                    text.erase(0, headEnd + 4 + length);
                    return out;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read(left)) return std::nullopt;
        }
    }

    std::string text;  // received, not yet taken as an answer

private:
    int fd = -1;
};

}  // namespace servicetest
