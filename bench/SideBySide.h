// A velmora kernel timed beside the bare OpenCV call that does the same work.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmora::bench {

// CPU time of the whole process (every thread), in seconds.
inline double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The median of the values (the upper one of an even count).
inline double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Runs the bare call and ours alternately in every iteration, so that both meet the same load of
// the machine, and reports ours as the iteration time. `prepare` runs untimed ahead of each pair
// (the next frame of a sequence, a fresh renderer). Counters: "ours_ms" and `bareName` (by default
// "bare_ms") are the medians of the two, "ratio" is ours / bare of those medians; "ours_cores" and
// "bare_cores" are the cores each kept busy (process CPU time over wall time, summed over the
// iterations; other threads of the process count too, so keep them idle). Register with
// UseManualTime().
template <typename Prepare, typename Ours, typename Bare>
void SideBySidePrepared(benchmark::State& state, const Prepare& prepare, const Ours& ours, const Bare& bare,
                        const char* bareName = "bare_ms") {
    using Clock = std::chrono::steady_clock;
    std::vector<double> oursMs;
    std::vector<double> bareMs;
    double oursCpu = 0.0, oursWall = 0.0, bareCpu = 0.0, bareWall = 0.0;
    prepare();
    ours();  // warm both, so that first-use allocations stay out of the medians
    bare();
    for (auto _ : state) {
        prepare();
        const double cpuStart = ProcessCpuSeconds();
        const Clock::time_point start = Clock::now();
        bare();
        const Clock::time_point middle = Clock::now();
        const double cpuMiddle = ProcessCpuSeconds();
        ours();
        const Clock::time_point end = Clock::now();
        const double cpuEnd = ProcessCpuSeconds();
        const std::chrono::duration<double> oursTime = end - middle;
        bareCpu += cpuMiddle - cpuStart;
        bareWall += std::chrono::duration<double>(middle - start).count();
        oursCpu += cpuEnd - cpuMiddle;
        oursWall += oursTime.count();
        state.SetIterationTime(oursTime.count());
        oursMs.push_back(oursTime.count() * 1e3);
        bareMs.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
    }
    if (oursMs.empty()) return;
    const double oursMedian = Median(oursMs);
    const double bareMedian = Median(bareMs);
    state.counters["ours_ms"] = oursMedian;
    state.counters[bareName] = bareMedian;
    state.counters["ratio"] = bareMedian > 0.0 ? oursMedian / bareMedian : 0.0;
    state.counters["ours_cores"] = oursWall > 0.0 ? oursCpu / oursWall : 0.0;
    state.counters["bare_cores"] = bareWall > 0.0 ? bareCpu / bareWall : 0.0;
}

// The same with nothing to prepare between pairs.
template <typename Ours, typename Bare>
void SideBySide(benchmark::State& state, const Ours& ours, const Bare& bare, const char* bareName = "bare_ms") {
    SideBySidePrepared(
        state, [] {}, ours, bare, bareName);
}

}  // namespace velmora::bench
