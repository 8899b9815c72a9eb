#include "utils/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "base/testing/node_oracle.h"
#include "eth/keccak.h"

namespace utils {
namespace {

using ::testing::MatchesRegex;

class FixedClock final : public base::IClock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

// 2026-12-22 15:04:05 UTC, plus a fraction that the header must drop.
const auto kInstant =
    std::chrono::system_clock::from_time_t(1797951845) + std::chrono::milliseconds(987);

// Captures the logger's lines for the length of a test.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogClock(std::make_shared<FixedClock>(kInstant));
    SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    SetLogClock(nullptr);
  }
  // The only captured line without its header (its line end kept).
  std::string Message() {
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.empty()) return "";
    std::string m = lines_.back();
    size_t colon = m.find(": ");
    return m.substr(colon + 2);
  }
  std::vector<std::string> lines_;
};

void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(LogHeader, LocalDateTimeAndShortFileName) {
  SetTimeZone("UTC0");
  EXPECT_EQ(LogHeader(kInstant, "/work/main/server/src/relay_server.cpp", 42),
            "2026/12/22 15:04:05 relay_server.cpp:42: ");
  EXPECT_EQ(LogHeader(kInstant, "main.cpp", 7), "2026/12/22 15:04:05 main.cpp:7: ");
  // Local time: nine and a half hours east of UTC crosses midnight.
  SetTimeZone("QVT-09:30");
  EXPECT_EQ(LogHeader(kInstant, "a/b.cpp", 1), "2026/12/23 00:34:05 b.cpp:1: ");
  // Single-digit fields are zero-padded.
  SetTimeZone("UTC0");
  EXPECT_EQ(LogHeader(std::chrono::system_clock::from_time_t(1775012645), "x.cpp", 3),
            "2026/04/01 03:04:05 x.cpp:3: ");
}

TEST_F(LogCapture, LineCarriesCallSiteAndEndsOnce) {
  SetTimeZone("UTC0");
  // clang-format off
  LOG("tx sent:", 1); const int line = __LINE__;
  // clang-format on
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], fmt::format("2026/12/22 15:04:05 log_test.cpp:{}: tx sent: 1\n", line));
  lines_.clear();
  LOGF("{} tx sent: {} ({})\n", "relay", 7, base::Error("boom"));
  EXPECT_EQ(Message(), "relay tx sent: 7 (boom)\n");
}

// A batch's lines reach the sink only when it is flushed or ends, whole and
// one at a time, each with its own call site and escaped as a LOG line is.
TEST_F(LogCapture, BatchWritesItsLinesWhenFlushedOrEnded) {
  SetTimeZone("UTC0");
  {
    LogBatch batch;
    // clang-format off
    LOG_INTO(batch, "Relay balance:", 5); const int first = __LINE__;
    LOG_INTO(batch, "two\nlines"); const int second = __LINE__;
    // clang-format on
    EXPECT_TRUE(lines_.empty());
    batch.Flush();
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0],
              fmt::format("2026/12/22 15:04:05 log_test.cpp:{}: Relay balance: 5\n", first));
    EXPECT_EQ(lines_[1], fmt::format("2026/12/22 15:04:05 log_test.cpp:{}: two\\nlines\n", second));
    batch.Flush();  // nothing kept: nothing written
    EXPECT_EQ(lines_.size(), 2u);
    LOG_INTO(batch, "at the end");
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[2], MatchesRegex(".* log_test\\.cpp:[0-9]+: at the end\n"));
}

TEST_F(LogCapture, OperandsJoinWithSingleSpaces) {
  auto addr = eth::Address::FromHex("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed").value();
  LOG("relay server address: ", addr);
  EXPECT_EQ(Message(), "relay server address:  0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\n");
  lines_.clear();
  LOG("Capping gas price to max value of", 1e11);
  EXPECT_EQ(Message(), "Capping gas price to max value of 1e+11\n");
  lines_.clear();
  LOG("alone\n");
  EXPECT_EQ(Message(), "alone\n");
  EXPECT_EQ(JoinOperands("a", "", "b"), "a  b");
  EXPECT_EQ(JoinOperands(), "");
}

TEST(LogValue, EveryOperandKind) {
  auto addr = eth::Address::FromHex("0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359").value();
  eth::Hash h = eth::Keccak256(std::string_view(""));
  std::string s = "text";
  enum class Color { kRed = 3 };
  EXPECT_EQ(LogValue(s), "text");
  EXPECT_EQ(LogValue(std::string_view("view")), "view");
  EXPECT_EQ(LogValue("literal"), "literal");
  EXPECT_EQ(LogValue(static_cast<const char*>(nullptr)), "<nil>");
  EXPECT_EQ(LogValue(true), "true");
  EXPECT_EQ(LogValue(false), "false");
  EXPECT_EQ(LogValue(-42), "-42");
  EXPECT_EQ(LogValue(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(LogValue(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(LogValue(uint8_t{200}), "200");
  EXPECT_EQ(LogValue(Color::kRed), "3");
  EXPECT_EQ(LogValue(eth::BigInt("-123456789012345678901234567890")),
            "-123456789012345678901234567890");
  eth::BigInt gwei = 1000000000;
  EXPECT_EQ(LogValue(gwei * 100 + 1), "100000000001");  // an arithmetic expression
  EXPECT_EQ(LogValue(addr), "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359");
  EXPECT_EQ(LogValue(h), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(LogValue(eth::Hash{}), "0x" + std::string(64, '0'));
  EXPECT_EQ(LogValue(base::Error("Could not find transaction with nonce 7")),
            "Could not find transaction with nonce 7");
  EXPECT_EQ(LogValue(base::Error()), "<nil>");
  EXPECT_EQ(LogValue(eth::Bytes{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(LogValue(eth::Bytes{0, 255}), "[0 255]");
  EXPECT_EQ(LogValue(eth::Bytes{}), "[]");
  EXPECT_EQ(LogValue(eth::BytesView(eth::Bytes{7})), "[7]");
  EXPECT_EQ(LogValue(eth::FixedBytes<4>::RightAligned(eth::Bytes{9})), "[0 0 0 9]");
}

TEST(FormatFloat, GoPlainForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1e11, "1e+11"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1e8, "1e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  // A float keeps its own shortest digits, not those of the widened double.
  EXPECT_EQ(LogValue(0.1f), "0.1");
  EXPECT_EQ(LogValue(16777216.0f), "1.6777216e+07");
}

TEST(FormatFloat, AgreesWithV8ShortestDigits) {
  std::mt19937_64 rng(20261222);
  std::vector<double> values;
  boost::json::array bits;
  auto add = [&](uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof(d));
    values.push_back(d);
    bits.emplace_back(fmt::format("{:016x}", b));
  };
  for (int i = 0; i < 3000; ++i) add(rng());
  // Values of ordinary size, where both notations occur.
  std::uniform_real_distribution<double> exp10(-7, 9);
  for (int i = 0; i < 3000; ++i) {
    double d = std::pow(10.0, exp10(rng));
    if (i % 3 == 0) d = std::round(d);
    uint64_t b;
    std::memcpy(&b, &d, sizeof(b));
    add(b);
  }
  auto out = testutil::RunNodeOracle("server/src/utils/testdata/float_oracle.js",
                                     boost::json::object{{"bits", bits}});
  ASSERT_TRUE(out.ok()) << out.err.Message();
  const auto& texts = out.value().at("texts").as_array();
  ASSERT_EQ(texts.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(FormatFloat(values[i]), std::string(texts[i].as_string())) << bits[i];
  }
}

TEST(FormatOperands, ArgumentsInPlainForm) {
  auto addr = eth::Address::FromHex("0xdbf03b407c01e7cd3cbea99509d93f8dddc8c6fb").value();
  EXPECT_EQ(FormatOperands("owner {} fee {} price {} ok {}", addr, eth::BigInt(70), 1e11, true),
            "owner 0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB fee 70 price 1e+11 ok true");
  EXPECT_EQ(FormatOperands("no arguments"), "no arguments");
  EXPECT_EQ(FormatOperands("{:>5}|", 42), "   42|");
  // A format chosen at run time: a missing argument is reported, not thrown.
  std::string runtime = "{} and {}";
  EXPECT_EQ(FormatOperands(fmt::runtime(runtime), eth::Bytes{1}, -1), "[1] and -1");
  EXPECT_EQ(FormatOperands(fmt::runtime(runtime), 1), "{} and {} %!(argument not found)");
}

TEST(LogFatal, EndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LOG_FATAL("Could not parse url"), ::testing::ExitedWithCode(1),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "log_test\\.cpp:[0-9]+: Could not parse url\n"));
  EXPECT_EXIT(LOGF_FATAL("key {} error: {}", "decrypt", base::Error("mac mismatch")),
              ::testing::ExitedWithCode(1),
              "log_test\\.cpp:[0-9]+: key decrypt error: mac mismatch\n");
}

// The fatal line is the last one: other threads logging all the while (the
// scheduled tasks as the daemon ends) write nothing after it. The race is
// narrow, so it is run several times.
TEST(LogFatal, NoOtherThreadsLineFollowsTheFatalOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; ++run) {
    EXPECT_EXIT(
        {
          std::vector<std::thread> chatter;
          for (int t = 0; t < 4; ++t) {
            chatter.emplace_back([] {
              for (;;) LOG("Waiting for stake...");
            });
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          LOG_FATAL("http: Server closed");
        },
        ::testing::ExitedWithCode(1), "http: Server closed\n$")
        << "run " << run;
  }
}

// Standard error is a pipe whose reader went away: with SIGPIPE ignored (as
// the daemon does) each line fails with EPIPE, is counted and dropped, and
// the hook sees each one.
TEST(LogWriteFailure, ALineStandardErrorDoesNotTakeIsCountedNotFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(10);
        ::close(fds[0]);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        int hooked = 0;
        SetLogWriteFailureHook([&] { ++hooked; });
        const uint64_t before = FailedLogWrites();
        LOG("nobody reads this");
        LOG("nor this");
        {
          LogBatch batch;  // each of its lines counts
          LOG_INTO(batch, "nor these");
          LOG_INTO(batch, "two");
        }
        ::dup2(saved, STDERR_FILENO);
        std::_Exit(FailedLogWrites() - before == 4 && hooked == 4 ? 7 : 11);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace utils
