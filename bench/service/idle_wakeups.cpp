// What an idle quillond costs: its wake-ups (context switches of every
// thread) and CPU while nothing happens, with 1 and with 32 simulated
// boards, against a peer measured beside it in the same window of time:
// Debian's mosquitto_sub, the plainest MQTT client there is, connected to
// the same broker with the same keep-alive (30 s) and subscribed to one
// topic nobody publishes on. An idle quillond has nothing more to wait for
// than that client has (its boards are quiet, its device watch waits on the
// kernel), so the goal is to wake no more than it does. Beside them, how
// many entries other programs made or removed in the simulated boards'
// directory (/dev/pts) meanwhile: quillond's device watch wakes for those,
// though no board of its own changed.
//
//   bench_service_idle_wakeups [SECONDS] [RUNS]   (default 20 3)
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <sys/inotify.h>

#include "benchcommon.h"
#include "broker.h"
#include "figure.h"
#include "simboard.h"

using namespace servicebench;
namespace sim = quillon::sim;

namespace {

struct Side {
    double cpu = 0;
    double switches = 0;
    std::string busiest;  // the thread that woke most, and how often
    double churn = 0;     // entries made or removed in the boards' directory, a second
};

// Counts the entries made and removed in one directory from construction on.
class DirectoryChurn {
public:
    explicit DirectoryChurn(const std::string& directory) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0) ::inotify_add_watch(fd, directory.c_str(), IN_CREATE | IN_DELETE);
    }
    ~DirectoryChurn()
    {
        if (fd >= 0) ::close(fd);
    }
    DirectoryChurn(const DirectoryChurn&) = delete;
    DirectoryChurn& operator=(const DirectoryChurn&) = delete;
    long events()
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
            if (n <= 0) return seen;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                ++seen;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd;
    long seen = 0;
};

// Which thread woke most between two readings, by its place in start order
// (1: the main thread).
std::string busiestThread(const Usage& before, const Usage& after, double seconds)
{
    std::string which;
    long long most = -1;
    for (const auto& [tid, n] : after.byThread) {
        const auto it = before.byThread.find(tid);
        const long long delta = n - (it == before.byThread.end() ? 0 : it->second);
        if (delta > most) {
            most = delta;
            which = tid;
        }
    }
    std::size_t rank = 0;
    for (const auto& [tid, n] : after.byThread)
        if (std::stol(tid) < std::stol(which)) ++rank;
    char text[96];
    std::snprintf(text, sizeof text, "thread %zu of %zu: %.2f/s", rank + 1, after.byThread.size(),
                  static_cast<double>(most) / seconds);
    return text;
}

// One measured window: quillond on `boards` boards beside the peer.
bool measure(int boards, double seconds, int port, servicetest::TempDir& dir, Side& daemonSide, Side& peerSide)
{
    SimBench simulated = dogwoodBench(numberedBoards(boards));
    auto& sims = simulated.boards;
    const std::string& bench = simulated.text;
    const std::string host = "idle" + std::to_string(boards);
    const std::string benchFile = dir.write(host + "-bench.yaml", bench);
    const std::string conf = dir.write(host + ".yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(port) +
                                                           "}\nhost: " + host + "\ndiscovery: off\nstate_dir: " +
                                                           dir.file(host + "-state") + "\n");
    Process daemon({QUILLOND_PATH, "--bench", benchFile, "--config", conf}, dir.file(host + ".log"));
    Process peer({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-k", "30", "-q", "1", "-i",
                  host + "-peer", "-t", "quillon/" + host + "/nobody-publishes"},
                 dir.file(host + "-peer.log"));

    servicetest::Client client(port);
    client.subscribe("quillon/" + host + "/+/status");
    for (int b = 0; b < boards; ++b) {
        const std::string topic = "quillon/" + host + "/b" + std::to_string(b) + "/status";
        const auto seen = [&](const std::vector<servicetest::Message>& all) {
            return std::any_of(all.begin(), all.end(),
                               [&](const servicetest::Message& m) { return m.topic == topic && m.payload == "online"; });
        };
        if (!client.waitUntil(seen, 20s)) {
            std::fprintf(stderr, "%s: board b%d did not come online\n", host.c_str(), b);
            return false;
        }
    }
    // Past start-up: readiness is said, the first retained topics are out.
    std::this_thread::sleep_for(2s);
    DirectoryChurn churn(std::filesystem::path(sims.front()->devicePath()).parent_path().string());
    const Usage d0 = usageOf(daemon), p0 = usageOf(peer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage d1 = usageOf(daemon), p1 = usageOf(peer);
    const double churnPerSecond = static_cast<double>(churn.events()) / seconds;
    daemon.stop();
    peer.stop();
    daemonSide = {(d1.cpu - d0.cpu) / seconds, static_cast<double>(d1.switches - d0.switches) / seconds,
                  busiestThread(d0, d1, seconds), churnPerSecond};
    peerSide = {(p1.cpu - p0.cpu) / seconds, static_cast<double>(p1.switches - p0.switches) / seconds, {}};
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || runs < 1) {
        std::fprintf(stderr, "usage: %s [SECONDS] [RUNS]\n", argv[0]);
        return 2;
    }
    servicetest::TempDir dir;
    servicetest::Broker broker;
    broker.start();

    std::printf("idle for %.0f s a run, %d runs; median [lowest, highest]\n", seconds, runs);
    std::printf("%-7s %-28s %-28s %-22s\n", "boards", "quillond wake-ups/s", "mosquitto_sub wake-ups/s",
                "quillond CPU % of a core");
    for (const int boards : {1, 32}) {
        std::vector<double> daemonWakes, peerWakes, daemonCpu, peerCpu, wakeRatios, cpuRatios, churns, ownWakes;
        for (int run = 0; run < runs; ++run) {
            Side d, l;
            if (!measure(boards, seconds, broker.port(), dir, d, l)) return 1;
            daemonWakes.push_back(d.switches);
            peerWakes.push_back(l.switches);
            daemonCpu.push_back(d.cpu * 100);
            peerCpu.push_back(l.cpu * 100);
            wakeRatios.push_back(l.switches > 0 ? std::max(0.0, d.switches - d.churn) / l.switches : 0.0);
            cpuRatios.push_back(l.cpu > 0 ? d.cpu / l.cpu : 0.0);
            churns.push_back(d.churn);
            // The device watch wakes once for each such entry (its thread's
            // wake-ups follow them one for one): what is left is quillond's
            // own.
            ownWakes.push_back(std::max(0.0, d.switches - d.churn));
            std::printf("  run %d, %d board(s): quillond %.2f wake-ups/s, most in %s; other programs' "
                        "pseudo-terminals made or removed %.2f/s\n",
                        run + 1, boards, d.switches, d.busiest.c_str(), d.churn);
        }
        const auto spread = [](const std::vector<double>& v) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f [%.2f, %.2f]", median(v), *std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
            return std::string(text);
        };
        std::printf("%-7d %-28s %-28s %-22s\n", boards, spread(daemonWakes).c_str(), spread(peerWakes).c_str(),
                    spread(daemonCpu).c_str());
        const double lw = median(peerWakes), lc = median(peerCpu);
        std::printf("        ratio to mosquitto_sub: wake-ups %.3f, CPU %.3f (its CPU %.4f %%)\n",
                    lw > 0 ? median(daemonWakes) / lw : 0.0, lc > 0 ? median(daemonCpu) / lc : 0.0, lc);
        const std::string at = std::to_string(boards) + (boards == 1 ? " board" : " boards");
        benchfigure::iterations("idle wake-ups less others' terminals, quillond / mosquitto_sub, " + at, wakeRatios,
                                "<= 1");
        benchfigure::iterations("idle CPU, quillond / mosquitto_sub, " + at, cpuRatios, "-");
        if (boards == 32) {
            benchfigure::iterations("idle wake-ups/s of quillond, " + at, daemonWakes, "<= 2");
            benchfigure::iterations("idle CPU of quillond, % of a core, " + at, daemonCpu, "<= 0.1");
            benchfigure::iterations("others' pseudo-terminals made/removed meanwhile, per s", churns, "-");
            benchfigure::iterations("idle wake-ups/s of quillond less those, " + at, ownWakes, "<= 2");
        }
        if (boards == 32)
            std::printf("        goals at 32 boards: <= 2 wake-ups/s (%s), <= 0.1 %% of a core (%s)\n",
                        median(daemonWakes) <= 2 ? "met" : "NOT met", median(daemonCpu) <= 0.1 ? "met" : "NOT met");
    }
    return 0;
}
