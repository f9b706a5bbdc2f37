// quillon-doctor's check of quillond: its config file, read by the service's
// own loader, and its broker, asked for a connection the way the service
// connects (host, port, TLS, credentials).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "doctor.h"
#include "mqttsession.h"

namespace quillon::doctor {

// Appends the findings for the config file at `path` (where it is read);
// `shown` is how the lines and their fixes name it.
// `named`, when given, gets every file the config names that quillond reads
// (credentials, tokens, TLS files), once the config loads.
void checkQuillond(const std::string& path, const std::string& shown, std::chrono::milliseconds brokerWait,
                   std::vector<Finding>& findings, std::vector<std::string>* named = nullptr);

// The findings for the broker's answer to one connection (nullopt: none
// within `waited`), from the outcome the session reports, never from its
// log's wording.
void brokerFindings(const std::optional<service::ConnectResult>& answer, std::chrono::milliseconds waited,
                    bool credentialsMissing, const service::Config& config, const std::string& shown,
                    std::vector<Finding>& findings);

}  // namespace quillon::doctor
