#pragma once

// The three kinds of metric values. Each is updated with relaxed atomics and
// no lock, from any thread; a scrape reads them while they change, so a
// histogram's count and sum may be one observation apart.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace metrics {

/// A count that only grows.
class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

/// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) noexcept;
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

/// Observations counted into buckets by fixed upper bounds (inclusive), with
/// their sum.
class Histogram {
 public:
  /// `bounds` ascending and finite; the +Inf bucket is implicit.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    /// Cumulative counts, one per bound, then the +Inf bucket (= count).
    std::vector<uint64_t> cumulative;
    double sum = 0;
    uint64_t Count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot Read() const;

  const std::vector<double>& Bounds() const noexcept { return bounds_; }

 private:
  std::vector<double> bounds_;
  // One per bound plus the +Inf bucket; not cumulative.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

/// Latency buckets in seconds, from 1 ms to 2 min (the node request time-out).
std::vector<double> LatencyBuckets();

}  // namespace metrics
