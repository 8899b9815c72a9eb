// The metric values, the registry's text exposition, and that two readers
// accept it: our strict one and the prometheus_client package's parser.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing/temp_dir.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "metrics/testing/exposition.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;
using testing::ParseExposition;

TEST(MetricsExposition, WritesEveryKindInRegistrationOrder) {
  Registry r;
  r.AddCounter("q_requests_total", "Requests by outcome.", {{"outcome", "relayed"}}).Inc(3);
  // The family already has its help text from the first call; this one must not appear in the
  // output.
  r.AddCounter("q_requests_total", "ignored", {{"outcome", "refused"}, {"reason", "fee"}}).Inc(2);
  r.AddGauge("q_ready", "1 while ready.").Set(1);
  Histogram& h = r.AddHistogram("q_latency_seconds", "Latency.", {0.1, 1}, {{"route", "/relay"}});
  h.Observe(0.1);  // bounds are inclusive
  h.Observe(0.5);
  // Above both bounds, so only the +Inf bucket counts it; the sum becomes 0.1 + 0.5 + 7 = 7.6.
  h.Observe(7);
  // Thirty digits fit neither a 64-bit integer nor a double exactly, so the callback hands over
  // text that must come out digit for digit.
  r.AddIntegerGaugeFunc("q_balance_wei", "Balance.", {},
                        [] { return std::string("123456789012345678901234567890"); });
  // Without a value the sample line is left out, but the family's HELP and TYPE lines stay.
  r.AddGaugeFunc("q_absent", "Left out while unknown.", {}, [] { return std::nullopt; });
  r.AddInfo("q_build_info", "Build.", {{"version", "0.4.0"}});

  // Compared byte for byte: families stand in the order they were first added, and both
  // q_requests_total series share one header.
  EXPECT_EQ(r.Expose(),
            "# HELP q_requests_total Requests by outcome.\n"
            "# TYPE q_requests_total counter\n"
            "q_requests_total{outcome=\"relayed\"} 3\n"
            "q_requests_total{outcome=\"refused\",reason=\"fee\"} 2\n"
            "# HELP q_ready 1 while ready.\n"
            "# TYPE q_ready gauge\n"
            "q_ready 1\n"
            "# HELP q_latency_seconds Latency.\n"
            "# TYPE q_latency_seconds histogram\n"
            "q_latency_seconds_bucket{route=\"/relay\",le=\"0.1\"} 1\n"
            "q_latency_seconds_bucket{route=\"/relay\",le=\"1\"} 2\n"
            "q_latency_seconds_bucket{route=\"/relay\",le=\"+Inf\"} 3\n"
            "q_latency_seconds_sum{route=\"/relay\"} 7.6\n"
            "q_latency_seconds_count{route=\"/relay\"} 3\n"
            "# HELP q_balance_wei Balance.\n"
            "# TYPE q_balance_wei gauge\n"
            "q_balance_wei 123456789012345678901234567890\n"
            "# HELP q_absent Left out while unknown.\n"
            "# TYPE q_absent gauge\n"
            "# HELP q_build_info Build.\n"
            "# TYPE q_build_info gauge\n"
            "q_build_info{version=\"0.4.0\"} 1\n");
  auto parsed = ParseExposition(r.Expose());
  ASSERT_FALSE(parsed.err) << parsed.err.Message();
}

TEST(MetricsExposition, SameNameAndLabelsGiveTheSameValue) {
  Registry r;
  Counter& a = r.AddCounter("x_total", "x", {{"m", "a"}});
  Counter& b = r.AddCounter("x_total", "x", {{"m", "a"}});
  // Compares addresses: adding the same name and labels again must return the existing counter, so
  // that both callers raise one count.
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &r.AddCounter("x_total", "x", {{"m", "b"}}));
}

TEST(MetricsExposition, EscapesLabelValuesAndHelpAndReadsThemBack) {
  // Backslash, quote and newline need escaping; the braces, comma and equals sign do not, but
  // would mislead a reader that merely splits at them.
  const std::string nasty = "a\\b\"c\nd}{,=";
  Registry r;
  r.AddGauge("g", "help with \\ and\nline", {{"v", nasty}}).Set(-2.5);
  std::string text = r.Expose();
  EXPECT_THAT(text, HasSubstr("# HELP g help with \\\\ and\\nline\n"));
  // A label value has its quotes escaped as well, since it stands between quotes.
  EXPECT_THAT(text, HasSubstr("g{v=\"a\\\\b\\\"c\\nd}{,=\"} -2.5\n"));
  auto parsed = ParseExposition(text);
  ASSERT_FALSE(parsed.err) << parsed.err.Message();
  EXPECT_EQ(parsed.value().Value("g", {{"v", nasty}}), -2.5);
  EXPECT_EQ(parsed.value().helps.at("g"), "help with \\ and\nline");
}

TEST(MetricsExposition, ValuesKeepTheirDoubleAndSpecialForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {1, "1"},
               {0.1, "0.1"},
               {-3.25, "-3.25"},
               {1e-7, "1e-07"},
               {1e21, "1e+21"},
               {HUGE_VAL, "+Inf"},
               {-HUGE_VAL, "-Inf"},
               {std::nan(""), "NaN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.v), c.text);
    // NaN equals nothing, itself included, so for it only the text is compared. Every other value
    // must read back as the very same double.
    if (!std::isnan(c.v)) {
      EXPECT_EQ(std::strtod(FormatValue(c.v).c_str(), nullptr), c.v);
    }
  }
}

TEST(MetricsExposition, IntegerGaugeLeavesOutTextThatIsNoInteger) {
  // Each text is something a lenient number parser might accept in part or in full; the sample
  // must vanish while the headers remain.
  for (const char* bad : {"", "-", "12a", "1.5", " 1", "0x10"}) {
    Registry r;
    r.AddIntegerGaugeFunc("w", "w", {}, [bad] { return std::string(bad); });
    EXPECT_EQ(r.Expose(), "# HELP w w\n# TYPE w gauge\n") << bad;
  }
  Registry r;
  r.AddIntegerGaugeFunc("w", "w", {}, [] { return std::string("-42"); });
  // The leading newline ties the match to the start of a line.
  EXPECT_THAT(r.Expose(), HasSubstr("\nw -42\n"));
}

TEST(MetricsHistogram, CountsIntoBucketsByInclusiveUpperBound) {
  Histogram h({1, 2, 4});
  for (double v : {0.0, 1.0, 1.0000001, 2.0, 4.0, 4.5, -1.0}) h.Observe(v);
  h.Observe(std::nan(""));  // no bound holds it: only +Inf
  Histogram::Snapshot s = h.Read();
  // Running totals: 0, 1 and -1 are at most 1, giving 3; 1.0000001 and 2 make 5; 4 makes 6; 4.5
  // and the NaN fall into +Inf and make 8.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{3, 5, 6, 8}));
  EXPECT_EQ(s.Count(), 8u);
  // One NaN observation turns the sum into NaN for good, while the counts stay usable.
  EXPECT_TRUE(std::isnan(s.sum));
}

// Each statement runs in a child process that has to die with the given text on stderr, so an
// abort does not end the test program itself.
TEST(MetricsMisuse, AbortsOnNamesAndTypesThatCannotBeExposed) {
  EXPECT_DEATH({ Registry().AddCounter("requests", "no _total"); }, "_total");
  EXPECT_DEATH({ Registry().AddGauge("1abc", "bad name"); }, "invalid metric name");
  EXPECT_DEATH({ Registry().AddGauge("g", "h", {{"__x", "v"}}); }, "invalid label name");
  EXPECT_DEATH({ Registry().AddGauge("g", "h", {{"a", "1"}, {"a", "2"}}); }, "twice");
  // A histogram writes the le label itself to carry each bucket's bound, so a caller may not
  // supply one.
  EXPECT_DEATH({ Registry().AddHistogram("h", "h", {1}, {{"le", "1"}}); }, "le");
  EXPECT_DEATH({ Histogram({2, 1}); }, "ascending");
  EXPECT_DEATH(
      {
        Registry r;
        r.AddGauge("x_total", "g");
        r.AddCounter("x_total", "c");
      },
      "another type");
}

TEST(MetricsConcurrency, UpdatesFromManyThreadsAreAllCounted) {
  Registry r;
  Counter& c = r.AddCounter("c_total", "c");
  Gauge& g = r.AddGauge("g", "g");
  Histogram& h = r.AddHistogram("h_seconds", "h", LatencyBuckets());
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        c.Inc();
        g.Add(1);
        h.Observe(0.5);
        // Every thread scrapes at i = 0, 1000, up to 19000, which makes 20 scrapes each and 160 in
        // all, spread over the updates.
        if (i % 1000 == 0) {
          // The reader refuses falling bucket counts and a +Inf bucket that differs from _count,
          // so each scrape must be consistent in itself although updates go on around it.
          auto parsed = ParseExposition(r.Expose());  // scrapes while values change
          EXPECT_FALSE(parsed.err) << parsed.err.Message();
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before it returns.
  // Joining also makes all their relaxed updates visible to the checks below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(g.Value(), double{kThreads} * kEach);
  EXPECT_EQ(h.Read().Count(), uint64_t{kThreads} * kEach);
  // Sums of 0.5 are exact in a double at this size, so the total is 80000 in whatever order the
  // threads add, and plain equality holds.
  EXPECT_EQ(h.Read().sum, 0.5 * kThreads * kEach);
}

TEST(MetricsStrictReader, RefusesTextThatBreaksARule) {
  // Valid headers shared by several cases, so that what the reader refuses is the sample lines
  // after them.
  const std::string typeC = "# TYPE c_total counter\n";
  const std::string typeH = "# TYPE h histogram\n";
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"# TYPE g gauge\ng 1", "line end"},
      {"# TYPE g gauge\n\ng 1\n", "empty line"},
      {"# TYPE g gauge\ng 1\r\n", "carriage return"},
      {"# a comment\n", "comment other"},
      {"g 1\n", "no declared family"},
      {"# TYPE g gauge\ng  1\n", "extra field"},
      {"# TYPE g gauge\ng 1 1700000000\n", "extra field"},
      {"# TYPE g gauge\ng 0x1\n", "invalid value"},
      {"# TYPE g gauge\ng{a=\"1\",a=\"2\"} 1\n", "twice"},
      {"# TYPE g gauge\ng{a=\"1\"} 1\ng{a=\"1\"} 2\n", "series given twice"},
      {"# TYPE g gauge\ng{a=1} 1\n", "not quoted"},
      {"# TYPE g gauge\ng{a=\"\\t\"} 1\n", "unknown escape"},
      {"# TYPE g gauge\ng{a=\"x} 1\n", "unterminated"},
      {"# TYPE g gauge\ng{__a=\"x\"} 1\n", "invalid label name"},
      {"# TYPE g gauge\n# TYPE g gauge\n", "second TYPE"},
      {"# HELP g a\n# HELP g b\n", "second HELP"},
      {"# TYPE g gauge\ng 1\n# TYPE f gauge\nf 1\ng 2\n", "continues after"},
      {"# TYPE c counter\n", "does not end in _total"},
      {typeC + "c_total -1\n", "negative counter"},
      {"# TYPE g gauge\ng_sum 1\n", "no declared family"},
      {typeH + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
       "not cumulative"},
      {typeH + "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\n", "not ascending"},
      {typeH + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "+Inf"},
      {typeH + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n", "differs"},
      {typeH + "h_bucket{le=\"+Inf\"} 2\nh_count 2\n", "lacks"},
      {typeH + "h 1\n", "without _bucket"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseExposition(c.text);
    ASSERT_TRUE(parsed.err) << c.text;
    // The message must contain the case's fragment: being refused for some other reason would
    // leave the intended rule untested.
    EXPECT_THAT(parsed.err.Message(), HasSubstr(c.why)) << c.text;
  }
}

// Label values are compared as hex so that a newline or tab inside one cannot break the
// tab-separated lines. The loop takes unsigned char because a plain char may be negative for bytes
// above 7f.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// A registry with every kind, awkward label values and wide integers.
std::string RichExposition() {
  Registry r;
  r.AddCounter("q_node_requests_total", "Node requests.",
               {{"method", "eth_call"}, {"outcome", "ok"}})
      .Inc(12);
  // Never raised, so this series stays at 0; its empty help is harmless because the family already
  // has one.
  r.AddCounter("q_node_requests_total", "", {{"method", "eth_call"}, {"outcome", "error"}});
  r.AddGauge("q_gas_price_wei", "Gas price.").Set(1.5e9);
  r.AddGauge("q_odd", "Quotes \" and \\ and\nlines.", {{"v", "x\"y\\z\nw"}}).Set(-0.25);
  Histogram& h = r.AddHistogram("q_seconds", "Latency.", LatencyBuckets(), {{"m", "a"}});
  // These land in the 0.001, 0.025 and 5 buckets, and 500 exceeds the last bound of 120 and
  // reaches only +Inf.
  for (double v : {0.0005, 0.02, 3.0, 500.0}) h.Observe(v);
  // A second series of the same family without observations, so its buckets, sum and count are all
  // 0.
  r.AddHistogram("q_seconds", "", LatencyBuckets(), {{"m", "b"}});
  r.AddIntegerGaugeFunc("q_balance_wei", "Balance.", {},
                        [] { return std::string("99999999999999999999999"); });
  r.AddInfo("q_build_info", "Build.", {{"version", "0.4.0"}});
  return r.Expose();
}

TEST(MetricsExposition, PrometheusClientParserReadsEveryLine) {
  const char* python = std::getenv("QUENVAR_PYTHON");
  const char* source = std::getenv("QUENVAR_SOURCE_DIR");
  // The interpreter and the source directory come from the environment; without both the test is
  // skipped, not failed.
  if (!python || !source) GTEST_SKIP() << "QUENVAR_PYTHON or QUENVAR_SOURCE_DIR not set";
  std::string text = RichExposition();
  testutil::TempDir dir("metrics");
  { std::ofstream(dir / "exposition.txt") << text; }
  // The stream in the block above is destroyed by now, so the whole text is in the file before the
  // shell opens it. Errors go to a separate file, which keeps the captured output to sample lines.
  std::string cmd = std::string(python) + " " + source +
                    "/server/src/metrics/testing/parse_exposition.py < " +
                    (dir / "exposition.txt") + " 2>" + (dir / "stderr.txt");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until fread returns 0, since the output may be longer than the buffer; the pipe has to
  // be drained before pclose waits for the child.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  std::ifstream errIn(dir / "stderr.txt");
  std::string err((std::istreambuf_iterator<char>(errIn)), {});
  // Status 3 is taken as the script's sign that the parser package is absent. Together with 127,
  // the shell's status for a command not found, it skips the test; any other nonzero status fails
  // it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "python3-prometheus-client is not installed for " << python << ": " << err;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << python << " is missing";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err << "\n" << text;

  // The Python parser saw exactly the samples ours did, with the same
  // names, label values and values.
  auto ours = ParseExposition(text);
  ASSERT_FALSE(ours.err) << ours.err.Message();
  // Multisets ignore the order of the samples but keep repeats, so a sample that one side reports
  // twice still shows up as a difference.
  std::multiset<std::string> theirs, mine;
  // Takes one line per newline; pos moves past each newline found, and text after the last one is
  // not read.
  for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    std::string line = out.substr(pos, end - pos);
    if (line.rfind("counter\t", 0) == 0) {
      EXPECT_THAT(line, HasSubstr("_total\t")) << line;
    }
    // Drops the leading type field, which the lines built from our samples lack: "counter", tab,
    // name becomes just the name and what follows.
    theirs.insert(line.substr(line.find('\t') + 1));
  }
  for (const auto& s : ours.value().samples) {
    char value[64];
    // Seventeen significant digits tell any two doubles apart, so equal text means equal values.
    // The format has to match the script's output exactly.
    std::snprintf(value, sizeof value, "%.17g", s.value);
    std::string line = s.name + "\t" + value;
    for (const auto& [k, v] : s.labels) {
      line += "\t" + k + "=";
      for (unsigned char c : v) line += fmt::format("{:02x}", c);
    }
    mine.insert(line);
  }
  // Equality alone would also hold if both sides misread a sample in the same way, so the checks
  // after it pin three samples to written-out values.
  EXPECT_EQ(theirs, mine);
  EXPECT_EQ(theirs.count("q_node_requests_total\t12\tmethod=" + Hex("eth_call") +
                         "\toutcome=" + Hex("ok")),
            1u);
  // The gauge's 23 digits are more than a double can hold; the nearest double prints like this, so
  // a parsed value is exact only to double precision.
  EXPECT_EQ(theirs.count("q_balance_wei\t9.9999999999999992e+22"), 1u);
  EXPECT_EQ(theirs.count("q_odd\t-0.25\tv=" + Hex("x\"y\\z\nw")), 1u);
}

}  // namespace
}  // namespace metrics
