// Start-up benchmark: runs orvalis-tavrin and a bare WebKitGTK program alternately, each to its
// first painted frame, and prints the medians of the time and of the peak resident memory of
// each program's process tree (UI, web and network processes), and their ratios.
// Needs a display:   xvfb-run -a dbus-run-session -- build/dev/bin/startup_bench [runs]
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
    double ms;
    long rss_kib;
};

// Sum of VmHWM over the process and all its descendants.
long tree_peak_rss_kib(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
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

std::optional<Sample> run_once(const std::string& binary)
{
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

    const char* argv[] = {binary.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }

    std::string seen;
    std::optional<Sample> sample;
    while (seen.find("painted\n") == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        char buffer[512];
        const auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    if (seen.find("painted\n") != std::string::npos) {
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        sample = Sample{elapsed.count(), tree_peak_rss_kib(pid)};
    }
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return sample;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const auto dir = std::filesystem::canonical("/proc/self/exe").parent_path();
    const std::string app = (dir / "startup_bench_app").string();
    const std::string bare = (dir / "startup_bench_bare").string();

    std::vector<double> app_ms, bare_ms, app_rss, bare_rss;
    for (int i = 0; i < runs; ++i) {
        for (const bool is_app : {true, false}) {
            const auto s = run_once(is_app ? app : bare);
            if (!s) {
                fmt::print(stderr, "{} did not paint within 30 s (is there a display?)\n", is_app ? app : bare);
                return 1;
            }
            (is_app ? app_ms : bare_ms).push_back(s->ms);
            (is_app ? app_rss : bare_rss).push_back(static_cast<double>(s->rss_kib));
        }
    }
    const double am = median(app_ms), bm = median(bare_ms), ar = median(app_rss), br = median(bare_rss);
    fmt::print("runs per program:           {}\n", runs);
    fmt::print("first paint, median:        orvalis-tavrin {:.1f} ms, bare WebKitGTK {:.1f} ms\n", am, bm);
    fmt::print("peak RSS of the tree:       orvalis-tavrin {:.1f} MiB, bare WebKitGTK {:.1f} MiB\n", ar / 1024, br / 1024);
    fmt::print("ratio time (target <= 1.15): {:.3f}\n", am / bm);
    fmt::print("ratio memory (target <= 1.2): {:.3f}\n", ar / br);
    return 0;
}
