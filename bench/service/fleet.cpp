// A fleet on one broker: N quillond instances (20, then 50), each with its
// own `host:` and one simulated 16-relay DOGWOOD-BOARD, all on one real
// mosquitto on loopback, as a site with a machine per bench would run them.
//
// Nothing collides: every instance's MQTT client id (as the broker logs it)
// and every Home Assistant discovery config (its topic and each unique_id in
// it) must be distinct, one host device and one board device an instance.
//
// End to end, where a user sees it: commands at a fixed total rate (200 a
// second by default) spread over the instances at random, each toggling one
// relay, timed from the publish to the frame that first shows it whole at
// the board (the wire) and to the retained state a client receives that
// shows it. The floor of the latter is physical: the broker's own path twice
// (the command in, the state out; sampled beside the commands), the board's
// 20 ms pause and the frame's bytes on the wire, and when the board was still
// pausing after the frame before, the rest of that pause. The broker's CPU over the
// commanded time is reported per fleet size.
//
//   bench_service_fleet [SECONDS] [COMMANDS_PER_SECOND] [INSTANCES...]   (default 10 200 20 50)
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "benchcommon.h"
#include "broker.h"
#include "figure.h"
#include "framecheck.h"
#include "net.h"
#include "simboard.h"
#include "wire.h"

using namespace servicebench;
namespace sim = quillon::sim;

namespace {

constexpr double kPauseMs = 20.0;
constexpr int kFrameBytes = 3;

// Every "unique_id" anywhere in a discovery document.
void uniqueIds(const nlohmann::json& doc, std::vector<std::string>& out)
{
    if (doc.is_object()) {
        for (const auto& [key, value] : doc.items()) {
            if (key == "unique_id" && value.is_string()) out.push_back(value.get<std::string>());
            uniqueIds(value, out);
        }
    } else if (doc.is_array()) {
        for (const auto& value : doc) uniqueIds(value, out);
    }
}

struct Outcome {
    bool ok = false;
    std::size_t clientIds = 0, configs = 0, ids = 0, idsDistinct = 0;
    std::vector<double> wireMs, stateMs, addedMs, brokerMs;
    double brokerCpu = 0;  // % of a core
    long sent = 0, lost = 0;
};

Outcome runFleet(int instances, double seconds, int rate)
{
    Outcome out;
    testsupport::TempDir dir;
    // The broker as a process of this run's own, so that its CPU can be read
    // and its log tells which client ids connected.
    const int port = testsupport::freePort();
    std::string brokerConf = "listener " + std::to_string(port) + " 127.0.0.1\npersistence false\nallow_anonymous true\n"
                             "connection_messages true\nlog_type notice\n";
    if (::geteuid() == 0) brokerConf += "user root\n";
    Process broker({"mosquitto", "-c", dir.write("mosquitto.conf", brokerConf)}, dir.file("mosquitto.log"));
    for (int i = 0; i < 200 && !testsupport::acceptsConnections(port); ++i) std::this_thread::sleep_for(25ms);

    std::vector<SimBench> benches;
    std::vector<FrameLog> frameLogs(static_cast<std::size_t>(instances));
    std::vector<std::unique_ptr<Process>> daemons;
    for (int k = 0; k < instances; ++k) {
        benches.push_back(dogwoodBench({"rack"}, "", true));
        benches.back().boards.front()->setObserver(
            [log = &frameLogs[static_cast<std::size_t>(k)]](const sim::RxByte& in) { log->take(in.byte, in.at); });
        const std::string host = "fleet-" + std::to_string(k);
        const std::string bench = dir.write(host + "-bench.yaml", benches.back().text);
        const std::string conf = dir.write(host + ".yaml", "broker: {host: 127.0.0.1, port: " + std::to_string(port) +
                                                               "}\nhost: " + host + "\nstate_dir: " +
                                                               dir.file(host + "-state") + "\n");
        daemons.push_back(std::make_unique<Process>(
            std::vector<std::string>{QUILLOND_PATH, "--bench", bench, "--config", conf}, dir.file(host + ".log")));
    }
    const double wireMs = benchwire::wireMs(kFrameBytes, benchwire::paced(*benches.front().boards.front()));

    servicetest::Client watcher(port);
    watcher.subscribe("quillon/+/rack/status");
    watcher.subscribe("quillon/+/rack/state");
    watcher.subscribe("homeassistant/#");
    const auto online = [&](const std::vector<servicetest::Message>& all) {
        std::set<std::string> up;
        for (const auto& m : all)
            if (m.payload == "online" && m.topic.size() > 12 && m.topic.compare(m.topic.size() - 12, 12, "/rack/status") == 0)
                up.insert(m.topic);
        return up.size() == static_cast<std::size_t>(instances);
    };
    if (!watcher.waitUntil(online, 60s)) {
        std::fprintf(stderr, "%d instances: not every board came online\n", instances);
        return out;
    }
    // Discovery is published with the first status; let the last of it land.
    std::this_thread::sleep_for(1s);
    std::map<std::string, std::string> configs;
    for (const auto& m : watcher.messages())
        if (m.topic.rfind("homeassistant/", 0) == 0 && !m.payload.empty()) configs[m.topic] = m.payload;
    std::vector<std::string> ids;
    for (const auto& [topic, payload] : configs) uniqueIds(nlohmann::json::parse(payload, nullptr, false), ids);
    out.configs = configs.size();
    out.ids = ids.size();
    out.idsDistinct = std::set<std::string>(ids.begin(), ids.end()).size();
    watcher.clear();

    // The commands, and beside them one in ten samples of the broker's path.
    std::vector<std::vector<int>> expected(static_cast<std::size_t>(instances), std::vector<int>(16, 0));
    std::vector<std::vector<Command>> commands(static_cast<std::size_t>(instances));
    std::vector<std::vector<Clock::time_point>> sentAt(static_cast<std::size_t>(instances));
    servicetest::Client sender(port), floorReceiver(port);
    floorReceiver.subscribe("floor/x");
    std::vector<std::pair<std::string, Clock::time_point>> floorSent;
    std::mt19937 random(777);
    const double cpuBefore = broker.cpuSeconds();
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(out.sent)));
        const auto k = static_cast<std::size_t>(random() % static_cast<unsigned>(instances));
        const int r = static_cast<int>(random() % 16);
        int& relay = expected[k][static_cast<std::size_t>(r)];
        relay = !relay;
        sentAt[k].push_back(Clock::now());
        sender.send("quillon/fleet-" + std::to_string(k) + "/rack/" + std::to_string(r + 1) + "/set", relay ? "ON" : "OFF");
        commands[k].push_back({r, relay != 0});
        if (out.sent % 10 == 0) {
            floorSent.emplace_back(std::to_string(out.sent), Clock::now());
            sender.send("floor/x", floorSent.back().first);
        }
        ++out.sent;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    out.brokerCpu = 100.0 * (broker.cpuSeconds() - cpuBefore) / elapsed;
    bool settled = false;
    for (int i = 0; i < 300 && !settled; ++i) {
        settled = true;
        for (int k = 0; k < instances && settled; ++k)
            settled = benches[static_cast<std::size_t>(k)].boards.front()->relays() == expected[static_cast<std::size_t>(k)];
        if (!settled) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
    floorReceiver.waitUntil([&](const auto& all) { return all.size() >= floorSent.size(); }, 5s);
    for (const auto& m : floorReceiver.messages())
        for (const auto& [mark, at] : floorSent)
            if (m.payload == mark) out.brokerMs.push_back(msBetween(at, m.at));
    const double brokerMedian = benchfigure::median(out.brokerMs);

    // Each command's frame at the wire, then the first state a client
    // received after that frame that shows the relay as commanded.
    const auto states = watcher.messages();
    bool follows = settled;
    for (std::size_t k = 0; k < static_cast<std::size_t>(instances); ++k) {
        std::string why;
        std::vector<std::size_t> carriedBy;
        follows = framesFollow(frameLogs[k].all(), commands[k], why, &carriedBy) && follows;
        const auto times = frameLogs[k].times();
        const std::string topic = "quillon/fleet-" + std::to_string(k) + "/rack/state";
        for (std::size_t c = 0; c < commands[k].size(); ++c) {
            if (carriedBy[c] == kNotCarried) {
                ++out.lost;
                continue;
            }
            const auto frameAt = times[carriedBy[c]];
            out.wireMs.push_back(msBetween(sentAt[k][c], frameAt));
            const std::string relay = std::to_string(commands[k][c].relay + 1);
            const std::string want = commands[k][c].on ? "ON" : "OFF";
            for (const auto& m : states) {
                if (m.topic != topic || m.at < frameAt) continue;
                const auto doc = nlohmann::json::parse(m.payload, nullptr, false);
                if (!doc.is_object() || !doc.contains("relays") || doc["relays"].value(relay, "") != want) continue;
                const double e2e = msBetween(sentAt[k][c], m.at);
                out.stateMs.push_back(e2e);
                // The board may still have been pausing after the frame before.
                const double boardFree =
                    carriedBy[c] > 0 ? msBetween(sentAt[k][c], times[carriedBy[c] - 1]) + kPauseMs : 0.0;
                out.addedMs.push_back(e2e - (std::max(brokerMedian, boardFree) + wireMs + kPauseMs + brokerMedian));
                break;
            }
        }
    }
    for (auto& b : benches) b.boards.front()->setObserver(nullptr);
    for (auto& d : daemons) d->stop();
    broker.stop();
    std::set<std::string> clients;
    const std::string log = readFile(dir.file("mosquitto.log"));
    for (std::size_t at = log.find(" as "); at != std::string::npos; at = log.find(" as ", at + 1)) {
        const std::size_t end = log.find(' ', at + 4);
        const std::string id = log.substr(at + 4, end - at - 4);
        if (id.rfind("quillond-", 0) == 0) clients.insert(id);
    }
    out.clientIds = clients.size();
    out.ok = follows && out.lost == 0;
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 200;
    std::vector<int> sizes;
    for (int k = 3; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
    if (sizes.empty()) sizes = {20, 50};
    bool usable = seconds > 0 && rate >= 1;
    for (const int n : sizes) usable = usable && n >= 1;
    if (!usable) {
        std::fprintf(stderr, "usage: %s [SECONDS] [COMMANDS_PER_SECOND] [INSTANCES...]\n", argv[0]);
        return 2;
    }
    bool met = true;
    for (const int n : sizes) {
        const Outcome o = runFleet(n, seconds, rate);
        using benchfigure::median;
        const bool distinct = o.clientIds == static_cast<std::size_t>(n) && o.configs == 2 * static_cast<std::size_t>(n) &&
                              o.ids > 0 && o.idsDistinct == o.ids;
        std::printf("%d instances: %zu distinct client ids, %zu discovery configs (%zu expected), %zu unique_ids of "
                    "which %zu distinct\n",
                    n, o.clientIds, o.configs, 2 * static_cast<std::size_t>(n), o.ids, o.idsDistinct);
        std::printf("  %ld commands in %.0f s, %ld never reached a board; frames %s\n", o.sent, seconds, o.lost,
                    o.ok ? "follow the commands" : "DO NOT follow the commands");
        std::printf("  broker path p50 %.3f ms; command to wire p50 %.3f p99 %.3f ms; to the state at a client p50 "
                    "%.3f p99 %.3f ms (%zu of them); above the floor p50 %.3f p99 %.3f ms; broker CPU %.2f %%\n",
                    median(o.brokerMs), median(o.wireMs), percentile(o.wireMs, 0.99), median(o.stateMs),
                    percentile(o.stateMs, 0.99), o.stateMs.size(), median(o.addedMs), percentile(o.addedMs, 0.99),
                    o.brokerCpu);
        const std::string at = "fleet of " + std::to_string(n) + ": ";
        const double apart = distinct && o.ok ? 1 : 0;
        benchfigure::line(at + "client ids and discovery distinct, every command at its board (1 = yes)", apart, apart,
                          apart, ">= 1");
        benchfigure::samples(at + "command to the state at a client, ms", o.stateMs, "-");
        benchfigure::samples(at + "added to the physical floor, ms", o.addedMs, "<= 1");
        benchfigure::line(at + "broker CPU, % of a core", o.brokerCpu, o.brokerCpu, o.brokerCpu, "-");
        met = met && apart == 1 && median(o.addedMs) <= 1;
    }
    std::printf("goals: %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
