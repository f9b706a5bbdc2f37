/*
 * Turns one quillond config file and one trial connection to its broker into findings.
 * checkQuillond loads the config, then the credentials, lets askBroker make the connection, and
 * passes the outcome to brokerFindings, which chooses status, wording and fix. A config that does
 * not load, or a broker that is switched off, ends the check early; credentials that cannot be
 * read do not, and the broker is then asked without them. Findings are appended to the caller's
 * vector in the order of these steps.
 */
#include "quillond_check.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

#include "config.h"
#include "log.h"
#include "mqttsession.h"
#include "platform.h"

namespace quillon::doctor {

namespace {

namespace svc = quillon::service;

// systemd hands LoadCredential= files to the running service only: the
// doctor cannot read them, and that is no fault.
constexpr const char* kSystemdCredentials = "/run/credentials/";

// One connection, made by the service's own MQTT session so that host,
// port, TLS and credentials are used exactly as quillond uses them. The
// first outcome counts: accepted, refused (CONNACK with a code), or the
// network's error; silence for `wait` is nullopt. The session's log lines
// are for people: nothing here reads them.
std::optional<svc::ConnectResult> askBroker(const svc::Config& config, std::optional<svc::Credentials> credentials,
                                            std::chrono::milliseconds wait, std::string& setupError) {
    // The callback below holds references to these three, so they are declared before the session:
    // locals are destroyed in reverse order, and the session must go first.
    std::mutex lock;
    std::condition_variable answered;
    std::optional<svc::ConnectResult> answer;
    svc::Log quiet([](svc::LogLevel, const std::string&) {});
    svc::SessionOptions options;
    options.host = config.brokerHost;
    options.port = config.brokerPort;
    // Never the service's client id: the broker would drop the running
    // service's connection in favour of this one. Empty: a random id.
    options.clientId.clear();
    options.keepalive = config.keepalive;
    options.credentials = std::move(credentials);
    options.tls = config.tls;
    svc::MqttSession session(options, quiet);
    session.onConnectResult([&](const svc::ConnectResult& result) {
        std::lock_guard<std::mutex> guard(lock);
        // Keeps a later outcome, such as the error of a second attempt, from replacing the one the
        // waiting thread is about to read.
        if (answer) return;
        answer = result;
        answered.notify_all();
    });
    // This nullopt looks the same as silence; checkQuillond tells the two apart by whether
    // setupError holds text.
    if (!session.start(setupError)) return std::nullopt;
    std::optional<svc::ConnectResult> result;
    {
        // The predicate covers an answer that came before the wait began, as well as spurious
        // wakeups. The inner scope releases the lock before stop(), because the callback takes the
        // same lock and could otherwise be held up while the session shuts down.
        std::unique_lock<std::mutex> guard(lock);
        if (answered.wait_for(guard, wait, [&] { return answer.has_value(); })) result = answer;
    }
    session.stop({}, std::chrono::milliseconds(500));
    return result;
}

bool isLocal(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

void checkQuillond(const std::string& path, const std::string& shown, std::chrono::milliseconds brokerWait,
                   std::vector<Finding>& findings, std::vector<std::string>* named) {
    const auto add = [&](Status status, std::string subject, std::string message, std::string fix) {
        findings.push_back({"quillond", status, std::move(subject), std::move(message), std::move(fix)});
    };
    // The text after # is a shell comment, so the whole fix can be pasted as it stands.
    const std::string edit = "sudoedit " + shown + "   # see quillond(8)";
    std::string error;
    const auto config = svc::loadConfig(path, svc::platform::hostName(), error);
    if (!config) {
        // The loader's message names the file, the line and the field.
        add(Status::Problem, shown, error, edit);
        return;
    }
    add(Status::Ok, shown, "quillond's config loads", "");
    for (const auto& warning : svc::plaintextSecretWarnings(*config)) add(Status::Warning, shown, warning, edit);
    // Filled before the broker is looked at, so the caller gets the file names even when the
    // broker is off or its credentials cannot be read.
    if (named != nullptr) {
        const std::string* files[] = {&config->credentialsFile, &config->tls.caFile,     &config->tls.certFile,
                                      &config->tls.keyFile,     &config->http.tokensFile, &config->http.certFile,
                                      &config->http.keyFile};
        // rfind with position 0 matches only at the start of the string, so it is a prefix test:
        // "/run/credentials/x" is left out, "/srv/run/credentials/x" is kept.
        for (const std::string* file : files)
            if (!file->empty() && file->rfind(kSystemdCredentials, 0) != 0) named->push_back(*file);
    }
    // Comes before the credentials are loaded: with the broker off, an unreadable credentials file
    // gives no finding here.
    if (!config->brokerEnabled) {
        add(Status::Ok, "broker", "off in the config (HTTP only): no broker to ask", "");
        return;
    }

    std::optional<svc::Credentials> credentials;
    // True only when the config names a credentials file and it could not be loaded. With no file
    // named it stays false, and a refusal then counts as a problem of the config.
    bool credentialsMissing = false;
    if (!config->credentialsFile.empty()) {
        std::string warning;
        credentials = svc::loadCredentials(config->credentialsFile, error, warning);
        if (!credentials) {
            credentialsMissing = true;
            if (config->credentialsFile.rfind(kSystemdCredentials, 0) == 0) {
                add(Status::Warning, config->credentialsFile,
                    "handed to the running service by systemd, not readable here; the broker is asked without them",
                    "");
            } else {
                add(Status::Problem, config->credentialsFile, error + "; quillond would not start", edit);
            }
        } else if (!warning.empty()) {
            add(Status::Warning, config->credentialsFile, warning, "sudo chmod 600 " + config->credentialsFile);
        }
    }

    std::string setupError;
    const auto answer = askBroker(*config, std::move(credentials), brokerWait, setupError);
    // Must be tested before brokerFindings, which would take the nullopt for a timeout and report
    // "no answer within 3 s" for a session that never started.
    if (!setupError.empty()) {
        add(Status::Problem, "broker " + config->brokerHost + ":" + std::to_string(config->brokerPort), setupError,
            edit);
        return;
    }
    brokerFindings(answer, brokerWait, credentialsMissing, *config, shown, findings);
}

// Makes no connection itself, so any outcome can be passed in directly. Accepted and refused are
// handled first; what reaches the end is either a network error, which brings its own text, or
// silence, which has none.
void brokerFindings(const std::optional<svc::ConnectResult>& answer, std::chrono::milliseconds waited,
                    bool credentialsMissing, const svc::Config& config, const std::string& shown,
                    std::vector<Finding>& findings) {
    const auto add = [&](Status status, std::string subject, std::string message, std::string fix) {
        findings.push_back({"quillond", status, std::move(subject), std::move(message), std::move(fix)});
    };
    const std::string edit = "sudoedit " + shown + "   # see quillond(8)";
    const std::string broker = "broker " + config.brokerHost + ":" + std::to_string(config.brokerPort);
    using Kind = svc::ConnectResult::Kind;
    if (answer && answer->kind == Kind::Accepted) {
        add(Status::Ok, broker, std::string("answers: connection accepted") + (config.tls.enabled ? " (TLS)" : ""), "");
        return;
    }
    if (answer && answer->kind == Kind::Refused) {
        const std::string refused = "refused the connection: " + answer->error;
        // A refusal without the credentials does not show what the service itself would get, hence
        // a warning with no fix.
        if (credentialsMissing) {
            add(Status::Warning, broker, "answers, and " + refused + " (asked without the credentials)", "");
        } else {
            // Only a refusal of the name or password is the credentials' fault.
            add(Status::Problem, broker, "answers, but " + refused,
                edit + (svc::refusedCredentials(answer->code) ? "; broker.credentials" : ""));
        }
        return;
    }
    std::string why = answer ? answer->error : std::string();
    if (!answer) {
        std::ostringstream seconds;
        // Dividing through a double keeps fractions: 3000 ms prints as "3", 1500 ms as "1.5".
        seconds << std::chrono::duration<double>(waited).count();
        why = "no answer within " + seconds.str() + " s";
    }
    add(Status::Problem, broker, "does not answer: " + why,
        isLocal(config.brokerHost) ? "sudo systemctl start mosquitto   # or correct broker.host and "
                                     "broker.port in " + shown
                                   : edit + "; broker.host and broker.port");
}

}  // namespace quillon::doctor
