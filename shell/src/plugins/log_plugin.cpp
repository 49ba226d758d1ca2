#include "plugins/log_plugin.h"

#include <fmt/core.h>

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "application.h"

namespace vellum::shell {

namespace {

// A line break or other control character from a message (a path, a name a server sent, the
// page's text) would let it write log lines of its own: each is written as an escape instead.
std::string one_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if ((b < 0x20 && c != '\t') || b == 0x7F)
            out += fmt::format("\\x{:02x}", b);
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message)
{
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(when - day)};
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), one_line(target), level_name(level),
                       one_line(message));
}

std::filesystem::path app_log_dir(std::string_view identifier)
{
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = data;
    } else {
        std::string error;
        base = user_home_dir(error) / ".local" / "share";
    }
    return base / std::string(identifier) / "logs";
}

LogWriter::LogWriter(LogSettings settings, Clock clock) : m_settings(std::move(settings)), m_clock(std::move(clock))
{
    if (!m_settings.file)
        return;
    std::error_code ec;
    std::filesystem::create_directories(m_settings.file->parent_path(), ec);
    const auto size = std::filesystem::file_size(*m_settings.file, ec);
    open_file(!ec && size >= m_settings.max_file_size);
}

LogWriter::~LogWriter()
{
    if (m_file)
        std::fclose(m_file);
}

void LogWriter::open_file(bool fresh)
{
    if (m_file)
        std::fclose(m_file);
    std::error_code ec;
    if (fresh)
        std::filesystem::remove(*m_settings.file, ec);
    // Log lines name the user's files and requests: the log is the user's alone, also when
    // an earlier version left it readable by others.
    const int fd = ::open(m_settings.file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) == 0)
        m_file = ::fdopen(fd, "ab");
    else
        m_file = nullptr;
    if (!m_file && fd >= 0)
        ::close(fd);
    m_size = m_file ? std::filesystem::file_size(*m_settings.file, ec) : 0;
    if (ec)
        m_size = 0;
}

void LogWriter::write(LogLevel level, std::string_view target, std::string_view message)
{
    if (static_cast<int>(level) > static_cast<int>(m_settings.level))
        return;
    std::string line = format_log_line(m_clock(), target, level, message);
    line.push_back('\n');

    std::lock_guard lock(m_mutex);
    if (m_settings.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (!m_settings.file)
        return;
    if (m_size > 0 && m_size + line.size() > m_settings.max_file_size)
        open_file(true);
    if (!m_file)
        return;
    if (std::fwrite(line.data(), 1, line.size(), m_file) == line.size())
        m_size += line.size();
    std::fflush(m_file);
}

namespace {

// The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
std::optional<LogLevel> page_level(const nlohmann::ordered_json& value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    switch (value.get<int>()) {
    case 1: return LogLevel::trace;
    case 2: return LogLevel::debug;
    case 3: return LogLevel::info;
    case 4: return LogLevel::warn;
    case 5: return LogLevel::error;
    default: return std::nullopt;
    }
}

} // namespace

Plugin make_log_plugin(LogSettings settings)
{
    Plugin plugin;
    plugin.name = "log";
    plugin.setup = [settings](const std::shared_ptr<AppHandle>&) {
        set_process_logger(std::make_shared<LogWriter>(settings));
    };
    plugin.invoke = [](std::string_view command, InvokeMessage& message) {
        if (command != "log")
            return false;
        const auto& args = message.args();
        const auto level = args.is_object() ? page_level(args.value("level", nlohmann::ordered_json())) : std::nullopt;
        if (!level || !args.contains("message") || !args["message"].is_string()) {
            message.reject("invalid args for command `log`: expected `level` (1 to 5) and `message` (text)");
            return true;
        }
        std::string target = "webview";
        if (auto it = args.find("location"); it != args.end() && it->is_string())
            target += ":" + it->get<std::string>();
        log(*level, target, args["message"].get<std::string>());
        message.resolve(nullptr);
        return true;
    };
    return plugin;
}

} // namespace vellum::shell
