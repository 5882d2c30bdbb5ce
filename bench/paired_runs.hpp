// Paired measurements of the shell against its baseline. Each pair runs
// both once, the shell first in even pairs and the baseline first in odd
// ones, so neither always meets the machine warmed (or disturbed) by the
// other. A row's figure is the median of its per-pair ratios, which a
// slow spell of the machine moves little since it slows both of a pair;
// pairs are added until that median is known to a row's tolerance (±2 %
// unless the row asks for less; a 95 % interval from the order
// statistics), so that two runs at low load agree within about 5 %, or
// until the row's pair budget or its time is spent. A row whose time ran
// out shows what its pairs so far give, and says so. The environment
// variable QUON_LUMORA_BENCH_TIME_SCALE scales every row's time (0.1 for a
// quick look).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon_lumora::bench {

struct Spread {
    double median = 0;
    double p25 = 0;
    double p75 = 0;
    double ci_low = 0;  // the median's 95 % interval
    double ci_high = 0;
};

inline double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(at));
    const auto above = std::min(sorted.size() - 1, below + 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

inline Spread spread_of(std::vector<double> values) {
    Spread out;
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    out.median = quantile(values, 0.5);
    out.p25 = quantile(values, 0.25);
    out.p75 = quantile(values, 0.75);
    // Ranks n/2 ± 1.96·√n/2 bound the median with 95 % confidence.
    const double half = 0.98 * std::sqrt(n);
    const auto low = static_cast<std::size_t>(std::max(0.0, std::floor(n / 2 - half)));
    const auto high = static_cast<std::size_t>(std::min(n - 1, std::ceil(n / 2 + half)));
    out.ci_low = values[low];
    out.ci_high = values[high];
    return out;
}

// The shell's and the baseline's figure of one row in one pair.
struct PairFigures {
    double shell = 0;
    double baseline = 0;
};

struct PairedRows {
    std::map<std::string, std::vector<PairFigures>> rows;
    std::string failure;
    // The row's time ran out before its medians were known to its tolerance.
    bool out_of_time = false;
    // The machine's load (its one-minute average) as each pair ended: other
    // programs' work shows in a row's spread, and the row says how much
    // there was.
    std::vector<double> loads;

    std::vector<double> ratios(const std::string& row) const {
        std::vector<double> out;
        for (const auto& pair : rows.at(row)) {
            if (pair.baseline > 0) out.push_back(pair.shell / pair.baseline);
        }
        return out;
    }
    std::vector<double> differences(const std::string& row) const {
        std::vector<double> out;
        for (const auto& pair : rows.at(row)) out.push_back(pair.shell - pair.baseline);
        return out;
    }
    std::vector<double> of(const std::string& row, bool shell) const {
        std::vector<double> out;
        for (const auto& pair : rows.at(row)) out.push_back(shell ? pair.shell : pair.baseline);
        return out;
    }
};

struct PairBudget {
    std::size_t min_pairs = 10;
    std::size_t max_pairs = 40;
    double tolerance = 0.02;  // the median's interval, as a share of it
    // No pair begins once this has passed since the first began.
    std::chrono::seconds time_limit{120};
};

// A row's time as QUON_LUMORA_BENCH_TIME_SCALE scales it.
inline std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration limit) {
    const char* scale = std::getenv("QUON_LUMORA_BENCH_TIME_SCALE");
    const double factor = scale != nullptr ? std::atof(scale) : 1.0;
    if (!(factor > 0)) return limit;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * factor);
}

// One pair: the figures of every row, or a failure's text. `shell_first`
// says which of the two to run first.
using RunPair =
    std::function<std::optional<std::map<std::string, PairFigures>>(bool shell_first, std::string& failure)>;

// Runs both of a pair in its order: `run(true)` the shell, `run(false)`
// the baseline, each an optional figure. The figures as (shell, baseline),
// or none once one of them failed.
template <class Run>
auto run_both(bool shell_first, Run&& run) {
    using Figure = typename decltype(run(true))::value_type;
    using Both = std::optional<std::pair<Figure, Figure>>;
    auto first = run(shell_first);
    if (!first) return Both();
    auto second = run(!shell_first);
    if (!second) return Both();
    return shell_first ? Both(std::pair(std::move(*first), std::move(*second)))
                       : Both(std::pair(std::move(*second), std::move(*first)));
}

// The one-minute load average; 0 when it cannot be read.
inline double load_average() {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr) return 0;
    double load = 0;
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
    return load;
}

inline bool settled(const std::vector<double>& ratios, double tolerance) {
    const Spread spread = spread_of(ratios);
    return spread.median > 0 && (spread.ci_high - spread.ci_low) / 2 <= tolerance * spread.median;
}

inline PairedRows run_pairs(const PairBudget& budget, const RunPair& run_pair) {
    PairedRows out;
    const auto deadline = std::chrono::steady_clock::now() + scaled(budget.time_limit);
    for (std::size_t pair = 0; pair < budget.max_pairs; ++pair) {
        auto figures = run_pair(pair % 2 == 0, out.failure);
        if (!figures) return out;
        out.loads.push_back(load_average());
        for (auto& [row, value] : *figures) out.rows[row].push_back(value);
        bool all_settled = pair + 1 >= budget.min_pairs;
        for (const auto& [row, values] : out.rows)
            all_settled = all_settled && settled(out.ratios(row), budget.tolerance);
        if (all_settled) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            out.out_of_time = true;
            break;
        }
    }
    return out;
}

// The load the row's pairs met: its median and its range.
inline void report_load(benchmark::State& state, const PairedRows& runs) {
    if (runs.loads.empty()) return;
    const auto [low, high] = std::minmax_element(runs.loads.begin(), runs.loads.end());
    state.counters["load"] = spread_of(runs.loads).median;
    state.counters["load_min"] = *low;
    state.counters["load_max"] = *high;
}

// The counters every paired row reports: the median of the per-pair ratios
// with its spread, the medians of both sides, and the goal.
inline void report_ratio_row(benchmark::State& state, const PairedRows& runs, const std::string& row, double goal,
                             const std::string& unit, double scale = 1) {
    const Spread ratio = spread_of(runs.ratios(row));
    state.SetLabel(row);
    state.counters["ratio"] = ratio.median;
    state.counters["ratio_p25"] = ratio.p25;
    state.counters["ratio_p75"] = ratio.p75;
    state.counters["ratio_ci_low"] = ratio.ci_low;
    state.counters["ratio_ci_high"] = ratio.ci_high;
    state.counters["pairs"] = static_cast<double>(runs.rows.at(row).size());
    state.counters["goal"] = goal;
    state.counters["out_of_time"] = runs.out_of_time ? 1 : 0;
    report_load(state, runs);
    state.counters["shell_" + unit] = spread_of(runs.of(row, true)).median * scale;
    state.counters["baseline_" + unit] = spread_of(runs.of(row, false)).median * scale;
}

// The counters of a paired row whose goal is what the shell adds to its
// baseline rather than their ratio: the median of the per-pair differences
// with its spread (in the unit's scale), the medians of both sides, and
// the goal, in the same unit.
inline void report_difference_row(benchmark::State& state, const PairedRows& runs, const std::string& row, double goal,
                                  const std::string& unit, double scale = 1) {
    const Spread over = spread_of(runs.differences(row));
    state.SetLabel(row);
    state.counters["over"] = over.median * scale;
    state.counters["over_p25"] = over.p25 * scale;
    state.counters["over_p75"] = over.p75 * scale;
    state.counters["over_ci_low"] = over.ci_low * scale;
    state.counters["over_ci_high"] = over.ci_high * scale;
    state.counters["pairs"] = static_cast<double>(runs.rows.at(row).size());
    state.counters["goal"] = goal;
    state.counters["out_of_time"] = runs.out_of_time ? 1 : 0;
    report_load(state, runs);
    state.counters["shell_" + unit] = spread_of(runs.of(row, true)).median * scale;
    state.counters["baseline_" + unit] = spread_of(runs.of(row, false)).median * scale;
}

}  // namespace quon_lumora::bench
