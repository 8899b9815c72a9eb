#pragma once

// A strict reader of the Prometheus text exposition format (version 0.0.4)
// for tests: it accepts exactly the subset a well-behaved exporter writes and
// names the first line that breaks a rule.
//
// Rules: every line ends in "\n" and none is empty; comment lines are
// "# HELP <name> <text>" and "# TYPE <name> <type>", each at most once per
// family and before the family's samples; a family's lines are contiguous;
// names and label names are valid, label values escape only \\ \" \n, no
// label is given twice and no series twice; a value is a float as Go reads it
// (or +Inf, -Inf, NaN) without a timestamp; a sample belongs to a family that
// has a TYPE line (counters are named <family> ending in "_total" and are not
// negative; a histogram's series are <family>_bucket with "le", _sum and
// _count, buckets ascending, cumulative, ending in "+Inf" that equals _count).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace metrics::testing {

struct ParsedSample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string valueText;
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, std::string> helps;  // family -> help text (unescaped)
  std::vector<ParsedSample> samples;

  /// The value of the series with exactly these labels; none when missing.
  std::optional<double> Value(std::string_view name,
                              const std::map<std::string, std::string>& labels = {}) const;
  /// The sum over every series of the name whose labels include these.
  double Sum(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
};

/// Parses the whole text; the error names the line ("line 7: ...").
base::Result<Exposition> ParseExposition(std::string_view text);

}  // namespace metrics::testing
