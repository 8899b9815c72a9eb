#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "utils/log.h"

namespace utils {
namespace {

// Standard error sent to a scratch file for as long as it lives; Text()
// puts standard error back and returns what the file got.
class StderrToFile {
 public:
  StderrToFile() {
    fd_ = mkstemp(path_);
    saved_ = dup(STDERR_FILENO);
    ok_ = fd_ >= 0 && saved_ >= 0 && dup2(fd_, STDERR_FILENO) >= 0;
  }
  ~StderrToFile() {
    Restore();
    std::remove(path_);
  }
  bool ok() const { return ok_; }
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  char path_[32] = "/tmp/quenvar-log-XXXXXX";
  int fd_ = -1;
  int saved_ = -1;
  bool ok_ = false;
};

// Sixteen threads log long lines to the real standard error (redirected to a
// file); every line must come out whole, each exactly once.
TEST(LogConcurrency, SixteenThreadsWriteWholeLines) {
  constexpr int kThreads = 16;
  constexpr int kLinesEach = 400;
  StderrToFile captured;
  ASSERT_TRUE(captured.ok());

  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) LOG("thread", t, "line", i, filler, "end");
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream all(captured.Text());

  const std::regex shape(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "log_concurrency_test\\.cpp:[0-9]+: thread ([0-9]+) line ([0-9]+) x{300} end");
  std::set<std::pair<int, int>> seen;
  std::string line;
  std::istringstream lines(all.str());
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLinesEach});
  EXPECT_EQ(all.str().back(), '\n');
}

// Batches of three lines from eight threads: no other line comes between
// the lines of one batch.
TEST(LogConcurrency, ABatchsLinesStayTogether) {
  constexpr int kThreads = 8;
  constexpr int kBatchesEach = 300;
  StderrToFile captured;
  ASSERT_TRUE(captured.ok());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kBatchesEach; ++i) {
        LogBatch batch;
        for (int part = 0; part < 3; ++part) LOG_INTO(batch, "thread", t, "batch", i, "part", part);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream text(captured.Text());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);

  ASSERT_EQ(lines.size(), size_t{kThreads * kBatchesEach * 3});
  const std::regex shape(".* thread ([0-9]+) batch ([0-9]+) part ([0-9])");
  for (size_t i = 0; i < lines.size(); i += 3) {
    std::smatch first;
    ASSERT_TRUE(std::regex_match(lines[i], first, shape)) << lines[i];
    for (int part = 0; part < 3; ++part) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i + part], m, shape)) << lines[i + part];
      EXPECT_EQ(m[1], first[1]);
      EXPECT_EQ(m[2], first[2]);
      EXPECT_EQ(std::stoi(m[3]), part);
    }
  }
}

}  // namespace
}  // namespace utils
