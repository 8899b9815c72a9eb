#pragma once

// The timing loop of the benchmarks that measure requests: n calls spread
// over a number of threads, each thread taking the next index, every call
// timed on its own; the rate and the latency percentiles.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Timing {
  size_t requests = 0;
  size_t failures = 0;  ///< calls of op that returned false
  double perSecond = 0, medianMs = 0, p90Ms = 0, p99Ms = 0;
};

/// Runs op(i, thread) for i in [0, n) on `threads` threads; n must be > 0.
inline Timing Measure(int threads, size_t n, const std::function<bool(size_t, int)>& op) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> latencies(n);
  std::atomic<size_t> next{0};
  std::atomic<size_t> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = next++; i < n; i = next++) {
        auto t0 = Clock::now();
        if (!op(i, t)) ++failures;
        latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  Timing f;
  f.requests = n;
  f.failures = failures.load();
  f.perSecond = static_cast<double>(n) / seconds;
  f.medianMs = latencies[n / 2];
  f.p90Ms = latencies[n * 9 / 10];
  f.p99Ms = latencies[std::min(n - 1, n * 99 / 100)];
  return f;
}

/// User and system CPU seconds.
struct Cpu {
  double user = 0, system = 0;
};

/// The CPU time of a process or thread from its stat file
/// (/proc/<pid>/stat, /proc/self/task/<tid>/stat): utime and stime, the
/// 14th and 15th fields, in clock ticks.
inline Cpu CpuOfStatFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Cpu c;
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return c;
  // The fields after the command's closing parenthesis begin with the 3rd.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) c.user = std::stod(field) / tick;
    if (i == 15) c.system = std::stod(field) / tick;
  }
  return c;
}

}  // namespace bench
