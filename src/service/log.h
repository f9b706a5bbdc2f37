// The service's log: one line per event, to a sink that the program sends to
// standard error (journald under systemd) and tests capture. Thread-safe.
// Nothing secret is ever handed to it: credentials stay inside the MQTT
// session object.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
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
    // Every line is written as one line of valid UTF-8 and bounded length,
    // whatever it quotes: control characters and bytes that are not UTF-8
    // are escaped ("\n", "\x1B", "\xE9"), and a line is cut after 2000
    // bytes. (Outside text is quoted with quotedText before; this is the
    // last guard against a forged line.)
    void write(LogLevel level, const std::string& line);

    // Runs `step` at the top of one of the service's threads (or around a
    // handler it calls): an exception is logged with its cause and goes no
    // further, so the thread carries on. A cause is logged once for each
    // `where` until another cause comes. False when `step` threw.
    template <class Step>
    bool survive(const std::string& where, Step&& step)
    {
        try {
            step();
            return true;
        } catch (...) {
            caught(where, std::current_exception());
            return false;
        }
    }
    // The cause of `error` as a log line can show it.
    static std::string causeOf(const std::exception_ptr& error);

private:
    void caught(const std::string& where, const std::exception_ptr& error);

    std::mutex lock;
    Sink sink;
    std::map<std::string, std::string> lastCause;  // by where
};

// Refusals, logged with a limit per source (an HTTP client's address, the
// MQTT side): a flood of bad requests cannot fill the journal. Up to
// `burst` lines a source in each `window`; the first line after it says
// how many were left out, and so does the destructor.
class RefusalLog {
public:
    explicit RefusalLog(Log& log, std::size_t burst = 20,
                        std::chrono::milliseconds window = std::chrono::minutes(1));
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    void warning(const std::string& source, const std::string& line);

private:
    struct Source {
        std::chrono::steady_clock::time_point since;
        std::size_t logged = 0;
        std::size_t left = 0;
    };
    Log& log;
    std::size_t burst;
    std::chrono::milliseconds window;
    std::mutex lock;
    std::map<std::string, Source> sources;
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
