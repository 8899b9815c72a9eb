#pragma once

// Collects the logger's lines for a test, without their "date time
// file:line: " header, and lets the test wait for one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace quenvar::testing {

class LogCapture {
 public:
  LogCapture() {
    utils::SetLogSink([this](std::string_view line) { Add(line); });
  }
  ~LogCapture() { utils::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The messages so far, in order.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  /// Forgets the messages so far.
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  /// Waits until `count` messages equal `text`; false when the time runs out.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const auto& m : messages_) n += m == text;
      return n >= count;
    });
  }

 private:
  void Add(std::string_view line) {
    // "2026/12/23 18:00:00 tasks.cpp:42: message\n"
    size_t pos = line.find(' ');
    pos = pos == std::string_view::npos ? pos : line.find(' ', pos + 1);
    pos = pos == std::string_view::npos ? pos : line.find(": ", pos + 1);
    std::string_view message = pos == std::string_view::npos ? line : line.substr(pos + 2);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_;
};

}  // namespace quenvar::testing
