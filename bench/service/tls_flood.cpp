// A TLS handshake flood against quillond's HTTPS: an authorised `PUT` on a
// fresh TLS connection each time (connect, handshake, request, answer, as a
// script's curl makes it), timed from connect to the answer's last byte,
// first on the quiet service, then while flooding processes (this program
// run with --flood) each open connections as fast as they can from an
// address of their own, send a ClientHello and reset. The figure is the
// PUT's p99 under the flood against its p99 on the quiet service; the
// flooders' rate is reported beside it. Both runs use the same certificate:
// RSA 2048 by default (the costly handshake), `ec` for ECDSA P-256.
//
//   bench_service_tls_flood [SAMPLES] [FLOODERS] [rsa|ec]   (200 2 rsa)
//   bench_service_tls_flood --flood PORT SOURCE SECONDS     (one flooder)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "broker.h"
#include "figure.h"
#include "httpbench.h"
#include "simboard.h"

using namespace servicebench;

namespace {

// Closes with a reset when it goes, as the flood's clients do.
void resetOnClose(int fd)
{
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

int flood(int port, const char* source, double seconds)
{
    // The server closes on some of them: a write then must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long count = 0;
    while (Clock::now() < end) {
        HttpConnection connection(port, source);
        const int fd = connection.handle();
        if (!connection.connected()) continue;
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        // The ClientHello goes out; the server's answer is what costs it.
        // Waiting for it a moment lets the server spend that, as a real
        // flood's clients do before they reset.
        timeval wait{0, 20000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        SSL_connect(ssl);
        ERR_clear_error();
        SSL_free(ssl);
        resetOnClose(fd);
        ++count;
    }
    SSL_CTX_free(context);
    std::printf("%ld\n", count);
    return 0;
}

// One authorised PUT on a new TLS connection: ms from connect to the whole
// answer, or a negative number when it failed.
double putOnce(SSL_CTX* context, int port, const std::string& request)
{
    const auto t0 = Clock::now();
    HttpConnection connection(port);
    const int fd = connection.handle();
    if (!connection.connected()) return -1;
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    double ms = -1;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const auto head = text.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto at = text.find("Content-Length: ");
                const std::size_t length = at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + 16, nullptr, 10);
                if (text.size() >= head + 4 + length) {
                    if (text.rfind("HTTP/1.1 200", 0) == 0) ms = msBetween(t0, Clock::now());
                    break;
                }
            }
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--flood") == 0) return flood(std::atoi(argv[2]), argv[3], std::atof(argv[4]));
    const int samples = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
    const int flooders = argc > 2 ? std::max(0, std::atoi(argv[2])) : 2;
    const bool ec = argc > 3 && std::strcmp(argv[3], "ec") == 0;

    servicetest::TempDir dir;
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
    const std::string make = std::string("openssl req -x509 -newkey ") +
                             (ec ? "ec -pkeyopt ec_paramgen_curve:prime256v1" : "rsa:2048") +
                             " -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "no openssl tool to make a certificate\n");
        return 1;
    }
    const std::string token = "bench-token-0123456789abcdef";
    const std::string tokens = dir.write("tokens", "bench " + token + "\n");
    const int port = freePort();
    SimBench rack = dogwoodBench({"rack"});
    const std::string bench = dir.write("bench.yaml", rack.text);
    const std::string conf = dir.write("quillond.yaml", "broker: off\nhost: bench\nstate_dir: " + dir.file("state") +
                                                            "\nhttp: {port: " + std::to_string(port) + ", tokens: " +
                                                            tokens + ", tls: {cert_file: " + cert +
                                                            ", key_file: " + key + "}}\n");
    Process daemon({QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file("quillond.log"));

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    int online = 0;
    std::string request;
    for (int i = 0; i < 100 && online == 0; ++i) {
        request = httpRequest("PUT", "/api/v1/boards/rack/relays/1", token, i % 2 ? R"({"state": "on"})" : R"({"state": "off"})", port);
        online = putOnce(context, port, request) >= 0;
        if (online == 0) std::this_thread::sleep_for(100ms);
    }
    if (online == 0) {
        std::fprintf(stderr, "quillond did not answer a PUT over TLS:\n%s\n", readFile(dir.file("quillond.log")).c_str());
        return 1;
    }
    const auto run = [&](std::vector<double>& ms, int& failed) {
        for (int i = 0; i < samples; ++i) {
            const std::string body = i % 2 ? R"({"state": "on"})" : R"({"state": "off"})";
            const double one = putOnce(context, port, httpRequest("PUT", "/api/v1/boards/rack/relays/1", token, body, port));
            if (one < 0) ++failed;
            else ms.push_back(one);
            std::this_thread::sleep_for(20ms);
        }
    };
    std::vector<double> quiet, flooded;
    int quietFailed = 0, floodFailed = 0;
    run(quiet, quietFailed);

    // The flood: each process from an address of its own, for longer than
    // the measured run lasts.
    const double floodSeconds = 3.0 + samples * 0.2;
    std::vector<std::unique_ptr<Process>> floods;
    for (int f = 0; f < flooders; ++f)
        floods.push_back(std::make_unique<Process>(
            std::vector<std::string>{argv[0], "--flood", std::to_string(port), "127.0.1." + std::to_string(f + 1),
                                     std::to_string(floodSeconds)},
            dir.file("flood" + std::to_string(f))));
    std::this_thread::sleep_for(1s);  // the flood under way
    const double cpu0 = daemon.cpuSeconds();
    const auto t0 = Clock::now();
    run(flooded, floodFailed);
    const double floodCpu = (daemon.cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    long floodCount = 0;
    for (int f = 0; f < flooders; ++f) {
        floods[static_cast<std::size_t>(f)]->wait();
        const std::string said = readFile(dir.file("flood" + std::to_string(f)));
        if (said.empty() || !std::isdigit(static_cast<unsigned char>(said.front())))
            std::fprintf(stderr, "flooder %d: %s\n", f, said.c_str());
        floodCount += std::atol(said.c_str());
    }
    SSL_CTX_free(context);
    daemon.stop();

    const double quietP99 = percentile(quiet, 0.99), floodP99 = percentile(flooded, 0.99);
    std::printf("certificate            %s\n", ec ? "ECDSA P-256" : "RSA 2048");
    std::printf("quiet                  PUT on a new TLS connection: p50 %.2f ms, p99 %.2f ms (%d failed)\n",
                percentile(quiet, 0.5), quietP99, quietFailed);
    std::printf("flood                  %d processes, %.0f handshakes begun a second in all\n", flooders,
                static_cast<double>(floodCount) / floodSeconds);
    std::printf("flooded                p50 %.2f ms, p99 %.2f ms (%d failed); quillond at %.0f %% of a core\n",
                percentile(flooded, 0.5), floodP99, floodFailed, 100 * floodCpu);
    const std::string name = std::string("tls flood (") + (ec ? "ECDSA P-256" : "RSA 2048") + ", " +
                             std::to_string(flooders) + " flooders): ";
    benchfigure::line(name + "PUT p99 flooded / quiet", quietP99 > 0 ? floodP99 / quietP99 : 0,
                      percentile(quiet, 0.5) > 0 ? percentile(flooded, 0.5) / percentile(quiet, 0.5) : 0,
                      quietP99 > 0 ? floodP99 / quietP99 : 0, "<= 2");
    benchfigure::samples(name + "PUT flooded, ms", flooded, "-");
    benchfigure::samples(name + "PUT quiet, ms", quiet, "-");
    return floodFailed == 0 && quietP99 > 0 && floodP99 <= 2 * quietP99 ? 0 : 1;
}
