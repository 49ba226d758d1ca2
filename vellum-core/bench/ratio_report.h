#pragma once
// The comparisons of the core's benchmarks: each of our functions against the library calls it
// is built on, as ratios of CPU time per iteration. Every benchmark runs in at least seven
// repetitions that Google Benchmark interleaves at random with the others (every benchmark's
// repetition i runs in round i, in a random order). Each ratio is the median of the rounds'
// ratios (round i of one side against round i of the other), so that a slow spell of a shared
// machine falls on both sides of a ratio; with it come their spread and the ratio of the medians
// of CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vellum::bench {

struct Ratio {
    std::string ours; // benchmark names, as Google Benchmark prints them
    std::string theirs;
    std::string what;
    double target; // 0: shown for comparison, with no target
};

namespace detail {

// CPU time per iteration of every repetition, by benchmark name, in repetition order.
class RepetitionReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<long, double>> cpu_per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations <= 0 || r.error_occurred)
                continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty())
                name += "/" + r.run_name.args;
            cpu_per_iteration[name][static_cast<long>(r.repetition_index)] = r.cpu_accumulated_time /
                                                                             static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

inline std::string fmt_target(double target)
{
    char text[32];
    std::snprintf(text, sizeof text, "target <= %.1f", target);
    return text;
}

inline std::vector<double> values(const std::map<long, double>& m)
{
    std::vector<double> v;
    for (const auto& [rep, t] : m)
        v.push_back(t);
    return v;
}

} // namespace detail

// Runs the benchmarks selected by the command line (with --benchmark_repetitions=9 and random
// interleaving unless the command line sets them), then prints each ratio. Returns the exit code.
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios)
{
    std::vector<std::string> args(argv, argv + argc);
    const auto given = [&](std::string_view flag) {
        return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(flag); });
    };
    if (!given("--benchmark_repetitions"))
        args.emplace_back("--benchmark_repetitions=9");
    if (!given("--benchmark_enable_random_interleaving"))
        args.emplace_back("--benchmark_enable_random_interleaving=true");
    std::vector<char*> pointers;
    for (auto& a : args)
        pointers.push_back(a.data());
    int count = static_cast<int>(pointers.size());
    benchmark::Initialize(&count, pointers.data());
    if (benchmark::ReportUnrecognizedArguments(count, pointers.data()))
        return 1;
    detail::RepetitionReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nratios of CPU time per iteration: median of the rounds' ratios [min | q1 .. q3 | max]; "
                "medians of CPU time and their ratio\n");
    for (const Ratio& r : ratios) {
        const auto a = reporter.cpu_per_iteration.find(r.ours);
        const auto b = reporter.cpu_per_iteration.find(r.theirs);
        if (a == reporter.cpu_per_iteration.end() || b == reporter.cpu_per_iteration.end())
            continue;
        std::vector<double> each;
        for (const auto& [rep, t] : a->second) {
            if (const auto other = b->second.find(rep); other != b->second.end() && other->second > 0)
                each.push_back(t / other->second);
        }
        const double ours = detail::quantile(detail::values(a->second), 0.5);
        const double theirs = detail::quantile(detail::values(b->second), 0.5);
        if (each.empty() || theirs <= 0)
            continue;
        const std::string goal = r.target > 0 ? detail::fmt_target(r.target) : "for comparison";
        std::printf("  %s: %.3f (%s)  [%.3f | %.3f .. %.3f | %.3f] over %zu rounds; "
                    "medians %.1f us and %.1f us, ratio %.3f\n",
                    r.what.c_str(), detail::quantile(each, 0.5), goal.c_str(), detail::quantile(each, 0),
                    detail::quantile(each, 0.25), detail::quantile(each, 0.75), detail::quantile(each, 1), each.size(),
                    ours * 1e6, theirs * 1e6, ours / theirs);
    }
    return 0;
}

} // namespace vellum::bench
