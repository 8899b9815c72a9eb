#pragma once

// Collects the logger's lines while it lives, without their "date time
// file:line: " header and line end, and lets a test wait for one. One at a
// time: it replaces the process's log sink and restores the default at its
// end.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace utils::testing {

class LogCapture {
 public:
  LogCapture() {
    utils::SetLogSink([this](std::string_view line) { Add(line); });
  }
  ~LogCapture() { utils::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The messages so far, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  /// The messages so far, forgotten as they are returned.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  /// Forgets the messages so far.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  /// Waits until `count` messages equal `text`; false when the time runs out.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const auto& m : lines_) n += m == text;
      return n >= count;
    });
  }

  /// A line without its header and line end:
  /// "2026/12/23 18:00:00 tasks.cpp:42: message\n" gives "message".
  static std::string MessageOf(std::string_view line) {
    size_t pos = line.find(' ');
    pos = pos == std::string_view::npos ? pos : line.find(' ', pos + 1);
    pos = pos == std::string_view::npos ? pos : line.find(": ", pos + 1);
    std::string_view message = pos == std::string_view::npos ? line : line.substr(pos + 2);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return std::string(message);
  }

 private:
  void Add(std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(MessageOf(line));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace utils::testing
