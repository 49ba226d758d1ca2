#pragma once

#include <memory>
#include <string_view>

#include "app_handle.h"

namespace vellum::shell {

// Where the log records of the whole process go.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
};

// Makes the sink the process-wide logger; a later call replaces it.
void set_process_logger(std::shared_ptr<LogSink> sink);

// Writes one record through the process-wide logger; to standard error while none is set.
void log(LogLevel level, std::string_view target, std::string_view message);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(LogLevel level) noexcept;

} // namespace vellum::shell
