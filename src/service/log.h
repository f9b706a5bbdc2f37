// The service's log: one line per event, to a sink that the program sends to
// standard error (journald under systemd) and tests capture. Thread-safe.
// Nothing secret is ever handed to it: credentials stay inside the MQTT
// session object.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillon::service {

enum class LogLevel { Error, Warning, Info, Debug };

class Log {
public:
    using Sink = std::function<void(LogLevel, const std::string&)>;

    // Lines go to standard error, without debug lines.
    Log();
    explicit Log(Sink sink);

    void error(const std::string& line) { write(LogLevel::Error, line); }
    void warning(const std::string& line) { write(LogLevel::Warning, line); }
    void info(const std::string& line) { write(LogLevel::Info, line); }
    void debug(const std::string& line) { write(LogLevel::Debug, line); }
    void write(LogLevel level, const std::string& line);

private:
    std::mutex lock;
    Sink sink;
};

// Keeps every line, for tests.
class LogRecorder {
public:
    Log::Sink sink();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    std::size_t count(const std::string& text) const;

private:
    mutable std::mutex lock;
    std::vector<std::string> kept;
};

const char* levelName(LogLevel level);

}  // namespace quillon::service
