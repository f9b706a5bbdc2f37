// The MQTT frontier: one quillond with 32 to 2,048 simulated 16-relay
// DOGWOOD-BOARDs, against a real mosquitto on loopback, sent relay commands
// at 1,000 to 40,000 a second (QoS 0, random board, relay and state, from
// two publishers, each with half of the boards). For each cell of boards x rate:
// - command to wire, p50 and p99: from each command's publish to the first
//   byte of the frame that carries it at its simulated board (the frames are
//   matched to the board's commands in order, as the scale benchmark checks
//   them; a worker carries all its queued commands in one write; a command
//   that asks for the state its relay has already needs no write and is
//   left out);
// - silent loss: commands sent that quillond never saw (its
//   quillond_mqtt_messages_total and _refused_total, read from /metrics,
//   against what was sent), i.e. what the broker dropped; and whether every
//   board's frames follow its commands and end on its last state;
// - refused: what quillond turned away and said so (a full intake, a board's
//   full queue), from /metrics;
// - CPU per command of quillond and of the broker (both processes' whole
//   CPU over the cell / the commands sent), quillond's RSS and threads.
// Then, for each board count, where it breaks: the first rate with silent
// loss, a refusal, or frames that do not follow.
//
//   bench_service_mqtt_frontier [SECONDS_PER_CELL] [--full] [--boards N,N] [--rates R,R]
//     default: 4 s a cell, 32 and 512 boards x 1,000, 10,000 and 40,000/s
//     --full:  also 128 and 2,048 boards, and 5,000 and 20,000/s
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <regex>

#include "benchcommon.h"
#include "broker.h"
#include "figure.h"
#include "framecheck.h"
#include "httpbench.h"
#include "simboard.h"

using namespace servicebench;
namespace sim = quillon::sim;

namespace {

// Frames with the time of their first byte.
class TimedFrames {
public:
    void take(const sim::RxByte& in)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (partial.empty()) {
            if (in.byte != 0x0C) return;
            first = in.at;
        }
        partial.push_back(in.byte);
        if (partial.size() < 3) return;
        frames.push_back({static_cast<std::uint16_t>(partial[1] | partial[2] << 8), first});
        partial.clear();
    }
    struct Frame {
        std::uint16_t state;
        Clock::time_point at;
    };
    std::vector<Frame> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(frames, {});
    }

private:
    std::mutex lock;
    std::vector<std::uint8_t> partial;
    Clock::time_point first;
    std::vector<Frame> frames;
};

struct Sent {
    Command command;
    Clock::time_point at;
};

// A QoS 0 publisher with libmosquitto's own network thread.
class Publisher {
public:
    explicit Publisher(int port)
    {
        client = mosquitto_new(nullptr, true, nullptr);
        mosquitto_connect(client, "127.0.0.1", port, 30);
        mosquitto_loop_start(client);
    }
    ~Publisher()
    {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }
    void send(const std::string& topic, const char* payload)
    {
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(std::strlen(payload)), payload, 0, false);
    }

private:
    mosquitto* client = nullptr;
};

std::string httpGet(int port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] const auto n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The sum of a metric family's samples (every label set).
double metric(const std::string& text, const std::string& name)
{
    double sum = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name, 0) != 0 || line.size() <= name.size() || (line[name.size()] != ' ' && line[name.size()] != '{'))
            continue;
        sum += std::atof(line.c_str() + line.rfind(' ') + 1);
    }
    return sum;
}

struct Counters {
    double taken = 0, intakeRefused = 0, commandsRefused = 0;
};

Counters read(int port)
{
    const std::string text = httpGet(port, "/metrics");
    return {metric(text, "quillond_mqtt_messages_total"), metric(text, "quillond_mqtt_messages_refused_total"),
            metric(text, "quillond_commands_refused_total")};
}

struct Cell {
    int boards = 0;
    int rate = 0;
    double sentRate = 0;
    long sent = 0;
    double p50 = 0, p99 = 0;
    long silentLoss = 0;
    long refused = 0;
    int boardsFollowing = 0;
    double quillondUs = 0, brokerUs = 0;
    long rssKb = 0;
    int threads = 0;
    bool holds() const { return silentLoss == 0 && refused == 0 && boardsFollowing == boards; }
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 4;
    bool full = false;
    std::vector<int> boardCounts, rates;
    const auto list = [](const char* text) {
        std::vector<int> out;
        for (const char* at = text; *at != '\0';) {
            out.push_back(std::atoi(at));
            at = std::strchr(at, ',');
            if (at == nullptr) break;
            ++at;
        }
        return out;
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0) full = true;
        else if (std::strcmp(argv[i], "--boards") == 0 && i + 1 < argc) boardCounts = list(argv[++i]);
        else if (std::strcmp(argv[i], "--rates") == 0 && i + 1 < argc) rates = list(argv[++i]);
        else seconds = std::atof(argv[i]);
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS_PER_CELL] [--full] [--boards N,N] [--rates R,R]\n", argv[0]);
        return 2;
    }
    if (boardCounts.empty()) boardCounts = full ? std::vector<int>{32, 128, 512, 2048} : std::vector<int>{32, 512};
    if (rates.empty()) rates = full ? std::vector<int>{1000, 5000, 10000, 20000, 40000} : std::vector<int>{1000, 10000, 40000};
    // Every simulated board is a pseudo-terminal here and a descriptor or
    // two in quillond.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    mosquitto_lib_init();

    std::vector<Cell> cells;
    for (const int boards : boardCounts) {
        servicetest::TempDir dir;
        servicetest::Broker broker;
        broker.start();
        // libmosquitto's loop waits in select(): its clients' sockets must
        // be made before the boards' descriptors take every low number.
        servicetest::Client watcher(broker.port());
        watcher.subscribe("quillon/frontier/+/status");
        std::vector<std::unique_ptr<Publisher>> publishers;
        for (int p = 0; p < 2; ++p) publishers.push_back(std::make_unique<Publisher>(broker.port()));
        SimBench simulated = dogwoodBench(numberedBoards(boards));
        std::vector<TimedFrames> frameLogs(static_cast<std::size_t>(boards));
        for (std::size_t b = 0; b < simulated.boards.size(); ++b)
            simulated.boards[b]->setObserver([log = &frameLogs[b]](const sim::RxByte& in) { log->take(in); });
        const std::string benchFile = dir.write("bench.yaml", simulated.text);
        const std::string conf = dir.write("quillond.yaml", "broker: {host: 127.0.0.1, port: " +
                                                                std::to_string(broker.port()) +
                                                                "}\nhost: frontier\nhttp: {port: 0}\nstate_dir: " +
                                                                dir.file("state") + "\n");
        const std::string logFile = dir.file("quillond.log");
        Process daemon({QUILLOND_PATH, "--bench", benchFile, "--config", conf}, logFile);
        int httpPort = 0;
        const bool online = watcher.waitUntil(
            [&](const std::vector<servicetest::Message>& all) {
                std::map<std::string, bool> seen;
                for (const auto& m : all) seen[m.topic] = m.payload == "online";
                int n = 0;
                for (const auto& [topic, on] : seen) n += on ? 1 : 0;
                return n == boards;
            },
            std::chrono::seconds(30 + boards / 20));
        std::smatch found;
        const std::string logText = readFile(logFile);
        if (std::regex_search(logText, found, std::regex("serving on http://127\\.0\\.0\\.1:([0-9]+)")))
            httpPort = std::atoi(found[1].str().c_str());
        if (!online || httpPort == 0) {
            std::fprintf(stderr, "%d boards: quillond did not bring every board online (or HTTP up)\n", boards);
            return 1;
        }
        for (auto& log : frameLogs) log.take();  // the boards' setup frames
        std::printf("%d boards online; quillond is process %d, the broker %d\n", boards, daemon.id(), broker.pid());
        std::fflush(stdout);

        std::vector<std::uint16_t> state(static_cast<std::size_t>(boards), 0);
        std::mt19937 random(12345);
        for (const int rate : rates) {
            Cell cell;
            cell.boards = boards;
            cell.rate = rate;
            std::vector<std::vector<Sent>> sent(static_cast<std::size_t>(boards));
            const Counters before = read(httpPort);
            const double quillondBefore = daemon.cpuSeconds();
            const double brokerBefore = cpuSecondsOf(broker.pid());
            // Two publishers, each on a thread of its own, half the rate each.
            std::mutex sentLock;
            std::atomic<long> count{0};
            const auto start = Clock::now();
            std::vector<std::thread> senders;
            for (int p = 0; p < 2; ++p)
                senders.emplace_back([&, p] {
                    Publisher& publisher = *publishers[static_cast<std::size_t>(p)];
                    std::mt19937 own(static_cast<unsigned>(777 + p + rate));
                    const auto period = std::chrono::duration<double>(2.0 / rate);
                    const auto from = start + 200ms;
                    for (long i = 0;; ++i) {
                        const auto due = from + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
                        if (std::chrono::duration<double>(due - from).count() >= seconds) break;
                        std::this_thread::sleep_until(due);
                        // Each publisher its own half of the boards: one
                        // connection's order is the order a board sees.
                        const int b = static_cast<int>(own() % static_cast<unsigned>((boards + 1 - p) / 2)) * 2 + p;
                        const int r = static_cast<int>(own() % 16);
                        const bool on = (own() & 1) != 0;
                        {
                            // In order per board: the stamp and the publish under one lock.
                            std::lock_guard<std::mutex> guard(sentLock);
                            sent[static_cast<std::size_t>(b)].push_back({{r, on}, Clock::now()});
                            publisher.send("quillon/frontier/b" + std::to_string(b) + "/" + std::to_string(r + 1) + "/set",
                                           on ? "ON" : "OFF");
                        }
                        ++count;
                    }
                    std::this_thread::sleep_for(300ms);  // what is queued leaves
                });
            for (auto& t : senders) t.join();
            const double elapsed = seconds;
            cell.sent = count.load();
            cell.sentRate = static_cast<double>(cell.sent) / elapsed;
            // Quillond has seen all it will see once its counters stand still.
            Counters after = read(httpPort);
            for (int i = 0; i < 200; ++i) {
                std::this_thread::sleep_for(100ms);
                const Counters again = read(httpPort);
                if (again.taken + again.intakeRefused == after.taken + after.intakeRefused &&
                    again.taken + again.intakeRefused - before.taken - before.intakeRefused >= static_cast<double>(cell.sent))
                    break;
                after = again;
            }
            // And the boards have written the last of it.
            std::vector<std::uint16_t> expected = state;
            for (int b = 0; b < boards; ++b)
                for (const auto& s : sent[static_cast<std::size_t>(b)]) {
                    const auto bit = static_cast<std::uint16_t>(1u << s.command.relay);
                    auto& e = expected[static_cast<std::size_t>(b)];
                    e = static_cast<std::uint16_t>(s.command.on ? e | bit : e & ~bit);
                }
            for (int i = 0; i < 100; ++i) {
                bool right = true;
                for (int b = 0; b < boards && right; ++b) {
                    const auto relays = simulated.boards[static_cast<std::size_t>(b)]->relays();
                    std::uint16_t now = 0;
                    for (int r = 0; r < 16; ++r) now = static_cast<std::uint16_t>(now | (relays[static_cast<std::size_t>(r)] ? 1u << r : 0u));
                    right = now == expected[static_cast<std::size_t>(b)];
                }
                if (right) break;
                std::this_thread::sleep_for(100ms);
            }
            const double quillondCpu = daemon.cpuSeconds() - quillondBefore;
            const double brokerCpu = cpuSecondsOf(broker.pid()) - brokerBefore;
            after = read(httpPort);
            const double seen = after.taken + after.intakeRefused - before.taken - before.intakeRefused;
            cell.silentLoss = std::max(0L, cell.sent - static_cast<long>(seen));
            cell.refused = static_cast<long>(after.intakeRefused - before.intakeRefused + after.commandsRefused -
                                             before.commandsRefused);

            // Each frame carries the commands up to the earliest that gives
            // its state: their latency is the frame's first byte less their
            // publish.
            std::vector<double> latencies;
            for (int b = 0; b < boards; ++b) {
                const auto frames = frameLogs[static_cast<std::size_t>(b)].take();
                const auto& commands = sent[static_cast<std::size_t>(b)];
                std::uint16_t now = state[static_cast<std::size_t>(b)];
                std::size_t next = 0;
                bool follows = true;
                for (const auto& frame : frames) {
                    std::vector<std::size_t> carried;
                    while (now != frame.state && next < commands.size()) {
                        const auto bit = static_cast<std::uint16_t>(1u << commands[next].command.relay);
                        const auto applied = static_cast<std::uint16_t>(commands[next].command.on ? now | bit : now & ~bit);
                        // One that asks for what the relay is already
                        // needs no write: it has no time to the wire.
                        if (applied != now) carried.push_back(next);
                        now = applied;
                        ++next;
                    }
                    if (now != frame.state) {
                        follows = false;
                        break;
                    }
                    for (const std::size_t c : carried) latencies.push_back(msBetween(commands[c].at, frame.at));
                }
                follows = follows && now == expected[static_cast<std::size_t>(b)];
                cell.boardsFollowing += follows ? 1 : 0;
                state[static_cast<std::size_t>(b)] = expected[static_cast<std::size_t>(b)];
            }
            cell.p50 = percentile(latencies, 0.5);
            cell.p99 = percentile(latencies, 0.99);
            cell.quillondUs = cell.sent > 0 ? 1e6 * quillondCpu / static_cast<double>(cell.sent) : 0;
            cell.brokerUs = cell.sent > 0 ? 1e6 * brokerCpu / static_cast<double>(cell.sent) : 0;
            cell.rssKb = daemon.rssKb().first;
            cell.threads = threadCount(daemon.id());
            std::printf("%5d boards %6d/s asked %8.0f/s sent  p50 %7.2f ms  p99 %8.2f ms  silent loss %6ld  refused %6ld  "
                        "boards following %4d  CPU/command quillond %6.1f us broker %6.1f us  RSS %7ld kB  threads %d\n",
                        cell.boards, cell.rate, cell.sentRate, cell.p50, cell.p99, cell.silentLoss, cell.refused,
                        cell.boardsFollowing, cell.quillondUs, cell.brokerUs, cell.rssKb, cell.threads);
            std::fflush(stdout);
            cells.push_back(cell);
        }
        daemon.stop();
        for (auto& board : simulated.boards) board->setObserver(nullptr);
    }

    std::printf("\nwhere it breaks (silent loss, a refusal, or frames that do not follow their commands):\n");
    bool silent = false;
    for (const int boards : boardCounts) {
        int holdsUpTo = 0;
        const Cell* broke = nullptr;
        for (const auto& cell : cells) {
            if (cell.boards != boards) continue;
            silent = silent || cell.silentLoss > 0;
            if (broke == nullptr && cell.holds()) holdsUpTo = cell.rate;
            if (broke == nullptr && !cell.holds()) broke = &cell;
        }
        if (broke == nullptr)
            std::printf("  %5d boards: holds at every rate run (up to %d/s)\n", boards, holdsUpTo);
        else
            std::printf("  %5d boards: holds up to %d/s; at %d/s %ld lost silently, %ld refused (said so), %d of %d boards "
                        "following\n",
                        boards, holdsUpTo, broke->rate, broke->silentLoss, broke->refused, broke->boardsFollowing, boards);
    }
    for (const auto& cell : cells) {
        const std::string at = std::to_string(cell.boards) + " boards, " + std::to_string(cell.rate) + "/s";
        benchfigure::line("mqtt frontier: commands lost silently (" + at + ")", static_cast<double>(cell.silentLoss),
                          static_cast<double>(cell.silentLoss), static_cast<double>(cell.silentLoss), "<= 0");
        const double ratio = cell.brokerUs > 0 ? cell.quillondUs / cell.brokerUs : 0;
        benchfigure::line("mqtt frontier: CPU per command, quillond / broker (" + at + ")", ratio, ratio, ratio, "<= 1");
        benchfigure::line("mqtt frontier: command to wire p99, ms (" + at + ")", cell.p99, cell.p50, cell.p99, "-");
    }
    mosquitto_lib_cleanup();
    return silent ? 1 : 0;
}
