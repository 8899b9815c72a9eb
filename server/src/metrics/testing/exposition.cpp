/*
 * Parses a metrics exposition line by line and stops at the first broken rule, so that tests can
 * check the text and then query it. ParseExposition handles comment lines itself and hands sample
 * lines to ParseSample, then uses FamilyOf to tie each sample to a type declared earlier. Sets and
 * maps local to the call carry what must hold across lines: closed families, series already seen
 * and the state of each histogram. Value and Sum search the samples of the finished result.
 */
#include "metrics/testing/exposition.h"

#include <fmt/format.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <utility>

#include "metrics/registry.h"

namespace metrics::testing {

namespace {

// The whole text must match: "1.", ".5" and "-2e+3" pass, while "", ".", "0x1" and "1 " don't. The
// regex is static, so it is built only once.
bool ValidFloat(std::string_view s) {
  if (s == "+Inf" || s == "-Inf" || s == "Inf" || s == "NaN") return true;
  static const std::regex re(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  return std::regex_match(s.begin(), s.end(), re);
}

// Expects text that ValidFloat accepted: strtod stops quietly at the first character it can't
// read, and nothing here checks for that.
double ToDouble(const std::string& s) {
  if (s == "+Inf" || s == "Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  if (s == "NaN") return std::strtod("nan", nullptr);
  return std::strtod(s.c_str(), nullptr);
}

// The map holds the labels sorted by name, so a{x="1",y="2"} and a{y="2",x="1"} give the same key.
// With withoutLe, all buckets of one histogram share a key with its _sum and _count.
std::string SeriesKey(const std::string& name, const std::map<std::string, std::string>& labels,
                      bool withoutLe = false) {
  std::string key = name + "{";
  for (const auto& [k, v] : labels) {
    if (withoutLe && k == "le") continue;
    key += k + "=" + EscapeLabelValue(v) + ",";
  }
  return key + "}";
}

// Reads one sample line into `out`; an error text, empty when it parsed.
std::string ParseSample(std::string_view line, ParsedSample& out) {
  // i is the cursor for the whole line. For x_total{m="a"} 12 it stops at the brace (7), reads the
  // label m with the value a, moves past the closing brace to the blank (14) and leaves "12" as
  // the value.
  size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  out.name = std::string(line.substr(0, i));
  if (!ValidMetricName(out.name)) return "invalid metric name";
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (true) {
      // Tested before each label, so both an empty pair of braces and a comma after the last label
      // are accepted.
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      size_t start = i;
      while (i < line.size() && line[i] != '=') ++i;
      std::string lname(line.substr(start, i - start));
      if (!ValidLabelName(lname)) return "invalid label name \"" + lname + "\"";
      // Also catches a line that ends within the label name, where the search for "=" ran to the
      // end.
      if (i + 1 >= line.size() || line[i + 1] != '"') return "label value not quoted";
      i += 2;
      std::string value;
      bool closed = false;
      while (i < line.size()) {
        // The cursor moves on before the character is examined, so after the closing quote it
        // already stands on the comma or brace. Braces, commas and blanks inside the quotes are
        // plain text.
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= line.size()) return "escape at end of line";
          char e = line[i++];
          if (e == '\\') {
            value += '\\';
          } else if (e == '"') {
            value += '"';
          } else if (e == 'n') {
            value += '\n';
          } else {
            return "unknown escape in label value";
          }
        } else {
          value += c;
        }
      }
      if (!closed) return "unterminated label value";
      // emplace leaves an existing entry alone and reports false, which is how a repeated label
      // shows up.
      if (!out.labels.emplace(lname, value).second) return "label " + lname + " given twice";
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      return "expected , or } after a label";
    }
  }
  if (i >= line.size() || line[i] != ' ') return "expected one blank before the value";
  ++i;
  std::string_view value = line.substr(i);
  // A timestamp would follow a second blank, so this refuses it, along with doubled or trailing
  // blanks.
  if (value.find(' ') != std::string_view::npos) return "extra field after the value";
  if (!ValidFloat(value)) return "invalid value \"" + std::string(value) + "\"";
  // The text is kept beside the number because a double can't hold every integer:
  // 1000000000000000001 is read as 1000000000000000000.
  out.valueText = std::string(value);
  out.value = ToDouble(out.valueText);
  return "";
}

// The family a sample name belongs to, given the declared types.
std::string FamilyOf(const std::string& sample, const std::map<std::string, std::string>& types,
                     std::string& suffix) {
  // An exact name wins over a suffix, so a gauge declared as "h_count" is its own family even if a
  // histogram "h" exists.
  if (types.count(sample)) {
    suffix = "";
    return sample;
  }
  for (const char* s : {"_bucket", "_sum", "_count"}) {
    std::string_view sv(s);
    // The name must be longer than the suffix, so that a base name remains. "h_sum" yields "h",
    // and only if "h" is declared as a histogram; otherwise the result is empty and the caller
    // rejects the sample.
    if (sample.size() > sv.size() &&
        sample.compare(sample.size() - sv.size(), sv.size(), sv) == 0) {
      std::string base = sample.substr(0, sample.size() - sv.size());
      auto it = types.find(base);
      if (it != types.end() && it->second == "histogram") {
        suffix = std::string(sv);
        return base;
      }
    }
  }
  return "";
}

// What has been read so far of one histogram with one set of labels, "le" aside. count also serves
// as the mark that _count has come.
struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // le, count
  std::optional<double> count;
  bool sum = false;
};

}  // namespace

std::optional<double> Exposition::Value(std::string_view name,
                                        const std::map<std::string, std::string>& labels) const {
  for (const auto& s : samples) {
    // The labels must match in full: a series with one label more is not found. For a histogram,
    // ask by the sample's name, such as "h_count".
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

double Exposition::Sum(std::string_view name,
                       const std::map<std::string, std::string>& labels) const {
  double total = 0;
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      // Labels the caller didn't name are ignored, so an empty map matches every series of the
      // name. If nothing matches, the sum is 0, the same as for series that are all zero.
      if (it == s.labels.end() || it->second != v) match = false;
    }
    if (match) total += s.value;
  }
  return total;
}

// Makes one pass over the text; empty text gives an empty result. Each sample is checked against
// the state left by earlier lines before it is stored, so the order of the lines matters.
base::Result<Exposition> ParseExposition(std::string_view text) {
  Exposition ex;
  // The loop below relies on this: every line then has a line feed, so find never returns npos.
  if (!text.empty() && text.back() != '\n')
    return base::Error("the text does not end in a line end");
  std::set<std::string> seenSeries, closedFamilies, helpSeen;
  std::string current;  // the family whose lines come now
  std::map<std::string, HistogramSeries> histograms;
  size_t lineNo = 0;
  // Captures lineNo by reference, so the message names the line being read at the time of the
  // call.
  auto fail = [&](const std::string& why) {
    return base::Error(fmt::format("line {}: {}", lineNo, why));
  };
  // Moves on to `family`; an error when its lines were already closed.
  auto enter = [&](const std::string& family) -> bool {
    // With lines for a, b and a again, the change to b closes a, and the return to a then finds it
    // closed and fails. Further lines of the current family leave at once.
    if (family == current) return true;
    if (!current.empty()) closedFamilies.insert(current);
    if (closedFamilies.count(family)) return false;
    current = family;
    return true;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (line.empty()) return fail("empty line");
    if (line.back() == '\r') return fail("carriage return");
    if (line[0] == '#') {
      bool help = line.substr(0, 7) == "# HELP ";
      bool type = line.substr(0, 7) == "# TYPE ";
      if (!help && !type) return fail("comment other than HELP or TYPE");
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      // The blank after the name is required, but the text after it may be empty for HELP. An
      // empty type is refused further down.
      if (sp == std::string_view::npos) return fail("HELP or TYPE without its text");
      std::string name(rest.substr(0, sp));
      std::string_view arg = rest.substr(sp + 1);
      if (!ValidMetricName(name)) return fail("invalid metric name in comment");
      if (!enter(name)) return fail("family " + name + " continues after another family");
      if (help) {
        // insert reports false for a name already present, which makes the test and the record one
        // step.
        if (!helpSeen.insert(name).second) return fail("second HELP for " + name);
        std::string unescaped;
        for (size_t i = 0; i < arg.size(); ++i) {
          if (arg[i] == '\\') {
            if (i + 1 >= arg.size()) return fail("escape at end of HELP");
            char e = arg[++i];
            if (e == '\\') {
              unescaped += '\\';
            } else if (e == 'n') {
              unescaped += '\n';
            } else {
              return fail("unknown escape in HELP");
            }
          } else {
            unescaped += arg[i];
          }
        }
        ex.helps[name] = unescaped;
      } else {
        if (ex.types.count(name)) return fail("second TYPE for " + name);
        if (arg != "counter" && arg != "gauge" && arg != "histogram" && arg != "summary" &&
            arg != "untyped")
          return fail("unknown type " + std::string(arg));
        // Such a sample can exist although its name has no TYPE yet: "h_count" is accepted as part
        // of a histogram "h", and a later TYPE line for "h_count" would give it a second meaning.
        for (const auto& s : ex.samples) {
          if (s.name == name) return fail("TYPE after samples of " + name);
        }
        if (arg == "counter" && (name.size() < 6 || name.substr(name.size() - 6) != "_total"))
          return fail("counter " + name + " does not end in _total");
        ex.types[name] = std::string(arg);
      }
      continue;
    }
    ParsedSample s;
    std::string why = ParseSample(line, s);
    if (!why.empty()) return fail(why);
    std::string suffix;
    // Looks only at types read so far, which forces the TYPE line to come before the samples.
    std::string family = FamilyOf(s.name, ex.types, suffix);
    if (family.empty()) return fail("sample " + s.name + " of no declared family");
    if (!enter(family)) return fail("family " + family + " continues after another family");
    // The key includes "le" here, so the buckets of one histogram count as different series.
    if (!seenSeries.insert(SeriesKey(s.name, s.labels)).second)
      return fail("series given twice: " + s.name);
    const std::string& type = ex.types[family];
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (type == "counter" && !(s.value >= 0)) return fail("negative counter");
    if (type == "histogram") {
      if (suffix.empty()) return fail("histogram sample without _bucket, _sum or _count");
      // Drops "le" from the key, so the buckets, _sum and _count with the same other labels meet
      // in one entry, created at the first of them.
      HistogramSeries& h = histograms[SeriesKey(family, s.labels, true)];
      if (suffix == "_bucket") {
        auto le = s.labels.find("le");
        if (le == s.labels.end()) return fail("bucket without le");
        if (!ValidFloat(le->second)) return fail("invalid le");
        double bound = ToDouble(le->second);
        if (h.count) return fail("bucket after _count");
        if (!h.buckets.empty()) {
          // Bounds are compared as numbers, so "1.0" after "1" is refused as equal. Counts may
          // stay level but not fall: 2, 5, 5 passes, 2, 5, 4 doesn't.
          if (!(h.buckets.back().first < bound)) return fail("buckets not ascending");
          if (s.value < h.buckets.back().second) return fail("buckets not cumulative");
        }
        h.buckets.emplace_back(bound, s.value);
      } else {
        if (s.labels.count("le")) return fail("le outside a bucket");
        // The last bucket must be +Inf by the time _sum or _count comes. Since bounds must rise,
        // no further bucket can follow it.
        if (h.buckets.empty() || h.buckets.back().first != HUGE_VAL)
          return fail("histogram without a +Inf bucket before " + suffix);
        if (suffix == "_count") {
          // Both numbers count all observations, so they must be equal.
          if (s.value != h.buckets.back().second) return fail("_count differs from +Inf bucket");
          h.count = s.value;
        } else {
          h.sum = true;
        }
      }
    } else if (!suffix.empty()) {
      return fail("suffix " + suffix + " on a " + type);
    }
    ex.samples.push_back(std::move(s));
  }
  // Checked only at the end, because _sum and _count may come in either order. The error names the
  // series instead of a line, as no single line is at fault.
  for (const auto& [key, h] : histograms) {
    if (!h.count || !h.sum) return base::Error("histogram " + key + " lacks _sum or _count");
  }
  return ex;
}

}  // namespace metrics::testing
