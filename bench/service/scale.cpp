// Scale: 32 simulated 16-relay DOGWOOD-BOARDs under one quillond, driven at
// several loads in turn (250, 1,000 and 4,000 commands a second spread over
// them at random), each for a given time.
//
// Nothing lost, reordered or switched on its own: every frame a board
// receives is checked against that board's commands in order. A worker may
// carry several commands in one write, so a frame must show the relays as
// they stand after some command, one no earlier than the previous frame's,
// and the last frame the relays after the last command. At the end every
// retained state topic must equal what the commands asked for too, and no
// command may have been refused.
//
// Latency, where a user sees it: from publishing a command to the frame that
// first shows it being whole at the board (its last byte's stamp). Its
// floor is physical and measured per command: the broker's own path from a
// publisher to a subscriber (sampled beside the commands, under the same
// load), or, when the board was still busy, the end of the pause the
// protocol makes after the frame before (20 ms from that frame's last byte),
// whichever comes later, then the frame's own bytes on the wire. What
// quillond adds is the latency less that floor.
//
// Every command toggles one relay, so that each changes what the board must
// show. quillond's CPU time at each load and its memory are reported.
//
//   bench_service_scale [SECONDS] [BOARDS] [COMMANDS_PER_SECOND...]   (20 32 250 1000 4000)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "benchcommon.h"
#include "broker.h"
#include "figure.h"
#include "framecheck.h"
#include "simboard.h"
#include "wire.h"

using namespace servicebench;
namespace sim = quillon::sim;

namespace {

// The pause a DOGWOOD-BOARD needs after each frame.
constexpr double kPauseMs = 20.0;
constexpr int kFrameBytes = 3;

struct Sent {
    int board;
    Clock::time_point at;
    int load;  // index of the load it was sent under
};

struct Load {
    explicit Load(int asked) : rate(asked) {}
    int rate;
    long sent = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    std::vector<double> brokerMs;  // the broker's own path, sampled during the load
};

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int boards = argc > 2 ? std::atoi(argv[2]) : 32;
    std::vector<Load> loads;
    for (int k = 3; k < argc; ++k) loads.emplace_back(std::atoi(argv[k]));
    if (loads.empty())
        for (const int rate : {250, 1000, 4000}) loads.emplace_back(rate);
    bool usable = seconds > 0 && boards >= 1;
    for (const Load& load : loads) usable = usable && load.rate >= 1;
    if (!usable) {
        std::fprintf(stderr, "usage: %s [SECONDS] [BOARDS] [COMMANDS_PER_SECOND...]\n", argv[0]);
        return 2;
    }
    servicetest::TempDir dir;
    servicetest::Broker broker;
    broker.start();

    SimBench simulated = dogwoodBench(numberedBoards(boards), "", true);
    auto& sims = simulated.boards;
    std::vector<FrameLog> frameLogs(static_cast<std::size_t>(boards));
    for (std::size_t b = 0; b < sims.size(); ++b)
        sims[b]->setObserver([log = &frameLogs[b]](const sim::RxByte& in) { log->take(in.byte, in.at); });
    const double wireMs = benchwire::wireMs(kFrameBytes, benchwire::paced(*sims.front()));
    const std::string benchFile = dir.write("bench.yaml", simulated.text);
    const std::string conf = dir.write(
        "quillond.yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(broker.port()) + "}\nhost: scale\nstate_dir: " +
                            dir.file("state") + "\n");
    const std::string log = dir.file("quillond.log");
    Process daemon({QUILLOND_PATH, "--bench", benchFile, "--config", conf}, log);

    servicetest::Client watcher(broker.port());
    watcher.subscribe("quillon/scale/+/status");
    auto allOnline = [&](const std::vector<servicetest::Message>& all) {
        std::size_t online = 0;
        for (int b = 0; b < boards; ++b) {
            const std::string topic = "quillon/scale/b" + std::to_string(b) + "/status";
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (it->topic == topic) {
                    online += it->payload == "online";
                    break;
                }
        }
        return online == static_cast<std::size_t>(boards);
    };
    if (!watcher.waitUntil(allOnline, 30s)) {
        std::fprintf(stderr, "not every board came online\n");
        return 1;
    }

    std::vector<std::vector<int>> expected(static_cast<std::size_t>(boards), std::vector<int>(16, 0));
    std::vector<std::vector<Command>> commands(static_cast<std::size_t>(boards));
    std::vector<std::vector<Sent>> sentAt(static_cast<std::size_t>(boards));
    std::mt19937 random(12345);
    servicetest::Client sender(broker.port()), floorReceiver(broker.port());
    floorReceiver.subscribe("floor/x");
    bool boardsRight = true;
    for (std::size_t l = 0; l < loads.size(); ++l) {
        Load& load = loads[l];
        // One in ten slots also samples the broker's own path.
        std::vector<std::pair<std::string, Clock::time_point>> floorSent;
        const double cpuBefore = daemon.cpuSeconds();
        const auto period = std::chrono::duration<double>(1.0 / load.rate);
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(load.sent));
            std::this_thread::sleep_until(due);
            const int b = static_cast<int>(random() % static_cast<unsigned>(boards));
            const int r = static_cast<int>(random() % 16);
            int& relay = expected[static_cast<std::size_t>(b)][static_cast<std::size_t>(r)];
            relay = !relay;
            sentAt[static_cast<std::size_t>(b)].push_back({b, Clock::now(), static_cast<int>(l)});
            sender.send("quillon/scale/b" + std::to_string(b) + "/" + std::to_string(r + 1) + "/set", relay ? "ON" : "OFF");
            commands[static_cast<std::size_t>(b)].push_back({r, relay != 0});
            if (load.sent % 10 == 0) {
                const std::string mark = std::to_string(l) + ":" + std::to_string(load.sent);
                floorSent.emplace_back(mark, Clock::now());
                sender.send("floor/x", mark);
            }
            ++load.sent;
        }
        load.seconds = std::chrono::duration<double>(Clock::now() - start).count();

        // Everything sent has been taken by the broker; give the boards time
        // to write the last of it before the next load.
        bool settled = false;
        for (int i = 0; i < 500 && !settled; ++i) {
            settled = true;
            for (int b = 0; b < boards && settled; ++b)
                settled = sims[static_cast<std::size_t>(b)]->relays() == expected[static_cast<std::size_t>(b)];
            if (!settled) std::this_thread::sleep_for(20ms);
        }
        boardsRight = boardsRight && settled;
        load.cpuSeconds = daemon.cpuSeconds() - cpuBefore;
        floorReceiver.waitUntil([&](const auto& all) { return all.size() >= floorSent.size(); }, 5s);
        for (const auto& m : floorReceiver.messages())
            for (const auto& [mark, at] : floorSent)
                if (m.payload == mark) load.brokerMs.push_back(msBetween(at, m.at));
        floorReceiver.clear();
    }
    const auto [rss, peak] = daemon.rssKb();

    // The last states may still be on their way: read them for up to 10 s.
    servicetest::Client reader(broker.port());
    reader.subscribe("quillon/scale/+/state");
    int topicsRight = 0;
    std::string wrong;
    for (int attempt = 0; attempt < 100; ++attempt) {
        topicsRight = 0;
        wrong.clear();
        for (int b = 0; b < boards; ++b) {
            const auto text = reader.last("quillon/scale/b" + std::to_string(b) + "/state");
            const auto doc = nlohmann::json::parse(text.value_or(""), nullptr, false);
            bool right = doc.is_object();
            for (int r = 0; r < 16 && right; ++r)
                right = doc["relays"][std::to_string(r + 1)] ==
                        (expected[static_cast<std::size_t>(b)][static_cast<std::size_t>(r)] ? "ON" : "OFF");
            topicsRight += right ? 1 : 0;
            if (!right) wrong += " b" + std::to_string(b);
        }
        if (topicsRight == boards) break;
        std::this_thread::sleep_for(100ms);
    }
    // Every board's frames, now that the last write is in (a later frame
    // would also be checked: the service is still running until here), and
    // each command's latency to the frame that first carried it.
    std::size_t frames = 0, boardsFollowing = 0;
    std::string faults;
    std::vector<std::vector<double>> latencyMs(loads.size()), addedMs(loads.size());
    for (std::size_t b = 0; b < sims.size(); ++b) {
        const auto seen = frameLogs[b].all();
        const auto times = frameLogs[b].times();
        frames += seen.size();
        std::string why;
        std::vector<std::size_t> carriedBy;
        if (framesFollow(seen, commands[b], why, &carriedBy))
            ++boardsFollowing;
        else
            faults += "\n  b" + std::to_string(b) + ": " + why;
        for (std::size_t c = 0; c < carriedBy.size(); ++c) {
            const std::size_t f = carriedBy[c];
            if (f == kNotCarried || f == 0) continue;
            const Sent& sent = sentAt[b][c];
            const auto& brokerMs = loads[static_cast<std::size_t>(sent.load)].brokerMs;
            const double latency = msBetween(sent.at, times[f]);
            const double brokerFloor = benchfigure::median(brokerMs);
            const double boardFree = msBetween(sent.at, times[f - 1]) + kPauseMs;
            latencyMs[static_cast<std::size_t>(sent.load)].push_back(latency);
            addedMs[static_cast<std::size_t>(sent.load)].push_back(latency - std::max(brokerFloor, boardFree) - wireMs);
        }
    }
    daemon.stop();
    for (auto& board : sims) board->setObserver(nullptr);
    const std::string output = readFile(log);
    std::size_t refused = 0;
    for (std::size_t at = output.find("ignored "); at != std::string::npos; at = output.find("ignored ", at + 1)) ++refused;
    const bool right = boardsRight && boardsFollowing == sims.size() && topicsRight == boards && refused == 0;

    using benchfigure::median;
    std::printf("boards                 %d x 16 relays (DOGWOOD-BOARD)%s\n", boards,
                wireMs > 0 ? ", bytes paced at 9600 baud" : ", bytes not paced (no wire time)");
    std::printf("refused                %zu\n", refused);
    std::printf("boards right at end    %s\n", boardsRight ? "all" : "NO");
    std::printf("frames in order        %zu frames, %zu of %d boards follow their commands%s\n", frames,
                boardsFollowing, boards, faults.c_str());
    std::printf("state topics right     %d of %d%s\n", topicsRight, boards, wrong.empty() ? "" : (", wrong:" + wrong).c_str());
    std::printf("quillond RSS           %ld kB now, %ld kB peak\n", rss, peak);
    std::printf("%8s %9s %8s %14s %14s %16s %16s\n", "asked/s", "sent/s", "CPU %", "broker p50/p99", "wire p50/p99",
                "added p50/p99", "(ms)");
    for (std::size_t l = 0; l < loads.size(); ++l) {
        const Load& load = loads[l];
        const double perSecond = static_cast<double>(load.sent) / load.seconds;
        const double cpu = 100.0 * load.cpuSeconds / load.seconds;
        std::printf("%8d %9.0f %8.1f %7.3f/%-6.3f %7.3f/%-6.3f %8.3f/%-7.3f\n", load.rate, perSecond, cpu,
                    median(load.brokerMs), percentile(load.brokerMs, 0.99), median(latencyMs[l]),
                    percentile(latencyMs[l], 0.99), median(addedMs[l]), percentile(addedMs[l], 0.99));
        const std::string at = "scale at " + std::to_string(load.rate) + "/s: ";
        const double kept = right ? perSecond / load.rate : 0;
        benchfigure::line(at + "commands/s kept, every frame in order / asked", kept, kept, kept, ">= 0.99");
        benchfigure::samples(at + "command to wire, ms", latencyMs[l], "-");
        benchfigure::samples(at + "added to the physical floor, ms", addedMs[l], "<= 1");
        benchfigure::line(at + "quillond CPU, % of a core", cpu, cpu, cpu, "-");
    }
    return right ? 0 : 1;
}
