/*
 * Keeps metric families in registration order and renders them as text. Every Add call goes
 * through Find, which checks the name and labels and returns the one sample they stand for,
 * creating family and sample when needed; misuse ends the process. Expose then walks the families
 * and writes, by each sample's kind, a stored value, a callback's result or a fixed 1. Both sides
 * share families_ under one mutex, while callers use the returned references outside it. The
 * escaping, number formatting and name checks at the end serve this output and are public.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

namespace {

// How a sample gets its value, which is finer than the exposed type: four of these kinds are
// written as "gauge".
enum Kind { kCounter, kGauge, kGaugeFunc, kIntegerGaugeFunc, kInfo, kHistogram };

const char* TypeName(Kind k) {
  switch (k) {
    case kCounter:
      return "counter";
    case kHistogram:
      return "histogram";
    default:
      return "gauge";
  }
}

// A string_view need not end in a null byte, so both texts are printed with an explicit length.
[[noreturn]] void Misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// Checks the text only and never converts it, so the number of digits is unlimited. "-12" and
// "007" pass; "", "-", "+5" and "1.0" don't.
bool ValidInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "{a="x",b="y"}" with an extra label (le) at the end; "" without labels.
void WriteLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                 std::string_view extraValue = {}) {
  // Without this return a sample with no labels would be written with an empty pair of braces.
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    // Written unescaped: the callers pass only "+Inf" or the output of FormatValue, which has no
    // quote, backslash or line feed.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

void WriteLine(std::string& out, std::string_view name, const Labels& labels,
               std::string_view value, std::string_view extraName = {},
               std::string_view extraValue = {}) {
  out += name;
  WriteLabels(out, labels, extraName, extraValue);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

// One series. The Add method for its kind fills the one matching member and the others stay empty;
// kInfo uses none. The metric objects are held by pointer, so references handed out survive growth
// of the vectors.
struct Registry::Sample {
  Kind kind;
  Labels labels;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::function<std::optional<double>()> read;
  std::function<std::optional<std::string>()> readInteger;
};

struct Registry::Family {
  std::string name;
  std::string help;
  Kind kind;  // of the first sample; gauge kinds share the type "gauge"
  std::vector<std::unique_ptr<Sample>> samples;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Finds or creates a sample; the caller must hold mu_. The kind comes as an int because the enum
// is local to this source file and the header can't name it. All checks on name and labels run
// before families_ is touched.
Registry::Sample& Registry::Find(std::string_view name, std::string_view help, int type,
                                 const Labels& labels) {
  Kind kind = static_cast<Kind>(type);
  if (!ValidMetricName(name)) Misuse("invalid metric name", name);
  // The length test comes first because size() - 6 would wrap around for a shorter name and substr
  // would throw.
  if (kind == kCounter && (name.size() < 6 || name.substr(name.size() - 6) != "_total"))
    Misuse("a counter's name must end in _total", name);
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!ValidLabelName(labels[i].first)) Misuse("invalid label name", labels[i].first);
    if (kind == kHistogram && labels[i].first == "le") Misuse("histogram label le", name);
    // Compares each label with those before it, so a name given twice is caught at its second
    // place.
    for (size_t j = 0; j < i; ++j) {
      if (labels[j].first == labels[i].first) Misuse("label given twice", labels[i].first);
    }
  }
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  if (!family) {
    families_.push_back(std::make_unique<Family>());
    family = families_.back().get();
    family->name = std::string(name);
    family->help = std::string(help);
    // Help text and kind come from the first registration; a later help text for the same name is
    // ignored.
    family->kind = kind;
  } else if (std::string_view(TypeName(family->kind)) != TypeName(kind)) {
    // Compares the exposed types, not the kinds, so one family can mix a plain gauge and a
    // callback gauge under different labels. A counter and a gauge can't share a name.
    Misuse("registered before with another type", name);
  }
  for (auto& s : family->samples) {
    if (s->labels == labels) {
      // With equal labels the kinds must match exactly, since the caller goes on to use the member
      // that belongs to its own kind.
      if (s->kind != kind) Misuse("sample registered before as another kind", name);
      return *s;
    }
  }
  family->samples.push_back(std::make_unique<Sample>());
  Sample& s = *family->samples.back();
  s.kind = kind;
  s.labels = labels;
  return s;
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Sample& s = Find(name, help, kCounter, labels);
  // The metric is created under the same lock as its sample, because Expose dereferences the
  // pointer without a null check. A repeated registration keeps the existing counter and its
  // value.
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Sample& s = Find(name, help, kGauge, labels);
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds, const Labels& labels) {
  std::lock_guard lock(mu_);
  Sample& s = Find(name, help, kHistogram, labels);
  // The bounds count only at the first registration; a later call with the same name and labels
  // gets the existing histogram and its bounds.
  if (!s.histogram) s.histogram = std::make_unique<Histogram>(std::move(bounds));
  return *s.histogram;
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                            std::function<std::optional<double>()> read) {
  std::lock_guard lock(mu_);
  // Registering the same name and labels again replaces the callback, unlike the stored metrics,
  // which are kept.
  Find(name, help, kGaugeFunc, labels).read = std::move(read);
}

void Registry::AddIntegerGaugeFunc(std::string_view name, std::string_view help,
                                   const Labels& labels,
                                   std::function<std::optional<std::string>()> read) {
  std::lock_guard lock(mu_);
  Find(name, help, kIntegerGaugeFunc, labels).readInteger = std::move(read);
}

void Registry::AddInfo(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  (void)Find(name, help, kInfo, labels);  // the sample's value is always 1
}

// Holds the lock for the whole walk, callbacks included, so registration waits until the text is
// finished.
std::string Registry::Expose() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    // Written before the samples are looked at, so a family whose callbacks all return none still
    // shows its HELP and TYPE lines.
    out += "# HELP ";
    out += f->name;
    out += ' ';
    out += EscapeHelp(f->help);
    out += "\n# TYPE ";
    out += f->name;
    out += ' ';
    out += TypeName(f->kind);
    out += '\n';
    for (const auto& s : f->samples) {
      switch (s->kind) {
        case kCounter:
          WriteLine(out, f->name, s->labels, fmt::format("{}", s->counter->Value()));
          break;
        case kGauge:
          WriteLine(out, f->name, s->labels, FormatValue(s->gauge->Value()));
          break;
        case kGaugeFunc: {
          // An empty std::function would throw when called, so it is treated like a callback that
          // returns none.
          std::optional<double> v = s->read ? s->read() : std::nullopt;
          if (v) WriteLine(out, f->name, s->labels, FormatValue(*v));
          break;
        }
        case kIntegerGaugeFunc: {
          std::optional<std::string> v = s->readInteger ? s->readInteger() : std::nullopt;
          // The text goes out as it came, with no detour through double, so every digit is kept.
          // The check keeps malformed text from breaking the line format.
          if (v && ValidInteger(*v)) WriteLine(out, f->name, s->labels, *v);
          break;
        }
        case kInfo:
          WriteLine(out, f->name, s->labels, "1");
          break;
        case kHistogram: {
          // All lines of the histogram come from this one snapshot, so "_count" and the "+Inf"
          // bucket agree even while observations go on.
          Histogram::Snapshot snap = s->histogram->Read();
          std::string bucket = f->name + "_bucket";
          // Bucket counts are cumulative. With bounds 0.1 and 0.5, cumulative counts 2 and 5 and a
          // total of 6, the lines are le="0.1" 2, le="0.5" 5 and then le="+Inf" 6.
          for (size_t i = 0; i < snap.bounds.size(); ++i) {
            WriteLine(out, bucket, s->labels, fmt::format("{}", snap.cumulative[i]), "le",
                      FormatValue(snap.bounds[i]));
          }
          WriteLine(out, bucket, s->labels, fmt::format("{}", snap.Count()), "le", "+Inf");
          WriteLine(out, f->name + "_sum", s->labels, FormatValue(snap.sum));
          WriteLine(out, f->name + "_count", s->labels, fmt::format("{}", snap.Count()));
          break;
        }
      }
    }
  }
  return out;
}

// Works in one pass over the input, so a backslash it adds is never escaped again.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, because a HELP text is not quoted.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  // NaN and the infinities are spelled out here because fmt would write them as "nan" and "inf",
  // not in the format's spelling.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    bool digit = c >= '0' && c <= '9';
    // A digit is allowed from the second character on: "a2" passes, "2a" doesn't.
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  // substr clips at the end, so a name of one character is fine here. Unlike in metric names, a
  // colon is not allowed.
  if (name.empty() || name.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace metrics
