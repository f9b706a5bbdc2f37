// quillon-doctor's check of quillond: its config file, read by the service's
// own loader, and its broker, asked for a connection the way the service
// connects (host, port, TLS, credentials).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "doctor.h"

namespace quillon::doctor {

// Appends the findings for the config file at `path` (where it is read);
// `shown` is how the lines and their fixes name it.
// `named`, when given, gets every file the config names that quillond reads
// (credentials, tokens, TLS files), once the config loads.
void checkQuillond(const std::string& path, const std::string& shown, std::chrono::milliseconds brokerWait,
                   std::vector<Finding>& findings, std::vector<std::string>* named = nullptr);

}  // namespace quillon::doctor
