// Scale: 32 simulated 16-relay DOGWOOD-BOARDs and 1,000 commands a second
// spread over them for a given time. Every frame a board receives is checked
// against that board's commands in order: a worker may carry several commands
// in one write, so a frame must show the relays as they stand after some
// command, one no earlier than the previous frame's, and the last frame the
// relays after the last command. Nothing lost, reordered or switched on its
// own passes that. At the end every retained state topic must equal what the
// commands asked for too, and no command may have been refused. quillond's
// CPU time and memory are reported.
//
//   bench_service_scale [SECONDS] [BOARDS] [COMMANDS_PER_SECOND]   (60 32 1000)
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

using namespace servicebench;
namespace sim = quillon::sim;

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int boards = argc > 2 ? std::atoi(argv[2]) : 32;
    const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;
    if (seconds <= 0 || boards < 1 || rate < 1) {
        std::fprintf(stderr, "usage: %s [SECONDS] [BOARDS] [COMMANDS_PER_SECOND]\n", argv[0]);
        return 2;
    }
    servicetest::TempDir dir;
    servicetest::Broker broker;
    broker.start();

    SimBench simulated = dogwoodBench(numberedBoards(boards));
    auto& sims = simulated.boards;
    std::vector<FrameLog> frameLogs(static_cast<std::size_t>(boards));
    for (std::size_t b = 0; b < sims.size(); ++b)
        sims[b]->setObserver([log = &frameLogs[b]](const sim::RxByte& in) { log->take(in.byte); });
    const std::string& bench = simulated.text;
    const std::string benchFile = dir.write("bench.yaml", bench);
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
    const double cpuBefore = daemon.cpuSeconds();

    std::vector<std::vector<int>> expected(static_cast<std::size_t>(boards), std::vector<int>(16, 0));
    std::vector<std::vector<Command>> commands(static_cast<std::size_t>(boards));
    std::mt19937 random(12345);
    servicetest::Client sender(broker.port());
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = Clock::now();
    long sent = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(sent));
        std::this_thread::sleep_until(due);
        const int b = static_cast<int>(random() % static_cast<unsigned>(boards));
        const int r = static_cast<int>(random() % 16);
        const int on = static_cast<int>(random() % 2);
        sender.publish("quillon/scale/b" + std::to_string(b) + "/" + std::to_string(r + 1) + "/set", on ? "ON" : "OFF");
        expected[static_cast<std::size_t>(b)][static_cast<std::size_t>(r)] = on;
        commands[static_cast<std::size_t>(b)].push_back({r, on != 0});
        ++sent;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Everything sent has been taken by the broker; give the boards time to
    // write the last of it (a write is 20 ms).
    bool boardsRight = false;
    for (int i = 0; i < 500 && !boardsRight; ++i) {
        boardsRight = true;
        for (int b = 0; b < boards && boardsRight; ++b) boardsRight = sims[static_cast<std::size_t>(b)]->relays() == expected[static_cast<std::size_t>(b)];
        if (!boardsRight) std::this_thread::sleep_for(20ms);
    }
    const double cpuAfter = daemon.cpuSeconds();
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
    // would also be checked: the service is still running until here).
    std::size_t frames = 0, boardsFollowing = 0;
    std::string faults;
    for (std::size_t b = 0; b < sims.size(); ++b) {
        const auto seen = frameLogs[b].all();
        frames += seen.size();
        std::string why;
        if (framesFollow(seen, commands[b], why))
            ++boardsFollowing;
        else
            faults += "\n  b" + std::to_string(b) + ": " + why;
    }
    daemon.stop();
    for (auto& board : sims) board->setObserver(nullptr);
    const std::string output = readFile(log);
    std::size_t refused = 0;
    for (std::size_t at = output.find("ignored "); at != std::string::npos; at = output.find("ignored ", at + 1)) ++refused;

    std::printf("boards                 %d x 16 relays (DOGWOOD-BOARD)\n", boards);
    std::printf("commands               %ld in %.1f s (%.0f per second)\n", sent, elapsed, static_cast<double>(sent) / elapsed);
    std::printf("refused                %zu\n", refused);
    std::printf("boards right at end    %s\n", boardsRight ? "all" : "NO");
    std::printf("frames in order        %zu frames, %zu of %d boards follow their commands%s\n", frames,
                boardsFollowing, boards, faults.c_str());
    std::printf("state topics right     %d of %d%s\n", topicsRight, boards, wrong.empty() ? "" : (", wrong:" + wrong).c_str());
    std::printf("quillond CPU           %.2f s over the run (%.1f %% of one core)\n", cpuAfter - cpuBefore,
                100.0 * (cpuAfter - cpuBefore) / elapsed);
    std::printf("quillond RSS           %ld kB now, %ld kB peak\n", rss, peak);
    const bool right = boardsRight && boardsFollowing == sims.size() && topicsRight == boards && refused == 0;
    const double perSecond = static_cast<double>(sent) / elapsed;
    benchfigure::line("scale: commands/s kept, every frame in order / asked", right ? perSecond / rate : 0,
                      right ? perSecond / rate : 0, right ? perSecond / rate : 0, ">= 0.99");
    benchfigure::line("scale: quillond CPU, % of a core", 100.0 * (cpuAfter - cpuBefore) / elapsed,
                      100.0 * (cpuAfter - cpuBefore) / elapsed, 100.0 * (cpuAfter - cpuBefore) / elapsed, "-");
    return right ? 0 : 1;
}
