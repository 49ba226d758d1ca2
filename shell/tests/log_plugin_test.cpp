/*
 * Tests the log: format_log_line writes a UTC stamp, the target and the level before the message,
 * with control characters escaped; app_log_dir places logs under the XDG data folder; and
 * LogWriter appends to one file under a byte limit of 40000. Each writer gets a fixed clock and a
 * fresh per-test folder. The tests cover dropped levels, starting the file anew, appending on
 * start, several writers and processes, paths that are not files, folder creation and the file's
 * mode.
 */
#include "plugins/log_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "scoped_env.h"

namespace vellum::shell {
namespace {

namespace fs = std::filesystem;

// A time point a given number of seconds after the epoch, so each stamp is fixed; at(0) gives the
// epoch stamp used throughout.
std::chrono::system_clock::time_point at(std::int64_t seconds)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::string read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LogDir : ::testing::Test {
    fs::path dir;
    void SetUp() override
    {
        // The process id and the test name keep concurrent runs and the forked test's folders
        // apart. The folder is emptied before each test and removed after it.
        dir = fs::temp_directory_path() / ("vellum-log-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The fourth value, 40000, is the byte limit that the size tests check against.
    LogSettings settings() const { return {LogLevel::info, false, dir / "Orvalis Tavrin.log", 40000}; }
};

TEST(LogLine, UtcStampTargetAndLevel)
{
    // 2026-03-05 07:08:09 UTC
    EXPECT_EQ(format_log_line(at(1772694489), "vellum_plugin::commands::desktop", LogLevel::warn,
                              "skipping sidecar without keystore: /x"),
              "[2026-03-05][07:08:09][vellum_plugin::commands::desktop][WARN] skipping sidecar without keystore: /x");
    // An empty message still keeps the space after the level.
    EXPECT_EQ(format_log_line(at(0), "t", LogLevel::info, ""), "[1970-01-01][00:00:00][t][INFO] ");
}

TEST(LogLine, ControlCharactersCannotStartLinesOfTheirOwn)
{
    struct Case {
        std::string_view message;
        std::string_view written;
    };
    // Newline, carriage return, other bytes below 0x20, DEL and NUL are written as \n, \r or \xNN
    // escapes, so a message cannot begin a forged line. Tab and UTF-8 text pass through unchanged.
    const Case cases[] = {
        {"skipping sidecar: /k/a\n[2026-03-05][07:08:09][x][ERROR] forged",
         "skipping sidecar: /k/a\\n[2026-03-05][07:08:09][x][ERROR] forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"bell\x07 esc\x1b[31m del\x7f", "bell\\x07 esc\\x1b[31m del\\x7f"},
        {std::string_view("nul\0x", 5), "nul\\x00x"},
        {"tab\tand \u00e9t\u00e9 stay", "tab\tand \u00e9t\u00e9 stay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(format_log_line(at(0), "t", LogLevel::warn, c.message),
                  std::string("[1970-01-01][00:00:00][t][WARN] ") + std::string(c.written));
    }
    // The target is escaped the same way as the message.
    EXPECT_EQ(format_log_line(at(0), "t\nx", LogLevel::info, ""), "[1970-01-01][00:00:00][t\\nx][INFO] ");
}

TEST(LogDirPath, UnderXdgDataHome)
{
    // With HOME fixed, an absolute XDG_DATA_HOME is used as it stands; when it is unset the writer
    // falls back to .local/share under HOME. The app id and "logs" go beneath either.
    const tests::ScopedEnv home("HOME", "/home/someone");
    {
        const tests::ScopedEnv data("XDG_DATA_HOME", "/tmp/xdg-data");
        EXPECT_EQ(app_log_dir("be.orvalis.tavrin"), fs::path("/tmp/xdg-data/be.orvalis.tavrin/logs"));
    }
    const tests::ScopedEnv data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(app_log_dir("be.orvalis.tavrin"), fs::path("/home/someone/.local/share/be.orvalis.tavrin/logs"));
}

TEST_F(LogDir, DebugAndTraceAreNeverWritten)
{
    // At level info, error, warn and info lines are written in call order, while debug and trace
    // produce nothing.
    LogWriter writer(settings(), [] { return at(0); });
    writer.write(LogLevel::debug, "t", "debug");
    writer.write(LogLevel::trace, "t", "trace");
    writer.write(LogLevel::error, "t", "error");
    writer.write(LogLevel::warn, "vellum_plugin::commands::desktop", "warn");
    writer.write(LogLevel::info, "t", "info");
    EXPECT_EQ(read(dir / "Orvalis Tavrin.log"), "[1970-01-01][00:00:00][t][ERROR] error\n"
                                                "[1970-01-01][00:00:00][vellum_plugin::commands::desktop][WARN] warn\n"
                                                "[1970-01-01][00:00:00][t][INFO] info\n");
}

TEST_F(LogDir, OneFileBegunAnewBeforeItWouldPassTheLimit)
{
    const auto file = dir / "Orvalis Tavrin.log";
    LogWriter writer(settings(), [] { return at(0); });
    const std::string prefix = "[1970-01-01][00:00:00][t][INFO] ";
    // The prefix is 32 bytes, so 32 + 67 + 1 newline = 100 bytes a line, and 400 lines fill
    // exactly 40000.
    const std::string message(100 - prefix.size() - 1, 'm'); // 100-byte lines
    for (int i = 0; i < 400; ++i)
        writer.write(LogLevel::info, "t", message);
    EXPECT_EQ(fs::file_size(file), 40000u); // exactly at the limit is allowed
    // "next" would pass the limit, so the file is truncated and holds only that line. No second
    // file is left beside it.
    writer.write(LogLevel::info, "t", "next");
    EXPECT_EQ(read(file), prefix + "next\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(LogDir, StartAppendsUnlessTheFileReachedTheLimit)
{
    const auto file = dir / "Orvalis Tavrin.log";
    // A file under the limit is appended to. One already at 40000 bytes is begun anew, so only the
    // new line remains.
    std::ofstream(file) << "old\n";
    {
        LogWriter writer(settings(), [] { return at(0); });
        writer.write(LogLevel::info, "t", "x");
    }
    EXPECT_EQ(read(file), "old\n[1970-01-01][00:00:00][t][INFO] x\n");

    std::ofstream(file, std::ios::trunc) << std::string(40000, 'o');
    {
        LogWriter writer(settings(), [] { return at(0); });
        writer.write(LogLevel::info, "t", "y");
    }
    EXPECT_EQ(read(file), "[1970-01-01][00:00:00][t][INFO] y\n");
}

// A second instance of the program writes the same file, and the user may delete it or its
// folder: each line still lands in the file at the log's path, which stays within the limit.
TEST_F(LogDir, TwoWritersOfOneFileKeepOneFileWithinTheLimit)
{
    const auto file = dir / "Orvalis Tavrin.log";
    LogWriter first(settings(), [] { return at(0); });
    LogWriter second(settings(), [] { return at(0); });
    const std::string prefix = "[1970-01-01][00:00:00][t][INFO] ";
    std::size_t misplaced = 0;
    std::uintmax_t largest = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string message = fmt::format("{:04} {}", i, std::string(60, 'm'));
        if (i == 700)
            fs::remove(file);
        if (i == 900)
            fs::remove_all(dir); // the whole log folder
        (i % 2 == 0 ? first : second).write(LogLevel::info, "t", message);
        const std::string text = read(file);
        if (!text.ends_with(prefix + message + "\n"))
            ++misplaced;
        std::error_code ec;
        // The error_code form does not throw if the file is missing when measured.
        largest = std::max(largest, fs::file_size(file, ec));
    }
    EXPECT_EQ(misplaced, 0u);
    EXPECT_LE(largest, 40000u);
    // Writing after the folder was removed must recreate it, leaving exactly one file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Writers in several processes at once, beginning the file anew many times between them: one
// file within the limit, holding whole lines in each writer's order.
TEST_F(LogDir, WritersAtOnceKeepOneFileOfWholeLines)
{
    const auto file = dir / "Orvalis Tavrin.log";
    constexpr int writers = 4;
    constexpr int lines = 3000;
    const std::string prefix = "[1970-01-01][00:00:00][t][INFO] ";
    auto message = [](int w, int i) { return fmt::format("{} {:04} {}", w, i, std::string(40, 'm')); };
    std::vector<pid_t> children;
    // Four forked children each write 3000 numbered lines. _exit ends a child without running the
    // test framework's exit handlers that it inherited from the parent.
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LogWriter writer(settings(), [] { return at(0); });
            for (int i = 0; i < lines; ++i)
                writer.write(LogLevel::info, "t", message(w, i));
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_LE(fs::file_size(file), 40000u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    std::ifstream in(file);
    std::vector<int> last(writers, -1);
    std::size_t bad = 0;
    for (std::string line; std::getline(in, line);) {
        // The writer's digit follows the prefix and its index starts 2 bytes later, after the
        // digit and a space. An unreadable digit gives i = -1, which is never above last, so a
        // garbled line counts as bad. A line counts as good only if it is whole and its index
        // rises within its writer.
        const int w = line.size() > prefix.size() ? line[prefix.size()] - '0' : -1;
        const int i = w >= 0 && w < writers ? std::atoi(line.c_str() + prefix.size() + 2) : -1;
        if (i <= last[std::max(w, 0)] || line != prefix + message(w, i))
            ++bad;
        else
            last[w] = i;
    }
    EXPECT_EQ(bad, 0u);
}

// A FIFO or a folder at the log's path: the program starts and logs to standard output only.
TEST_F(LogDir, SomethingOtherThanAFileAtThePathIsNotWrittenTo)
{
    const auto file = dir / "Orvalis Tavrin.log";
    // A FIFO, then a folder, sits at the log's path. The writer is built and writes without
    // replacing either, so the path keeps its type.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "folder");
        fs::remove_all(file);
        if (fifo)
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else
            fs::create_directory(file);
        LogWriter writer(settings(), [] { return at(0); });
        writer.write(LogLevel::info, "t", "x");
        EXPECT_EQ(fs::is_fifo(file), fifo);
        EXPECT_EQ(fs::is_directory(file), !fifo);
    }
}

TEST_F(LogDir, CreatesTheLogFolder)
{
    auto s = settings();
    // Two missing folder levels above the file must be created.
    s.file = dir / "be.orvalis.tavrin" / "logs" / "Orvalis Tavrin.log";
    LogWriter writer(s, [] { return at(0); });
    writer.write(LogLevel::info, "t", "z");
    EXPECT_TRUE(fs::exists(*s.file));
}

// A new log, an old one left readable by others, and one begun anew: each is the user's alone,
// whatever the umask.
TEST_F(LogDir, TheLogFileIsReadableByTheUserOnly)
{
    const auto file = dir / "Orvalis Tavrin.log";
    auto mode = [&] { return fs::status(file).permissions() & fs::perms::all; };
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    // With umask 0, the mode of a new file comes from the writer alone; the old umask is restored
    // at the end.
    const mode_t old_umask = ::umask(0);
    {
        LogWriter writer(settings(), [] { return at(0); });
        writer.write(LogLevel::info, "t", "new");
    }
    EXPECT_EQ(mode(), owner_rw);
    // After the file is opened to group and others, a new writer narrows it back to owner read and
    // write as it opens, which is checked before any write.
    fs::permissions(file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    {
        LogWriter writer(settings(), [] { return at(0); });
        EXPECT_EQ(mode(), owner_rw);
        // One 40000-byte message forces the file to begin anew, and the new file keeps the
        // owner-only mode.
        writer.write(LogLevel::info, "t", std::string(40000, 'x')); // begins the file anew
    }
    EXPECT_EQ(mode(), owner_rw);
    ::umask(old_umask);
    // 33 bytes are the 32-byte prefix plus the message's first 'x'.
    EXPECT_EQ(read(file).substr(0, 33), "[1970-01-01][00:00:00][t][INFO] x");
}

} // namespace
} // namespace vellum::shell
