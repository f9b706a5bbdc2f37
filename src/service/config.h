// quillond's configuration file (YAML) and the broker credentials file.
//
//   broker:
//     host: localhost          # default localhost
//     port: 1883               # default 1883, 8883 with TLS
//     client_id: quillond-lab  # default quillond-<host>-<machine id, 12 digits>;
//                              # quillond_<prefix>_<host>_<id> under another prefix
//     keepalive: 30            # seconds, 5 to 3600
//     credentials: /etc/quillon/mqtt-credentials   # optional; a file, see below
//     tls: off                 # or {ca_file: ..., cert_file: ..., key_file: ...}
//   topic_prefix: quillon      # default quillon
//   host: lab-3                # default: this machine's host name
//   discovery: homeassistant   # Home Assistant discovery prefix, or off
//   programs: /etc/quillon/programs
//   power_on: off              # off, last or keep: default for every board
//   boards: {pump: {power_on: last}}
//   all_off_at_exit: false
//   payloads:                # what the MQTT topics carry (labgrid: Online/Offline)
//     online: online
//     offline: offline
//     on: "ON"
//     off: "OFF"
//   state_dir: /var/lib/quillond   # default: $STATE_DIRECTORY (systemd), else
//                                  # $XDG_STATE_HOME/quillon; see quillond's main
//   http:                    # absent: no HTTP API
//     listen: 127.0.0.1        # default 127.0.0.1; other addresses must be asked for
//     port: 8080               # default 8080
//     tokens: /etc/quillon/http-tokens   # optional; required off loopback
//     tls: {cert_file: ..., key_file: ...}
//     page: /usr/share/quillon/web       # the web page's files
//     max_event_clients: 200   # open event streams; more are answered 503
//
// `broker: off` runs the service without MQTT (HTTP only).
//
// The credentials file holds `username: NAME` and `password: SECRET`. It is
// read at start; its contents never reach a log line or a command line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relaymodel.h"

namespace quillon::service {

using quillon::PowerOn;

const char* powerOnName(PowerOn policy);

struct TlsConfig {
    bool enabled = false;
    std::string caFile;    // empty: the system's certificate directory
    std::string certFile;  // client certificate, with keyFile; both or neither
    std::string keyFile;
};

// The texts of the statuses and the relay states on MQTT; the on and off
// texts are taken as commands too.
struct Payloads {
    std::string online = "online";
    std::string offline = "offline";
    std::string on = "ON";
    std::string off = "OFF";
};

struct HttpConfig {
    bool enabled = false;
    std::string listen = "127.0.0.1";
    int port = 8080;          // 0: any free port (tests)
    std::string tokensFile;   // empty: no tokens, loopback only
    std::string certFile;     // TLS: both or neither
    std::string keyFile;
    std::string pageDir;      // empty: the installed page
    int maxEventClients = 200;
};

// The topic prefix when the config names none; its trees keep the client and
// discovery ids of releases before the prefix was part of them.
inline constexpr const char* kDefaultTopicPrefix = "quillon";

struct Config {
    bool brokerEnabled = true;  // `broker: off`: HTTP only
    std::string brokerHost = "localhost";
    int brokerPort = 1883;
    std::string clientId;        // filled with quillond-<host>-<machine id> when not given
    int keepalive = 30;
    std::string credentialsFile;  // empty: anonymous
    TlsConfig tls;
    std::string topicPrefix = kDefaultTopicPrefix;
    std::string host;             // filled with the machine's host name when not given
    std::string discoveryPrefix = "homeassistant";  // empty: discovery off
    std::string programsDir;      // empty: programs refused
    PowerOn powerOn = PowerOn::Off;
    std::map<std::string, PowerOn> boardPowerOn;
    bool allOffAtExit = false;
    // Where the commanded states and the record of started boards live;
    // empty: in memory only (the executable fills in its default).
    std::string stateDir;
    // The machine's shared directory of the record of started boards, which
    // quillon-run and the window use too ("": none; the record is then kept
    // in stateDir). Not read from the file: quillond finds it as they do.
    std::string sharedDir;
    HttpConfig http;
    Payloads payloads;

    PowerOn powerOnOf(const std::string& board) const;
};

struct Credentials {
    std::string username;
    std::string password;
};

// Parses the text of a config file; `source` names it in messages. Fills in
// the defaults that depend on nothing but the text; `machineHost` is the
// host name used when the file gives none, `machineId` goes into the
// default client id (two hosts of one name would take each other's session
// off the broker). nullopt with `error` set on a fault (the message names
// the field).
std::optional<Config> parseConfig(const std::string& text, const std::string& source,
                                  const std::string& machineHost, std::string& error,
                                  const std::string& machineId = {});
std::optional<Config> loadConfig(const std::string& path, const std::string& machineHost, std::string& error,
                                 const std::string& machineId = {});

// Reads a file that holds secrets (credentials, tokens), of up to 64 KiB:
// its text, or nullopt with `error` naming it as `what` ("token file") and
// the fault, never the contents. `warning` is set when others may read it.
std::optional<std::string> readSecretFile(const std::string& path, const std::string& what, std::string& error,
                                          std::string& warning);

// Reads a credentials file. The error names the file and the fault, never
// the contents. `warning` is set when others may read the file.
std::optional<Credentials> loadCredentials(const std::string& path, std::string& error, std::string& warning);

// Warnings for secrets that would cross the network in the clear: broker
// credentials sent to a broker off loopback without TLS, HTTP tokens taken
// on a non-loopback address without TLS. Empty when there are none.
std::vector<std::string> plaintextSecretWarnings(const Config& config);

// True for a loopback address literal or name: 127.0.0.0/8, ::1,
// localhost. Nothing is looked up.
bool isLoopbackAddress(const std::string& address);

// True when `text` can stand as one MQTT topic level: not empty, no '/',
// '+', '#' or NUL.
bool isTopicLevel(const std::string& text);

}  // namespace quillon::service
