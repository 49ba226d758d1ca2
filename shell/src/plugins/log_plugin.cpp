#include "plugins/log_plugin.h"

#include <fmt/core.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "user_dirs.h"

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
    return xdg_base_dir("XDG_DATA_HOME", ".local/share") / std::string(identifier) / "logs";
}

LogWriter::LogWriter(LogSettings settings, Clock clock) : m_settings(std::move(settings)), m_clock(std::move(clock))
{
    if (!m_settings.file)
        return;
    std::error_code ec;
    std::filesystem::create_directories(m_settings.file->parent_path(), ec);
    std::lock_guard lock(m_mutex);
    append(nullptr);
}

LogWriter::~LogWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LogWriter::open_file()
{
    // Log lines name the user's files and requests: the log is the user's alone, also when
    // an earlier version left it readable by others.
    // Something else at the path (a FIFO would block the start for good) is not written to.
    const auto open = [&] {
        return ::open(m_settings.file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    };
    int fd = open();
    if (fd < 0 && errno == ENOENT) {
        // The user removed the log folder while the program ran.
        std::error_code ec;
        std::filesystem::create_directories(m_settings.file->parent_path(), ec);
        fd = open();
    }
    if (fd < 0)
        return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void LogWriter::close_file()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

namespace {

// An exclusive lock on the open log file, held from the size check to the end of the write.
// Released before the file is closed (closing would drop it on a descriptor then reused).
class FileLock {
public:
    explicit FileLock(int fd) : m_fd(fd)
    {
        int rc = 0;
        while ((rc = ::flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        m_held = rc == 0;
    }
    ~FileLock()
    {
        if (m_held)
            ::flock(m_fd, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
    bool m_held = false;
};

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

// Another instance of the program may write the same file and begin it anew, and the user may
// delete it: the size and the file are those at the path, checked under a lock that every
// writer takes, never what this writer last saw. Without a line, the rule at start: a file that
// has reached the limit is begun anew.
void LogWriter::append(const std::string* line)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (m_fd < 0 && !open_file())
            return;
        bool begun_anew = false;
        {
            const FileLock lock(m_fd);
            struct stat ours{};
            struct stat there{};
            if (::fstat(m_fd, &ours) != 0)
                return;
            if (::stat(m_settings.file->c_str(), &there) == 0 && same_file(ours, there)) {
                const auto size = static_cast<std::uintmax_t>(ours.st_size);
                const bool full = line ? size > 0 && size + line->size() > m_settings.max_file_size
                                       : size >= m_settings.max_file_size;
                if (!full) {
                    if (line)
                        write_all(m_fd, *line);
                    return;
                }
                ::unlink(m_settings.file->c_str());
                begun_anew = true;
            }
        }
        close_file();
        if (begun_anew && !line) {
            (void)open_file();
            return;
        }
    }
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
    if (m_settings.file)
        append(&line);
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
            // A fixed text: the page shows it (docs/architecture.md, Fixed texts).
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
