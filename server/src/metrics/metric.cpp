/*
 * Implements the updates that need more than one atomic add, and the reading of a histogram. An
 * observation raises exactly one bucket and then the sum; running totals are formed only in Read,
 * which keeps updates cheap.
 */
#include "metrics/metric.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace metrics {

namespace {
void AddDouble(std::atomic<double>& a, double d) noexcept {
  double old = a.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into old, so the next round adds d to that and no
  // concurrent update is lost.
  while (!a.compare_exchange_weak(old, old + d, std::memory_order_relaxed)) {
  }
}
}  // namespace

void Gauge::Add(double d) noexcept {
  AddDouble(value_, d);
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // Infinity minus infinity is NaN, which does not equal 0.
    bool finite = bounds_[i] - bounds_[i] == 0;  // false for inf and NaN
    if (!finite || (i > 0 && !(bounds_[i - 1] < bounds_[i]))) {
      std::fprintf(stderr, "metrics: histogram bounds must be finite and strictly ascending\n");
      std::abort();
    }
  }
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// With bounds {1, 2, 4}, 2 goes to index 1 and 4.5 to index 3, the extra +Inf slot.
void Histogram::Observe(double v) noexcept {
  // The first bound >= v; NaN compares false with every bound and lands in +Inf.
  size_t i = v != v ? bounds_.size()
                    : std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AddDouble(sum_, v);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
}

}  // namespace metrics
