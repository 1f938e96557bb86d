#pragma once
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <vector>

namespace qzbench {

// Median-free but warm: the mean of many runs after a few discarded ones, in microseconds.
inline double MeanMicros(int runs, const std::function<void()>& fn, int warmups = 5) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmups; ++i) fn();
    const auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / runs;
}

// The median of many runs, in microseconds: what a run costs when no neighbour's
// disk flush or build lands on it.
inline double MedianMicros(int runs, const std::function<void()>& fn, int warmups = 5) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmups; ++i) fn();
    std::vector<double> each;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(each.begin(), each.begin() + runs / 2, each.end());
    return each[runs / 2];
}

// The median of many runs' processor time (this process's, so for one thread
// only), in microseconds: what a run costs the machine, without the time it
// waited for a disk or for a neighbour's process to leave the processor.
inline double MedianCpuMicros(int runs, const std::function<void()>& fn, int warmups = 5) {
    for (int i = 0; i < warmups; ++i) fn();
    std::vector<double> each;
    for (int i = 0; i < runs; ++i) {
        const std::clock_t c0 = std::clock();
        fn();
        each.push_back(double(std::clock() - c0) * 1e6 / CLOCKS_PER_SEC);
    }
    std::nth_element(each.begin(), each.begin() + runs / 2, each.end());
    return each[runs / 2];
}

}  // namespace qzbench
