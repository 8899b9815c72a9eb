#pragma once

// A set of metric families and their text exposition (the Prometheus text
// format, version 0.0.4):
//
//   # HELP quenvar_node_requests_total Node requests by JSON-RPC method and outcome.
//   # TYPE quenvar_node_requests_total counter
//   quenvar_node_requests_total{method="eth_call",outcome="ok"} 12
//
// A family is one name, one type and one help text; its samples differ by
// their labels. Samples are registered once, at start-up (registering takes a
// lock); the values they return are updated without one. Registering the same
// name and labels again returns the same value. A family whose type differs
// from an earlier registration of its name, or an invalid name, is a
// programming error and aborts.
//
// Counter names end in "_total"; values are in base units (seconds, wei).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metric.h"

namespace metrics {

/// Label names and values in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

/// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& AddHistogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                          const Labels& labels = {});

  /// A gauge read at each exposition; none leaves the sample out. Called
  /// under the registry's lock (one exposition at a time): it must not
  /// register.
  void AddGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                    std::function<std::optional<double>()> read);
  /// As AddGaugeFunc for integers too wide for a double (wei): the decimal
  /// text, an optional "-" then digits. Anything else leaves the sample out.
  void AddIntegerGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                           std::function<std::optional<std::string>()> read);
  /// An info metric: a gauge of value 1 whose labels carry the information
  /// (the name should end in "_info").
  void AddInfo(std::string_view name, std::string_view help, const Labels& labels);

  /// Every family in registration order, each with its HELP and TYPE line
  /// and then its samples.
  std::string Expose() const;

 private:
  struct Family;
  struct Sample;
  Sample& Find(std::string_view name, std::string_view help, int type, const Labels& labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

/// "a\\b\"c\nd": backslash, double quote and line feed escaped, as in label
/// values.
std::string EscapeLabelValue(std::string_view v);
/// Backslash and line feed escaped, as in HELP texts.
std::string EscapeHelp(std::string_view v);
/// A sample value: "+Inf", "-Inf", "NaN", or the shortest decimal text that
/// reads back as the same double.
std::string FormatValue(double v);
/// Metric names [a-zA-Z_:][a-zA-Z0-9_:]*; label names [a-zA-Z_][a-zA-Z0-9_]*
/// and not starting with "__".
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace metrics
