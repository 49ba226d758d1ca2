#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "logger.h"
#include "shell_plugin.h"

namespace vellum::shell {

struct LogSettings {
    // Records up to this level are written (error < warn < info < debug < trace).
    LogLevel level = LogLevel::info;
    bool to_stdout = true;
    // The log file; none for standard output only.
    std::optional<std::filesystem::path> file;
    // Keep one file: a write that would take the non-empty file past this size begins a new one.
    std::uintmax_t max_file_size = 40000;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", the time in UTC, without the line end; line
// breaks and other control characters of the target and message are written as \n, \r,
// \xHH. A fixed form: stored logs are read in it (docs/architecture.md, Fixed texts).
[[nodiscard]] std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                                          LogLevel level, std::string_view message);

// The folder "logs" of the application's folder in the local application-data folder
// ($XDG_DATA_HOME, else ~/.local/share).
[[nodiscard]] std::filesystem::path app_log_dir(std::string_view identifier);

// Writes records to standard output and the log file with single-file rotation. Thread-safe.
class LogWriter final : public LogSink {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // At start an existing file is appended to unless it has reached the size limit, in which
    // case it is begun anew.
    explicit LogWriter(LogSettings settings, Clock clock = &std::chrono::system_clock::now);
    ~LogWriter() override;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void write(LogLevel level, std::string_view target, std::string_view message) override;

private:
    [[nodiscard]] bool open_file();
    void close_file();
    // Appends a line (none: only checks the file at start); m_mutex held.
    void append(const std::string* line);

    LogSettings m_settings;
    Clock m_clock;
    std::mutex m_mutex;
    int m_fd = -1;
};

// The plug-in "log": its setup makes a LogWriter with the settings the process-wide logger;
// its command `log` writes a record of the page.
[[nodiscard]] Plugin make_log_plugin(LogSettings settings);

} // namespace vellum::shell
