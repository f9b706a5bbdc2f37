/*
 * Sends log lines to one sink, limits refusals by source and can record lines in memory. Log calls
 * its sink with the lock held, so lines from several threads do not mix, and a sink must not log
 * to the same Log. RefusalLog::warning counts under a lock of its own and calls Log only after
 * releasing it.
 */
#include "log.h"

#include <iostream>
#include <stdexcept>

#include "textsafety.h"

namespace quillon::service {

const char* levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    }
    return "?";
}

Log::Log()
    : sink([](LogLevel level, const std::string& line) {
          // Debug lines are dropped here and not in write(), so a sink given by the caller does
          // get them.
          if (level == LogLevel::Debug) return;
          // One write per line: standard error is unbuffered, and every
          // command taken is a line.
          std::cerr << std::string("quillond: ") + levelName(level) + ": " + line + "\n" << std::flush;
      })
{
}

Log::Log(Sink s) : sink(std::move(s)) {}

namespace {

constexpr std::size_t kMaxLine = 2000;

}  // namespace

void Log::write(LogLevel level, const std::string& line)
{
    const std::string safe = oneLine(line, kMaxLine);
    std::lock_guard<std::mutex> guard(lock);
    // Calling an empty std::function would throw; a Log with no sink drops its lines.
    if (sink) sink(level, safe);
}

RefusalLog::RefusalLog(Log& l, std::size_t b, std::chrono::milliseconds w) : log(l), burst(b), window(w) {}

RefusalLog::~RefusalLog()
{
    // Read without the lock: no thread may still be in warning() by now, and `log` must still
    // exist.
    for (const auto& [source, s] : sources)
        if (s.left > 0)
            log.warning(std::to_string(s.left) + " more refusal(s) from " + source + " were not logged");
}

void RefusalLog::warning(const std::string& source, const std::string& line)
{
    const auto now = std::chrono::steady_clock::now();
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A flood from ever new addresses must not grow this map: sources
        // whose window passed with nothing left out are forgotten first,
        // and past that all others share one entry.
        std::string key = source;
        if (sources.size() >= 1024 && !sources.count(key)) {
            // Entries with lines left out stay, as their count has yet to be reported.
            for (auto it = sources.begin(); it != sources.end();)
                it = now - it->second.since >= window && it->second.left == 0 ? sources.erase(it) : std::next(it);
            // The shared entry may itself be new, so the map stops at 1025 entries.
            if (sources.size() >= 1024) key = "other sources";
        }
        auto [it, fresh] = sources.try_emplace(key);
        Source& s = it->second;
        // With a burst of 20, calls 1 to 20 are logged and later ones only counted; the first call
        // once the window has passed reports that count and starts again.
        if (fresh || now - s.since >= window) {
            if (s.left > 0)
                text = " (" + std::to_string(s.left) + " more refusal(s) from " + key + " were not logged before)";
            s.since = now;
            s.logged = 0;
            s.left = 0;
        }
        if (s.logged >= burst) {
            ++s.left;
            return;
        }
        ++s.logged;
    }
    log.warning(line + text);
}

std::string Log::causeOf(const std::exception_ptr& error)
{
    try {
        // Rethrowing is how the type behind the pointer is found; `error` must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return quotedText(e.what());
    } catch (...) {
        return "an exception of unknown type";
    }
}

void Log::caught(const std::string& where, const std::exception_ptr& error)
{
    const std::string cause = causeOf(error);
    std::lock_guard<std::mutex> guard(lock);
    auto& last = lastCause[where];
    // Causes A, A, B, A at one `where` give three lines.
    if (last == cause) return;
    last = cause;
    // Calls the sink directly, since write() would take the same non-recursive mutex again.
    if (sink) sink(LogLevel::Error, where + ": internal error " + cause + "; carrying on");
}

Log::Sink LogRecorder::sink()
{
    // Captures `this`, so the recorder must outlive each Log that uses the sink.
    return [this](LogLevel level, const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        kept.push_back(std::string(levelName(level)) + ": " + line);
    };
}

std::vector<std::string> LogRecorder::lines() const
{
    std::lock_guard<std::mutex> guard(lock);
    return kept;
}

// Takes no lock itself, because count() does.
bool LogRecorder::contains(const std::string& text) const { return count(text) > 0; }

std::size_t LogRecorder::count(const std::string& text) const
{
    std::lock_guard<std::mutex> guard(lock);
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds 1.
    for (const auto& line : kept) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace quillon::service
