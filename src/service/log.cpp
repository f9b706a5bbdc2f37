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
          if (level == LogLevel::Debug) return;
          std::cerr << "quillond: " << levelName(level) << ": " << line << std::endl;
      })
{
}

Log::Log(Sink s) : sink(std::move(s)) {}

void Log::write(LogLevel level, const std::string& line)
{
    std::lock_guard<std::mutex> guard(lock);
    if (sink) sink(level, line);
}

std::string Log::causeOf(const std::exception_ptr& error)
{
    try {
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
    if (last == cause) return;
    last = cause;
    if (sink) sink(LogLevel::Error, where + ": internal error " + cause + "; carrying on");
}

Log::Sink LogRecorder::sink()
{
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

bool LogRecorder::contains(const std::string& text) const { return count(text) > 0; }

std::size_t LogRecorder::count(const std::string& text) const
{
    std::lock_guard<std::mutex> guard(lock);
    std::size_t n = 0;
    for (const auto& line : kept) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace quillon::service
