// quillond: the relay service. Runs the boards of a bench file and lets
// other machines drive them over MQTT (see docs/mqtt.md) and HTTP (see
// docs/http.md). Reads its files,
// starts the service, and stops it cleanly on SIGTERM, SIGINT or SIGHUP.
// CLI11 2.1's inlined string handling trips GCC 12's -Wnull-dereference
// analysis (a false positive inside libstdc++); nothing of ours is hidden.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "cliparse.h"
#include "config.h"
#include "log.h"
#include "platform.h"
#include "service.h"
#include "startedboards.h"
#include "servicebench.h"
#include "tokens.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif
#ifndef QUILLON_WEB_DIR
#define QUILLON_WEB_DIR "/usr/share/quillon/web"
#endif

namespace {

using namespace std::chrono_literals;
namespace svc = quillon::service;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitSetup = 2;

// How long READY waits for the broker before the service reports ready
// anyway: systemd would otherwise end a start that waits for a broker that
// is down, and the service is useful again the moment the broker is back.
constexpr auto kReadyGrace = 10s;
// How long after the first connect a refusal by another instance may still
// come: it follows the broker's retained messages, which arrive at once.
constexpr auto kClaimGrace = 5s;


// Where the web page's files are: http.page when the config names it; else
// beside the program, where the build tree links the sources' web/ (an
// installed program has none there), else the installed copy. Logged, since
// a page not found answers 404 at "/" and says nothing else.
std::string findWebPage(const svc::Config& config, svc::Log& log)
{
    auto hasPage = [](const std::string& dir) {
        std::error_code error;
        return !dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / "index.html", error);
    };
    if (!config.http.pageDir.empty()) {
        if (hasPage(config.http.pageDir))
            log.info("web page from " + config.http.pageDir + " (http.page)");
        else
            log.warning("no web page in " + config.http.pageDir + " (http.page): \"/\" answers 404");
        return config.http.pageDir;
    }
    const std::string program = svc::platform::programDirectory();
    const std::string beside = program.empty() ? std::string() : program + "/web";
    for (const std::string& dir : {beside, std::string(QUILLON_WEB_DIR)}) {
        if (hasPage(dir)) {
            log.info("web page from " + dir);
            return dir;
        }
    }
    log.warning("no web page in " + (beside.empty() ? std::string() : beside + " or ") + QUILLON_WEB_DIR +
                ": \"/\" answers 404 (http.page names another place)");
    return QUILLON_WEB_DIR;
}

// --check: the boards as the service serves them (their relays by the
// labels of their topics and routes), and whether each device is there now;
// nothing is opened.
void printBench(const std::vector<svc::BenchBoard>& bench, std::ostream& out)
{
    for (const auto& board : bench) {
        out << "  " << board.name << ": " << svc::boardTypeName(board.type);
        if (board.relays != 0) out << ", " << board.relays << " relays";
        out << ", " << svc::boardWhere(board) << ": ";
        const std::string absence = svc::boardAbsence(board);
        out << (absence.empty() ? std::string("present") : "not present (" + absence + ")") << "\n";
        std::vector<std::string> warnings;
        const auto labels = svc::relayLabels(board, board.relays, &warnings);
        if (!labels.empty()) {
            out << "    relays:";
            for (const auto& label : labels) out << ' ' << label;
            out << "\n";
        }
        for (const auto& warning : warnings) out << "    " << warning << "\n";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"quillond: drives the relay boards of a bench over MQTT, with Home Assistant discovery, and over HTTP."};
    std::string benchFile;
    std::string configFile;
    bool check = false;
    app.add_option("--bench", benchFile, "Bench file: the boards to run")->required();
    app.add_option("--config", configFile, "Config file (YAML): broker, topics, policies; defaults without it");
    app.add_flag("--check", check, "Read the files, report, and exit");
    app.set_version_flag("--version", std::string("quillond ") + QUILLON_VERSION);
    app.footer("Exit codes: 0 stopped by a signal (or --check passed); 1 the MQTT client could not be set up\n"
               "or the HTTP API could not listen; 2 usage, config, credentials, token or bench file error.\n"
               "Broker credentials and HTTP tokens are read from the files the config names\n"
               "(broker.credentials, http.tokens), never from the command line.");
    if (const auto code = quillon::cli::parse(app, argc, argv, kExitSetup)) return *code;

    svc::Log log;
    std::string error;
    svc::Config config;
    if (!configFile.empty()) {
        auto loaded = svc::loadConfig(configFile, svc::platform::hostName(), error, svc::platform::machineId());
        if (!loaded) {
            log.error(error);
            return kExitSetup;
        }
        config = *loaded;
    } else {
        auto defaults = svc::parseConfig("", "defaults", svc::platform::hostName(), error, svc::platform::machineId());
        if (!defaults) {
            log.error(error);
            return kExitSetup;
        }
        config = *defaults;
    }
    for (const auto& warning : svc::plaintextSecretWarnings(config)) log.warning(warning);
    std::optional<svc::Credentials> credentials;
    if (!config.credentialsFile.empty()) {
        std::string warning;
        credentials = svc::loadCredentials(config.credentialsFile, error, warning);
        if (!credentials) {
            log.error(error);
            return kExitSetup;
        }
        if (!warning.empty()) log.warning(warning);
    }
    std::optional<svc::Tokens> tokens;
    if (config.http.enabled && !config.http.tokensFile.empty()) {
        std::string warning;
        tokens = svc::Tokens::load(config.http.tokensFile, error, warning);
        if (!tokens) {
            log.error(error);
            return kExitSetup;
        }
        if (!warning.empty()) log.warning(warning);
    }
    auto bench = svc::loadBench(benchFile, error);
    if (!bench) {
        log.error(error);
        return kExitSetup;
    }
    if (check) {
        std::cout << benchFile << ": " << bench->size() << " board(s)";
        if (config.brokerEnabled)
            std::cout << "; topics under " << config.topicPrefix << "/" << config.host << "; broker "
                      << config.brokerHost << ":" << config.brokerPort;
        else
            std::cout << "; no MQTT";
        if (config.http.enabled)
            std::cout << "; HTTP on " << config.http.listen << ":" << config.http.port
                      << (tokens ? " with " + std::to_string(tokens->size()) + " token(s)" : std::string(" without tokens"));
        std::cout << "\n";
        printBench(*bench, std::cout);
        return kExitOk;
    }

    if (config.stateDir.empty()) {
        // systemd's StateDirectory=, else the user's own state directory: a
        // quillond started by hand shares its record of started boards with
        // quillon-run and the window.
        const char* given = std::getenv("STATE_DIRECTORY");
        if (given != nullptr && given[0] == '/') {
            config.stateDir = given;
            // Several directories are separated by colons; the first is ours.
            config.stateDir = config.stateDir.substr(0, config.stateDir.find(':'));
        } else {
            config.stateDir = quillon::userStateDir();
        }
        if (config.stateDir.empty())
            log.warning("no state directory: the commanded states and started boards are kept in memory only");
    }
    // The record of started boards is the machine's, shared with quillon-run
    // and the window, wherever the packages made a place for it.
    config.sharedDir = quillon::sharedStateDir();

    svc::platform::blockStopSignals();
    std::signal(SIGPIPE, SIG_IGN);

    svc::ServiceOptions options;
    options.version = QUILLON_VERSION;
    options.httpTokens = std::move(tokens);
    options.webDir = QUILLON_WEB_DIR;
    if (config.http.enabled) options.webDir = findWebPage(config, log);
    svc::Service service(config, std::move(*bench), std::move(credentials), log, options);
    if (!service.start(error)) {
        log.error(error);
        // Another instance holds the state directory: a restart would not
        // change that.
        return service.refusedBy() ? kExitSetup : kExitFailed;
    }

    const auto started = std::chrono::steady_clock::now();
    const auto watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(svc::platform::watchdogInterval());
    auto lastPing = started;
    bool ready = false;
    bool claimSettled = !service.brokerEnabled();
    std::optional<std::chrono::steady_clock::time_point> firstConnect;
    int stopSignal = 0;
    // Asleep until a signal comes: readiness is looked for every 100 ms
    // until it is said, then only the watchdog's pings (if any) wake it.
    while (stopSignal == 0) {
        auto wait = std::chrono::milliseconds(std::chrono::hours(1));
        if (!ready) wait = 100ms;
        // Another instance may hold the topic tree: that is known only once
        // the broker has answered, so until a while after the first connect
        // the loop looks for a refusal every second.
        if (!claimSettled) wait = std::min<std::chrono::milliseconds>(wait, 1000ms);
        if (watchdog.count() > 0) {
            const auto untilPing = std::chrono::duration_cast<std::chrono::milliseconds>(
                lastPing + watchdog / 2 - std::chrono::steady_clock::now());
            wait = std::clamp(untilPing, 0ms, wait);
        }
        stopSignal = svc::platform::waitStopSignal(wait);
        if (stopSignal != 0) break;
        if (service.refusedBy()) {
            // Another live instance serves this topic tree (said in the log);
            // a restart would not change that.
            svc::platform::notifyStopping();
            service.stop();
            return kExitSetup;
        }
        if (!claimSettled && service.brokerConnected()) {
            if (!firstConnect) firstConnect = std::chrono::steady_clock::now();
            claimSettled = std::chrono::steady_clock::now() - *firstConnect > kClaimGrace;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!ready && service.boardsTried() && (service.ready() || now - started > kReadyGrace)) {
            ready = true;
            svc::platform::notifyReady(!service.brokerEnabled() || service.brokerConnected()
                                           ? "serving"
                                           : "serving; broker not reached yet");
        }
        if (watchdog.count() > 0 && now - lastPing >= watchdog / 2) {
            svc::platform::notifyWatchdog();
            lastPing = now;
        }
    }
    log.info(std::string("stopping on signal ") + std::to_string(stopSignal));
    svc::platform::notifyStopping();
    service.stop();
    return kExitOk;
}
