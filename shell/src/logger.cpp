/*
 * Keeps one process-wide log sink behind a mutex. log copies the shared pointer under the lock and
 * writes outside it: a sink replaced concurrently stays alive until its write ends, and a slow
 * sink never holds the lock. Without a sink, records go to standard error.
 */
#include "logger.h"

#include <fmt/core.h>

#include <cstdio>
#include <mutex>

namespace vellum::shell {

namespace {

std::mutex g_mutex;
std::shared_ptr<LogSink> g_sink;

} // namespace

void set_process_logger(std::shared_ptr<LogSink> sink)
{
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

void log(LogLevel level, std::string_view target, std::string_view message)
{
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink)
        sink->write(level, target, message);
    else
        fmt::print(stderr, "[{}][{}] {}\n", target, level_name(level), message);
}

std::string_view level_name(LogLevel level) noexcept
{
    switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
    }
    // Reached only for a value outside the listed levels.
    return "INFO";
}

} // namespace vellum::shell
