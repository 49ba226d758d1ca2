// Start-up benchmark: runs orvalis-tavrin and a bare WebKitGTK program in turn, each with a
// fresh profile (an empty data directory), until a frame has been painted that shows its content,
// after one unmeasured run of each: for orvalis-tavrin the menu with its main heading, for the
// bare program its static page. The bare program runs twice a round: with WebKit's defaults, the
// reference of the goal, and painting as the application does on this machine (without
// accelerated compositing where there is no GPU), which leaves the page's own cost. Prints, for
// each program, the median and the spread (lowest, quartiles, highest) of the time from process
// start to that frame and of the peak resident memory of its process tree (UI, web and network
// processes) at that moment, the ratios with the spread of the ratios of the rounds, and where
// the time goes: process start to window mapped, window to the web process asking for the page,
// that to the first painted frame, and that to painted content.
// Needs a display:   xvfb-run -a dbus-run-session -- build/ci/bin/startup_bench [rounds]
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtk/rendering.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The milestones in the order the programs reach them; "content" ends a run.
constexpr std::array<const char*, 4> milestones{"window", "page-requested", "first-frame", "content"};
constexpr std::array<const char*, 4> segments{"process start -> window mapped", "window -> web process asks for page",
                                              "web process -> first painted frame", "first frame -> painted content"};

struct Program {
    std::string name;
    std::string binary;
    std::vector<std::string> args;
};

struct Sample {
    std::array<double, 4> at_ms{}; // milestones, from process start
    double rss_mib = 0;
    std::string content;
};

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Sum of VmHWM over the process and all its descendants.
long tree_peak_rss_kib(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    long total = 0;
    for (const auto& [pid, ppid] : parent) {
        bool inside = false;
        for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0) {
            if (p == root) {
                inside = true;
                break;
            }
        }
        if (!inside)
            continue;
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        std::string key;
        while (status >> key) {
            if (key == "VmHWM:") {
                long kib = 0;
                status >> kib;
                total += kib;
                break;
            }
            status.ignore(1 << 16, '\n');
        }
    }
    return total;
}

// One line "<milestone> <ns>" of a program, read into the sample.
void take_line(const std::string& line, long long start_ns, Sample& sample, bool& done)
{
    const auto space = line.find(' ');
    const auto last = line.rfind(' ');
    if (space == std::string::npos)
        return;
    const std::string name = line.substr(0, space);
    const auto it = std::find(milestones.begin(), milestones.end(), name);
    if (it == milestones.end())
        return;
    const double ms = static_cast<double>(std::atoll(line.c_str() + last + 1) - start_ns) / 1e6;
    auto& slot = sample.at_ms[static_cast<std::size_t>(it - milestones.begin())];
    if (slot == 0)
        slot = ms;
    if (name == "content") {
        sample.content = line.substr(space + 1, last - space - 1);
        done = true;
    }
}

std::optional<Sample> run_once(const Program& program)
{
    // A fresh profile: the web view's data (local storage among it) and the logs start empty.
    std::string profile_template = (fs::temp_directory_path() / "startup-bench-XXXXXX").string();
    if (!::mkdtemp(profile_template.data()))
        return std::nullopt;
    const fs::path profile = profile_template;
    std::vector<std::string> env_text{"XDG_DATA_HOME=" + profile.string()};
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME="))
            env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv{const_cast<char*>(program.binary.c_str())};
    for (const auto& a : program.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const long long start = monotonic_ns();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.binary.c_str(), &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        fs::remove_all(profile);
        return std::nullopt;
    }

    Sample sample;
    bool done = false;
    std::string pending;
    while (!done) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        char buffer[512];
        const auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos && !done; nl = pending.find('\n')) {
            take_line(pending.substr(0, nl), start, sample, done);
            pending.erase(0, nl + 1);
        }
    }
    if (done)
        sample.rss_mib = static_cast<double>(tree_peak_rss_kib(pid)) / 1024;
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    fs::remove_all(profile);
    if (!done)
        return std::nullopt;
    return sample;
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

std::string spread(const std::vector<double>& v, const char* format)
{
    const auto f = [&](double x) { return fmt::format(fmt::runtime(format), x); };
    return fmt::format("median {}  [{} | {} .. {} | {}]", f(quantile(v, 0.5)), f(quantile(v, 0)), f(quantile(v, 0.25)),
                       f(quantile(v, 0.75)), f(quantile(v, 1)));
}

} // namespace

int main(int argc, char** argv)
{
    constexpr double time_goal = 1.05;
    constexpr double memory_goal = 1.0;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const auto dir = fs::canonical("/proc/self/exe").parent_path();
    const std::string bare = (dir / "startup_bench_bare").string();
    const std::array<Program, 3> programs{Program{"orvalis-tavrin", (dir / "startup_bench_app").string(), {}},
                                          Program{"bare WebKitGTK", bare, {}},
                                          Program{"bare, app policy", bare, {"--app-policy"}}};
    constexpr std::size_t app = 0, bare_default = 1, bare_as_app = 2;
    constexpr std::size_t count = programs.size();

    std::array<std::vector<Sample>, count> samples;
    // Round -1 is not measured: the first program of a session also starts what the session
    // starts once (the accessibility bus, the display's first client), which a desktop session
    // has long done; without it, that cost would fall on whichever program goes first.
    for (int i = -1; i < rounds; ++i) {
        // Rotate which program goes first, so that none always follows another.
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t which = (static_cast<std::size_t>(i + 1) + k) % count;
            const auto s = run_once(programs[which]);
            if (!s) {
                fmt::print(stderr, "{} did not paint its content within 30 s (is there a display?)\n",
                           programs[which].name);
                return 1;
            }
            if (i >= 0)
                samples[which].push_back(*s);
        }
    }

    const auto column = [&](std::size_t which, auto get) {
        std::vector<double> v;
        for (const auto& s : samples[which])
            v.push_back(get(s));
        return v;
    };
    const auto time = [](const Sample& s) { return s.at_ms[3]; };
    const auto memory = [](const Sample& s) { return s.rss_mib; };
    const auto ratios = [&](std::size_t reference, auto get) {
        std::vector<double> v;
        for (std::size_t i = 0; i < samples[app].size(); ++i)
            v.push_back(get(samples[app][i]) / get(samples[reference][i]));
        return v;
    };
    const auto median_ratio = [&](std::size_t reference, auto get) {
        return quantile(column(app, get), 0.5) / quantile(column(reference, get), 0.5);
    };

    fmt::print("rounds: {} (each program once per round, rotating which goes first; fresh profile each run;\n"
               "        one round before them not measured)\n",
               rounds);
    if (vellum::shell::gtk::has_hardware_rendering())
        fmt::print("a GPU render node: {} paints with WebKit's defaults, as {} does\n", programs[app].name,
                   programs[bare_default].name);
    else
        fmt::print("no GPU render node: {} paints without accelerated compositing, as {} does\n", programs[app].name,
                   programs[bare_as_app].name);
    for (std::size_t which = 0; which < count; ++which)
        fmt::print("painted content of {}: \"{}\"\n", programs[which].name, samples[which].front().content);
    fmt::print(
        "\ntime from process start to a painted frame showing the content, ms  (median [min | q1 .. q3 | max])\n");
    for (std::size_t which = 0; which < count; ++which)
        fmt::print("  {:<16} {}\n", programs[which].name, spread(column(which, time), "{:.0f}"));
    fmt::print("peak resident memory of the process tree at that frame, MiB\n");
    for (std::size_t which = 0; which < count; ++which)
        fmt::print("  {:<16} {}\n", programs[which].name, spread(column(which, memory), "{:.1f}"));

    fmt::print("\nwhere the time goes, medians in ms      ");
    for (const auto& program : programs)
        fmt::print(" {:>16}", program.name);
    for (std::size_t seg = 0; seg < segments.size(); ++seg) {
        const auto part = [&](const Sample& s) { return s.at_ms[seg] - (seg == 0 ? 0.0 : s.at_ms[seg - 1]); };
        fmt::print("\n  {:<38}", segments[seg]);
        for (std::size_t which = 0; which < count; ++which)
            fmt::print(" {:>16.0f}", quantile(column(which, part), 0.5));
    }
    fmt::print("\n");

    fmt::print("\nratio of the medians, {} / {}: the goal  (spread: ratios of the rounds)\n", programs[app].name,
               programs[bare_default].name);
    fmt::print("  time   {:.3f} (goal <= {:.2f})   rounds {}\n", median_ratio(bare_default, time), time_goal,
               spread(ratios(bare_default, time), "{:.2f}"));
    fmt::print("  memory {:.3f} (goal <= {:.2f})   rounds {}\n", median_ratio(bare_default, memory), memory_goal,
               spread(ratios(bare_default, memory), "{:.2f}"));
    fmt::print("ratio of the medians, {} / {}: what the page itself costs\n", programs[app].name,
               programs[bare_as_app].name);
    fmt::print("  time   {:.3f}                   rounds {}\n", median_ratio(bare_as_app, time),
               spread(ratios(bare_as_app, time), "{:.2f}"));
    fmt::print("  memory {:.3f}                   rounds {}\n", median_ratio(bare_as_app, memory),
               spread(ratios(bare_as_app, memory), "{:.2f}"));
    return 0;
}
