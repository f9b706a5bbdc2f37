// One line per figure for bench/run-all.sh's table, beside a benchmark's own
// readable output:
//
//   figure<TAB>name<TAB>median<TAB>low<TAB>high<TAB>goal
//
// `goal` is "<= X" or ">= X" for the median, or "-" when the figure is
// reported without one. The table prints these lines as they are, so every
// benchmark states its own goal once, where it measures.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace benchfigure {

inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value below which a fraction `p` of them lie (nearest rank).
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

inline void line(const std::string& name, double middle, double low, double high, const std::string& goal)
{
    std::printf("figure\t%s\t%.6g\t%.6g\t%.6g\t%s\n", name.c_str(), middle, low, high, goal.c_str());
    std::fflush(stdout);
}

// Every iteration counts: their median, lowest and highest.
inline void iterations(const std::string& name, const std::vector<double>& values, const std::string& goal)
{
    if (values.empty()) return;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    line(name, median(values), *lo, *hi, goal);
}

// Many samples of one figure (latencies): their median, with the 1st and
// 99th percentile as the spread, since the lowest and highest of hundreds
// say more about the machine than about what is measured.
inline void samples(const std::string& name, const std::vector<double>& values, const std::string& goal)
{
    if (values.empty()) return;
    line(name, median(values), percentile(values, 0.01), percentile(values, 0.99), goal);
}

}  // namespace benchfigure
