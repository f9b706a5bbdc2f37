#include "service.h"

#include <nlohmann/json.hpp>

#include "devicewatch.h"
#include "httpapi.h"
#include "platform.h"
#include "statekeeper.h"
#include "textsafety.h"

namespace quillon::service {

Service::Service(Config c, std::vector<BenchBoard> bench, std::optional<Credentials> credentials, Log& l,
                 ServiceOptions o)
    : config(std::move(c)), log(l), options(std::move(o))
{
    if (options.threadStack > 0 && !platform::setThreadStack(options.threadStack))
        log.warning("threads: the stack size " + std::to_string(options.threadStack) + " is refused; the default is kept");
    layout.base = config.topicPrefix + "/" + config.host;
    layout.discoveryPrefix = config.discoveryPrefix;
    layout.payloads = config.payloads;
    DiscoveryOrigin origin;
    origin.host = config.host;
    origin.version = options.version;
    origin.onPayload = config.payloads.on;
    origin.offPayload = config.payloads.off;
    origin.online = config.payloads.online;
    origin.offline = config.payloads.offline;

    SessionOptions session;
    session.host = config.brokerHost;
    session.port = config.brokerPort;
    session.clientId = config.clientId;
    session.keepalive = config.keepalive;
    session.credentials = std::move(credentials);
    session.tls = config.tls;
    session.willTopic = layout.status();
    session.willPayload = config.payloads.offline;
    // One instance a topic tree: a record beside P/status says who serves it.
    const std::string machine = options.machineHost.empty() ? platform::hostName() : options.machineHost;
    session.claimTopic = layout.base + "/instance";
    session.claimRecord = nlohmann::json{{"host", machine}, {"client_id", config.clientId}}.dump();
    session.claimStatusTopic = layout.status();
    session.claimCheck = [clientId = config.clientId, online = config.payloads.online](
                             const std::optional<std::string>& record,
                             const std::optional<std::string>& status) -> std::string {
        // Offline (a clean stop, or the broker's last will): free to take.
        if (!record || status != online) return {};
        const auto doc = nlohmann::json::parse(*record, nullptr, false);
        if (!doc.is_object() || !doc.contains("client_id") || !doc["client_id"].is_string()) return {};
        // The same client id: the broker has already handed its session over.
        if (doc["client_id"] == clientId) return {};
        const std::string host = doc.contains("host") && doc["host"].is_string() ? doc["host"].get<std::string>() : "?";
        return "host " + quotedText(host) + " (client id " + quotedText(doc["client_id"].get<std::string>()) + ")";
    };
    session.backoffMin = options.brokerBackoffMin;
    session.backoffMax = options.brokerBackoffMax;
    if (config.brokerEnabled) {
        mqtt = std::make_unique<MqttSession>(std::move(session), log);
        mqttOut = std::make_unique<MqttAdapter>(
            *mqtt, layout, std::move(origin),
            [this](const std::string& name) {
                const BoardRunner* runner = byName.at(name);
                return discoveryBoardOf(runner->benchBoard(), runner->labels());
            },
            log);
        mqttOut->observe(bus);
    }
    // The hub shows a board as it is after all the events of a step.
    bus.observeBoards("change hook", [this](const std::vector<BoardEvent>& events) { hub.board(events.back().view); });
    bus.observePrograms("change hook", [this](const ProgramView& program) { hub.program(program); });
    keeper = std::make_unique<StateKeeper>(config.stateDir, log);
    if (!config.sharedDir.empty()) keeper->started().use(recordPlace(config.sharedDir, config.stateDir));
    if (!keeper->started().notice().empty()) log.warning(keeper->started().notice());
    if (const std::string problem = keeper->started().check(); !problem.empty())
        log.error("the record of started boards cannot be read: " + problem +
                  "; no ALDER-BOARD is queried until it is mended (quillon-doctor says how)");
    int number = 0;
    for (auto& b : bench) {
        const std::string name = b.name;
        const PowerOn policy = config.powerOnOf(name);
        auto link = options.links(b, LinkSetup{number++, keeper.get(), policy != PowerOn::Off});
        runners.push_back(
            std::make_unique<BoardRunner>(std::move(b), std::move(link), policy, bus, log, options.timing));
        BoardRunner* runner = runners.back().get();
        runner->keepStateIn(keeper.get());
        byName[name] = runner;
        if (mqttOut) mqttOut->serves(name);
    }
    devices = makeDeviceWatch();
    for (auto& runner : runners) runner->watchDevicesWith(devices.get());
    for (const auto& [name, policy] : config.boardPowerOn)
        if (!byName.count(name)) log.warning("config: 'boards' names " + quotedText(name) + ", which is not on the bench");
    programRunner = std::make_unique<Programs>(config.programsDir, byName, bus, log);
    programRunner->shareRefusals(refusals);
    if (config.http.enabled) {
        std::string page = config.http.pageDir.empty() ? options.webDir : config.http.pageDir;
        http = std::make_unique<HttpApi>(config.http, std::move(options.httpTokens), std::move(page), *this, log);
    }
}

Service::~Service()
{
    stop();
}

bool Service::boardsTried() const
{
    // An empty bench counts as tried, so ready() then depends on the broker alone, if there is
    // one.
    for (const auto& runner : runners)
        if (!runner->attempted()) return false;
    return true;
}

bool Service::ready() const
{
    return (!mqtt || mqtt->connected()) && boardsTried();
}

std::vector<BoardRunner*> Service::boards() const
{
    std::vector<BoardRunner*> out;
    for (const auto& runner : runners) out.push_back(runner.get());
    return out;
}

std::optional<std::string> Service::refusedBy() const
{
    std::lock_guard<std::mutex> guard(refusalLock);
    return holder;
}

IntakeCounts Service::intakeCounts() const
{
    return intake ? intake->counts() : IntakeCounts{};
}

int Service::httpPort() const
{
    return http ? http->port() : 0;
}

std::uint64_t Service::stateWrites() const
{
    return keeper->writes();
}

BoardRunner* Service::board(const std::string& name)
{
    const auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

bool Service::start(std::string& why)
{
    // One instance a state directory: a second would restore, at its end,
    // the state it read at its start over what the first kept since.
    std::string holding;
    const std::string machine = options.machineHost.empty() ? platform::hostName() : options.machineHost;
    if (const std::string taken = keeper->claim(machine, holding); !taken.empty()) {
        if (holding.empty()) {
            // Nothing to tell who holds it (a read-only directory made before
            // the lock existed): the disk's own refusals will say so.
            log.warning("the state directory " + config.stateDir + " cannot be locked: " + taken);
        } else {
            why = "another quillond uses the state directory " + config.stateDir + ": " + holding +
                  " holds it; this one does not start (stop that one, or give this one its own 'state_dir:')";
            std::lock_guard<std::mutex> guard(refusalLock);
            holder = holding;
            return false;
        }
    }
    if (mqtt) {
        // The network thread only queues: it reads as fast as the broker sends.
        intake = std::make_unique<Intake>(
            [this](const std::string& topic, std::string_view payload, bool retained) {
                onMessage(topic, payload, retained);
            },
            log, refusals);
        intake->start();
        mqtt->onMessage([this](const std::string& topic, std::string_view payload, bool retained) {
            intake->take(topic, payload, retained);
        });
        mqtt->onRefused([this](const std::string& who) {
            log.error("another quillond serves " + layout.base + ": " + who +
                      " holds it and is online; this one does not serve (give each host its own 'host:' or "
                      "'topic_prefix:')");
            std::lock_guard<std::mutex> guard(refusalLock);
            holder = who;
        });
        for (const auto& pattern : layout.subscriptions()) mqtt->subscribe(pattern);
        std::vector<DiscoveryBoard> known;
        for (const auto& runner : runners)
            if (auto labels = runner->labels(); !labels.empty())
                known.push_back(discoveryBoardOf(runner->benchBoard(), std::move(labels)));
        mqttOut->announce(programRunner->list(), known);
        if (!mqtt->start(why)) return false;
    }
    started = true;
    keeper->start();
    programRunner->start();
    for (auto& runner : runners) runner->start();
    if (http && !http->start(why)) return false;
    log.info("serving " + std::to_string(runners.size()) + " board(s)" +
             (mqtt ? " under " + layout.base : std::string(" without MQTT")));
    return true;
}

void Service::stop()
{
    if (stopped) return;
    stopped = true;
    if (!started) return;
    // HTTP first: its event streams end and no request waits on a board;
    // then the programs: they hold boards; then the boards, each after its
    // write under way; then the word to the broker.
    // What the broker delivered is carried out (or refused) first.
    if (intake) intake->stop();
    hub.close();
    if (http) http->stop();
    programRunner->shutdown();
    for (auto& runner : runners) runner->shutdown(config.allOffAtExit);
    // After the boards: their last writes are kept too.
    keeper->stop();
    if (mqttOut) {
        std::vector<std::string> names;
        for (const auto& runner : runners) names.push_back(runner->name());
        mqttOut->stop(names);
    }
    log.info("stopped");
}

void Service::reject(const std::string& topic, const std::string& why)
{
    refusals.warning("MQTT", "ignored " + quotedText(topic) + ": " + why);
}

// Who did what: once per command taken, with the topic it came on (the
// broker's ACL says who may publish there).
void Service::accepted(const std::string& topic, std::string_view payload)
{
    log.info("mqtt: " + quotedText(topic) + " " + quotedText(payload, 120) + ": accepted");
}

void Service::onMessage(const std::string& topic, std::string_view payload, bool retained)
{
    const Routed r = routeTopic(layout, topic);
    switch (r.route) {
    case Route::NotOurs:
        return;
    case Route::DiscoveryStatus: {
        // Home Assistant's birth: it may have lost every config and state.
        std::string word(payload);
        if (word == "online" && !retained) mqttOut->republish();
        return;
    }
    case Route::DiscoveryConfig:
        // Only the broker's store tells what was left behind; a live
        // message is one being published now.
        if (retained) mqttOut->tidy(topic, payload);
        return;
    case Route::Bad:
        return reject(topic, r.reason);
    default:
        break;
    }
    if (retained) return reject(topic, "a retained command is never carried out (it would replay at every restart)");
    // Clearing a retained command is an empty message that reaches us
    // without the retain flag: on a topic that takes any payload it must
    // not run anything.
    if (payload.empty() && (r.route == Route::ProgramRun || r.route == Route::ProgramStop || r.route == Route::BoardReinit))
        return reject(topic, "an empty message is no command (it clears a retained one); send a payload such as 1");
    std::string why;
    if (r.route == Route::ProgramRun || r.route == Route::ProgramStop) {
        // A name that is no program is refused within the budget, never
        // logged as a command taken.
        if (!programFile(config.programsDir, r.program, why)) return reject(topic, why);
        accepted(topic, payload);
        if (r.route == Route::ProgramRun) return programRunner->requestRun(r.program);
        return programRunner->requestStop(r.program);
    }
    BoardRunner* runner = board(r.board);
    if (runner == nullptr) return reject(topic, "no board '" + r.board + "' on the bench");
    if (r.route == Route::BoardReinit) {
        if (!runner->reinitialise(why)) return reject(topic, why);
        return accepted(topic, payload);
    }
    if (r.route == Route::RelaySet || r.route == Route::BoardSet) {
        const auto labels = runner->labels();
        const int relay = r.route == Route::RelaySet ? relayIndex(labels, r.relay) : -1;
        if (r.route == Route::RelaySet && !labels.empty() && relay < 0)
            return reject(topic, "no relay '" + r.relay + "' on board " + r.board);
        // An empty message asks for the state (as a Tasmota device takes
        // it, and labgrid's power port sends it); clearing a retained
        // command sends one too, and a query switches nothing.
        if (payload.empty()) {
            if (r.route == Route::BoardSet) return mqttOut->answerBoard(runner->view());
            return mqttOut->answer(runner->view(), r.relay, relay);
        }
        if (relay >= 0 && labels[static_cast<std::size_t>(relay)] != r.relay) mqttOut->alias(r.board, r.relay, relay);
    }
    if (r.route == Route::RelaySet) {
        // The configured state texts command what they report.
        if (payload == layout.payloads.on) payload = "ON";
        else if (payload == layout.payloads.off) payload = "OFF";
        const auto command = parseRelayCommand(payload, why);
        if (!command) return reject(topic, why);
        if (!runner->submit(r.relay, *command, why)) return reject(topic, why);
        return accepted(topic, payload);
    }
    const auto labels = runner->maskLabels();
    if (labels.empty()) return reject(topic, "board " + r.board + " is offline");
    const auto mask = parseMask(payload, labels, why);
    if (!mask) return reject(topic, why);
    if (!runner->submitMask(*mask, why)) return reject(topic, why);
    accepted(topic, payload);
}

}  // namespace quillon::service
