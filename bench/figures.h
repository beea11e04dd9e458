// What the figures programs (relay_*_figures) share: the time since a moment,
// and work started on many threads at once, as many people would start it.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace figures {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Runs f(i) for every i below n, each on a thread of its own, all at once;
// returns when every one has ended.
template <class F>
void all_at_once(std::size_t n, F f) {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&f, i] { f(i); });
    for (auto& t : threads) t.join();
}

} // namespace figures
